// Inside the Android host application: the bridge the host puts on the
// window (photo library, notifications), the notifications banner, and the
// photo backup panel of the settings dialog with its folder chooser, its
// view of the phone's photos and the family shortcut of the device cards.
// Nothing of it shows without the bridge.
"use strict";

var BK = {
  status: null, // the saved backup status, null when there is none
  draft: {}, // pending changes, sent by the settings' save
  albums: null, // the phone's albums, read once while not empty
  estimates: {}, // (albums, before) -> {count, size}
  timer: null, // the status refresh while the settings are open
  keep: false, // the settings close to open a sub-view: the changes stay
  error: "",
  asked: false, // the status was asked for the device cards
};

function bridge() {
  return window.VumoAndroid || null;
}

function bridgeHas(name) {
  var b = bridge();
  return !!b && typeof b[name] === "function";
}

function backupAvailable(d) {
  return !!(d && d.mobile) && bridgeHas("photoAccess");
}

function notificationsBlocked(d) {
  return !!(d && d.mobile) && bridgeHas("notificationsAllowed") && bridge().notificationsAllowed() === false;
}

function photoAccess() {
  try {
    return String(bridge().photoAccess());
  } catch (e) {
    return "none";
  }
}

function syncBackup() {
  if (bridgeHas("syncPhotoBackup")) bridge().syncPhotoBackup();
}

function parseBridge(text, fallback) {
  try {
    var v = JSON.parse(text);
    return v === null || v === undefined ? fallback : v;
  } catch (e) {
    return fallback;
  }
}

// ---- notifications banner ---------------------------------------------------

function renderNotifBanner(d) {
  show($("notif-banner"), notificationsBlocked(d));
}
window.renderNotifBanner = renderNotifBanner;

window.onNotificationsChanged = function () {
  renderNotifBanner(S.data);
  if (typeof render === "function") render();
};

function askNotifications() {
  if (bridgeHas("askNotifications")) bridge().askNotifications();
}

document.addEventListener("click", function (e) {
  if (e.target.closest && e.target.closest("#notif-banner-btn")) askNotifications();
});

// ---- status and pending changes -----------------------------------------

var SAVED_KEYS = ["enabled", "vumo_id", "wifi_only", "charging_only", "existing"];

function refreshBackup() {
  return api("GET", "/api/photobackup").then(
    function (st) {
      BK.status = st;
      redrawBackup();
    },
    function () {
      BK.status = null;
      redrawBackup();
    }
  );
}

window.onPhotoAccess = function () {
  BK.albums = null;
  BK.estimates = {};
  refreshBackup();
};

function cameraIds() {
  return (BK.albums || [])
    .filter(function (a) {
      return a.camera;
    })
    .map(function (a) {
      return String(a.id);
    });
}

// The saved status with the pending changes laid over it.
function effectiveBackup() {
  var s = BK.status;
  if (!s) return null;
  var e = Object.assign({}, s);
  var p = BK.draft;
  ["enabled", "wifi_only", "charging_only", "existing"].forEach(function (k) {
    if (k in p) e[k] = p[k];
  });
  if ("vumo_id" in p) {
    e.vumo_id = p.vumo_id;
    e.vumo_name = vumoName(p.vumo_id) || "";
    e.dest_share = e.dest_name = e.dest_dir = e.dest_error = "";
  }
  if (p.dest) {
    e.dest_share = p.dest.share;
    e.dest_name = p.dest.name;
    e.dest_dir = p.dest.dir;
    e.dest_error = "";
  }
  if (p.albums) {
    e.albums = p.albums;
    e.albums_on = true;
  } else if (!s.albums_on && !s.enabled) {
    e.albums_on = true;
    e.albums = cameraIds();
  }
  return e;
}

function editBackup(key, value) {
  var s = BK.status || {};
  if (SAVED_KEYS.indexOf(key) >= 0 && value === s[key]) delete BK.draft[key];
  else BK.draft[key] = value;
  if (key === "vumo_id") delete BK.draft.dest;
}

function backupUnsaved() {
  return Object.keys(BK.draft).length > 0;
}

window.saveBackupDraft = function () {
  if (!backupUnsaved()) return Promise.resolve();
  var e = effectiveBackup() || {};
  if (e.enabled && !e.vumo_id) return Promise.reject(new Error("backup_vumo_invalid"));
  var body = {};
  ["vumo_id", "wifi_only", "charging_only", "existing", "albums", "enabled"].forEach(function (k) {
    if (k in BK.draft) body[k] = BK.draft[k];
  });
  if (BK.draft.dest) body.dest = { share: BK.draft.dest.share, dir: BK.draft.dest.dir };
  return api("POST", "/api/photobackup", body).then(function (st) {
    BK.status = st;
    BK.draft = {};
    syncBackup();
  });
};

// ---- albums and estimate -------------------------------------------------

function phoneAlbums(access) {
  if (access === "none" || !bridgeHas("photoAlbums")) return [];
  if (BK.albums && BK.albums.length) return BK.albums;
  var list = parseBridge(bridge().photoAlbums(), []);
  BK.albums = Array.isArray(list) ? list : [];
  return BK.albums;
}

function albumWanted(a, e) {
  var ids = e.albums || [];
  if (!e.albums_on) return e.enabled || !!a.camera;
  return ids.indexOf(String(a.id)) >= 0 || (!!a.camera && ids.indexOf("camera") >= 0);
}

function backupEstimate(e, albums) {
  if (!bridgeHas("photoEstimate") || !albums.length) return null;
  var before = e.enabled && e.started ? e.started : Math.floor(Date.now() / 3600000) * 3600;
  var arg = e.albums_on ? JSON.stringify(e.albums || []) : "";
  var key = arg + "|" + before;
  if (!(key in BK.estimates)) {
    var v = parseBridge(bridge().photoEstimate(arg, before), null);
    if (!v || typeof v !== "object") v = { count: 0, size: 0 };
    BK.estimates[key] = { count: Number(v.count) || 0, size: Number(v.size) || 0 };
  }
  return BK.estimates[key];
}

// ---- the panel -----------------------------------------------------------

function backupDevices(d) {
  return ((d && d.vumos) || []).filter(function (v) {
    return !v.pending;
  });
}

function folderLabel(e) {
  if (!e.dest_share) return t("backup.folder_default", { folder: e.folder || "" });
  var segs = (e.dest_dir || "").split("/").filter(Boolean);
  return [e.dest_name].concat(segs).join(" / ");
}

function backupSectionHTML(d) {
  var s = BK.status;
  var e = effectiveBackup();
  if (!s || !e) return "";
  var access = photoAccess();
  var busy = s.enabled && s.state === "running";
  var tag = s.enabled ? t("backup.state." + s.state, { name: s.vumo_name || "" }) : t("backup.state.off");
  var h =
    '<div class="backup-head"><h3>' + esc(t("backup.title")) + '</h3><span class="tag backup-state' + (busy ? " on" : "") + '">' + esc(tag) + "</span></div>" +
    switchHTML("backup_enabled", t("backup.enable"), "", !!e.enabled);
  var tail =
    (backupUnsaved() ? '<p class="muted backup-unsaved">' + esc(t("backup.unsaved")) + "</p>" : "") +
    '<p class="form-error backup-error" role="alert">' + esc(BK.error) + "</p>";
  if (!e.enabled) return h + '<p class="muted backup-off">' + esc(t("backup.off_hint")) + "</p>" + tail;

  var line = [];
  if (e.pending > 0) {
    line.push(
      e.total > e.pending
        ? t("backup.progress", { done: fmt0(e.total - e.pending), total: fmt0(e.total), n: fmt0(e.pending) })
        : t("backup.pending", { n: fmt0(e.pending) })
    );
  }
  line.push(e.last_backup_at ? t("backup.last", { date: new Date(e.last_backup_at).toLocaleString(LOCALE) }) : t("backup.never"));
  h += '<p class="muted backup-line">' + esc(line.join(" · ")) + "</p>";

  var options = [{ value: "", label: t("backup.dest_none") }].concat(
    backupDevices(d).map(function (v) {
      return { value: v.id, label: v.name };
    })
  );
  h +=
    '<div class="backup-group"><h4>' + esc(t("backup.g_dest")) + '</h4><div class="setting"><span>' + esc(t("backup.dest")) + "</span>" +
    dropdown("backup-dest", e.vumo_id || "", options, t("backup.dest")) + "</div>";
  if (e.vumo_id) {
    h +=
      '<div class="setting backup-folder"><span>' + esc(t("backup.folder")) + '</span><span class="backup-folder-label">' + esc(folderLabel(e)) + "</span>" +
      '<button type="button" class="btn small" data-bk="folder">' + esc(t("backup.folder_choose")) + "</button></div>";
    if (e.dest_share && e.dest_dir) {
      h += '<button type="button" class="link" data-bk="folder-reset">' + esc(t("backup.folder_reset")) + "</button>";
    }
  }
  h += "</div>";

  var albums = phoneAlbums(access);
  h += '<div class="backup-group"><h4>' + esc(t("backup.g_content")) + "</h4><p>" + esc(t("backup.albums")) + "</p>";
  if (access === "none") {
    h += '<p class="muted backup-albums-none">' + esc(t("backup.albums_need_access")) + "</p>";
  } else if (!albums.length) {
    h += '<p class="muted backup-albums-none">' + esc(t("backup.albums_none")) + "</p>";
  } else {
    h += '<div class="backup-albums">';
    albums.forEach(function (a) {
      h +=
        '<label class="check"><input type="checkbox" data-album="' + esc(String(a.id)) + '"' + (albumWanted(a, e) ? " checked" : "") + "><span>" +
        esc(a.name || t("backup.album_unnamed")) + '</span> <span class="muted">' + esc(fmt0(Number(a.count) || 0)) + "</span></label>";
    });
    h += "</div>";
  }
  if (access === "none" || access === "partial") {
    h += '<button type="button" class="link" data-bk="access">' + esc(t("backup.access_grant")) + "</button>";
  }
  h += switchHTML("backup_existing", t("backup.existing"), "", !!e.existing);
  var est = e.existing ? backupEstimate(e, albums) : null;
  var sub = !e.existing
    ? t("backup.old_off")
    : est && est.count > 0
    ? t("backup.existing_count", { n: est.count, total: fmt0(est.count), size: bytes(est.size) })
    : t("backup.existing_none");
  h += '<p class="muted backup-existing">' + esc(sub) + "</p></div>";

  h +=
    '<div class="backup-group"><h4>' + esc(t("backup.g_when")) + "</h4>" + switchHTML("backup_wifi", t("backup.wifi"), "", !!e.wifi_only) +
    switchHTML("backup_charging", t("backup.charging"), "", !!e.charging_only) + "</div>";

  var notes = [];
  if (e.vumo_id) notes.push(t("backup.timing", { name: e.vumo_name || t("backup.timing_device") }));
  if (access === "partial") notes.push(t("backup.access_partial"));
  if (e.dest_error) notes.push(errorText(e.dest_error));
  notes.forEach(function (n) {
    h += '<p class="muted backup-note">' + esc(n) + "</p>";
  });
  if (notificationsBlocked(d)) {
    h += '<p class="muted backup-note">' + esc(t("notif.banner")) + ' <button type="button" class="link" data-bk="notif">' + esc(t("notif.enable")) + "</button></p>";
  }
  if (bridgeHas("photoList")) h += '<button type="button" class="btn" data-bk="view">' + esc(t("backup.view")) + "</button>";
  h += '<button type="button" class="link" data-bk="resend">' + esc(t("backup.resend")) + "</button>";
  return h + tail;
}

var backupHost = null; // the settings' backup section while it is open

function redrawBackup() {
  if (backupHost && document.body.contains(backupHost)) {
    // A list open under the user's finger stays as it is.
    if (typeof openDD !== "undefined" && openDD && backupHost.contains(openDD.button)) return;
    setHTML(backupHost, backupSectionHTML(S.data));
    show(backupHost, !!BK.status);
  }
  // The family shortcut of the device cards shows the status too.
  if (S.data && window.renderDevices) window.renderDevices(S.data);
}

function onBackupChange(e) {
  var el = e.target;
  var d = S.data || {};
  if (el.name === "backup_enabled") {
    var on = el.checked;
    if (on && photoAccess() === "none" && bridgeHas("requestPhotoAccess")) bridge().requestPhotoAccess();
    editBackup("enabled", on);
    var cur = effectiveBackup();
    var devices = backupDevices(d);
    if (on && cur && !cur.vumo_id && devices.length === 1) editBackup("vumo_id", devices[0].id);
  } else if (el.id === "backup-dest") {
    var v = el.getAttribute("data-value");
    if (v) editBackup("vumo_id", v);
  } else if (el.name === "backup_wifi") {
    editBackup("wifi_only", el.checked);
  } else if (el.name === "backup_charging") {
    editBackup("charging_only", el.checked);
  } else if (el.name === "backup_existing") {
    editBackup("existing", el.checked);
  } else if (el.hasAttribute && el.hasAttribute("data-album")) {
    var ids = Array.prototype.map.call(backupHost.querySelectorAll("[data-album]:checked"), function (x) {
      return x.getAttribute("data-album");
    });
    if (!ids.length) {
      el.checked = true;
      BK.error = t("err.backup_albums_invalid");
      redrawBackup();
      return;
    }
    editBackup("albums", ids);
  } else {
    return;
  }
  BK.error = "";
  redrawBackup();
}

function onBackupClick(e) {
  var b = e.target.closest("[data-bk]");
  if (!b) return;
  var what = b.getAttribute("data-bk");
  if (what === "folder") {
    BK.keep = true;
    openBackupFolder();
  } else if (what === "folder-reset") {
    BK.draft.dest = { share: "", dir: "", name: "" };
    redrawBackup();
  } else if (what === "view") {
    BK.keep = true;
    openPhotosView();
  } else if (what === "access") {
    if (bridgeHas("requestPhotoAccess")) bridge().requestPhotoAccess();
  } else if (what === "notif") {
    askNotifications();
  } else if (what === "resend") {
    if (!window.confirm(t("backup.resend_confirm"))) return;
    api("POST", "/api/photobackup/resend").then(
      function (st) {
        BK.status = st;
        BK.error = "";
        syncBackup();
        redrawBackup();
      },
      function (err) {
        BK.error = errorText(err.message);
        redrawBackup();
      }
    );
  }
}

// Draws the backup section into the settings dialog m and keeps it fresh
// while the dialog is open.
window.backupSection = function (m, host) {
  if (!host) return;
  if (!backupAvailable(S.data)) {
    show(host, false);
    return;
  }
  backupHost = host;
  BK.albums = null;
  BK.estimates = {};
  BK.error = "";
  BK.keep = false;
  show(host, !!BK.status);
  if (BK.status) setHTML(host, backupSectionHTML(S.data));
  host.addEventListener("change", onBackupChange);
  host.addEventListener("click", onBackupClick);
  refreshBackup();
  clearInterval(BK.timer);
  BK.timer = setInterval(refreshBackup, 2000);
  var before = m.close;
  m.close = function () {
    if (before) before();
    clearInterval(BK.timer);
    BK.timer = null;
    backupHost = null;
    if (!BK.keep) BK.draft = {};
    BK.keep = false;
  };
};

// ---- folder chooser --------------------------------------------------------

function openBackupFolder() {
  var e = effectiveBackup() || {};
  var id = e.vumo_id;
  var name = vumoName(id) || e.vumo_name || "";
  openModal(
    '<div class="modal-head"><h1>' + esc(t("backup.pick_title")) + "</h1>" + closeButton() + '</div><p class="muted">' + esc(t("backup.pick_hint", { name: name })) +
      '</p><nav class="backup-crumbs"></nav><div class="backup-pick-list"></div><p class="form-error" role="alert"></p>' +
      '<div class="modal-actions"><button type="button" class="btn" data-cancel>' + esc(t("act.cancel")) + '</button><button type="button" class="btn primary" data-here disabled>' +
      esc(t("backup.pick_here")) + "</button></div>",
    function (m) {
      var st = { shares: null, share: null, path: "", entries: [], next: 0, error: "" };
      var crumbs = m.el.querySelector(".backup-crumbs");
      var list = m.el.querySelector(".backup-pick-list");
      var err = m.el.querySelector(".form-error");
      var here = m.el.querySelector("[data-here]");
      var back = function () {
        openSettings();
      };
      m.el.querySelector("[data-close]").addEventListener("click", back);
      m.el.querySelector("[data-cancel]").addEventListener("click", back);

      function draw() {
        if (S.modal !== m) return;
        var c = '<button type="button" class="link" data-crumb="-1">' + esc(t("backup.pick_root")) + "</button>";
        if (st.share) {
          c += " / " + '<button type="button" class="link" data-crumb="0">' + esc(st.share.name) + "</button>";
          st.path.split("/").filter(Boolean).forEach(function (seg, i) {
            c += " / " + '<button type="button" class="link" data-crumb="' + (i + 1) + '">' + esc(seg) + "</button>";
          });
        }
        setHTML(crumbs, c);
        var rows = "";
        if (!st.share) {
          (st.shares || []).forEach(function (s) {
            rows += '<button type="button" class="setting-row" data-share="' + esc(s.id) + '">' + icon("folder") + "<span>" + esc(s.name) + "</span>" + icon("chevron") + "</button>";
          });
          if (st.shares && !st.shares.length) rows = '<p class="muted">' + esc(t("backup.pick_none", { name: name })) + "</p>";
        } else {
          st.entries.forEach(function (en) {
            rows += '<button type="button" class="setting-row" data-dir="' + esc(en.name) + '">' + icon("folder") + "<span>" + esc(en.name) + "</span>" + icon("chevron") + "</button>";
          });
          if (!st.entries.length && st.loaded) rows = '<p class="muted">' + esc(t("backup.pick_empty")) + "</p>";
          if (st.next) rows += '<button type="button" class="btn" data-more>' + esc(t("backup.pick_more")) + "</button>";
        }
        setHTML(list, rows);
        err.textContent = st.error ? errorText(st.error) : "";
        here.disabled = !st.share;
      }

      function fail(code) {
        st.error = code;
        draw();
      }

      function loadShares() {
        var v = ((S.data && S.data.vumos) || []).filter(function (x) {
          return x.id === id;
        })[0];
        if (!v) return fail("backup_vumo_invalid");
        if (!v.online) return fail("backup_dest_unreachable");
        if (!v.share_write) return fail("vumo_share_write_unsupported");
        api("GET", "/api/remote/" + encodeURIComponent(id) + "/shares").then(function (r) {
          st.shares = ((r && r.shares) || []).filter(function (s) {
            return s.writable;
          });
          draw();
        }, function (e2) {
          fail(e2.message);
        });
      }

      function loadDir(offset) {
        var q = "share=" + encodeURIComponent(st.share.id) + "&path=" + encodeURIComponent(st.path) + "&offset=" + offset + "&sort=";
        api("GET", "/api/remote/" + encodeURIComponent(id) + "/list?" + q).then(function (r) {
          var folders = ((r && r.entries) || []).filter(function (x) {
            return x.dir;
          });
          st.entries = offset ? st.entries.concat(folders) : folders;
          st.next = (r && r.next) || 0;
          st.loaded = true;
          draw();
        }, function (e2) {
          fail(e2.message);
        });
      }

      function openAt(share, path) {
        st.share = share;
        st.path = path;
        st.entries = [];
        st.next = 0;
        st.loaded = false;
        st.error = "";
        if (share) loadDir(0);
        draw();
      }

      m.el.addEventListener("click", function (ev) {
        var c = ev.target.closest("[data-crumb]");
        if (c) {
          var n = Number(c.getAttribute("data-crumb"));
          if (n < 0) openAt(null, "");
          else openAt(st.share, st.path.split("/").filter(Boolean).slice(0, n).join("/"));
          return;
        }
        var sh = ev.target.closest("[data-share]");
        if (sh) {
          var wanted = sh.getAttribute("data-share");
          openAt(st.shares.filter(function (x) { return x.id === wanted; })[0], "");
          return;
        }
        var dir = ev.target.closest("[data-dir]");
        if (dir) {
          openAt(st.share, (st.path ? st.path + "/" : "") + dir.getAttribute("data-dir"));
          return;
        }
        if (ev.target.closest("[data-more]")) loadDir(st.entries.length);
      });
      here.addEventListener("click", function () {
        if (!st.share) return;
        BK.draft.dest = { share: st.share.id, dir: st.path, name: st.share.name };
        openSettings();
      });
      draw();
      loadShares();
    }
  );
}

// ---- photos view -------------------------------------------------------------

var MARK_ICONS = { done: "check", queued: "more", excluded: "x" };

function photoMark(p, marks, e) {
  var m = marks[p.key];
  if (m === "done" || m === "queued") return m;
  if (!e.enabled) return "excluded";
  if (e.since && Number(p.added) < e.since) return "excluded";
  var album = { id: p.album, camera: !!p.camera };
  if (!albumWanted(album, e)) return "excluded";
  return "queued";
}

function openPhotosView() {
  openModal(
    '<div class="modal-head"><h1>' + esc(t("backup.view_title")) + "</h1>" + closeButton() + '</div><div class="backup-legend">' +
      ["done", "queued", "excluded"]
        .map(function (k) {
          return '<span class="mark-' + k + '">' + icon(MARK_ICONS[k]) + esc(t("backup.mark." + k)) + "</span>";
        })
        .join("") +
      '</div><div class="backup-grid"></div><button type="button" class="btn" data-more hidden>' + esc(t("backup.pick_more")) + '</button><p class="muted">' +
      esc(t("backup.view_note")) + '</p><div class="modal-actions"><button type="button" class="btn" data-back-settings>' + esc(t("backup.back")) + "</button></div>",
    function (m) {
      var photos = [];
      var marks = {};
      var more = false;
      var grid = m.el.querySelector(".backup-grid");
      var moreBtn = m.el.querySelector("[data-more]");
      var back = function () {
        openSettings();
      };
      m.el.querySelector("[data-close]").addEventListener("click", back);
      m.el.querySelector("[data-back-settings]").addEventListener("click", back);

      function tileHTML(p) {
        var mark = photoMark(p, marks, effectiveBackup() || {});
        return (
          '<div class="backup-tile mark-' + mark + '" data-key="' + esc(p.key) + '" data-mark="' + mark + '"><img loading="lazy" alt="" src="/phone-thumb/' +
          encodeURIComponent(p.kind || "i") + "/" + encodeURIComponent(p.id) + '">' + '<span class="backup-mark">' + icon(MARK_ICONS[mark]) + "</span>" +
          (p.kind === "v" ? '<span class="backup-play">' + icon("play") + "</span>" : "") + "</div>"
        );
      }

      // Asks the marks of the photos, 500 keys at a time; a failed request
      // is asked again on the next pass.
      function askBatch(keys) {
        return api("POST", "/api/photobackup/marks", { keys: keys }).then(
          function (r) {
            // A key the answer leaves out has no entry (any more).
            keys.forEach(function (k) {
              delete marks[k];
            });
            Object.assign(marks, (r && r.marks) || {});
          },
          function () {}
        );
      }

      function askMarks(list) {
        var asks = [];
        for (var i = 0; i < list.length; i += 500) {
          asks.push(
            askBatch(
              list.slice(i, i + 500).map(function (p) {
                return p.key;
              })
            )
          );
        }
        return Promise.all(asks);
      }

      function page() {
        var got = parseBridge(bridge().photoList(photos.length, 60), {});
        var items = Array.isArray(got.items) ? got.items : [];
        more = !!got.more;
        askMarks(items).then(function () {
          if (S.modal !== m) return;
          photos = photos.concat(items);
          if (!photos.length) {
            setHTML(grid, '<p class="muted">' + esc(t("backup.view_empty")) + "</p>");
          } else {
            grid.insertAdjacentHTML("beforeend", items.map(tileHTML).join(""));
          }
          show(moreBtn, more);
        });
      }

      function repaint() {
        askMarks(photos).then(function () {
          if (S.modal !== m) return;
          photos.forEach(function (p) {
            var tile = grid.querySelector('[data-key="' + CSS.escape(p.key) + '"]');
            if (!tile) return;
            var want = photoMark(p, marks, effectiveBackup() || {});
            if (tile.getAttribute("data-mark") !== want) tile.outerHTML = tileHTML(p);
          });
        });
      }

      moreBtn.addEventListener("click", page);
      var timer = setInterval(repaint, 5000);
      m.close = function () {
        clearInterval(timer);
      };
      page();
    }
  );
}

// ---- family shortcut on a device card ----------------------------------------

window.familyNote = function (v, d) {
  if (!v.family || !v.family.photos) return "";
  var h = '<div class="family-note"><p class="muted">' + esc(t("family.member_note")) + "</p>";
  if (backupAvailable(d)) {
    if (!BK.status && !BK.asked) {
      BK.asked = true;
      refreshBackup();
    }
    var s = BK.status || {};
    if (s.enabled && s.vumo_id === v.id && s.dest_share === v.family.photos) {
      h += '<span class="tag">' + esc(t("family.backup_on")) + "</span>";
    } else {
      h += '<button type="button" class="btn small" data-action="family-backup" data-id="' + esc(v.id) + '">' + esc(t("family.backup_here")) + "</button>";
    }
  }
  return h + "</div>";
};

window.openFamilyBackup = function (id) {
  var v = ((S.data && S.data.vumos) || []).filter(function (x) {
    return x.id === id;
  })[0];
  if (!v || !v.family || !v.family.photos) return;
  if (photoAccess() === "none" && bridgeHas("requestPhotoAccess")) bridge().requestPhotoAccess();
  api("POST", "/api/photobackup", { vumo_id: id, dest: { share: v.family.photos, dir: "" }, enabled: true }).then(
    function (st) {
      BK.status = st;
      syncBackup();
      if (S.data && window.renderDevices) window.renderDevices(S.data);
    },
    failToast
  );
};
