// The devices section: one card per device in the book, the empty and
// pending states, the device menu with its rename, report and forget
// dialogs, and the page-wide actions of data-action elements.
"use strict";

var REPORT_REASONS = ["illicit", "unsolicited", "harassment", "other"];
// The public authority's online reporting page for illegal content.
var AUTHORITY_REPORT_URL = "https://www.internet-signalement.gouv.fr/";
var AUTHORITY_REPORT_NAME = "PHAROS";
var PATH_WORDS = { lan: true, direct6: true, nat: true, relay: true };

function findVumo(id) {
  var list = (S.data && S.data.vumos) || [];
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return null;
}

// ---- remote shares cache ------------------------------------------------------

function refreshRemoteShares(d) {
  var now = Date.now();
  (d.vumos || []).forEach(function (v) {
    var entry = S.remoteShares[v.id];
    if (!v.online || v.pending || !v.can_browse) {
      if (entry && !entry.loading) delete S.remoteShares[v.id];
      return;
    }
    if (entry && (entry.loading || now - entry.at < 60000)) return;
    entry = S.remoteShares[v.id] = { loading: true, at: entry ? entry.at : 0, shares: entry ? entry.shares : null, error: entry ? entry.error : "" };
    api("GET", "/api/remote/" + encodeURIComponent(v.id) + "/shares").then(
      function (rep) {
        entry.shares = (rep && rep.shares) || [];
        entry.error = "";
        entry.loading = false;
        entry.at = Date.now();
        render();
      },
      function (err) {
        entry.error = (err && err.message) || "share_unreachable";
        entry.loading = false;
        entry.at = Date.now();
        render();
      }
    );
  });
}

function sharesOf(id) {
  var e = S.remoteShares[id];
  return e && e.shares ? e.shares : null;
}

// ---- cards --------------------------------------------------------------------

function activeWith(d, id) {
  var n = 0;
  (d.entries || []).forEach(function (e) {
    if (e.kind === "job" && e.job && e.job.vumo_id === id && (e.job.state === "running" || e.job.state === "connecting")) n++;
    if (e.kind === "group" && e.group && e.group.vumo_id === id) n += Number((e.group.counts || [])[0]) || 0;
  });
  return n;
}

function pathReason(v) {
  if (v.path !== "relay" || !v.path_reason) return "";
  var k = "path.reason." + v.path_reason;
  return hasKey(k) ? t(k) : t("path.reason.generic");
}

function shareNames(list) {
  var names = list.map(function (s) {
    return s.name;
  });
  if (names.length <= 3) return names.join(", ");
  return t("share.more", { n: names.length - 3, shown: names.slice(0, 3).join(", ") });
}

function pendingCard(v) {
  return (
    '<div class="device-head">' + avatar(v) + '<div class="device-id"><div class="device-name" title="' + esc(v.name) + '">' + esc(v.name) +
    '</div><div class="device-status muted">' + esc(t("devices.pending")) + "</div></div></div>" +
    '<div class="device-actions"><button type="button" class="btn primary" data-action="vumo-approve" data-id="' + esc(v.id) + '">' + icon("check") +
    esc(t("devices.approve")) + '</button><button type="button" class="btn" data-action="vumo-refuse" data-id="' + esc(v.id) + '">' +
    esc(t("devices.refuse")) + "</button></div>"
  );
}

function deviceCard(v, d) {
  var id = esc(v.id);
  var kind = t(v.server ? "devices.kind_nas" : "devices.kind_computer");
  var n = v.online ? activeWith(d, v.id) : 0;
  var status = v.online ? (n > 0 ? t("devices.online_busy", { n: n }) : t("devices.online")) : t("devices.offline");
  // Without the relay nothing is known of the device, and nothing reaches it.
  if (!v.online && !(d.relay && d.relay.status === "online")) status = t("devices.relay_offline");
  var reason = pathReason(v);
  var entry = S.remoteShares[v.id];
  var note = "";
  if (!v.can_browse) note = t("devices.note_update");
  else if (entry && entry.error === "share_denied" && !entry.shares) note = t("devices.note_access");
  var tipParts = [kind];
  if (v.online) {
    if (PATH_WORDS[v.path]) tipParts.push(t("path.label." + v.path));
    tipParts.push(reason, note);
  }
  var tags = "";
  if (v.family || v.family_member) tags += '<span class="tag">' + esc(t("family.title")) + "</span>";
  tags += '<span class="tag">' + esc(kind) + "</span>";
  if (v.online && PATH_WORDS[v.path]) {
    tags += '<span class="tag path-' + esc(v.path) + '" title="' + esc(reason) + '">' + esc(t("path.short." + v.path)) + "</span>";
  }
  var h =
    '<div class="device-head">' + avatar(v) + '<div class="device-id"><div class="device-name" title="' + esc(v.name) + '">' + esc(v.name) + "</div>" +
    '<div class="device-status muted" title="' + esc(tipParts.filter(Boolean).join(" · ")) + '">' + esc(status) + "</div>" +
    '<div class="tags">' + tags + "</div>";
  if (v.receive === false) {
    h += '<div class="refusing-note" title="' + esc(t("devices.refusing_tip")) + '">' + icon("x") + esc(t("devices.refusing")) + "</div>";
  }
  h +=
    '</div><button type="button" class="btn icon-btn device-more" data-action="vumo-menu" data-id="' + id + '" title="' + esc(t("common.options")) +
    '" aria-label="' + esc(t("devices.options_for", { name: v.name })) + '">' + icon("more") + "</button></div>";
  if (v.invited && !v.family_member) {
    h +=
      '<div class="invited" title="' + esc(t("devices.invited_tip")) + '"><span>' + esc(t("devices.invited")) + "</span>" +
      '<button type="button" class="btn small" data-action="vumo-ack" data-id="' + id + '">' + icon("check") + esc(t("devices.keep")) + "</button>" +
      '<button type="button" class="btn small danger" data-action="vumo-forget-invited" data-id="' + id + '">' + esc(t("devices.forget")) + "</button></div>";
  }
  if (v.family && window.familyNote) h += window.familyNote(v, d);
  if (!d.server) {
    var send = d.mobile
      ? '<button type="button" class="btn primary" data-action="upload-files" data-id="' + id + '" title="' + esc(t("devices.send_title")) + '">'
      : '<button type="button" class="btn primary" data-action="pick-files" data-id="' + id + '" title="' + esc(t("devices.send_to", { name: v.name })) + '">';
    h += '<div class="device-actions">' + send + icon("file") + esc(t("devices.send")) + "</button>";
    var shares = sharesOf(v.id);
    if (v.online && v.can_browse && shares && shares.length > 0) {
      h +=
        '<button type="button" class="btn" data-action="browse" data-id="' + id + '" title="' + esc(t("devices.shared_with_you", { names: shareNames(shares) })) +
        '">' + icon("browse") + esc(t("devices.browse")) + "</button>";
    }
    h += "</div>";
  }
  h += '<div class="drop-hint">' + esc(t("devices.drop_hint", { name: v.name })) + "</div>";
  return h;
}

var cardEls = {};

function cardElement(id) {
  var el = cardEls[id];
  if (!el) {
    el = cardEls[id] = document.createElement("div");
    el.setAttribute("data-vumo", id);
  }
  return el;
}

function renderDevices(d) {
  refreshRemoteShares(d);
  var box = $("devices");
  var list = d.vumos || [];
  var joining = d.joining || [];
  var add = $("add-device");
  if (!list.length) {
    show(add, false);
    cardEls = {};
    if (joining.length || d.invite_queued) {
      var who = joining
        .map(function (j) {
          return j.inviter_name || "";
        })
        .filter(Boolean)
        .join(", ");
      // An invitation accepted before this device reached a relay: its
      // inviter is known only once the relay takes it.
      var head = joining.length ? th("devices.linking", { who: who }) : th("devices.joining_queued");
      var note = joining.length ? th("devices.linking_note", { who: who }) : th("devices.joining_queued_note");
      setHTML(
        box,
        '<div class="card wide linking">' + spinner() + "<h3>" + head + "</h3><p>" + note + "</p>" +
          '<p><a href="#" data-action="pair-show">' + esc(t("devices.show_code")) + '</a> · <a href="#" data-action="pair-enter">' + esc(t("devices.have_code")) + "</a></p></div>"
      );
    } else {
      setHTML(
        box,
        '<div class="card wide empty-devices"><div class="plus-mark">' + icon("plus") + "</div><p>" + esc(t("devices.empty")) + "</p>" +
          '<button type="button" class="btn primary large" data-action="add-device">' + esc(t("add.title")) + "</button>" +
          '<p class="legal">' + esc(t("legal.accept")) + " " + legalLinks() + "</p></div>"
      );
    }
    return;
  }
  show(add, true);
  if (box.querySelector(".wide")) setHTML(box, "");
  var keep = {};
  list.forEach(function (v, i) {
    keep[v.id] = true;
    var el = cardElement(v.id);
    var cls = "card device " + (v.online ? "online" : "offline") + (v.server ? " nas" : "") + (v.receive === false ? " refusing" : "") + (v.pending ? " pending" : "");
    if (el.classList.contains("drag")) cls += " drag";
    if (el.className !== cls) el.className = cls;
    setHTML(el, v.pending ? pendingCard(v) : deviceCard(v, d));
    if (box.children[i] !== el) box.insertBefore(el, box.children[i] || null);
  });
  Object.keys(cardEls).forEach(function (id) {
    if (!keep[id]) {
      cardEls[id].remove();
      delete cardEls[id];
    }
  });
  while (box.children.length > list.length) box.removeChild(box.lastChild);
}

// ---- device menu --------------------------------------------------------------

function menuItem(which, label, extra) {
  return '<button type="button" role="menuitem" data-mi="' + which + '"' + (extra || "") + ">" + esc(label) + "</button>";
}

function openVumoMenu(anchor, id) {
  var v = findVumo(id);
  var d = S.data;
  if (!v || !d) return;
  var h = "";
  if (!d.mobile && !d.server && !v.pending) h += menuItem("send-folder", t("menu.send_folder"));
  h += menuItem("share-folder", t("menu.share_folder"));
  h +=
    '<button type="button" role="menuitemcheckbox" data-mi="receive" aria-checked="' + (v.receive !== false) + '" title="' +
    esc(t(v.receive !== false ? "menu.receive_on" : "menu.receive_off")) + '">' + (v.receive !== false ? icon("check") : '<span class="ic-space"></span>') +
    esc(t("menu.receive")) + "</button>";
  if (v.clipboard_cap) {
    h +=
      '<button type="button" role="menuitemcheckbox" data-mi="clipboard" aria-checked="' + !!v.clipboard + '" title="' +
      esc(t(d.mobile ? "clip.hint_mobile" : "clip.hint_desktop")) + '">' + (v.clipboard ? icon("check") : '<span class="ic-space"></span>') +
      esc(t("clip.menu")) + "</button>";
    if (v.clipboard && window.hostCanSendClipboard && window.hostCanSendClipboard()) h += menuItem("clip-send", t("clip.send"));
  }
  h += menuItem("rename", t("menu.rename"));
  h += menuItem("report", t("menu.report"));
  h += menuItem("forget", t("menu.forget"), ' class="danger"');
  var menu = openMenu(anchor, h);
  menu.setAttribute("data-vumo", id);
  menu.addEventListener("click", function (e) {
    var b = e.target.closest("[data-mi]");
    if (!b) return;
    menu.remove();
    menuAction(b.getAttribute("data-mi"), v);
  });
}

function menuAction(which, v) {
  var id = encodeURIComponent(v.id);
  switch (which) {
    case "send-folder":
      if (window.pickAndSend) window.pickAndSend(v.id, "folders");
      break;
    case "share-folder":
      go("#/partages/" + encodeURIComponent(v.id));
      break;
    case "receive":
      api("POST", "/api/vumos/" + id + "/receive", { allow: v.receive === false }).catch(failToast);
      break;
    case "clipboard":
      api("POST", "/api/vumos/" + id + "/clipboard", { enabled: !v.clipboard }).catch(failToast);
      break;
    case "clip-send":
      if (window.hostSendClipboard) window.hostSendClipboard(v.id);
      break;
    case "rename":
      openRename(v);
      break;
    case "report":
      openReport(v.id, v.name);
      break;
    case "forget":
      confirmForget(v.id, v.name);
      break;
  }
}

function dialogButtons(cancelLabel, goLabel, danger) {
  return (
    '<div class="modal-actions"><button type="button" class="btn" data-cancel>' + esc(cancelLabel) + "</button>" +
    '<button type="submit" class="btn ' + (danger ? "danger-fill" : "primary") + '" data-go>' + esc(goLabel) + "</button></div>"
  );
}

function openRename(v) {
  openModal(
    '<form class="rename" novalidate><h2>' + esc(t("menu.rename")) + "</h2>" +
      '<input class="field" name="name" maxlength="64" autocomplete="off" aria-label="' + esc(t("menu.rename")) + '">' +
      '<p class="form-error" role="alert"></p>' + dialogButtons(t("act.cancel"), t("menu.rename")) + "</form>",
    function (m) {
      var form = m.el.querySelector("form");
      var field = form.elements.name;
      var err = form.querySelector(".form-error");
      field.value = v.name;
      setTimeout(function () {
        field.focus();
        field.select();
      }, 30);
      form.querySelector("[data-cancel]").addEventListener("click", closeModal);
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        api("POST", "/api/vumos/" + encodeURIComponent(v.id) + "/rename", { name: field.value }).then(
          function () {
            if (S.modal === m) closeModal();
          },
          function (e2) {
            err.textContent = errorText(e2.message, v.id);
          }
        );
      });
    }
  );
}

function confirmForget(id, name) {
  openModal(
    "<h2>" + esc(t("forget.title", { name: name })) + "</h2><p>" + esc(t("forget.body", { name: name })) + "</p>" +
      dialogButtons(t("act.cancel"), t("devices.forget"), true),
    function (m) {
      m.el.querySelector("[data-cancel]").addEventListener("click", closeModal);
      m.el.querySelector("[data-go]").addEventListener("click", function () {
        api("POST", "/api/vumos/" + encodeURIComponent(id) + "/forget").then(function () {
          if (S.modal === m) closeModal();
        }, failToast);
      });
    }
  );
}

function forgetInvited(id, name) {
  if (!window.confirm(t("invite.forget_confirm", { name: name }))) return;
  api("POST", "/api/vumos/" + encodeURIComponent(id) + "/forget").catch(failToast);
}

function openReport(id, name) {
  var reasons = REPORT_REASONS.map(function (r, i) {
    return (
      '<label class="radio"><input type="radio" name="reason" value="' + r + '"' + (i === 0 ? " checked" : "") + ">" +
      esc(t("report.reason_" + r)) + "</label>"
    );
  }).join("");
  openModal(
    '<form class="report" novalidate><h1>' + esc(t("report.title", { name: name })) + "</h1>" +
      '<div class="report-reasons" role="radiogroup" aria-label="' + esc(t("report.reason_label")) + '">' + reasons + "</div>" +
      '<textarea class="field" name="text" maxlength="1000" rows="3" placeholder="' + esc(t("report.details_ph")) + '" aria-label="' +
      esc(t("report.details")) + '"></textarea>' +
      '<label class="switch"><input type="checkbox" name="forget"><span>' + esc(t("report.forget")) + "</span></label>" +
      '<p class="muted">' + esc(t("report.danger")) + '<a href="' + esc(AUTHORITY_REPORT_URL) + '" target="_blank" rel="noopener">' +
      esc(AUTHORITY_REPORT_NAME) + "</a></p>" +
      '<p class="form-error" role="alert"></p>' + dialogButtons(t("act.cancel"), t("devices.send")) + "</form>",
    function (m) {
      var form = m.el.querySelector("form");
      var err = form.querySelector(".form-error");
      var go = form.querySelector("[data-go]");
      form.querySelector("[data-cancel]").addEventListener("click", closeModal);
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        if (go.disabled) return;
        var checked = form.querySelector('input[name="reason"]:checked');
        var forget = form.elements.forget.checked;
        go.disabled = true;
        err.textContent = "";
        api("POST", "/api/vumos/" + encodeURIComponent(id) + "/report", {
          reason: checked ? checked.value : REPORT_REASONS[0],
          text: form.elements.text.value,
          forget: forget,
        }).then(
          function () {
            if (S.modal === m) closeModal();
            toast("ok", t("report.sent"), t(forget ? "report.forgot" : "report.thanks"));
          },
          function (e2) {
            go.disabled = false;
            if (e2.message === "report_unsupported") {
              err.innerHTML =
                esc(t("report.unsupported")) + ' <a href="' + esc(PUBLISHER_SITE + "abus.html") + '" target="_blank" rel="noopener">' + esc(t("report.other_way")) + "</a>";
            } else {
              err.textContent = errorText(e2.message, id);
            }
          }
        );
      });
    }
  );
}

// ---- page-wide actions ----------------------------------------------------------

function postVumo(id, what) {
  api("POST", "/api/vumos/" + encodeURIComponent(id) + "/" + what).catch(failToast);
}

function onAction(e) {
  var el = e.target.closest && e.target.closest("[data-action]");
  if (!el) return;
  var action = el.getAttribute("data-action");
  var id = el.getAttribute("data-id") || "";
  var v = id ? findVumo(id) : null;
  if (el.tagName === "A") e.preventDefault();
  switch (action) {
    case "vumo-approve":
      postVumo(id, "approve");
      break;
    case "vumo-refuse":
      postVumo(id, "forget");
      break;
    case "vumo-ack":
      postVumo(id, "ack");
      break;
    case "vumo-forget-invited":
      forgetInvited(id, v ? v.name : id);
      break;
    case "vumo-menu":
      openVumoMenu(el, id);
      break;
    case "browse": {
      var last = null;
      try {
        last = window.localStorage.getItem("vumo.browse." + id);
      } catch (err) {
        last = null;
      }
      go(last || browseFragment(id));
      break;
    }
    case "pick-files":
      if (window.pickAndSend) window.pickAndSend(id, "files");
      break;
    case "upload-files":
      if (window.chooseUploads) window.chooseUploads(id, null, false);
      break;
    case "family-backup":
      if (window.openFamilyBackup) window.openFamilyBackup(id);
      break;
    case "add-device":
      if (window.openAddDevice) window.openAddDevice();
      break;
    case "pair-show":
      if (window.openPairing) window.openPairing("show");
      break;
    case "pair-enter":
      if (window.openPairing) window.openPairing("enter");
      break;
    case "invite":
      if (window.openInvite) window.openInvite();
      break;
  }
}

function wireDevices() {
  document.addEventListener("click", onAction);
  $("add-device").setAttribute("data-action", "add-device");
}

window.renderDevices = renderDevices;
window.openVumoMenu = openVumoMenu;
window.openReport = openReport;
window.forgetInvited = forgetInvited;
window.confirmForget = confirmForget;
(window.vumoWire = window.vumoWire || []).push(wireDevices);
