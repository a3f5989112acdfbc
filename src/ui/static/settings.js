// The settings dialog and what it leads to: the family view, the quit and
// leave-the-relay confirmations, and the folder picker that stands in for
// the desktop's chooser on a server.
"use strict";

var NO_FAMILY = { exists: false, max: 5, members: [], invites: [] };

function pageKind(d) {
  if (d.mobile) return "mobile";
  return d.server ? "server" : "desktop";
}

function switchHTML(name, label, tip, on) {
  return (
    '<label class="switch setting"' + (tip ? ' title="' + esc(tip) + '"' : "") + '><input type="checkbox" name="' + name + '"' + (on ? " checked" : "") +
    "><span>" + esc(label) + "</span></label>"
  );
}

function familyRowHTML(d) {
  var f = d.family || NO_FAMILY;
  if (!f.exists && d.mobile) return "";
  var value = f.exists
    ? '<span class="setting-value on">' + esc(t("family.count", { n: (f.members || []).length, max: f.max })) + "</span>"
    : '<span class="setting-value">' + esc(t("family.not_created")) + "</span>";
  return '<button type="button" class="setting-row" data-family><span>' + esc(t("family.title")) + "</span>" + value + icon("chevron") + "</button>";
}

// A switch whose change is sent at once and turned back when it fails.
function liveSwitch(input, send) {
  if (!input) return;
  input.addEventListener("change", function () {
    var on = input.checked;
    send(on).catch(function (e) {
      input.checked = !on;
      failToast(e);
    });
  });
}

// over: fields to show instead of the stored ones (the folder the picker chose).
function openSettings(over) {
  var d = S.data || {};
  var st = d.settings || {};
  var kind = pageKind(d);
  var fields = Object.assign({ device_name: st.device_name || "", download_dir: st.download_dir || "" }, over || {});
  var auto = d.autostart || {};
  var notifs = "Notification" in window;
  var langs = [
    { value: "auto", label: t("lang.auto") },
    { value: "fr", label: t("lang.fr") },
    { value: "en", label: t("lang.en") },
  ];
  var h =
    '<div class="modal-head"><h1>' + esc(t("settings.title")) + "</h1>" + closeButton() + "</div>" +
    '<form class="settings" novalidate><label class="setting field-block"><span>' + esc(t(kind === "mobile" ? "setup.device_name" : "settings.name_computer")) +
    '</span><input class="field" name="device_name" maxlength="64" autocomplete="off" value="' + esc(fields.device_name) + '"></label>';
  if (kind !== "mobile") {
    h +=
      '<label class="setting field-block"><span>' + esc(t("settings.download_dir")) + '</span><span class="field-row"><input class="field" name="download_dir" value="' +
      esc(fields.download_dir) + '">' + '<button type="button" class="btn" data-choose>' + esc(t("settings.choose")) + "</button></span></label>";
  }
  if (auto.supported) h += switchHTML("autostart", t("settings.autostart"), t("settings.autostart_tip"), !!auto.enabled);
  h += switchHTML("quick_send", t("settings.quick"), t("settings.quick_tip"), st.quick_send !== false);
  if (notifs) h += switchHTML("notif", t("settings.notif"), t("settings.notif_tip"), Notification.permission === "granted");
  h +=
    '<div class="setting"><span id="settings-lang-label">' + esc(t("settings.language")) + "</span>" + dropdown("settings-lang", langPref(), langs, t("settings.language")) + "</div>" +
    '<div class="settings-limits" aria-label="' + esc(t("settings.limits_label")) + '" hidden></div>' +
    '<div class="settings-backup" aria-label="' + esc(t("backup.title")) + '" hidden></div>' +
    '<div class="settings-family" aria-label="' + esc(t("family.title")) + '"></div>' +
    '<details class="settings-advanced"><summary>' + esc(t("settings.advanced")) + "</summary>";
  if (kind === "desktop") h += switchHTML("open_in_browser", t("settings.browser"), t("settings.browser_tip"), !!st.open_in_browser);
  h +=
    '<label class="setting field-block"><span>' + esc(t("settings.relay_url")) + '</span><input class="field" name="server_url" autocomplete="off" value="' +
    esc(st.server_url || "") + '"></label>' + '<p class="setting-id"><span>' + esc(t("settings.id")) + "</span> <code>" + esc((d.me && d.me.id) || "") + "</code></p>" +
    '<div class="settings-account">' +
    (st.registered ? '<button type="button" class="btn danger" data-unregister>' + esc(t("settings.unregister")) + "</button>" : "") +
    (kind === "desktop" ? '<button type="button" class="btn danger" data-quit>' + esc(t("settings.quit")) + "</button>" : "") +
    "</div></details>" +
    '<p class="legal">Vumo ' + esc(d.version || "") + " · " + legalLinks() + '</p><p class="form-error" role="alert"></p>' +
    '<div class="modal-actions"><button type="button" class="btn" data-cancel>' + esc(t("act.cancel")) + '</button><button type="submit" class="btn primary" data-go>' +
    esc(t("settings.save")) + "</button></div></form>";

  openModal(h, function (m) {
    var form = m.el.querySelector("form");
    var err = form.querySelector(".form-error");
    var limits = m.el.querySelector(".settings-limits");
    var family = m.el.querySelector(".settings-family");
    m.el.querySelector("[data-close]").addEventListener("click", closeModal);
    form.querySelector("[data-cancel]").addEventListener("click", closeModal);

    var choose = form.querySelector("[data-choose]");
    if (choose && kind === "server") {
      choose.addEventListener("click", function () {
        openFolderPicker({
          start: form.elements.download_dir.value,
          title: t("settings.download_dir"),
          onChoose: function (p) {
            openSettings({ download_dir: p });
          },
          onCancel: function () {
            openSettings();
          },
        });
      });
    } else if (choose) {
      choose.addEventListener("click", function () {
        err.textContent = "";
        api("POST", "/api/pick", { kind: "download_dir" }).then(
          function (r) {
            var paths = (r && r.paths) || [];
            if (paths.length) form.elements.download_dir.value = paths[0];
          },
          function (e) {
            err.textContent = errorText(e.message);
          }
        );
      });
    }

    liveSwitch(form.elements.autostart, function (on) {
      return api("POST", "/api/autostart", { enabled: on });
    });
    liveSwitch(form.elements.quick_send, function (on) {
      return api("POST", "/api/settings", { quick_send: on });
    });
    liveSwitch(form.elements.open_in_browser, function (on) {
      return api("POST", "/api/settings", { open_in_browser: on });
    });
    var notif = form.elements.notif;
    if (notif) {
      notif.addEventListener("change", function () {
        if (!notif.checked) {
          // Only the browser can take the permission back.
          notif.checked = Notification.permission === "granted";
          toast("info", t("settings.notif"), t("settings.notif_off_body"));
          return;
        }
        Promise.resolve(Notification.requestPermission()).then(function (p) {
          notif.checked = p === "granted";
          if (p !== "granted") toast("info", t("settings.notif_blocked"), t("settings.notif_blocked_body"));
        });
      });
    }

    m.limits = function (figures) {
      show(limits, !!figures);
      setHTML(limits, figures ? limitsHTML(figures) : "");
    };
    m.limits(S.limits);
    if (window.refreshLimits) window.refreshLimits();

    if (window.backupSection) window.backupSection(m, m.el.querySelector(".settings-backup"));

    family.addEventListener("click", function (e) {
      if (e.target.closest("[data-family]")) openFamilyView();
    });
    m.update = function (rec) {
      setHTML(family, familyRowHTML(rec));
    };

    var unreg = form.querySelector("[data-unregister]");
    if (unreg) unreg.addEventListener("click", openUnregister);
    var quit = form.querySelector("[data-quit]");
    if (quit) quit.addEventListener("click", openQuit);

    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var go = form.querySelector("[data-go]");
      if (go.disabled) return;
      var now = (S.data && S.data.settings) || st;
      var body = {
        device_name: form.elements.device_name.value,
        download_dir: form.elements.download_dir ? form.elements.download_dir.value : now.download_dir || "",
        concurrency: 0,
      };
      var relay = form.elements.server_url.value.trim();
      if (relay !== "" && relay !== (now.server_url || "")) {
        if (!window.confirm(t("settings.relay_change_confirm"))) return;
        body.server_url = relay;
      }
      var lang = m.el.querySelector("#settings-lang").getAttribute("data-value");
      err.textContent = "";
      go.disabled = true;
      // A new relay address is tried at once: one that cannot be reached is
      // said so with the save.
      var unreachable = null;
      var saved = null;
      api("POST", "/api/settings", body)
        .then(function (rec) {
          saved = rec;
          if (window.saveBackupDraft) return window.saveBackupDraft();
        })
        .then(function () {
          if (!body.server_url) return;
          return api("GET", "/api/relay/info").catch(function (e2) {
            var reply = e2.reply || {};
            var url = (saved && saved.settings && saved.settings.server_url) || body.server_url;
            unreachable = relayWhyText(e2.message, reply.reason || "", url);
          });
        })
        .then(
          function () {
            if (lang !== langPref()) {
              setLangPref(lang);
              window.location.reload();
              return;
            }
            if (S.modal === m) closeModal();
            if (unreachable) toast("err", t("settings.saved_unreachable"), unreachable);
            else toast("ok", t("settings.saved"));
          },
          function (e2) {
            go.disabled = false;
            err.textContent = errorText(e2.message);
          }
        );
    });
  });
}

// ---- family view -------------------------------------------------------------

function openFamilyView() {
  openModal(
    '<div class="modal-head"><button type="button" class="btn icon-btn" data-back title="' + esc(t("settings.title")) + '" aria-label="' + esc(t("settings.title")) + '">' +
      icon("chevronLeft") + "</button><h1>" + esc(t("family.title")) + "</h1>" + closeButton() + '</div><div class="family-body"></div>',
    function (m) {
      var st = { busy: false, error: "" };
      var body = m.el.querySelector(".family-body");
      m.el.querySelector("[data-back]").addEventListener("click", function () {
        openSettings();
      });
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);

      function held() {
        return (S.data && S.data.family) || NO_FAMILY;
      }

      function draw() {
        if (S.modal !== m) return;
        var f = held();
        var dis = st.busy ? " disabled" : "";
        var h;
        if (!f.exists) {
          h =
            "<p>" + esc(t("family.intro", { max: f.max })) + '</p><div class="modal-actions"><button type="button" class="btn primary" data-fam="create"' + dis + ">" +
            esc(t("family.create")) + "</button></div>";
        } else {
          var members = f.members || [];
          var invites = f.invites || [];
          var full = members.length + invites.length >= f.max;
          h =
            '<div class="family-block"><h3>' + esc(t("family.members")) + ' <span class="tag">' + esc(t("family.count", { n: members.length, max: f.max })) + "</span></h3>";
          if (!members.length) h += '<p class="muted">' + esc(t("family.none_yet")) + "</p>";
          members.forEach(function (p) {
            h +=
              '<div class="family-item" data-member="' + esc(p.vumo_id) + '"><span class="family-name">' + esc(p.name) + '</span><span class="muted">' +
              esc(t(p.online ? "devices.online" : "devices.offline")) + '</span><button type="button" class="btn small danger" data-fam="remove" data-id="' +
              esc(p.vumo_id) + '" data-name="' + esc(p.name) + '"' + dis + ">" + esc(t("family.remove")) + "</button></div>";
          });
          if (f.folder) h += '<p class="muted family-folder">' + esc(t("family.folder", { path: f.folder })) + "</p>";
          h +=
            '</div><div class="family-block"><h3>' + esc(t("family.invite_title")) + "</h3><p class=\"muted family-hint\">" +
            esc(t(full ? "family.full" : "family.invite_hint", { max: f.max })) + "</p>";
          invites.forEach(function (i) {
            h +=
              '<div class="family-item invite-item" data-invite="' + esc(i.id) + '"><span class="invite-when">' + esc(t("family.pending")) + '<span class="muted"> · ' +
              esc(expiryText(i.expires_at)) + "</span></span>" + copyButton(i.link) + '<button type="button" class="btn small danger" data-fam="revoke" data-id="' +
              esc(i.id) + '"' + dis + ">" + esc(t("invite.revoke")) + "</button></div>";
          });
          h +=
            '<button type="button" class="btn" data-fam="invite"' + (st.busy || full ? " disabled" : "") + ">" + icon("plus") + " " + esc(t("family.invite")) +
            "</button></div>";
        }
        h += '<p class="form-error" role="alert">' + esc(st.error) + "</p>";
        if (f.exists) h += '<p class="family-foot"><a href="#" data-fam="disband">' + esc(t("family.disband")) + "</a></p>";
        setHTML(body, h);
      }

      function call(method, path, payload) {
        st.busy = true;
        st.error = "";
        draw();
        api(method, path, payload)
          .then(
            function (reply) {
              if (reply && typeof reply === "object" && reply.members && S.data) S.data.family = reply;
            },
            function (e) {
              st.error = errorText(e.message);
            }
          )
          .then(function () {
            st.busy = false;
            draw();
          });
      }

      body.addEventListener("click", function (e) {
        var copy = e.target.closest("[data-copy]");
        if (copy) {
          copyText(copy.getAttribute("data-copy"), copy);
          return;
        }
        var el = e.target.closest("[data-fam]");
        if (!el || el.disabled || st.busy) return;
        e.preventDefault();
        var id = el.getAttribute("data-id");
        switch (el.getAttribute("data-fam")) {
          case "create":
            call("POST", "/api/family");
            break;
          case "remove":
            if (window.confirm(t("family.remove_confirm", { name: el.getAttribute("data-name") }))) {
              call("POST", "/api/family/members/" + encodeURIComponent(id) + "/remove");
            }
            break;
          case "revoke":
            call("POST", "/api/invites/" + encodeURIComponent(id) + "/revoke");
            break;
          case "invite":
            call("POST", "/api/family/invites", { ttl_hours: 168 });
            break;
          case "disband":
            if (window.confirm(t("family.disband_confirm"))) call("DELETE", "/api/family");
            break;
        }
      });
      m.update = function () {
        if (!st.busy) draw();
      };
    }
  );
}

// ---- quit and leaving the relay ------------------------------------------------

function openQuit() {
  openModal(
    "<h2>" + esc(t("quit.title")) + "</h2><p>" + esc(t("quit.body")) + '</p><div class="modal-actions"><button type="button" class="btn" data-cancel>' +
      esc(t("act.cancel")) + '</button><button type="button" class="btn danger-fill" data-go>' + esc(t("quit.btn")) + "</button></div>",
    function (m) {
      m.el.querySelector("[data-cancel]").addEventListener("click", closeModal);
      m.el.querySelector("[data-go]").addEventListener("click", function () {
        closeModal();
        // Nothing of the page is left to draw into once the program is gone.
        if (S.stream) S.stream.close();
        S.data = null;
        api("POST", "/api/quit").catch(noop);
        var line = document.createElement("p");
        line.className = "quit-closed";
        line.textContent = t("quit.closed");
        document.body.replaceChildren(line);
      });
    }
  );
}

function openUnregister() {
  openModal(
    "<h2>" + esc(t("unreg.title")) + "</h2><p>" + esc(t("unreg.body")) + '</p><p class="form-error" role="alert"></p>' +
      '<div class="modal-actions"><button type="button" class="btn" data-cancel>' + esc(t("act.cancel")) + '</button><button type="button" class="btn danger-fill" data-go>' +
      esc(t("unreg.btn")) + "</button></div>",
    function (m) {
      var go = m.el.querySelector("[data-go]");
      var err = m.el.querySelector(".form-error");
      m.el.querySelector("[data-cancel]").addEventListener("click", closeModal);
      go.addEventListener("click", function () {
        if (go.disabled) return;
        go.disabled = true;
        err.textContent = "";
        api("POST", "/api/relay/unregister").then(
          function () {
            if (S.modal === m) closeModal();
            toast("ok", t("unreg.done"));
          },
          function (e) {
            go.disabled = false;
            err.textContent = errorText(e.message);
          }
        );
      });
    }
  );
}

// ---- folder picker (server pages) ---------------------------------------------

// The path crumbs: the roots, then one per segment. Paths written with "\"
// alone (a drive letter first) keep that separator, and their first crumb
// is the drive's root.
function folderCrumbs(p) {
  var out = [{ name: t("fp.roots"), path: "" }];
  if (!p) return out;
  var sep = p.indexOf("\\") >= 0 && p.indexOf("/") < 0 ? "\\" : "/";
  var segs = p.split(sep).filter(function (s) {
    return s !== "";
  });
  segs.forEach(function (s, i) {
    var upto = segs.slice(0, i + 1);
    out.push({ name: s, path: sep === "/" ? "/" + upto.join("/") : upto.join("\\") + (i === 0 ? "\\" : "") });
  });
  return out;
}

function openFolderPicker(opts) {
  opts = opts || {};
  openModal(
    '<div class="modal-head"><h1>' + esc(opts.title || t("fp.title")) + "</h1>" + closeButton() + "</div>" +
      '<p class="muted">' + esc(opts.hint || t("fp.hint")) + "</p>" +
      '<div class="fp-bar"><nav class="fp-crumbs"></nav><button type="button" class="btn small" data-fp-new>' + icon("plus") + " " + esc(t("fp.new")) + "</button></div>" +
      '<div class="fp-list"></div><div class="fp-newbox" hidden><input class="field" maxlength="255" autocomplete="off" placeholder="' + esc(t("fp.new_name")) +
      '" aria-label="' + esc(t("fp.new_name")) + '"><button type="button" class="btn" data-fp-create>' + esc(t("fp.create")) + "</button></div>" +
      '<p class="form-error" role="alert"></p><div class="modal-actions"><button type="button" class="btn" data-cancel>' + esc(t("act.cancel")) +
      '</button><button type="button" class="btn primary" data-here>' + esc(t("fp.here")) + "</button></div>",
    function (m) {
      // seq: the number of the latest load, so an older reply is dropped.
      var st = { path: "", parent: "", readable: false, roots: [], entries: [], next: 0, loading: false, asking: false, seq: 0, opened: false };
      var crumbs = m.el.querySelector(".fp-crumbs");
      var list = m.el.querySelector(".fp-list");
      var box = m.el.querySelector(".fp-newbox");
      var name = box.querySelector("input");
      var err = m.el.querySelector(".form-error");
      var here = m.el.querySelector("[data-here]");
      var newBtn = m.el.querySelector("[data-fp-new]");

      function draw() {
        var open = st.opened && st.path !== "" && st.readable;
        here.disabled = !open;
        newBtn.disabled = !open;
        show(box, st.asking && st.opened && st.path !== "");
        setHTML(
          crumbs,
          folderCrumbs(st.path)
            .map(function (c) {
              return '<button type="button" class="fp-crumb" data-path="' + esc(c.path) + '">' + esc(c.name) + "</button>";
            })
            .join('<span class="fp-sep">›</span>')
        );
        var h;
        if (st.loading) {
          h = '<p class="muted">' + esc(t("ex.loading")) + "</p>";
        } else if (!st.opened) {
          h = "";
        } else if (st.path === "") {
          h = st.roots.length
            ? st.roots
                .map(function (r) {
                  return (
                    '<button type="button" class="fp-row" data-path="' + esc(r.path) + '"><span class="fp-name">' + esc(r.name) + '<span class="muted fp-path">' +
                    esc(r.path) + "</span></span>" + icon("chevron") + "</button>"
                  );
                })
                .join("")
            : '<p class="muted">' + esc(t("fp.empty")) + "</p>";
        } else if (!st.readable) {
          h = '<p class="muted">' + esc(t("fp.unreadable")) + "</p>";
        } else {
          h = st.entries.length
            ? st.entries
                .map(function (e) {
                  if (!e.readable) {
                    return (
                      '<button type="button" class="fp-row" disabled title="' + esc(t("fp.unreadable")) + '">' + icon("folder") + '<span class="fp-name">' + esc(e.name) +
                      '</span><span class="muted">' + esc(t("fp.denied")) + "</span></button>"
                    );
                  }
                  return (
                    '<button type="button" class="fp-row" data-path="' + esc(e.path) + '">' + icon("folder") + '<span class="fp-name">' + esc(e.name) + "</span>" +
                    (e.has_children ? icon("chevron") : "") + "</button>"
                  );
                })
                .join("")
            : '<p class="muted">' + esc(t("fp.empty")) + "</p>";
          if (st.next) h += '<button type="button" class="btn small fp-more" data-more>' + esc(t("fp.more")) + "</button>";
        }
        setHTML(list, h);
      }

      function load(p, offset, fallback) {
        var seq = ++st.seq;
        err.textContent = "";
        if (!offset) st.loading = true;
        draw();
        var q = "/api/browse?path=" + encodeURIComponent(p || "") + (offset ? "&offset=" + offset : "");
        api("GET", q).then(
          function (r) {
            if (seq !== st.seq || S.modal !== m) return;
            r = r || {};
            st.loading = false;
            st.opened = true;
            st.path = r.path || "";
            st.parent = r.parent || "";
            st.readable = r.readable !== false;
            st.roots = r.roots || [];
            st.entries = offset ? st.entries.concat(r.entries || []) : r.entries || [];
            st.next = Number(r.next) || 0;
            draw();
          },
          function (e) {
            if (seq !== st.seq || S.modal !== m) return;
            st.loading = false;
            if (fallback) {
              load("", 0, false);
              return;
            }
            err.textContent = errorText(e.message);
            draw();
          }
        );
      }

      function create() {
        var n = name.value.trim();
        if (!n) return;
        err.textContent = "";
        api("POST", "/api/browse/mkdir", { path: st.path, name: n }).then(
          function (r) {
            name.value = "";
            st.asking = false;
            load((r && r.path) || st.path, 0, false);
          },
          function (e) {
            err.textContent = errorText(e.message);
          }
        );
      }

      m.el.addEventListener("click", function (e) {
        var go = e.target.closest("[data-path]");
        if (go && !go.disabled) {
          st.asking = false;
          load(go.getAttribute("data-path"), 0, false);
        } else if (e.target.closest("[data-more]")) {
          load(st.path, st.next, false);
        }
      });
      newBtn.addEventListener("click", function () {
        st.asking = !st.asking;
        draw();
        if (st.asking) name.focus();
      });
      m.el.querySelector("[data-fp-create]").addEventListener("click", create);
      name.addEventListener("keydown", function (e) {
        if (e.key === "Enter") {
          e.preventDefault();
          create();
        }
      });
      here.addEventListener("click", function () {
        if (opts.onChoose) opts.onChoose(st.path);
      });
      function cancel() {
        if (opts.onCancel) opts.onCancel();
        else closeModal();
      }
      m.el.querySelector("[data-cancel]").addEventListener("click", cancel);
      m.el.querySelector("[data-close]").addEventListener("click", cancel);
      load(opts.start || "", 0, !!opts.start);
    }
  );
}

window.openSettings = openSettings;
window.openFamilyView = openFamilyView;
window.openQuit = openQuit;
window.openUnregister = openUnregister;
window.openFolderPicker = openFolderPicker;
window.folderCrumbs = folderCrumbs;
