// The page: one held copy of the state record, the event stream that
// replaces it, the render cycle, the request function and the shared
// controls (router, dialogs, drop-down lists, menus, icons, avatars).
"use strict";

var S = {
  data: null,
  remoteShares: {},
  lastNoticeSeq: null,
  expanded: {},
  uploads: [],
  modal: null,
  dragDepth: 0,
  limits: null,
  limitsKey: null,
  route: null,
  mtab: "devices",
};

var $ = function (id) {
  return document.getElementById(id);
};

// ---- app window --------------------------------------------------------

function isAppWindow() {
  try {
    return window.sessionStorage.getItem("vumo-window") === "1";
  } catch (e) {
    return false;
  }
}

function setAppWindow() {
  try {
    window.sessionStorage.setItem("vumo-window", "1");
  } catch (e) {
    /* no session storage: the page runs as a browser tab */
  }
}

// ---- requests ----------------------------------------------------------

function api(method, path, body) {
  var opts = { method: method, headers: { "X-Vumo": "1" }, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  return fetch(path, opts).then(readReply, function () {
    throw new Error("network");
  });
}

// The JSON value of a reply of the program, or the failure it names
// ("error", else "http_" and the status).
function readReply(res) {
  if (res.status === 401 && S.data && S.data.server) {
    window.location.reload();
  }
  if (res.status === 204) return null;
  return res.text().then(function (text) {
    var value = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch (e) {
      value = null;
    }
    if (res.status < 200 || res.status > 299) {
      var code = value && typeof value === "object" && value.error ? String(value.error) : "http_" + res.status;
      var err = new Error(code);
      err.reply = value;
      throw err;
    }
    return value;
  });
}
window.api = api;
window.relayWhyText = relayWhyText;

function vumoName(id) {
  var list = (S.data && S.data.vumos) || [];
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i].name;
  return "";
}

function errorText(code, vumoId) {
  if (!code) return "";
  if (code === "vumo_receive_off") {
    var name = vumoId ? vumoName(vumoId) : "";
    return t("err.vumo_receive_off", { name: name || t("err.vumo_receive_off_default") });
  }
  if (hasKey("err." + code)) return t("err." + code);
  console.debug("vumo: code d'erreur sans texte", code);
  return t("err.unknown");
}

// ---- toasts ------------------------------------------------------------

function toastLife(kind) {
  return kind === "err" ? 12000 : 7000;
}

function buildToast(kind, title, body, actions) {
  var el = document.createElement("div");
  el.className = "toast toast-" + kind;
  el.setAttribute("role", kind === "err" ? "alert" : "status");
  var text = document.createElement("div");
  text.className = "toast-text";
  var h = document.createElement("div");
  h.className = "toast-title";
  h.textContent = title;
  text.appendChild(h);
  if (body) {
    var b = document.createElement("div");
    b.className = "toast-body";
    b.textContent = body;
    b.title = body;
    text.appendChild(b);
  }
  el.appendChild(text);
  (actions || []).forEach(function (a) {
    var btn = document.createElement("button");
    btn.type = "button";
    btn.className = "btn small";
    btn.textContent = a.label;
    btn.addEventListener("click", function () {
      el.remove();
      a.run();
    });
    el.appendChild(btn);
  });
  var close = document.createElement("button");
  close.type = "button";
  close.className = "toast-close";
  close.title = t("common.close");
  close.setAttribute("aria-label", t("common.close"));
  close.innerHTML = icon("x");
  close.addEventListener("click", function () {
    el.remove();
  });
  el.appendChild(close);
  return el;
}

function toast(kind, title, body, actions, managed) {
  var el = buildToast(kind, title, body, actions);
  if (!managed) {
    $("toasts").appendChild(el);
    setTimeout(function () {
      el.remove();
    }, toastLife(kind));
  }
  return el;
}

var bumped = {};

function bumpToast(key, notices, describe) {
  if (!notices.length) return;
  var b = bumped[key] || (bumped[key] = { count: 0, el: null, timer: 0 });
  b.count += notices.length;
  var d = describe(b.count, notices[notices.length - 1]);
  var el = buildToast(d.kind, d.title, d.body, d.actions);
  el.setAttribute("data-bump", key);
  if (b.el && b.el.isConnected) b.el.replaceWith(el);
  else $("toasts").appendChild(el);
  b.el = el;
  clearTimeout(b.timer);
  b.timer = setTimeout(function () {
    el.remove();
    delete bumped[key];
  }, toastLife(d.kind));
}

function failToast(err) {
  toast("err", t("toast.action_failed"), errorText(err && err.message));
}

// ---- drawing helpers ---------------------------------------------------

function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Replaces an element's markup only when it differs from what was set last,
// so the render tick does not disturb focus, selection or animations.
var lastSet = new WeakMap();
function setHTML(el, html) {
  if (!el) return;
  if (lastSet.get(el) === html) return;
  lastSet.set(el, html);
  el.innerHTML = html;
}

function show(el, on) {
  if (el) el.hidden = !on;
}

var ICONS = {
  up: '<path d="M12 19V5M5 12l7-7 7 7"/>',
  down: '<path d="M12 5v14M5 12l7 7 7-7"/>',
  play: '<path d="M7 4.5v15a1 1 0 0 0 1.5.86l12-7.5a1 1 0 0 0 0-1.72l-12-7.5A1 1 0 0 0 7 4.5z"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  pause: '<rect x="6" y="4" width="4" height="16" rx="1"/><rect x="14" y="4" width="4" height="16" rx="1"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  retry: '<path d="M3 12a9 9 0 0 1 15.5-6.2L21 8"/><path d="M21 3v5h-5"/><path d="M21 12a9 9 0 0 1-15.5 6.2L3 16"/><path d="M3 21v-5h5"/>',
  reveal: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 10v6M9 13l3 3 3-3"/>',
  open: '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  more: '<circle cx="5" cy="12" r="2"/><circle cx="12" cy="12" r="2"/><circle cx="19" cy="12" r="2"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  check: '<path d="M5 12l5 5L20 7"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  chevronDown: '<path d="M6 9l6 6 6-6"/>',
  chevronLeft: '<path d="M15 6l-6 6 6 6"/>',
  grid: '<rect x="4" y="4" width="7" height="7" rx="1"/><rect x="13" y="4" width="7" height="7" rx="1"/><rect x="4" y="13" width="7" height="7" rx="1"/><rect x="13" y="13" width="7" height="7" rx="1"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>',
  inbox: '<path d="M3 13l3-8h12l3 8v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M3 13h5l1 3h6l1-3h5"/>',
  back: '<path d="M15 5l-7 7 7 7"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  wifi: '<path d="M5 12.5a10 10 0 0 1 14 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r="0.8"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/>',
  browse: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v3"/><path d="M3 7v10a2 2 0 0 0 2 2h6"/><circle cx="17" cy="16" r="3"/><path d="M21 20l-1.8-1.8"/>',
  server: '<rect x="3" y="4" width="18" height="7" rx="2"/><rect x="3" y="13" width="18" height="7" rx="2"/><path d="M7 7.5h.01M7 16.5h.01"/>',
  share: '<circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/><circle cx="18" cy="19" r="3"/><path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4"/>',
  devices: '<rect x="2" y="4" width="14" height="10" rx="2"/><path d="M6 18h6"/><rect x="17" y="9" width="5" height="11" rx="1"/>',
  transfers: '<path d="M8 4v14M4 14l4 4 4-4"/><path d="M16 20V6M12 10l4-4 4 4"/>',
};
var FILLED = { play: true, pause: true, more: true };

function icon(name) {
  var body = ICONS[name] || "";
  var paint = FILLED[name]
    ? 'fill="currentColor" stroke="none"'
    : 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
  return '<svg class="ic ic-' + name + '" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" ' + paint + ">" + body + "</svg>";
}

var AVATAR_COLOURS = ["#1f6f5c", "#b35400", "#3b5b8c", "#9a3a2c", "#5f6a1c", "#6e4b8a", "#24718d", "#15171a"];

function avatarColour(id) {
  var h = 0;
  var s = String(id || "");
  for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return AVATAR_COLOURS[h % 8];
}

function initials(name) {
  var n = String(name || "?").trim() || "?";
  var parts = n.split(/[\s\-_.]+/).filter(function (p) {
    return p.length > 0;
  });
  var out;
  if (parts.length >= 2) out = Array.from(parts[0])[0] + Array.from(parts[1])[0];
  else out = Array.from(parts[0] || n).slice(0, 2).join("");
  return out.toUpperCase();
}

function avatar(v) {
  var inner = v && v.server ? icon("server") : esc(initials(v && v.name));
  return '<span class="avatar" style="--av:' + avatarColour(v && v.id) + '">' + inner + "</span>";
}

function copyText(text, button) {
  function done() {
    if (!button) return;
    var before = button.innerHTML;
    button.innerHTML = icon("check") + " " + esc(t("common.copied"));
    setTimeout(function () {
      button.innerHTML = before;
    }, 1500);
  }
  function fallback() {
    var ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    try {
      document.execCommand("copy");
    } catch (e) {
      /* nothing more to try */
    }
    ta.remove();
    done();
  }
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).then(done, fallback);
  }
  fallback();
  return Promise.resolve();
}

// ---- router ------------------------------------------------------------

function parseRoute(hash) {
  var h = hash === undefined ? window.location.hash : hash;
  var parts = String(h || "")
    .replace(/^#/, "")
    .split("/")
    .filter(function (p) {
      return p !== "";
    })
    .map(function (p) {
      try {
        return decodeURIComponent(p);
      } catch (e) {
        return p;
      }
    });
  var r = { name: "home", focus: "", vumo: "", share: "", path: "" };
  if (parts[0] === "partages") {
    r.name = "shares";
    r.focus = parts[1] || "";
  } else if (parts[0] === "parcourir" && parts[1]) {
    r.name = "browse";
    r.vumo = parts[1];
    r.share = parts[2] || "";
    r.path = parts.slice(3).join("/");
  }
  return r;
}

function browseFragment(vumo, share, path) {
  var out = "#/parcourir/" + encodeURIComponent(vumo);
  if (share) {
    out += "/" + encodeURIComponent(share);
    String(path || "")
      .split("/")
      .filter(function (p) {
        return p !== "";
      })
      .forEach(function (p) {
        out += "/" + encodeURIComponent(p);
      });
  }
  return out;
}

// The explorer (shares browsing) binds itself here when it exists.
var explorer = { vumo: "", last: "", open: null, reset: null, reload: null, redraw: null, parent: null };

function onRoute() {
  var before = S.route ? S.route.name : null;
  S.route = parseRoute();
  if (S.route.name === "browse") {
    explorer.vumo = S.route.vumo;
    explorer.last = window.location.hash;
    try {
      window.localStorage.setItem("vumo.browse." + S.route.vumo, window.location.hash);
    } catch (e) {
      /* not remembered */
    }
    if (explorer.open) explorer.open(S.route);
  }
  if (before !== null && before !== S.route.name) window.scrollTo(0, 0);
  render();
}

function go(fragment) {
  if (window.location.hash === fragment || (fragment === "#/" && window.location.hash === "")) onRoute();
  else window.location.hash = fragment;
}

// ---- dialogs -----------------------------------------------------------

function closeModal() {
  var m = S.modal;
  S.modal = null;
  if (m && m.close) m.close();
  $("modal-root").innerHTML = "";
}

function decorateModal(card) {
  var head = card.querySelector(".modal-head");
  if (!head) {
    var h1 = card.querySelector("h1");
    if (h1 && card.querySelector("textarea")) {
      head = document.createElement("div");
      head.className = "modal-head";
      h1.parentNode.insertBefore(head, h1);
      head.appendChild(h1);
    }
  }
  if (!head) {
    card.classList.add("sheet");
    return;
  }
  card.classList.add("page");
  if (head.querySelector("[data-back]")) return;
  var back = document.createElement("button");
  back.type = "button";
  back.className = "modal-back";
  back.title = t("common.back");
  back.setAttribute("aria-label", t("common.back"));
  back.innerHTML = icon("chevronLeft");
  back.addEventListener("click", modalBack);
  head.insertBefore(back, head.firstChild);
}

function modalBack() {
  var root = $("modal-root");
  var own = root.querySelector(".modal-head [data-close]");
  if (own) own.click();
  else closeModal();
}

function openModal(html, setup) {
  closeModal();
  var root = $("modal-root");
  var backdrop = document.createElement("div");
  backdrop.className = "backdrop";
  var card = document.createElement("div");
  card.className = "modal";
  card.setAttribute("role", "dialog");
  card.setAttribute("aria-modal", "true");
  card.innerHTML = html;
  backdrop.appendChild(card);
  root.appendChild(backdrop);
  backdrop.addEventListener("mousedown", function (e) {
    if (e.target === backdrop) closeModal();
  });
  decorateModal(card);
  var m = { el: card, update: null, close: null };
  S.modal = m;
  if (setup) setup(m);
  if (S.modal === m && m.update && S.data) m.update(S.data);
  return m;
}

// ---- drop-down lists and menus -------------------------------------------

var openDD = null; // {button, list}

function dropdown(id, value, options, name, attrs) {
  var chosen = options.filter(function (o) {
    return String(o.value) === String(value);
  })[0] || options[0] || { value: "", label: "" };
  var extra = "";
  Object.keys(attrs || {}).forEach(function (k) {
    extra += " " + esc(k) + '="' + esc(attrs[k]) + '"';
  });
  return (
    '<button type="button" class="dd" id="' + esc(id) + '" aria-haspopup="listbox" aria-expanded="false" data-value="' +
    esc(chosen.value) + "\" data-options='" + esc(JSON.stringify(options)) + "'" + extra + ">" +
    '<span class="dd-name" id="' + esc(id) + '-name" hidden>' + esc(name) + "</span>" +
    '<span class="dd-label">' + esc(chosen.label) + "</span>" + icon("chevronDown") + "</button>"
  );
}

function ddOptions(button) {
  try {
    return JSON.parse(button.getAttribute("data-options") || "[]");
  } catch (e) {
    return [];
  }
}

function ddSet(button, value) {
  var o = ddOptions(button).filter(function (x) {
    return String(x.value) === String(value);
  })[0];
  if (!o) return false;
  button.setAttribute("data-value", o.value);
  button.value = String(o.value);
  button.querySelector(".dd-label").textContent = o.label;
  return true;
}

function closeMenus() {
  var any = false;
  document.querySelectorAll(".menu").forEach(function (m) {
    m.remove();
    any = true;
  });
  return any;
}

function closeDD(refocus) {
  if (!openDD) return false;
  var d = openDD;
  openDD = null;
  d.list.remove();
  d.button.setAttribute("aria-expanded", "false");
  if (refocus) d.button.focus();
  return true;
}

function placeDD() {
  if (!openDD) return;
  var b = openDD.button.getBoundingClientRect();
  var l = openDD.list;
  var h = l.offsetHeight;
  var w = l.offsetWidth;
  var vh = window.innerHeight;
  var vw = window.innerWidth;
  var top = b.bottom + 6;
  if (top + h > vh - 8) {
    if (b.top - 6 - h >= 8) top = b.top - 6 - h;
    else top = Math.max(8, vh - 8 - h);
  }
  var left = Math.min(Math.max(8, b.left), Math.max(8, vw - 8 - w));
  l.style.top = top + "px";
  l.style.left = left + "px";
}

function openDropdown(button, focusLast) {
  closeDD(false);
  closeMenus();
  var value = button.getAttribute("data-value");
  var nameEl = button.querySelector(".dd-name");
  var list = document.createElement("div");
  list.className = "dd-list";
  list.setAttribute("role", "listbox");
  if (nameEl && nameEl.id) list.setAttribute("aria-labelledby", nameEl.id);
  ddOptions(button).forEach(function (o) {
    var opt = document.createElement("button");
    opt.type = "button";
    opt.className = "dd-opt";
    opt.setAttribute("role", "option");
    opt.setAttribute("data-value", o.value);
    var sel = String(o.value) === String(value);
    opt.setAttribute("aria-selected", sel ? "true" : "false");
    opt.innerHTML = '<span class="dd-opt-label">' + esc(o.label) + "</span>" + icon("check");
    opt.addEventListener("click", function () {
      chooseDD(o.value);
    });
    list.appendChild(opt);
  });
  var r = button.getBoundingClientRect();
  list.style.minWidth = Math.max(r.width, 150) + "px";
  list.style.maxHeight = Math.max(120, window.innerHeight - 16) + "px";
  document.body.appendChild(list);
  openDD = { button: button, list: list };
  button.setAttribute("aria-expanded", "true");
  placeDD();
  var opts = list.querySelectorAll(".dd-opt");
  var target = focusLast ? opts[opts.length - 1] : list.querySelector('[aria-selected="true"]') || opts[0];
  if (target) target.focus();
  list.addEventListener("keydown", ddKey);
}

function chooseDD(value) {
  if (!openDD) return;
  var button = openDD.button;
  closeDD(true);
  if (String(button.getAttribute("data-value")) !== String(value)) {
    ddSet(button, value);
    button.dispatchEvent(new Event("change", { bubbles: true }));
  }
}

function ddKey(e) {
  if (!openDD) return;
  var opts = Array.prototype.slice.call(openDD.list.querySelectorAll(".dd-opt"));
  var i = opts.indexOf(document.activeElement);
  var n = opts.length;
  var k = e.key;
  if (k === "ArrowDown" || k === "ArrowUp" || k === "Home" || k === "End") {
    e.preventDefault();
    if (k === "ArrowDown") i = (i + 1) % n;
    else if (k === "ArrowUp") i = (i - 1 + n) % n;
    else if (k === "Home") i = 0;
    else i = n - 1;
    if (opts[i]) opts[i].focus();
  } else if (k === "Enter" || k === " ") {
    e.preventDefault();
    if (opts[i]) chooseDD(opts[i].getAttribute("data-value"));
  } else if (k === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    closeDD(true);
  } else if (k === "Tab") {
    e.preventDefault();
    closeDD(true);
  }
}

function openMenu(anchor, html) {
  closeDD(false);
  closeMenus();
  var m = document.createElement("div");
  m.className = "menu";
  m.setAttribute("role", "menu");
  m.innerHTML = html;
  document.body.appendChild(m);
  var r = anchor.getBoundingClientRect();
  m.style.top = r.bottom + 6 + "px";
  m.style.left = Math.max(8, r.right - m.offsetWidth) + "px";
  return m;
}

function wireControls() {
  document.addEventListener("click", function (e) {
    var dd = e.target.closest && e.target.closest("button.dd");
    if (!dd) return;
    if (openDD && openDD.button === dd) closeDD(true);
    else openDropdown(dd, false);
  });
  document.addEventListener("keydown", function (e) {
    var el = document.activeElement;
    if (el && el.classList && el.classList.contains("dd") && (e.key === "ArrowDown" || e.key === "ArrowUp") && !openDD) {
      e.preventDefault();
      openDropdown(el, e.key === "ArrowUp");
      return;
    }
    if (e.key === "Escape" && S.modal && !openDD) closeModal();
  });
  document.addEventListener("mousedown", function (e) {
    if (openDD && !openDD.list.contains(e.target) && !openDD.button.contains(e.target)) closeDD(false);
    document.querySelectorAll(".menu").forEach(function (m) {
      if (!m.contains(e.target)) m.remove();
    });
  });
  window.addEventListener("resize", function () {
    closeDD(false);
  });
  window.addEventListener(
    "scroll",
    function (e) {
      if (!openDD || openDD.list.contains(e.target)) return;
      var r = openDD.button.getBoundingClientRect();
      if (r.bottom < 0 || r.top > window.innerHeight) closeDD(false);
      else placeDD();
    },
    true
  );
}

// ---- back chain --------------------------------------------------------

window.vumoBack = function () {
  if (openDD) {
    closeDD(true);
    return true;
  }
  if (closeMenus()) return true;
  if (S.lightbox && S.lightbox.close) {
    S.lightbox.close();
    return true;
  }
  if (S.modal) {
    modalBack();
    return true;
  }
  var r = S.route || parseRoute();
  if (r.name === "browse" && r.share && r.path) {
    var parts = r.path.split("/");
    parts.pop();
    go(browseFragment(r.vumo, r.share, parts.join("/")));
    return true;
  }
  if (r.name !== "home") {
    go("#/");
    return true;
  }
  if (isPhone() && S.mtab === "transfers") {
    S.mtab = "devices";
    render();
    return true;
  }
  return false;
};

// ---- phone layout ------------------------------------------------------

var phoneQuery = window.matchMedia("(max-width: 640px)");
function isPhone() {
  return phoneQuery.matches;
}

function setupNeeded(d) {
  var st = d && d.relay && d.relay.status;
  return st === "setup" || st === "forgotten";
}

function renderBottomNav(d, view) {
  var nav = $("bottomnav");
  var setup = view === "setup";
  show(nav, !setup);
  document.body.classList.toggle("route-home", view === "home");
  document.body.classList.toggle("mt-devices", S.mtab === "devices");
  document.body.classList.toggle("mt-transfers", S.mtab === "transfers");
  if (setup) return;
  var active = view === "home" ? S.mtab : view === "shares" ? "shares" : "devices";
  var n = (d.totals && d.totals.active) || 0;
  var items = [
    ["devices", "devices", "nav.devices"],
    ["transfers", "transfers", "nav.transfers"],
    ["shares", "share", "nav.shares"],
    ["settings", "gear", "settings.title"],
  ];
  var html = items
    .map(function (it) {
      var badge = it[0] === "transfers" && n > 0 ? '<span class="badge">' + Math.min(n, 99) + "</span>" : "";
      var cur = it[0] === active ? ' aria-current="page" class="bn active"' : ' class="bn"';
      return '<button type="button" data-nav="' + it[0] + '"' + cur + ">" + icon(it[1]) + badge + "<span>" + esc(t(it[2])) + "</span></button>";
    })
    .join("");
  setHTML(nav, html);
  var add = $("add-device");
  show($("fab-add"), view === "home" && S.mtab === "devices" && add && !add.hidden);
}

function onBottomNav(which) {
  if (which === "settings") {
    if (window.openSettings) window.openSettings();
    return;
  }
  if (which === "shares") {
    go("#/partages");
    return;
  }
  S.mtab = which;
  if (S.route && S.route.name !== "home") {
    go("#/");
    return;
  }
  window.scrollTo(0, 0);
  render();
}

// ---- tabs --------------------------------------------------------------

function renderTabs(view) {
  document.querySelectorAll("#tabs .tab").forEach(function (b) {
    b.classList.toggle("active", b.getAttribute("data-tab") === view);
  });
  var tb = $("tab-browse");
  if (explorer.vumo) {
    var name = vumoName(explorer.vumo) || explorer.vumo;
    setHTML(tb, icon("browse") + "<span>" + esc(name) + '</span><span class="tab-close" role="button" title="' + esc(t("common.close")) + '">' + icon("x") + "</span>");
    show(tb, true);
  } else {
    show(tb, false);
  }
}

function onTab(e) {
  var b = e.target.closest(".tab");
  if (!b) return;
  var which = b.getAttribute("data-tab");
  if (which === "browse" && e.target.closest(".tab-close")) {
    if (explorer.reset) explorer.reset();
    explorer.vumo = "";
    explorer.last = "";
    go("#/");
    return;
  }
  if (which === "home") go("#/");
  else if (which === "shares") go("#/partages");
  else if (which === "browse") go(explorer.last || browseFragment(explorer.vumo));
}

// ---- relay pill, notices, title ------------------------------------------

var PILL = { online: "online", connecting: "connecting", offline: "offline", setup: "error", forgotten: "error", clock_skew: "error" };

// Why the relay at url cannot be reached, from the error code and reason word
// of the state record (or of a failed relay call).
function relayWhyText(error, reason, url) {
  if (error !== "relay_unreachable") return errorText(error);
  var why = hasKey("relay.why." + reason) ? t("relay.why." + reason) : t("relay.why.unknown");
  return t("relay.down", { url: url, why: why });
}

// The last failure to reach the relay, kept through the attempts that follow
// it ("connecting", which carries no error) until one gets through.
var relayFailure = null;

function noteRelayFailure(d) {
  var r = d.relay || {};
  if (r.error && (r.status === "offline" || r.status === "clock_skew")) relayFailure = { error: r.error, reason: r.reason || "" };
  else if (r.status !== "connecting") relayFailure = null;
}

function renderRelay(d) {
  noteRelayFailure(d);
  var pill = $("relay-pill");
  var st = (d.relay && d.relay.status) || "";
  pill.className = "pill " + (PILL[st] || "offline");
  $("relay-text").textContent = hasKey("relay." + st) ? t("relay." + st) : st;
  show(pill, st !== "online");
  var url = (d.settings && d.settings.server_url) || "";
  if (st === "online") pill.title = t("relay.title", { url: url });
  else pill.title = d.relay && d.relay.error ? errorText(d.relay.error) : t("relay.retry");
  renderRelayBanner(d, url);
}

// While the device cannot reach its relay (setup aside), the banner says why.
function renderRelayBanner(d, url) {
  var el = $("relay-banner");
  if (!relayFailure || setupNeeded(d)) {
    show(el, false);
    return;
  }
  setHTML(
    el,
    '<span class="banner-text">' + esc(relayWhyText(relayFailure.error, relayFailure.reason, url)) + "</span>" +
      '<button class="btn small" type="button" data-relay-retry>' + esc(t("relay.retry_now")) + "</button>"
  );
  show(el, true);
}

function retryRelay() {
  api("POST", "/api/relay/reconnect").catch(failToast);
}

function onRelayPill() {
  var d = S.data;
  if (!d) return;
  if (d.relay && d.relay.status === "online") {
    toast("ok", t("relay.connected_toast"), (d.settings && d.settings.server_url) || "");
    return;
  }
  retryRelay();
  toast("info", t("relay.reconnecting"), errorText(d.relay && d.relay.error));
}

function desktopPage(d) {
  return !d.server && !d.mobile;
}

function countedToast(kind, titleKey, d) {
  return function (count, last) {
    var actions = [];
    if (titleKey === "notice.received" && desktopPage(d)) {
      if (count === 1 && last.ref) {
        actions.push({ label: t("notice.show"), run: function () { api("POST", "/api/jobs/" + encodeURIComponent(last.ref) + "/reveal").catch(failToast); } });
      } else {
        actions.push({ label: t("notice.open_folder"), run: function () { api("POST", "/api/open-downloads").catch(failToast); } });
      }
    }
    return {
      kind: kind,
      title: t(titleKey, { n: count }),
      body: count === 1 ? last.text : t("notice.last", { text: last.text }),
      actions: actions,
    };
  };
}

function renderNotices(d) {
  var seq = Number(d.notice_seq) || 0;
  if (S.lastNoticeSeq === null) {
    S.lastNoticeSeq = seq;
    return;
  }
  var fresh = seq - S.lastNoticeSeq;
  S.lastNoticeSeq = seq;
  if (fresh <= 0) return;
  var all = d.notices || [];
  var lots = d.recent_lots || {};
  var take = all.slice(Math.max(0, all.length - Math.min(fresh, all.length))).filter(function (n) {
    var grouped = n.kind === "received" || n.kind === "sent" || n.kind === "failed";
    return !(grouped && n.ref && Object.prototype.hasOwnProperty.call(lots, n.ref));
  });
  function of(kind) {
    return take.filter(function (n) {
      return n.kind === kind;
    });
  }
  bumpToast("received", of("received"), countedToast("ok", "notice.received", d));
  bumpToast("sent", of("sent"), countedToast("ok", "notice.sent", d));
  bumpToast("failed", of("failed"), countedToast("err", "notice.failed", d));
  of("paired").forEach(function (n) {
    toast("ok", t("notice.paired"), n.text);
  });
  of("pair_pending").forEach(function (n) {
    toast("info", t("notice.pair_pending"), t("notice.pair_pending_body", { name: n.text }));
  });
  of("invite_linked").forEach(function (n) {
    toast("info", t("notice.invite_linked"), n.text, [
      { label: t("devices.keep"), run: function () { api("POST", "/api/vumos/" + encodeURIComponent(n.ref) + "/ack").catch(failToast); } },
      { label: t("devices.forget"), run: function () { if (window.confirmForget) window.confirmForget(n.ref, n.text); } },
    ]);
  });
  if (!d.mobile) {
    of("clipboard").forEach(function (n) {
      toast("info", t("clip.copied", { name: n.text }));
    });
  }
  // Browser notifications while the page is hidden.
  if (document.visibilityState !== "hidden" || !("Notification" in window) || Notification.permission !== "granted") return;
  function texts(list) {
    return list
      .map(function (n) {
        return n.text;
      })
      .join(", ");
  }
  [
    ["received", function (list) { return t("notice.received", { n: list.length }); }],
    ["failed", function () { return t("notice.failed", { n: 1 }); }],
    ["invite_linked", function () { return t("notice.invite_linked"); }],
  ].forEach(function (k) {
    var list = of(k[0]);
    if (!list.length) return;
    try {
      new Notification(k[1](list), { body: texts(list), icon: "/assets/icon.svg" });
    } catch (e) {
      /* some browsers only notify from a service worker */
    }
  });
}

function renderTitle(d) {
  var entries = d.entries || [];
  var totals = d.totals || {};
  var title = "Vumo";
  if (totals.active > 0) {
    var done = 0;
    var size = 0;
    entries.forEach(function (e) {
      var v = e.kind === "job" ? e.job : e.group;
      if (!v || v.state === "done" || v.state === "failed" || v.state === "canceled") return;
      done += Number(v.transferred) || 0;
      size += Number(v.size) || 0;
    });
    if (size > 0) title = fmt0((done / size) * 100) + " % · Vumo";
  } else if (totals.failed > 0) {
    title = t("title.failed", { n: totals.failed });
  }
  if (document.title !== title) document.title = title;
}

// ---- render ------------------------------------------------------------

function render() {
  var d = S.data;
  if (!d) return;
  var me = d.me || {};
  $("me-name").textContent = me.name || "";
  renderRelay(d);
  var setup = setupNeeded(d);
  var route = S.route || parseRoute();
  var view = setup ? "setup" : route.name;
  document.body.classList.toggle("signing-in", setup);
  show($("setup"), setup);
  show($("tabs"), !setup);
  renderBottomNav(d, view);
  if (window.dropHandedUploads) window.dropHandedUploads(d);
  var hasEntries = (d.entries && d.entries.length > 0) || S.uploads.length > 0;
  show($("devices-section"), view === "home");
  show($("transfers-section"), view === "home" && hasEntries);
  document.body.classList.toggle("has-transfers", hasEntries);
  show($("view-shares"), view === "shares");
  show($("view-browse"), view === "browse");
  if (setup) {
    if (window.renderSetup) window.renderSetup(d);
  } else {
    S.setupBuilt = false;
    if (window.renderDevices) window.renderDevices(d);
    if (window.renderTransfers) window.renderTransfers(d);
    renderTabs(view);
    if (view === "shares" && window.renderShares) window.renderShares(d);
    if (view === "browse" && explorer.redraw) explorer.redraw();
  }
  if (window.nearbyRender) window.nearbyRender(d);
  if (window.onceRender) window.onceRender(d);
  show($("open-downloads"), desktopPage(d));
  renderNotices(d);
  if (window.lotsAfterRender) window.lotsAfterRender(d);
  if (window.renderUpdate) window.renderUpdate(d);
  if (window.watchLimits) window.watchLimits(d);
  syncServerLang(d);
  renderTitle(d);
  if (S.modal && S.modal.update) S.modal.update(d);
}

// ---- event stream ------------------------------------------------------

// While the event stream is lost, what the page shows may be stale: it says
// the program is not answering until a record comes again.
function streamLost(lost) {
  var el = $("app-banner");
  if (lost) setHTML(el, '<span class="banner-text">' + esc(t("err.network")) + "</span>");
  show(el, lost);
}

function connect() {
  var es = new EventSource(isAppWindow() ? "/api/events?window=1" : "/api/events");
  S.stream = es;
  es.addEventListener("state", function (ev) {
    var rec;
    try {
      rec = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    streamLost(false);
    if (S.data && rec.version !== S.data.version) {
      es.close();
      window.location.reload();
      return;
    }
    S.data = rec;
    render();
  });
  es.addEventListener("show", function (ev) {
    var q = "";
    try {
      q = (JSON.parse(ev.data || "{}") || {}).query || "";
    } catch (e) {
      q = "";
    }
    window.focus();
    handleLaunch(new URLSearchParams(q));
  });
  es.addEventListener("error", function () {
    streamLost(true);
    if (es.readyState === EventSource.CLOSED) {
      setTimeout(connect, 2000);
    }
  });
}

// ---- launch parameters ---------------------------------------------------

function whenReady(fn) {
  if (S.data) {
    fn();
    return;
  }
  var timer = setInterval(function () {
    if (!S.data) return;
    clearInterval(timer);
    fn();
  }, 100);
}

function handleLaunch(params) {
  var stage = params.get("stage");
  var pair = params.get("pair");
  var invite = params.get("invite");
  var join = params.get("join");
  if (stage) whenReady(function () { if (window.openSendChooser) window.openSendChooser(stage); });
  if (pair) whenReady(function () { if (window.openPairing) window.openPairing(pair === "enter" ? "enter" : "show"); });
  if (invite) whenReady(function () { if (window.openInvite) window.openInvite(); });
  if (join) {
    whenReady(function () {
      history.replaceState(null, "", window.location.pathname + window.location.hash);
      api("POST", "/api/invites/accept", { code: join }).then(function () {
        toast("ok", t("invite.accepted"));
      }, failToast);
    });
  }
}

function checkForUpdate() {
  if (document.visibilityState !== "visible") return;
  api("POST", "/api/update/check").catch(function () {
    /* ignored: the banner shows what the program found */
  });
}

// ---- pull to refresh ---------------------------------------------------

var pull = { active: false, startY: 0, dist: 0, busy: false, el: null };

function pullIndicator() {
  if (!pull.el) {
    pull.el = document.createElement("div");
    pull.el.className = "ptr";
    pull.el.innerHTML = icon("retry");
    document.body.appendChild(pull.el);
  }
  return pull.el;
}

function pullDraw(dist, animate) {
  var el = pullIndicator();
  el.style.transition = animate ? "transform .22s cubic-bezier(.2,.8,.2,1), opacity .22s cubic-bezier(.2,.8,.2,1)" : "none";
  el.style.transform = "translateX(-50%) translateY(" + (dist - 48) + "px) rotate(" + dist * 5 + "deg)";
  el.style.opacity = String(Math.min(1, dist / 56));
}

function pullBlocked() {
  return pull.busy || S.modal || S.lightbox || document.querySelector(".menu") || openDD;
}

function wirePull() {
  window.addEventListener(
    "touchstart",
    function (e) {
      pull.active = false;
      if (!isPhone() || e.touches.length !== 1 || window.scrollY > 0 || pullBlocked()) return;
      pull.active = true;
      pull.startY = e.touches[0].clientY;
      pull.dist = 0;
    },
    { passive: true }
  );
  window.addEventListener(
    "touchmove",
    function (e) {
      if (!pull.active) return;
      var dy = e.touches[0].clientY - pull.startY;
      if (dy < 0 || window.scrollY > 0 || e.touches.length > 1 || S.selectionDrag) {
        pull.active = false;
        pull.dist = 0;
        pullDraw(0, true);
        return;
      }
      e.preventDefault();
      pull.dist = Math.min(96, dy / 2);
      pullDraw(pull.dist, false);
    },
    { passive: false }
  );
  window.addEventListener("touchend", function () {
    if (!pull.active) return;
    pull.active = false;
    if (pull.dist < 60) {
      pullDraw(0, true);
      return;
    }
    pullRefresh();
  });
}

function pullRefresh() {
  pull.busy = true;
  pullDraw(56, true);
  pullIndicator().classList.add("spin");
  var work;
  if (explorer.vumo && S.route && S.route.name === "browse" && S.route.share && explorer.reload) {
    work = Promise.resolve(explorer.reload());
  } else {
    work = api("GET", "/api/state").then(function (rec) {
      if (rec) {
        S.data = rec;
        render();
      }
      if (window.refreshLimits) return window.refreshLimits();
    });
  }
  var minimum = new Promise(function (r) {
    setTimeout(r, 700);
  });
  Promise.all([work.catch(failToast), minimum]).then(function () {
    pull.busy = false;
    pullIndicator().classList.remove("spin");
    pullDraw(0, true);
  });
}

// ---- start -------------------------------------------------------------

function start() {
  applyStatic();
  $("open-settings").innerHTML = icon("gear");
  $("fab-add").innerHTML = icon("plus");
  var params = new URLSearchParams(window.location.search);
  if (params.get("window") === "1") setAppWindow();
  if (window.location.search) history.replaceState(null, "", "/" + window.location.hash);

  $("tabs").addEventListener("click", onTab);
  $("bottomnav").addEventListener("click", function (e) {
    var b = e.target.closest("[data-nav]");
    if (b) onBottomNav(b.getAttribute("data-nav"));
  });
  $("fab-add").addEventListener("click", function () {
    $("add-device").click();
  });
  $("relay-pill").addEventListener("click", onRelayPill);
  $("relay-banner").addEventListener("click", function (e) {
    if (e.target.closest("[data-relay-retry]")) retryRelay();
  });
  $("open-settings").addEventListener("click", function () {
    if (window.openSettings) window.openSettings();
  });
  $("open-downloads").addEventListener("click", function () {
    api("POST", "/api/open-downloads").catch(failToast);
  });
  wireControls();
  wirePull();
  // The views in files of their own wire their listeners here.
  (window.vumoWire || []).forEach(function (wire) {
    wire();
  });
  window.addEventListener("hashchange", onRoute);
  phoneQuery.addEventListener("change", function () {
    render();
    if (explorer.redraw && S.route && S.route.share) explorer.redraw();
  });

  setInterval(function () {
    if (S.data) render();
  }, 1000);

  S.route = parseRoute();
  if (S.route.name === "browse") {
    explorer.vumo = S.route.vumo;
    explorer.last = window.location.hash;
    if (explorer.open) explorer.open(S.route);
  }
  connect();
  checkForUpdate();
  document.addEventListener("visibilitychange", checkForUpdate);
  window.addEventListener("focus", checkForUpdate);
  handleLaunch(params);

  if (isAppWindow()) {
    document.addEventListener("click", function (e) {
      var a = e.target.closest && e.target.closest("a[href]");
      if (!a) return;
      var u;
      try {
        u = new URL(a.href, window.location.href);
      } catch (err) {
        return;
      }
      if ((u.protocol === "http:" || u.protocol === "https:") && u.origin !== window.location.origin) {
        e.preventDefault();
        api("POST", "/api/open-url", { url: u.href }).catch(failToast);
      }
    });
  }
}

start();
