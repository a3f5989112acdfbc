// The shares view: this device's shared folders with the devices that may
// browse them and add files to them, the devices that share folders with
// this one, and the search by name across the shared folders of every
// linked device at once.
"use strict";

var GS_FIRST = 12; // hits per device at first
var GS_MORE = 24; // hits per share on each "more"
var GS_MIN = 2; // shorter queries are not sent

// Search across devices: per device {state, error, groups}; token grows
// with each query so that a late answer of an older one is dropped.
var GS = { query: "", token: 0, timer: 0, per: {}, order: [], stale: false };
var SH = { built: false, adding: false };

function shareVumos(d) {
  return (d.vumos || []).filter(function (v) {
    return !v.pending;
  });
}

function sharesView() {
  return $("view-shares");
}

// ---- building -----------------------------------------------------------------

function buildSharesView(d) {
  var el = sharesView();
  el.innerHTML =
    '<section class="section gs">' +
    '<label class="gs-field">' + icon("search") +
    '<input id="gs-input" class="field" type="search" maxlength="200" autocomplete="off" placeholder="' + esc(t("gs.placeholder")) +
    '" aria-label="' + esc(t("gs.placeholder")) + '"></label>' +
    '<p id="gs-hint" class="muted gs-hint">' + esc(t("gs.hint")) + "</p>" +
    '<div id="gs-results" class="gs-results"></div></section>' +
    '<section id="shares-mine" class="section"><div class="section-head"><h2 title="' + esc(t("shares.mine_tip")) + '">' + esc(t("shares.mine")) +
    "</h2></div>" +
    '<div class="card share-add"><button type="button" class="btn primary" id="share-add">' + icon("plus") + esc(t("shares.add")) + "</button>" +
    '<details id="share-typed"><summary>' + esc(t("shares.type_path")) + '</summary><div class="field-row">' +
    '<input id="share-path" class="field" autocomplete="off" aria-label="' + esc(t("shares.path_full")) + '">' +
    '<button type="button" class="btn" id="share-typed-go">' + esc(t("shares.share")) + "</button></div></details>" +
    '<p id="share-error" class="form-error" role="alert"></p></div>' +
    '<div id="share-focus" class="banner share-focus" hidden></div>' +
    '<div id="share-cards" class="shares-grid"></div></section>' +
    '<section id="shares-with-me" class="section"><div class="section-head"><h2 title="' + esc(t("shares.with_me_tip")) + '">' + esc(t("shares.with_me")) +
    '</h2></div><div id="shares-devices" class="rows"></div></section>';
  var input = $("gs-input");
  input.addEventListener("input", function () {
    clearTimeout(GS.timer);
    GS.timer = setTimeout(function () {
      gsearchRun(input.value);
    }, 300);
  });
  input.addEventListener("keydown", function (e) {
    if (e.key === "Enter") {
      e.preventDefault();
      clearTimeout(GS.timer);
      gsearchRun(input.value);
    } else if (e.key === "Escape") {
      e.preventDefault();
      clearTimeout(GS.timer);
      input.value = "";
      gsearchRun("");
    }
  });
  $("gs-results").addEventListener("click", onResultsClick);
  $("share-add").addEventListener("click", onShareAdd);
  $("share-typed-go").addEventListener("click", function () {
    addShare($("share-path").value.trim());
  });
  $("share-path").addEventListener("keydown", function (e) {
    if (e.key === "Enter") {
      e.preventDefault();
      addShare($("share-path").value.trim());
    }
  });
  $("share-cards").addEventListener("click", onCardClick);
  $("share-cards").addEventListener("change", onCardSwitch);
  SH.built = true;
}

// ---- adding -------------------------------------------------------------------

function focusVumo(d) {
  var r = S.route || parseRoute();
  if (r.name !== "shares" || !r.focus) return null;
  var found = null;
  (d.vumos || []).forEach(function (v) {
    if (v.id === r.focus) found = v;
  });
  return found;
}

function shareError(text) {
  var el = $("share-error");
  if (el) el.textContent = text || "";
}

function onShareAdd() {
  var d = S.data;
  if (!d) return;
  shareError("");
  if (d.server) {
    if (!window.openFolderPicker) return;
    window.openFolderPicker({
      start: d.share_root || "",
      onChoose: function (path) {
        closeModal();
        addShare(path);
      },
    });
    return;
  }
  api("POST", "/api/pick", { kind: "share_dir" }).then(
    function (rep) {
      var paths = (rep && rep.paths) || [];
      if (paths.length) addShare(paths[0]);
    },
    function (err) {
      shareError(errorText(err && err.message));
    }
  );
}

function addShare(path) {
  var d = S.data;
  if (!d || !path || SH.adding) return;
  shareError("");
  var focus = focusVumo(d);
  SH.adding = true;
  api("POST", "/api/shares", { path: path, vumos: focus ? [focus.id] : [] }).then(
    function () {
      SH.adding = false;
      $("share-path").value = "";
      toast("ok", t("shares.shared_title"), focus ? t("shares.shared_for", { name: focus.name }) : t("shares.choose_who"));
    },
    function (err) {
      SH.adding = false;
      shareError(errorText(err && err.message));
    }
  );
}

// ---- share cards ----------------------------------------------------------------

function accessSwitch(attrs, on, disabled, label) {
  return (
    '<label class="toggle"><input type="checkbox" ' + attrs + (on ? " checked" : "") + (disabled ? " disabled" : "") + ' aria-label="' + esc(label) +
    '"><span class="switch-track"></span></label>'
  );
}

function shareCardHTML(s, d, focus) {
  var vumos = s.vumos || [];
  var writers = s.writers || [];
  var list = shareVumos(d);
  var h =
    '<div class="card share-card" data-share="' + esc(s.id) + '"><div class="share-head">' + icon("folder") +
    '<span class="share-name" title="' + esc(s.path) + '">' + esc(s.name) + "</span>" +
    '<button type="button" class="btn icon-btn danger" data-unshare="' + esc(s.id) + '" title="' + esc(t("shares.unshare_tip")) + '" aria-label="' +
    esc(t("shares.unshare_tip")) + '">' + icon("trash") + "</button></div>" +
    '<div class="share-who" role="group" aria-label="' + esc(t("shares.who")) + '">';
  if (!list.length) h += '<p class="muted">' + esc(t("stage.link_first")) + "</p>";
  list.forEach(function (v) {
    var on = vumos.indexOf(v.id) >= 0;
    h +=
      '<div class="share-row' + (focus && focus.id === v.id ? " focused" : "") + '">' + avatar(v) + '<span class="row-name" title="' + esc(v.name) + '">' +
      esc(v.name) + "</span>" + accessSwitch('data-vumo-switch="' + esc(v.id) + '"', on, false, v.name) + "</div>";
    if (on) {
      var can = !!v.share_write;
      h +=
        '<div class="share-row writer"><span class="row-name">' + esc(t("shares.writer")) + "</span>" +
        (can ? "" : '<span class="muted small">' + esc(t("shares.update_needed")) + "</span>") +
        accessSwitch('data-writer-switch="' + esc(v.id) + '"', writers.indexOf(v.id) >= 0, !can, t("shares.writer") + " · " + v.name) + "</div>";
    }
  });
  return h + "</div></div>";
}

function onCardClick(e) {
  var b = e.target.closest("[data-unshare]");
  if (!b) return;
  if (!window.confirm(t("shares.unshare_confirm"))) return;
  api("POST", "/api/shares/" + encodeURIComponent(b.getAttribute("data-unshare")) + "/remove").catch(failToast);
}

function onCardSwitch(e) {
  var input = e.target;
  var card = input.closest("[data-share]");
  if (!card) return;
  var id = card.getAttribute("data-share");
  var attr = input.hasAttribute("data-vumo-switch") ? "data-vumo-switch" : input.hasAttribute("data-writer-switch") ? "data-writer-switch" : "";
  if (!attr) return;
  var on = [];
  card.querySelectorAll("[" + attr + "]").forEach(function (x) {
    if (x.checked) on.push(x.getAttribute(attr));
  });
  var body = attr === "data-vumo-switch" ? { vumos: on } : { writers: on };
  api("POST", "/api/shares/" + encodeURIComponent(id), body).catch(function (err) {
    input.checked = !input.checked;
    failToast(err);
  });
}

// ---- devices sharing with this one ----------------------------------------------

function withMeHTML(d) {
  var list = shareVumos(d);
  if (!list.length) return '<p class="empty">' + esc(t("shares.no_devices")) + "</p>";
  return list
    .map(function (v) {
      var act = "";
      if (v.can_browse) {
        act =
          '<button type="button" class="btn" data-action="browse" data-id="' + esc(v.id) + '">' + icon("browse") + esc(t("devices.browse")) + "</button>";
      } else if (v.online) {
        act = '<span class="muted small">' + esc(t("shares.update_needed")) + "</span>";
      }
      return (
        '<div class="row share-device">' + avatar(v) + '<div class="row-main"><span class="row-name" title="' + esc(v.name) + '">' + esc(v.name) +
        '</span><span class="muted row-sub">' + esc(t(v.online ? "devices.online" : "devices.offline")) + "</span></div>" + act + "</div>"
      );
    })
    .join("");
}

// ---- rendering -------------------------------------------------------------------

function renderSharesView(d) {
  if (!SH.built) buildSharesView(d);
  var el = sharesView();
  el.classList.toggle("is-searching", GS.query !== "");
  show($("shares-mine"), !d.mobile);
  var typed = $("share-typed");
  var field = $("share-path");
  if (d.server) {
    typed.open = true;
    field.placeholder = d.share_root ? t("shares.path_in", { root: d.share_root }) : t("shares.path_full");
  } else {
    field.placeholder = "";
  }
  var focus = focusVumo(d);
  var fb = $("share-focus");
  if (focus) setHTML(fb, icon("share") + "<span>" + th("shares.focus", { name: focus.name }) + "</span>");
  show(fb, !!focus);
  var shares = d.shares || [];
  setHTML(
    $("share-cards"),
    shares.length
      ? shares
          .map(function (s) {
            return shareCardHTML(s, d, focus);
          })
          .join("")
      : '<p class="empty">' + esc(t("shares.none")) + "</p>"
  );
  setHTML($("shares-devices"), withMeHTML(d));
  if (GS.stale && GS.query.length >= GS_MIN) {
    GS.stale = false;
    gsDrawAll();
  }
}

// ---- search across devices ----------------------------------------------------------

function gsInitialState(v) {
  if (v.search_known && !v.search && v.online) return "unsupported";
  if (!v.online) return "offline";
  if (!v.can_browse) return "unsupported";
  return "wait";
}

function gsearchRun(text) {
  var q = String(text || "").trim().slice(0, 200);
  if (q === GS.query) return;
  GS.query = q;
  GS.token++;
  GS.per = {};
  GS.order = [];
  var el = sharesView();
  el.classList.toggle("is-searching", q !== "");
  var results = $("gs-results");
  if (q.length < GS_MIN) {
    show($("gs-hint"), true);
    results.innerHTML = "";
    return;
  }
  show($("gs-hint"), false);
  var d = S.data || {};
  var token = GS.token;
  var list = shareVumos(d);
  list.forEach(function (v) {
    GS.per[v.id] = { state: gsInitialState(v), error: "", groups: [] };
  });
  var first = list.filter(function (v) {
    var s = GS.per[v.id].state;
    return s === "wait" || s === "done";
  });
  var rest = list.filter(function (v) {
    return first.indexOf(v) < 0;
  });
  GS.order = first.concat(rest).map(function (v) {
    return v.id;
  });
  results.innerHTML = GS.order
    .map(function (id) {
      return '<div class="gs-block" data-gs="' + esc(id) + '"></div>';
    })
    .join("");
  gsDrawAll();
  list.forEach(function (v) {
    if (GS.per[v.id].state !== "wait") return;
    api("GET", "/api/remote/" + encodeURIComponent(v.id) + "/search-all?q=" + encodeURIComponent(q) + "&limit=" + GS_FIRST).then(
      function (rep) {
        if (token !== GS.token) return;
        var p = GS.per[v.id];
        p.state = "done";
        p.groups = (rep && Array.isArray(rep.groups) ? rep.groups : []).map(function (g) {
          return {
            share: String(g.share || ""),
            name: String(g.name || ""),
            entries: Array.isArray(g.entries) ? g.entries : [],
            total: Number(g.total) || 0,
            next: Number(g.next) || 0,
            partial: !!g.partial,
          };
        });
        gsDraw(v.id);
      },
      function (err) {
        if (token !== GS.token) return;
        var code = (err && err.message) || "share_unreachable";
        var p = GS.per[v.id];
        if (code === "share_search_unsupported") p.state = "unsupported";
        else {
          p.state = "error";
          p.error = code;
        }
        gsDraw(v.id);
      }
    );
  });
}

function gsDrawAll() {
  GS.order.forEach(gsDraw);
}

function gsTile(vumo, g, e, i) {
  var parent = String(e.parent || "");
  var path = parent ? parent + "/" + e.name : e.name;
  var pic;
  if (!e.dir && (e.image || e.video)) {
    pic = '<span class="thumb" data-thumb="' + esc(thumbURL(vumo, g.share, path, "thumb", e.mtime)) + '">' + icon("file") + "</span>" +
      (e.video ? '<span class="play-badge">' + icon("play") + "</span>" : "");
  } else {
    pic = icon(e.dir ? "folder" : "file");
  }
  return (
    '<button type="button" class="tile gs-tile" data-gs-hit="' + i + '" data-gs-share="' + esc(g.share) + '" title="' + esc(path) + '">' +
    '<span class="tile-pic">' + pic + '</span><span class="tile-name">' + esc(e.name) + '</span><span class="tile-sub muted">' +
    esc(parent || g.name) + "</span>" + (e.dir ? "" : '<span class="tile-sub muted">' + esc(bytes(e.size)) + "</span>") + "</button>"
  );
}

function gsDraw(id) {
  var block = document.querySelector('#gs-results [data-gs="' + CSS.escape(id) + '"]');
  var p = GS.per[id];
  if (!block || !p) return;
  var v = findVumo(id) || { id: id, name: id };
  var status;
  var total = 0;
  p.groups.forEach(function (g) {
    total += g.total;
  });
  if (p.state === "wait") status = '<span class="spinner small"></span>' + esc(t("ex.searching"));
  else if (p.state === "offline") status = esc(t("devices.offline"));
  else if (p.state === "unsupported") status = esc(t("gs.unsupported"));
  else if (p.state === "error") status = esc(errorText(p.error, id));
  else if (!total) status = esc(t("ex.no_results"));
  else status = esc(t("gs.count", { n: total, count: fmt0(total) }));
  var h = '<div class="gs-head">' + avatar(v) + '<span class="row-name">' + esc(v.name) + '</span><span class="muted gs-status">' + status + "</span></div>";
  if (p.state === "done") {
    p.groups.forEach(function (g, gi) {
      if (!g.entries.length && !g.next) return;
      if (p.groups.length > 1) h += '<h3 class="gs-share">' + icon("folder") + esc(g.name) + "</h3>";
      h += '<div class="tiles" data-gs-group="' + gi + '">';
      g.entries.forEach(function (e, i) {
        h += gsTile(id, g, e, gi + ":" + i);
      });
      h += "</div>";
      if (g.next) {
        h += '<button type="button" class="btn small gs-more" data-gs-more="' + gi + '">' + esc(t("ex.more", { n: fmt0(Math.max(0, g.total - g.entries.length)) })) + "</button>";
      }
    });
  }
  block.innerHTML = h;
  if (window.thumbsWatch) window.thumbsWatch(block);
}

function gsMore(id, gi, button) {
  var p = GS.per[id];
  var g = p && p.groups[gi];
  if (!g) return;
  button.disabled = true;
  var token = GS.token;
  var q = "/api/remote/" + encodeURIComponent(id) + "/search?share=" + encodeURIComponent(g.share) + "&path=&q=" + encodeURIComponent(GS.query) +
    "&offset=" + g.next + "&limit=" + GS_MORE;
  api("GET", q).then(
    function (rep) {
      if (token !== GS.token) return;
      g.entries = g.entries.concat((rep && Array.isArray(rep.entries) && rep.entries) || []);
      g.total = Number(rep && rep.total) || g.entries.length;
      g.next = Number(rep && rep.next) || 0;
      gsDraw(id);
    },
    function (err) {
      button.disabled = false;
      failToast(err);
    }
  );
}

function onResultsClick(e) {
  var block = e.target.closest("[data-gs]");
  if (!block) return;
  var id = block.getAttribute("data-gs");
  var more = e.target.closest("[data-gs-more]");
  if (more) {
    gsMore(id, Number(more.getAttribute("data-gs-more")), more);
    return;
  }
  var tile = e.target.closest("[data-gs-hit]");
  if (!tile) return;
  var at = tile.getAttribute("data-gs-hit").split(":");
  var g = GS.per[id] && GS.per[id].groups[Number(at[0])];
  var hit = g && g.entries[Number(at[1])];
  if (!hit) return;
  var parent = String(hit.parent || "");
  if (hit.dir) {
    go(browseFragment(id, g.share, parent ? parent + "/" + hit.name : hit.name));
    return;
  }
  if (window.explorerNoteOpen) window.explorerNoteOpen({ vumo: id, share: g.share, parent: parent, name: hit.name });
  go(browseFragment(id, g.share, parent));
}

// The thumbnail loader was reset: what the results show is redrawn at the
// next render.
function gsearchStale() {
  GS.stale = true;
}

window.renderShares = renderSharesView;
window.gsearchRun = gsearchRun;
window.gsearchStale = gsearchStale;
