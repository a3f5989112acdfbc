// The explorer of another device's shared folders: its shares, a folder
// listed page by page in a grid of thumbnails or a list, its sorts, the
// search inside the open share, the selection fetched to this device, the
// drop zone of writable folders and, on phones, the dense photo grid. The
// thumbnail loader serves the tiles near the view first, four at a time.
"use strict";

var PLAYABLE = /\.(mp4|m4v|mov|mkv|avi|webm|3gp|mts)$/i;
var SORTS = ["", "newest", "oldest", "largest"];

function stored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    /* kept for this page only */
  }
}

function initialSort() {
  var v = stored("vumo.sort");
  if (v === null && isPhone()) return "newest";
  return v === "newest" || v === "oldest" || v === "largest" ? v : "";
}

function initialCols() {
  var n = Number(stored("vumo.cols"));
  return n >= 2 && n <= 5 ? Math.floor(n) : 3;
}

var EX = {
  vumo: "",
  shares: null,
  share: "",
  path: "",
  entries: [],
  total: 0,
  next: 0,
  loading: false,
  error: "",
  sel: {},
  mode: stored("vumo.view") === "list" ? "list" : "grid",
  sort: "", // set when the page starts: the phone layout is known then
  q: "",
  searched: "",
  partial: false,
  qtimer: 0,
  token: 0,
  built: false,
  moreObserver: null,
  cols: initialCols(),
  note: null, // the file the search across devices asked to open
  dropSince: 0,
  dropBusy: false,
  dropBusyAt: 0,
  dropSummary: null,
  dropTimer: 0,
  fetching: false,
};

function isPlayable(e) {
  return !!e && !e.dir && !e.image && PLAYABLE.test(String(e.name || "")) && String(e.name || "").indexOf("._") !== 0;
}

function entryDir(e) {
  return e.parent !== undefined && e.parent !== null ? String(e.parent) : EX.path;
}

function entryPath(e) {
  var dir = entryDir(e);
  return dir ? dir + "/" + e.name : e.name;
}

function thumbURL(vumo, share, path, kind, mtime) {
  return (
    "/api/remote/" + encodeURIComponent(vumo) + "/image?share=" + encodeURIComponent(share) + "&path=" + encodeURIComponent(path) + "&kind=" + kind +
    "&v=" + encodeURIComponent(String(mtime || 0))
  );
}

function videoURL(vumo, share, path) {
  return "/api/remote/" + encodeURIComponent(vumo) + "/video?share=" + encodeURIComponent(share) + "&path=" + encodeURIComponent(path);
}

function remote(p) {
  return "/api/remote/" + encodeURIComponent(EX.vumo) + p;
}

function openShare() {
  var found = null;
  (EX.shares || []).forEach(function (s) {
    if (s.id === EX.share) found = s;
  });
  return found;
}

// ---- thumbnail loader ----------------------------------------------------------

var THUMB_SLOTS = 4;
var TH = { io: null, queue: new Set(), running: new Map(), urls: [] };

function thumbObserver() {
  if (TH.io) return TH.io;
  TH.io = new IntersectionObserver(
    function (changes) {
      changes.forEach(function (c) {
        var el = c.target;
        if (c.isIntersecting) {
          TH.queue.add(el);
        } else {
          TH.queue.delete(el);
          var ctrl = TH.running.get(el);
          if (ctrl) ctrl.abort();
        }
      });
      thumbsPump();
    },
    { rootMargin: "300px 0px 300px 0px" }
  );
  return TH.io;
}

function thumbsWatch(container) {
  if (!container || !window.IntersectionObserver) return;
  var io = thumbObserver();
  container.querySelectorAll("[data-thumb]").forEach(function (el) {
    if (el.__watched) return;
    el.__watched = true;
    io.observe(el);
  });
}

function thumbFailed(el) {
  el.removeAttribute("data-thumb");
  el.classList.add("thumb-failed");
  el.innerHTML = icon("file");
  var tile = el.closest(".tile, .ex-row");
  var badge = tile && tile.querySelector(".play-badge");
  if (badge) badge.remove();
}

function thumbLoad(el) {
  var url = el.getAttribute("data-thumb");
  var ctrl = new AbortController();
  TH.queue.delete(el);
  TH.running.set(el, ctrl);
  fetch(url, { credentials: "same-origin", signal: ctrl.signal })
    .then(function (res) {
      if (!res.ok) throw new Error("http_" + res.status);
      return res.blob();
    })
    .then(
      function (blob) {
        if (ctrl.signal.aborted) return;
        var obj = URL.createObjectURL(blob);
        TH.urls.push(obj);
        var img = document.createElement("img");
        img.alt = "";
        img.decoding = "async";
        img.addEventListener("error", function () {
          thumbFailed(el);
        });
        img.src = obj;
        el.removeAttribute("data-thumb");
        el.classList.add("thumb-loaded");
        el.innerHTML = "";
        el.appendChild(img);
        if (TH.io) TH.io.unobserve(el);
      },
      function (err) {
        if (ctrl.signal.aborted || (err && err.name === "AbortError")) return;
        if (TH.io) TH.io.unobserve(el);
        thumbFailed(el);
      }
    )
    .then(function () {
      if (TH.running.get(el) === ctrl) TH.running.delete(el);
      thumbsPump();
    });
}

// Starts the best queued tiles: visible ones from the top row down, then the
// others by their distance to the view; never while the viewer is open.
function thumbsPump() {
  if (S.lightbox) return;
  if (TH.running.size >= THUMB_SLOTS) return;
  var vh = window.innerHeight;
  var ranked = [];
  TH.queue.forEach(function (el) {
    if (!el.isConnected || !el.hasAttribute("data-thumb")) {
      TH.queue.delete(el);
      return;
    }
    if (TH.running.has(el)) return;
    var r = el.getBoundingClientRect();
    var visible = r.bottom > 0 && r.top < vh;
    var key = visible ? r.top * 10000 + r.left : 1e12 + (r.top >= vh ? r.top - vh : -r.bottom);
    ranked.push({ el: el, key: key });
  });
  ranked.sort(function (a, b) {
    return a.key - b.key;
  });
  for (var i = 0; i < ranked.length && TH.running.size < THUMB_SLOTS; i++) thumbLoad(ranked[i].el);
}

function thumbsReset() {
  TH.running.forEach(function (ctrl) {
    ctrl.abort();
  });
  TH.running.clear();
  TH.queue.clear();
  TH.urls.forEach(function (u) {
    URL.revokeObjectURL(u);
  });
  TH.urls = [];
  if (TH.io) TH.io.disconnect();
  TH.io = null;
  if (window.gsearchStale) window.gsearchStale();
}

// ---- opening and loading ---------------------------------------------------------

function explorerReset() {
  EX.token++;
  thumbsReset();
  if (EX.moreObserver) EX.moreObserver.disconnect();
  clearTimeout(EX.qtimer);
  EX.vumo = "";
  EX.shares = null;
  EX.share = "";
  EX.path = "";
  EX.entries = [];
  EX.total = 0;
  EX.next = 0;
  EX.loading = false;
  EX.error = "";
  EX.sel = {};
  EX.q = "";
  EX.searched = "";
  EX.partial = false;
  EX.note = null;
  EX.dropSummary = null;
  if (EX.built) $("view-browse").innerHTML = "";
  EX.built = false;
}

function shareList(list) {
  return (Array.isArray(list) ? list : []).map(function (s) {
    return { id: String(s.id || ""), name: String(s.name || ""), writable: !!s.writable };
  });
}

function explorerOpen(route) {
  // The viewer shows the folder that was open: another route closes it.
  if (S.lightbox && window.closeLightbox) window.closeLightbox();
  if (route.vumo !== EX.vumo) {
    // A file the search asked to open belongs to the device browsed now.
    var note = EX.note;
    explorerReset();
    EX.vumo = route.vumo;
    EX.note = note && note.vumo === route.vumo ? note : null;
  }
  buildExplorer();
  var token = ++EX.token;
  // The device cards fetched the same list moments ago (they refresh it
  // every minute): it serves without asking the device again.
  if (!EX.shares && window.sharesOf && window.sharesOf(EX.vumo)) EX.shares = shareList(window.sharesOf(EX.vumo));
  if (!EX.shares) {
    EX.loading = true;
    EX.error = "";
    drawExplorer();
    api("GET", remote("/shares")).then(
      function (rep) {
        if (token !== EX.token) return;
        EX.shares = shareList((rep && rep.shares) || []);
        EX.loading = false;
        explorerOpen(route);
      },
      function (err) {
        if (token !== EX.token) return;
        EX.loading = false;
        EX.error = (err && err.message) || "share_unreachable";
        drawExplorer();
      }
    );
    return;
  }
  EX.error = "";
  if (!route.share) {
    if (EX.shares.length === 1) {
      // In place of the address, so that Back skips the list of one share.
      history.replaceState(null, "", browseFragment(EX.vumo, EX.shares[0].id, ""));
      onRoute();
      return;
    }
    EX.share = "";
    EX.path = "";
    EX.entries = [];
    EX.loading = false;
    drawExplorer();
    return;
  }
  var known = EX.shares.some(function (s) {
    return s.id === route.share;
  });
  if (!known) {
    EX.share = route.share;
    EX.path = route.path;
    EX.entries = [];
    EX.loading = false;
    EX.error = "share_unknown";
    drawExplorer();
    return;
  }
  if (route.share !== EX.share) EX.sel = {};
  EX.share = route.share;
  EX.path = route.path;
  clearTimeout(EX.qtimer);
  EX.q = "";
  EX.searched = "";
  EX.partial = false;
  var field = $("ex-search");
  if (field) field.value = "";
  EX.entries = [];
  EX.total = 0;
  EX.next = 0;
  EX.loading = true;
  drawExplorer();
  loadPage(0, token);
}

function loadPage(offset, token) {
  token = token || EX.token;
  var q = "/list?share=" + encodeURIComponent(EX.share) + "&path=" + encodeURIComponent(EX.path) + "&offset=" + offset + "&sort=" + encodeURIComponent(EX.sort);
  return api("GET", remote(q)).then(
    function (rep) {
      if (token !== EX.token) return;
      var got = (rep && Array.isArray(rep.entries) && rep.entries) || [];
      EX.total = Number(rep && rep.total) || 0;
      EX.next = Number(rep && rep.next) || 0;
      EX.loading = false;
      if (offset === 0) {
        // The viewer walks the entries it opened on: a new first page ends it.
        if (S.lightbox && window.closeLightbox) window.closeLightbox();
        EX.entries = got;
        drawExplorer();
        openNoted();
      } else {
        var from = EX.entries.length;
        EX.entries = EX.entries.concat(got);
        appendEntries(from);
      }
    },
    function (err) {
      if (token !== EX.token) return;
      EX.loading = false;
      EX.error = (err && err.message) || "share_unreachable";
      drawExplorer();
    }
  );
}

function reloadFolder() {
  var token = ++EX.token;
  EX.q = "";
  EX.searched = "";
  EX.partial = false;
  EX.loading = true;
  EX.error = "";
  drawExplorer();
  return loadPage(0, token);
}

// The search across devices asked for one file: open it once the first
// page of exactly its folder is there.
function explorerNoteOpen(note) {
  EX.note = note;
}

function openNoted() {
  var n = EX.note;
  if (!n) return;
  EX.note = null;
  if (n.vumo !== EX.vumo || n.share !== EX.share || n.parent !== EX.path) return;
  for (var i = 0; i < EX.entries.length; i++) {
    var e = EX.entries[i];
    if (e.name === n.name && !e.dir && (e.image || isPlayable(e))) {
      if (window.openLightbox) window.openLightbox(i);
      return;
    }
  }
}

// ---- searching in the open share ----------------------------------------------------

function runSearch(text) {
  var q = String(text || "").trim();
  if (q.length < 2) {
    if (EX.searched) reloadFolder();
    return;
  }
  if (q === EX.searched) return;
  EX.q = q;
  EX.searched = q;
  EX.partial = false;
  var token = ++EX.token;
  EX.entries = [];
  EX.total = 0;
  EX.next = 0;
  EX.loading = true;
  EX.error = "";
  drawExplorer();
  api("GET", remote("/search?share=" + encodeURIComponent(EX.share) + "&path=" + encodeURIComponent(EX.path) + "&q=" + encodeURIComponent(q))).then(
    function (rep) {
      if (token !== EX.token) return;
      EX.entries = (rep && Array.isArray(rep.entries) && rep.entries) || [];
      EX.total = Number(rep && rep.total) || 0;
      EX.partial = !!(rep && rep.partial);
      EX.next = 0;
      EX.loading = false;
      drawExplorer();
    },
    function (err) {
      if (token !== EX.token) return;
      EX.loading = false;
      EX.error = (err && err.message) || "share_unreachable";
      drawExplorer();
    }
  );
}

// ---- drawing -------------------------------------------------------------------------

function buildExplorer() {
  if (EX.built) return;
  var el = $("view-browse");
  el.innerHTML =
    '<div class="ex-head" id="ex-head"></div><div class="ex-chips" id="ex-chips"></div>' +
    '<div class="ex-tools"><label class="ex-search-box" id="ex-search-box">' + icon("search") +
    '<input id="ex-search" class="field" type="search" maxlength="200" autocomplete="off" placeholder="' + esc(t("ex.search")) + '" aria-label="' +
    esc(t("ex.search")) + '"></label><span id="ex-sort-box"></span>' +
    '<span class="ex-modes" role="group" aria-label="' + esc(t("ex.display")) + '">' +
    '<button type="button" class="btn icon-btn" data-mode="grid" title="' + esc(t("ex.grid")) + '" aria-label="' + esc(t("ex.grid")) + '">' + icon("grid") + "</button>" +
    '<button type="button" class="btn icon-btn" data-mode="list" title="' + esc(t("ex.list")) + '" aria-label="' + esc(t("ex.list")) + '">' + icon("list") + "</button></span></div>" +
    '<nav class="ex-crumbs" id="ex-crumbs"></nav><div class="ex-drop" id="ex-drop"></div><div class="ex-selbar" id="ex-selbar" hidden></div>' +
    '<div class="ex-body" id="ex-body"></div>';
  var field = $("ex-search");
  field.addEventListener("input", function () {
    clearTimeout(EX.qtimer);
    EX.qtimer = setTimeout(function () {
      runSearch(field.value);
    }, 400);
  });
  field.addEventListener("keydown", function (e) {
    if (e.key === "Enter") {
      e.preventDefault();
      clearTimeout(EX.qtimer);
      runSearch(field.value);
    } else if (e.key === "Escape") {
      e.preventDefault();
      clearTimeout(EX.qtimer);
      field.value = "";
      runSearch("");
    }
  });
  el.addEventListener("click", onExplorerClick);
  el.addEventListener("change", onExplorerChange);
  el.addEventListener("contextmenu", function (e) {
    if (isPhone()) e.preventDefault();
  });
  wireGridGestures($("ex-body"));
  EX.built = true;
}

function headHTML() {
  var v = findVumo(EX.vumo) || { id: EX.vumo, name: EX.vumo };
  return (
    avatar(v) + '<div class="device-id"><div class="device-name" title="' + esc(v.name) + '">' + esc(v.name) + '</div><div class="device-status muted">' +
    esc(t(v.online ? "devices.online" : "devices.offline")) + "</div></div>"
  );
}

function chipsHTML() {
  if (!EX.shares || EX.shares.length < 2) return "";
  return EX.shares
    .map(function (s) {
      var cur = s.id === EX.share;
      return (
        '<button type="button" class="btn small ex-chip' + (cur ? " active" : "") + '"' + (cur ? ' aria-current="true"' : "") + ' data-open-share="' + esc(s.id) + '">' +
        icon("folder") + esc(s.name) + "</button>"
      );
    })
    .join("");
}

function crumbsHTML() {
  var sh = openShare();
  if (!sh) return "";
  var h = '<button type="button" class="fp-crumb" data-crumb="">' + esc(sh.name) + "</button>";
  var acc = "";
  EX.path
    .split("/")
    .filter(Boolean)
    .forEach(function (seg) {
      acc = acc ? acc + "/" + seg : seg;
      h += icon("chevron") + '<button type="button" class="fp-crumb" data-crumb="' + esc(acc) + '">' + esc(seg) + "</button>";
    });
  if (EX.searched) {
    if (EX.loading) h += '<span class="muted ex-found">' + esc(t("ex.searching")) + "</span>";
    else {
      h += '<span class="muted ex-found">' + esc(t("ex.results", { n: EX.total, count: fmt0(EX.total), q: EX.searched })) + "</span>";
      if (EX.partial) h += '<span class="muted ex-found">' + esc(t("ex.partial")) + "</span>";
    }
  }
  return h;
}

function photoGrid() {
  return isPhone() && EX.mode === "grid" && !!EX.share && !EX.searched;
}

function dayKey(ms) {
  var d = new Date(Number(ms));
  return d.getFullYear() + "-" + d.getMonth() + "-" + d.getDate();
}

function dayLabel(ms) {
  var d = new Date(Number(ms));
  var now = new Date();
  if (dayKey(ms) === dayKey(now.getTime())) return t("ex.today");
  var y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(ms) === dayKey(y.getTime())) return t("ex.yesterday");
  var opts = { weekday: "short", day: "numeric", month: "short" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(LOCALE, opts);
}

function dayOf(e) {
  return !e.dir && e.mtime ? dayKey(e.mtime) : "";
}

function picHTML(e) {
  if (!e.dir && (e.image || e.video)) {
    return (
      '<span class="thumb" data-thumb="' + esc(thumbURL(EX.vumo, EX.share, entryPath(e), "thumb", e.mtime)) + '"></span>' +
      (e.video ? '<span class="play-badge">' + icon("play") + "</span>" : "")
    );
  }
  return '<span class="thumb">' + icon(e.dir ? "folder" : "file") + "</span>";
}

function entryHTML(e, i) {
  var path = entryPath(e);
  var sel = !!EX.sel[path];
  var tip = e.parent !== undefined && e.parent !== null ? path : e.name;
  var check = '<input type="checkbox" class="ex-check" data-check="' + i + '"' + (sel ? " checked" : "") + ' aria-label="' + esc(t("ex.select")) + '">';
  var isHit = e.parent !== undefined && e.parent !== null;
  if (EX.mode === "list") {
    return (
      '<div class="ex-row' + (sel ? " selected" : "") + '" data-i="' + i + '" title="' + esc(tip) + '">' + check + '<span class="tile-pic">' + picHTML(e) +
      '</span><span class="ex-row-name"><span class="row-name">' + esc(e.name) + "</span>" +
      (isHit ? '<small class="muted">' + esc(e.parent || (openShare() || {}).name || "") + "</small>" : "") + "</span>" +
      '<span class="muted ex-size">' + (e.dir ? "" : esc(bytes(e.size))) + '</span><span class="muted ex-when">' + esc(when(e.mtime)) + "</span></div>"
    );
  }
  var sub = isHit ? e.parent || (openShare() || {}).name || "" : e.dir ? t("group.folder") : bytes(e.size);
  return (
    '<div class="tile ex-tile' + (sel ? " selected" : "") + '" data-i="' + i + '" title="' + esc(tip) + '"><span class="tile-pic">' + picHTML(e) + "</span>" +
    '<span class="tile-name">' + esc(e.name) + '</span><span class="tile-sub muted">' + esc(sub) + "</span>" + check + "</div>"
  );
}

function dayHeadHTML(key, ms) {
  return (
    '<div class="ex-day" data-day="' + esc(key) + '"><span>' + esc(dayLabel(ms)) + '</span><button type="button" class="btn icon-btn small" data-select-day="' +
    esc(key) + '" aria-label="' + esc(t("ex.select_day")) + '">' + icon("check") + "</button></div>"
  );
}

function entriesHTML(from) {
  var h = "";
  var days = photoGrid() && (EX.sort === "newest" || EX.sort === "oldest");
  var last = "";
  if (days) {
    for (var j = from - 1; j >= 0; j--) {
      last = dayOf(EX.entries[j]);
      if (last) break;
    }
  }
  for (var i = from; i < EX.entries.length; i++) {
    var e = EX.entries[i];
    if (days) {
      var k = dayOf(e);
      if (k && k !== last) {
        h += dayHeadHTML(k, e.mtime);
        last = k;
      }
    }
    h += entryHTML(e, i);
  }
  return h;
}

function moreHTML() {
  if (!EX.next) return "";
  return '<button type="button" class="btn ex-more" id="ex-more">' + esc(t("ex.more", { n: fmt0(Math.max(0, EX.total - EX.entries.length)) })) + "</button>";
}

function watchMore() {
  if (EX.moreObserver) EX.moreObserver.disconnect();
  var b = $("ex-more");
  if (!b || !window.IntersectionObserver) return;
  var token = EX.token;
  EX.moreObserver = new IntersectionObserver(
    function (changes) {
      if (!changes.some(function (c) { return c.isIntersecting; })) return;
      EX.moreObserver.disconnect();
      loadMore(token);
    },
    { rootMargin: "400px 0px 400px 0px" }
  );
  EX.moreObserver.observe(b);
}

function loadMore(token) {
  if (token !== EX.token || !EX.next || EX.loadingMore) return;
  EX.loadingMore = true;
  var b = $("ex-more");
  if (b) b.disabled = true;
  loadPage(EX.next, token).then(function () {
    EX.loadingMore = false;
  });
}

function appendEntries(from) {
  var grid = $("ex-entries");
  if (!grid) {
    drawExplorer();
    return;
  }
  var old = $("ex-more");
  if (old) old.remove();
  grid.insertAdjacentHTML("beforeend", entriesHTML(from));
  grid.insertAdjacentHTML("afterend", moreHTML());
  thumbsWatch(grid);
  markDays();
  watchMore();
}

function bodyHTML() {
  var v = findVumo(EX.vumo) || { name: EX.vumo };
  if (EX.loading) return '<div class="ex-state"><span class="spinner"></span>' + esc(t("ex.loading")) + "</div>";
  if (EX.error) {
    return (
      '<div class="ex-state err-text" role="alert"><span>' + esc(errorText(EX.error, EX.vumo)) + '</span><button type="button" class="btn" data-retry>' +
      icon("retry") + esc(t("act.retry")) + "</button></div>"
    );
  }
  if (!EX.share) {
    if (!EX.shares || !EX.shares.length) return '<p class="empty">' + esc(t("ex.no_shares", { name: v.name })) + "</p>";
    return (
      '<div class="tiles">' +
      EX.shares
        .map(function (s) {
          return '<button type="button" class="tile" data-open-share="' + esc(s.id) + '"><span class="tile-pic">' + icon("folder") + '</span><span class="tile-name">' +
            esc(s.name) + "</span></button>";
        })
        .join("") +
      "</div>"
    );
  }
  if (!EX.entries.length) return '<p class="empty">' + esc(t(EX.searched ? "ex.no_results" : "ex.empty")) + "</p>";
  var cls = EX.mode === "list" ? "ex-list" : "tiles ex-grid" + (photoGrid() ? " photos" : "");
  var style = photoGrid() ? ' style="--cols:' + EX.cols + '"' : "";
  return '<div id="ex-entries" class="' + cls + '"' + style + ">" + entriesHTML(0) + "</div>" + moreHTML();
}

function drawChrome() {
  if (!EX.built) return;
  setHTML($("ex-head"), headHTML());
  setHTML($("ex-chips"), chipsHTML());
  show($("ex-search-box"), !!EX.share && !EX.error);
  var sortBox = $("ex-sort-box");
  var sortHTML = dropdown(
    "ex-sort",
    EX.sort,
    SORTS.map(function (s) {
      return { value: s, label: t(s ? "ex." + s : "ex.name") };
    }),
    t("ex.sort"),
    { title: t("ex.sort"), "aria-label": t("ex.sort") }
  );
  setHTML(sortBox, sortHTML);
  show(sortBox, !!EX.share && !EX.searched && !EX.error);
  document.querySelectorAll("#view-browse [data-mode]").forEach(function (b) {
    b.setAttribute("aria-pressed", b.getAttribute("data-mode") === EX.mode ? "true" : "false");
  });
  setHTML($("ex-crumbs"), crumbsHTML());
  drawDrop();
  drawSelBar();
}

function drawExplorer() {
  if (!EX.built) return;
  drawChrome();
  thumbsReset();
  if (EX.moreObserver) EX.moreObserver.disconnect();
  var body = $("ex-body");
  body.innerHTML = bodyHTML();
  lastSet.delete(body);
  thumbsWatch(body);
  markDays();
  watchMore();
}

// ---- selection ----------------------------------------------------------------------

function selectedList() {
  return Object.keys(EX.sel).map(function (k) {
    return EX.sel[k];
  });
}

function drawSelBar() {
  var bar = $("ex-selbar");
  if (!bar) return;
  var list = selectedList();
  show(bar, list.length > 0);
  if (!list.length) return;
  var size = 0;
  var folders = 0;
  list.forEach(function (e) {
    if (e.dir) folders++;
    else size += Number(e.size) || 0;
  });
  var text = t("ex.selected", { n: list.length }) + (size > 0 ? " · " + bytes(size) : "");
  setHTML(
    bar,
    '<span class="ex-selcount"' + (folders ? ' title="' + esc(t("ex.folders_tip", { n: folders })) + '"' : "") + ">" + esc(text) + "</span>" +
      '<button type="button" class="btn small" data-deselect title="' + esc(t("ex.deselect")) + '" aria-label="' + esc(t("ex.deselect")) + '">' + esc(t("act.cancel")) + "</button>" +
      '<button type="button" class="btn primary small" data-fetch' + (EX.fetching ? " disabled" : "") + ">" + icon("down") + esc(t("ex.fetch")) + "</button>"
  );
}

function setSelected(i, on) {
  var e = EX.entries[i];
  if (!e) return;
  var p = entryPath(e);
  if (on) EX.sel[p] = e;
  else delete EX.sel[p];
  var el = document.querySelector('#ex-body [data-i="' + i + '"]');
  if (el) {
    el.classList.toggle("selected", on);
    var c = el.querySelector(".ex-check");
    if (c) c.checked = on;
  }
}

function isSelected(i) {
  var e = EX.entries[i];
  return !!(e && EX.sel[entryPath(e)]);
}

function toggleSelected(i) {
  setSelected(i, !isSelected(i));
  afterSelection();
}

function afterSelection() {
  drawSelBar();
  markDays();
  if (S.lightbox && S.lightbox.sync) S.lightbox.sync();
}

function markDays() {
  document.querySelectorAll("#ex-body .ex-day").forEach(function (h) {
    var key = h.getAttribute("data-day");
    var all = true;
    var any = false;
    EX.entries.forEach(function (e, i) {
      if (dayOf(e) !== key) return;
      any = true;
      if (!isSelected(i)) all = false;
    });
    h.classList.toggle("selected", any && all);
  });
}

function selectDay(key) {
  var idx = [];
  EX.entries.forEach(function (e, i) {
    if (dayOf(e) === key) idx.push(i);
  });
  var all = idx.every(isSelected);
  idx.forEach(function (i) {
    setSelected(i, !all);
  });
  afterSelection();
}

function explorerFetch(paths) {
  var d = S.data;
  var fromSel = !paths;
  var list = paths || Object.keys(EX.sel);
  if (!list.length || !EX.share) return Promise.resolve();
  EX.fetching = true;
  drawSelBar();
  var vumo = EX.vumo;
  return api("POST", remote("/fetch"), { share: EX.share, paths: list }).then(
    function (rep) {
      EX.fetching = false;
      toast("info", t("ex.fetch_started"), t("ex.fetch_body", { n: (rep && rep.queued) || 0, name: vumoName(vumo) || vumo }));
      if (fromSel) {
        EX.sel = {};
        document.querySelectorAll("#ex-body .selected").forEach(function (el) {
          el.classList.remove("selected");
        });
        document.querySelectorAll("#ex-body .ex-check").forEach(function (c) {
          c.checked = false;
        });
      }
      afterSelection();
      return d;
    },
    function (err) {
      EX.fetching = false;
      drawSelBar();
      failToast(err);
    }
  );
}

// ---- events ------------------------------------------------------------------------

function openEntry(i) {
  var e = EX.entries[i];
  if (!e) return;
  if (isPhone() && selectedList().length > 0) {
    toggleSelected(i);
    return;
  }
  if (e.dir) {
    go(browseFragment(EX.vumo, EX.share, entryPath(e)));
    return;
  }
  if (e.image || isPlayable(e)) {
    if (window.openLightbox) window.openLightbox(i);
    return;
  }
  toggleSelected(i);
}

function onExplorerClick(e) {
  if (GG.suppressUntil && Date.now() < GG.suppressUntil) {
    e.preventDefault();
    e.stopPropagation();
    return;
  }
  var t0 = e.target;
  var b;
  if ((b = t0.closest("[data-open-share]"))) {
    go(browseFragment(EX.vumo, b.getAttribute("data-open-share"), ""));
    return;
  }
  if ((b = t0.closest("[data-crumb]"))) {
    go(browseFragment(EX.vumo, EX.share, b.getAttribute("data-crumb")));
    return;
  }
  if ((b = t0.closest("[data-mode]"))) {
    var mode = b.getAttribute("data-mode");
    if (mode !== EX.mode) {
      EX.mode = mode;
      store("vumo.view", mode);
      drawExplorer();
    }
    return;
  }
  if (t0.closest("[data-retry]")) {
    explorerOpen(parseRoute());
    return;
  }
  if (t0.closest("#ex-more")) {
    loadMore(EX.token);
    return;
  }
  if (t0.closest("[data-deselect]")) {
    EX.sel = {};
    drawExplorer();
    afterSelection();
    return;
  }
  if (t0.closest("[data-fetch]")) {
    explorerFetch();
    return;
  }
  if ((b = t0.closest("[data-select-day]"))) {
    selectDay(b.getAttribute("data-select-day"));
    return;
  }
  if ((b = t0.closest("[data-drop-add]"))) {
    dropChoose(b.getAttribute("data-drop-add") === "folder");
    return;
  }
  if (t0.closest("[data-drop-close]")) {
    EX.dropSummary = null;
    drawDrop();
    return;
  }
  if (t0.classList && t0.classList.contains("ex-check")) return;
  var item = t0.closest("[data-i]");
  if (item) openEntry(Number(item.getAttribute("data-i")));
}

function onExplorerChange(e) {
  var c = e.target;
  if (c.classList && c.classList.contains("ex-check")) {
    setSelected(Number(c.getAttribute("data-check")), c.checked);
    afterSelection();
    return;
  }
  if (c.id === "ex-sort") {
    var v = c.getAttribute("data-value") || "";
    EX.sort = SORTS.indexOf(v) >= 0 ? v : "";
    store("vumo.sort", EX.sort);
    explorerOpen(parseRoute());
  }
}

// ---- phone grid gestures -------------------------------------------------------------

var GG = { pinch: null, press: null, drag: null, suppressUntil: 0, pointers: new Map() };

function gridTileAt(x, y) {
  var el = document.elementFromPoint(x, y);
  var tile = el && el.closest && el.closest("#ex-body .ex-tile[data-i]");
  return tile ? Number(tile.getAttribute("data-i")) : -1;
}

function applyDrag(to) {
  var g = GG.drag;
  if (!g || to < 0) return;
  var lo = Math.min(g.from, to);
  var hi = Math.max(g.from, to);
  Object.keys(g.before).forEach(function (k) {
    var i = Number(k);
    if (i < lo || i > hi) {
      setSelected(i, g.before[k]);
      delete g.before[k];
    }
  });
  for (var i = lo; i <= hi; i++) {
    if (!(i in g.before)) g.before[i] = isSelected(i);
    setSelected(i, g.state);
  }
  afterSelection();
}

function dragScroll() {
  var g = GG.drag;
  if (!g) return;
  var h = window.innerHeight;
  var dy = 0;
  if (g.y < 150) dy = -(150 - g.y) / 5;
  else if (g.y > h - 130) dy = (g.y - (h - 130)) / 5;
  if (dy) {
    window.scrollBy(0, dy);
    applyDrag(gridTileAt(g.x, g.y));
  }
  g.raf = requestAnimationFrame(dragScroll);
}

function endDrag() {
  if (GG.drag && GG.drag.raf) cancelAnimationFrame(GG.drag.raf);
  GG.drag = null;
  S.selectionDrag = false;
}

function pointDist() {
  var p = Array.from(GG.pointers.values());
  return Math.hypot(p[0].x - p[1].x, p[0].y - p[1].y);
}

function wireGridGestures(body) {
  body.addEventListener("pointerdown", function (e) {
    if (e.pointerType === "mouse" || !photoGrid()) return;
    GG.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (GG.pointers.size === 2) {
      clearTimeout(GG.press && GG.press.timer);
      GG.press = null;
      endDrag();
      GG.pinch = { start: pointDist() };
      return;
    }
    var i = gridTileAt(e.clientX, e.clientY);
    if (i < 0) return;
    var press = { x: e.clientX, y: e.clientY, i: i };
    press.timer = setTimeout(function () {
      if (GG.press !== press) return;
      GG.press = null;
      GG.drag = { from: i, state: !isSelected(i), before: {}, x: press.x, y: press.y };
      S.selectionDrag = true;
      if (navigator.vibrate) navigator.vibrate(12);
      applyDrag(i);
      GG.drag.raf = requestAnimationFrame(dragScroll);
    }, 420);
    GG.press = press;
  });
  body.addEventListener("pointermove", function (e) {
    if (!GG.pointers.has(e.pointerId)) return;
    GG.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (GG.pinch && GG.pointers.size === 2) {
      var r = pointDist() / (GG.pinch.start || 1);
      var cols = EX.cols;
      if (r > 1.35) cols = Math.max(2, cols - 1);
      else if (r < 0.74) cols = Math.min(5, cols + 1);
      if (cols !== EX.cols || r > 1.35 || r < 0.74) GG.pinch.start = pointDist();
      if (cols !== EX.cols) {
        EX.cols = cols;
        store("vumo.cols", String(cols));
        var grid = $("ex-entries");
        if (grid) grid.style.setProperty("--cols", String(cols));
      }
      return;
    }
    if (GG.press && Math.hypot(e.clientX - GG.press.x, e.clientY - GG.press.y) > 10) {
      clearTimeout(GG.press.timer);
      GG.press = null;
    }
    if (GG.drag) {
      GG.drag.x = e.clientX;
      GG.drag.y = e.clientY;
      applyDrag(gridTileAt(e.clientX, e.clientY));
    }
  });
  function up(e) {
    if (!GG.pointers.has(e.pointerId)) return;
    GG.pointers.delete(e.pointerId);
    if (GG.press) {
      clearTimeout(GG.press.timer);
      GG.press = null;
    }
    if (GG.pointers.size < 2) GG.pinch = null;
    if (GG.drag && GG.pointers.size === 0) {
      endDrag();
      GG.suppressUntil = Date.now() + 350;
    }
  }
  body.addEventListener("pointerup", up);
  body.addEventListener("pointercancel", up);
  body.addEventListener(
    "touchmove",
    function (e) {
      if (GG.drag || GG.pinch) e.preventDefault();
    },
    { passive: false }
  );
}

// ---- drop zone ----------------------------------------------------------------------

function dropDest() {
  var sh = openShare();
  var v = findVumo(EX.vumo);
  if (!sh || !v || !v.online || !v.share_write || !sh.writable) return null;
  return { share: sh.id, shareName: sh.name, dir: EX.path };
}

function dropChoose(folder) {
  var dest = dropDest();
  if (!dest || !window.chooseUploads) return;
  EX.dropSummary = null;
  window.chooseUploads(EX.vumo, dest, folder);
}

function dropCounts() {
  var d = S.data || {};
  var c = { files: 0, size: 0, done: 0, failed: 0, active: 0, sent: 0, error: "", preparing: 0 };
  var since = S.dropSince || EX.dropSince || 0;
  (d.entries || []).forEach(function (en) {
    if (en.kind === "job" && en.job) {
      var j = en.job;
      if (j.direction !== "out" || j.vumo_id !== EX.vumo || j.share_id !== EX.share || (j.created_at || 0) < since) return;
      c.files++;
      c.size += Number(j.size) || 0;
      c.sent += j.state === "done" ? Number(j.size) || 0 : Number(j.transferred) || 0;
      if (j.state === "done") c.done++;
      else if (j.state === "failed" || j.state === "canceled") {
        c.failed++;
        if (!c.error && j.error) c.error = j.error;
      } else c.active++;
    } else if (en.kind === "group" && en.group) {
      var g = en.group;
      if (g.direction !== "out" || g.vumo_id !== EX.vumo || g.share_id !== EX.share || (g.created_at || 0) < since) return;
      var n = g.counts || [];
      var total = Number(g.total) || 0;
      var done = Number(n[5]) || 0;
      var failed = (Number(n[4]) || 0) + (Number(n[6]) || 0);
      c.files += total;
      c.size += Number(g.size) || 0;
      c.sent += Number(g.transferred) || 0;
      c.done += done;
      c.failed += failed;
      c.active += Math.max(0, total - done - failed);
      if (!c.error && failed) {
        (g.highlights || []).forEach(function (h) {
          if (!c.error && (h.state === "failed" || h.state === "canceled") && h.error) c.error = h.error;
        });
      }
    }
  });
  c.preparing = S.uploads.filter(function (u) {
    return !u.job && u.vumo === EX.vumo && u.dest && u.dest.share === EX.share;
  }).length;
  if (window.uploadsWaiting) c.preparing += window.uploadsWaiting();
  return c;
}

function drawDrop() {
  var zone = $("ex-drop");
  if (!zone) return;
  var dest = dropDest();
  var v = findVumo(EX.vumo);
  var sh = openShare();
  if (!dest) {
    if (sh && v && v.share_write && !sh.writable) {
      setHTML(zone, '<span class="ex-readonly" title="' + esc(t("ex.readonly_tip")) + '">' + icon("folder") + esc(t("ex.readonly")) + "</span>");
    } else setHTML(zone, "");
    return;
  }
  var c = dropCounts();
  var busy = c.active > 0 || c.preparing > 0;
  var now = Date.now();
  if (busy) {
    EX.dropBusy = true;
    EX.dropBusyAt = now;
  } else if (EX.dropBusy) {
    EX.dropBusy = false;
    if (c.files > 0 || now - EX.dropBusyAt > 15000) {
      EX.dropSummary = { done: c.done, failed: c.failed, error: c.error, at: now };
      clearTimeout(EX.dropTimer);
      if (!c.failed) {
        EX.dropTimer = setTimeout(function () {
          EX.dropSummary = null;
          drawDrop();
        }, 20000);
      }
      if (!EX.searched && !EX.loading) reloadFolder();
    }
  }
  var label = destLabelOf(dest);
  var h =
    '<div class="ex-dropzone" title="' + esc(t("drop.hint", { dest: label })) + '"><button type="button" class="btn small" data-drop-add="files">' + icon("plus") +
    esc(t("drop.add")) + "</button>";
  if ("webkitdirectory" in document.createElement("input")) {
    h += '<button type="button" class="btn small icon-btn" data-drop-add="folder" title="' + esc(t("drop.add_folder")) + '" aria-label="' + esc(t("drop.add_folder")) + '">' +
      icon("folder") + "</button>";
  }
  if (busy) {
    var text = c.files ? t("drop.active", { n: c.files, done: c.done, total: c.files }) : t("drop.preparing", { n: c.preparing, total: c.preparing });
    if (c.files && c.size > 0) text += t("drop.pct", { pct: fmt0((c.sent / c.size) * 100) });
    var pct = c.files && c.size > 0 ? Math.min(100, (c.sent / c.size) * 100) : 30;
    h += '<span class="ex-dropstatus">' + esc(text) + '</span><div class="bar' + (c.files ? "" : " indeterminate") + '"><i style="width:' + pct + '%"></i></div>';
  } else if (EX.dropSummary) {
    var s = EX.dropSummary;
    var line;
    if (s.failed) {
      line = t("drop.failed", { n: s.failed, count: fmt0(s.failed) });
      if (s.error) line = t("drop.reason", { text: line, error: errorText(s.error, EX.vumo) });
    } else line = t("drop.done", { n: s.done, count: fmt0(s.done) });
    h += '<span class="ex-dropstatus ' + (s.failed ? "err-text" : "ok-text") + '">' + icon(s.failed ? "x" : "check") + esc(line) +
      '<button type="button" class="btn icon-btn small" data-drop-close title="' + esc(t("common.close")) + '" aria-label="' + esc(t("common.close")) + '">' + icon("x") +
      "</button></span>";
  }
  setHTML(zone, h + "</div>");
}

function destLabelOf(dest) {
  var segs = String(dest.dir || "")
    .split("/")
    .filter(Boolean);
  return segs.length ? dest.shareName + " / " + segs.join(" / ") : dest.shareName;
}

// ---- wiring ---------------------------------------------------------------------------

function wireExplorer() {
  EX.sort = initialSort();
  explorer.open = explorerOpen;
  explorer.reset = explorerReset;
  explorer.reload = function () {
    if (!EX.share) return explorerOpen(parseRoute());
    return reloadFolder();
  };
  explorer.redraw = function () {
    if (!EX.built) return;
    drawChrome();
  };
  explorer.dropActive = function () {
    return EX.dropBusy;
  };
  explorer.clearDropSummary = function () {
    EX.dropSummary = null;
    EX.dropSince = Date.now() - 2000;
  };
  window.addEventListener("scroll", thumbsPump, { passive: true });
}

window.EX = EX;
window.explorerOpen = explorerOpen;
window.explorerReset = explorerReset;
window.explorerFetch = explorerFetch;
window.explorerNoteOpen = explorerNoteOpen;
window.thumbsWatch = thumbsWatch;
window.thumbsReset = thumbsReset;
window.thumbsPump = thumbsPump;
window.thumbURL = thumbURL;
window.videoURL = videoURL;
window.isPlayable = isPlayable;
window.entryPath = entryPath;
(window.vumoWire = window.vumoWire || []).push(wireExplorer);
