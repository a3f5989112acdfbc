// Exchanges without a prior link: the nearby panel of the pairing dialog,
// the nearby block of the home view, the overlays that follow a running
// nearby or one-time exchange, the one-time receive dialog, and the choice
// of files those sends take. The engine runs the exchanges; the page draws
// what the record's "nearby" and "once" say and passes the user's steps on.
"use strict";

var NB_BEAT = 5000; // ms between visibility heartbeats
var NB_SEND_GAP = 4000; // ms: the least time between two "send" heartbeats
var NB_LIST_MAX = 5; // files listed by name before "and n more"

// panel: the pairing dialog whose panel is attached; beat: its heartbeat
// timer; lastSend: when the last "send" heartbeat left; overlay and
// onceLayer: the overlay elements while they show.
// dismissed: the record from before the closed dialog's cancel.
var nb = { panel: null, beat: 0, lastSend: 0, overlay: null, onceLayer: null, dismissed: null };

function nbPost(path, body) {
  return api("POST", path, body).catch(failToast);
}

function nbQuiet(path) {
  return api("POST", path).catch(noop);
}

function nearbyOn(d) {
  return !!(d && !d.server && d.nearby && d.nearby.available === true);
}

// ---- countdown labels ------------------------------------------------------

// Whole minutes, ":" and two digits of seconds until a Unix time in ms.
function countdownText(until) {
  var s = Math.max(0, Math.ceil((Number(until) - Date.now()) / 1000));
  var sec = s % 60;
  return Math.floor(s / 60) + ":" + (sec < 10 ? "0" : "") + sec;
}

// The text of a key whose {time} is a countdown label. The label is left
// empty in the markup, so that a block compares equal from one second to
// the next; fillCountdowns writes the time.
function withCountdown(key, params, until) {
  var p = Object.assign({}, params || {}, { time: "\u0001" });
  return esc(t(key, p)).replace("\u0001", '<span class="countdown" data-until="' + esc(Number(until) || 0) + '"></span>');
}

function fillCountdowns(root) {
  (root || document).querySelectorAll(".countdown[data-until]").forEach(function (el) {
    var text = countdownText(el.getAttribute("data-until"));
    if (el.textContent !== text) el.textContent = text;
  });
}

// ---- shared pieces ------------------------------------------------------------

function actionButton(attr, key, primary) {
  return '<button type="button" class="btn' + (primary ? " primary" : "") + '" ' + attr + ">" + esc(t(key)) + "</button>";
}

function actionsRow(buttons) {
  return '<div class="modal-actions">' + buttons.join("") + "</div>";
}

function para(text, cls) {
  return "<p" + (cls ? ' class="' + cls + '"' : "") + ">" + esc(text) + "</p>";
}

function doneHead(text) {
  return '<div class="pair-done">' + icon("check") + "<p>" + esc(text) + "</p></div>";
}

// The four digits of a nearby check, in pairs: 4821 reads "48 21".
function nearbyCode(code) {
  var digits = String(code || "").replace(/\s/g, "");
  return (digits.match(/.{1,2}/g) || []).join(" ");
}

function codeBlock(text, labelKey) {
  return '<p class="code-big nb-code" role="group" aria-label="' + esc(t(labelKey)) + '">' + esc(text) + "</p>";
}

function filesWord(files) {
  var n = (files || []).length;
  return n === 1 ? t("nb.files_one") : t("nb.files_many", { n: n });
}

// The first files by name and size, then how many more; names may stand in
// for the entries' own (the received names), sizes staying those of files.
function fileList(files, names) {
  var list = files || [];
  var shown = names && names.length ? names : list.map(function (f) {
    return f.name;
  });
  var rows = shown.slice(0, NB_LIST_MAX).map(function (name, i) {
    var f = list[i];
    var size = f && f.size !== undefined ? bytes(Number(f.size) || 0) : "";
    return '<div class="member"><span class="row-name" title="' + esc(name) + '">' + esc(name) + '</span><span class="muted">' + esc(size) + "</span></div>";
  });
  if (shown.length > NB_LIST_MAX) rows.push('<p class="muted nb-more">' + esc(t("nb.more", { n: shown.length - NB_LIST_MAX })) + "</p>");
  return rows.length ? '<div class="nb-files">' + rows.join("") + "</div>" : "";
}

function progressHTML(done, total) {
  var d = Number(done) || 0;
  var tot = Number(total) || 0;
  var pct = tot > 0 ? Math.min(100, (d / tot) * 100) : 100;
  return barHTML("", pct, 1);
}

function sizesLine(done, total) {
  return para(bytes(Number(done) || 0) + " / " + bytes(Number(total) || 0), "muted nb-sizes");
}

// ---- heartbeats ------------------------------------------------------------------

function pageVisible() {
  return document.visibilityState !== "hidden";
}

// Keeps this device visible to nearby people who may send to it, on the
// home route and while a staged selection's dialog is open. A device where
// nearby does not work (or a server page) sends no heartbeat at all.
function sendBeat() {
  var d = S.data;
  if (!nearbyOn(d) || !pageVisible()) return;
  if (Date.now() - nb.lastSend < NB_SEND_GAP) return;
  var route = S.route || parseRoute();
  if (route.name !== "home" && !S.nbStage) return;
  nb.lastSend = Date.now();
  nbQuiet("/api/nearby/visible?for=send");
}

function panelBeat() {
  if (!nb.panel || !nearbyOn(S.data) || !pageVisible()) return;
  nbQuiet("/api/nearby/visible");
}

function startNearbyPanel(m) {
  if (nb.panel === m) return;
  if (nb.panel) stopNearbyPanel(nb.panel);
  nb.panel = m;
  panelBeat();
  nb.beat = setInterval(panelBeat, NB_BEAT);
}

function stopNearbyPanel(m) {
  if (nb.panel !== m) return;
  nb.panel = null;
  clearInterval(nb.beat);
  nb.beat = 0;
  var n = S.data && S.data.nearby;
  if (!n || n.available !== true) return;
  // A send shown in the overlay goes on: only a linking exchange (or one
  // the record does not show yet) ends with the dialog.
  var s = n.session;
  if (!s || s.purpose !== "send") {
    nbQuiet("/api/nearby/cancel");
    nb.dismissed = S.data;
  }
  nbQuiet("/api/nearby/hidden");
  drawNearbyOverlay(S.data);
}

// ---- linking exchanges --------------------------------------------------------------

function linkingSession(n) {
  var s = n && n.session;
  return s && s.purpose !== "send" ? s : null;
}

// A nearby exchange's failure: a send's own text first.
function exchangeErrorText(s) {
  var code = s.error || "";
  if (s.purpose === "send" && code && hasKey("err.send_" + code)) return t("err.send_" + code);
  return errorText(code);
}

function cancelButton() {
  return actionButton('data-nb-act="cancel"', "nearby.cancel");
}

function okButton() {
  return actionButton('data-nb-act="cancel"', "nearby.ok", true);
}

// The four digits to compare with the other device, then what to press; once
// this side confirmed, what it waits for.
function codeCheck(s, intro, waiting) {
  return (
    para(intro) + codeBlock(nearbyCode(s.code), "nearby.code_label") +
    (s.confirmed
      ? waitLine(waiting) + actionsRow([cancelButton()])
      : actionsRow([actionButton('data-nb-act="different"', "nearby.different"), actionButton('data-nb-act="same"', "nearby.same", true)]))
  );
}

// The steps of a linking exchange; inDialog: drawn in the pairing dialog,
// whose success closes it.
function linkStepHTML(s, inDialog) {
  var name = s.vumo_name || "";
  switch (s.state) {
    case "waiting":
      return waitLine(t("nearby.waiting", { name: name })) + actionsRow([cancelButton()]);
    case "incoming":
      return para(t("nearby.incoming", { name: name })) + actionsRow([actionButton('data-nb-act="decline"', "nearby.decline"), actionButton('data-nb-act="accept"', "nearby.accept", true)]);
    case "verify":
      return codeCheck(s, t("nearby.verify", { name: name }), t("nearby.waiting", { name: name }));
    case "succeeded":
      return doneHead(t("pair.linked_to", { name: name })) + actionsRow([inDialog ? actionButton("data-nb-done", "pair.done", true) : okButton()]);
    default:
      return para(exchangeErrorText(s), "form-error") + actionsRow([okButton()]);
  }
}

function liveRow(n) {
  return (
    '<div class="nb-live"><span class="dot"></span><span class="nb-live-text">' + withCountdown("nb.live", null, n.receiving_until) + "</span>" +
    actionButton('data-nb-act="recv-off"', "nb.stop") + "</div>"
  );
}

function receiveRow(n) {
  if (n.receiving) return liveRow(n);
  return (
    '<div class="nb-recv"><div class="nb-recv-text"><b>' + esc(t("nb.recv_title")) + "</b>" + para(t("nb.recv_text"), "muted") + "</div>" +
    actionButton('data-nb-act="recv-on"', "nb.recv_on") + "</div>"
  );
}

function deviceListHTML(n, d) {
  var devices = n.devices || [];
  var rows = devices.length
    ? devices
        .map(function (v) {
          return (
            '<div class="nb-row"><span class="dot"></span><span class="nb-row-name"><b>' + esc(v.name) + '</b> <span class="muted">' + esc(t("nearby.near")) +
            "</span></span>" + actionButton('data-nb-act="link" data-id="' + esc(v.id) + '"', "nearby.link") + "</div>"
          );
        })
        .join("")
    : waitLine(t("nearby.looking"));
  return '<div class="nb-box"><h3>' + esc(t("nearby.title")) + "</h3>" + rows + "</div>" + (d.server ? "" : receiveRow(n));
}

// Drawn with every record before the pairing part of the dialog.
function drawNearbyPanel(m, rec) {
  startNearbyPanel(m);
  var box = m.el.querySelector(".pair-nearby");
  var main = m.el.querySelector(".pair-main");
  var n = rec && rec.nearby;
  if (!n || n.available !== true) {
    setHTML(box, "");
    show(main, true);
    return;
  }
  var s = linkingSession(n);
  show(main, !s);
  setHTML(box, s ? '<div class="nb-step">' + linkStepHTML(s, true) + "</div>" : deviceListHTML(n, rec));
  fillCountdowns(box);
}

// ---- nearby overlay ----------------------------------------------------------------

function sendStepHTML(s, d) {
  var name = s.vumo_name || "";
  var mine = s.role === "responder";
  var files = s.files || [];
  switch (s.state) {
    case "verify":
      if (mine) {
        var head = para(t("nb.req_title", { name: name, files: filesWord(files) }), "nb-title") + fileList(files) + para(bytes(Number(s.total) || 0), "muted nb-total");
        if (s.confirmed) return head + waitLine(t("nearby.waiting", { name: name }));
        return (
          head + para(t("nb.req_verify", { name: name })) + codeBlock(nearbyCode(s.code), "nearby.code_label") +
          actionsRow([actionButton('data-nb-act="different"', "nearby.decline"), actionButton('data-nb-act="same"', "nearby.accept", true)])
        );
      }
      return codeCheck(s, t("nb.ask_verify", { name: name }), t("nb.await_ok", { name: name }));
    case "transfer":
      return (
        para(t(mine ? "nb.receiving" : "nb.sending", { name: name }), "nb-title") + fileList(files) + progressHTML(s.done, s.total) + sizesLine(s.done, s.total) +
        actionsRow([cancelButton()])
      );
    case "succeeded": {
      var received = s.received || [];
      var n = mine ? received.length || files.length : files.length;
      var h = doneHead(t(mine ? "nb.got" : "nb.sent", { n: n, name: name })) + fileList(files, mine ? received : null);
      if (s.can_link && s.vumo_id) h += para(t("nb.relink_hint"), "muted") + actionsRow([actionButton('data-nb-act="link" data-id="' + esc(s.vumo_id) + '"', "nb.relink")]);
      var buttons = [];
      if (mine && desktopPage(d)) buttons.push(actionButton('data-nb-act="open"', "nb.open_folder"));
      buttons.push(okButton());
      return h + actionsRow(buttons);
    }
    case "failed":
      return para(exchangeErrorText(s), "form-error") + actionsRow([okButton()]);
    default:
      if (mine) return waitLine(t("nearby.waiting", { name: name }));
      return waitLine(t("nb.wait_send", { name: name })) + actionsRow([cancelButton()]);
  }
}

function overlayLayer(cls) {
  var layer = document.createElement("div");
  layer.className = "backdrop overlay " + cls;
  var card = document.createElement("div");
  card.className = "modal overlay-card";
  card.setAttribute("role", "dialog");
  card.setAttribute("aria-modal", "true");
  layer.appendChild(card);
  document.body.appendChild(layer);
  return layer;
}

// Shows the overlay nb[key] with its content, made when first needed and
// removed when there is none (null).
function drawLayer(key, cls, html) {
  if (html === null) {
    if (nb[key]) nb[key].remove();
    nb[key] = null;
    return;
  }
  if (!nb[key]) nb[key] = overlayLayer(cls);
  var card = nb[key].firstChild;
  setHTML(card, html);
  fillCountdowns(card);
}

function drawNearbyOverlay(d) {
  var s = d && !d.server && d.nearby && d.nearby.session;
  // A linking exchange the closed dialog cancelled stays away until the
  // record after the cancel.
  var wanted = s && (s.purpose === "send" || (!nb.panel && d !== nb.dismissed));
  drawLayer("overlay", "nb-overlay", !wanted ? null : s.purpose === "send" ? sendStepHTML(s, d) : linkStepHTML(s, false));
}

// ---- home block and nearby targets ---------------------------------------------------

// The nearby people ready to receive; stage: the staged selection whose
// dialog shows them, which their buttons then send.
function nearbyTargetsHTML(d, stage) {
  var n = d && d.nearby;
  if (!nearbyOn(d) || !(n.targets || []).length) return "";
  var rows = n.targets
    .map(function (v) {
      return (
        '<div class="nb-row"><span class="dot"></span><span class="nb-row-name"><b>' + esc(v.name) + '</b> <span class="muted">' + esc(t("nb.target_note")) +
        '</span></span><button type="button" class="btn" data-nb-act="send" data-id="' + esc(v.id) + '"' + (stage ? ' data-stage="' + esc(stage) + '"' : "") +
        ">" + icon("file") + " " + esc(t("nb.send")) + "</button></div>"
      );
    })
    .join("");
  return '<div class="nb-box"><h3>' + esc(t("nb.targets")) + "</h3>" + rows + "</div>";
}

function homeBlock() {
  var el = $("nearby-home");
  if (!el) {
    el = document.createElement("div");
    el.id = "nearby-home";
    el.className = "nearby-home";
    var cards = $("devices");
    cards.parentNode.insertBefore(el, cards);
  }
  return el;
}

function drawNearbyHome(d) {
  var el = homeBlock();
  var html = "";
  if (nearbyOn(d)) html = (d.nearby.receiving ? liveRow(d.nearby) : "") + nearbyTargetsHTML(d, null);
  setHTML(el, html);
  show(el, html !== "");
  fillCountdowns(el);
}

function nearbyRender(d) {
  drawNearbyHome(d);
  drawNearbyOverlay(d);
  sendBeat();
}

// ---- choosing files ---------------------------------------------------------------------

// Uploads browser files one after the other into the nearby spool and
// answers their tokens.
function spoolFiles(files) {
  var tokens = [];
  return files
    .reduce(function (p, f) {
      return p.then(function () {
        return fetch("/api/nearby/upload?name=" + encodeURIComponent(f.name), {
          method: "POST",
          headers: { "X-Vumo": "1" },
          credentials: "same-origin",
          body: f,
        })
          .then(readReply, function () {
            throw new Error("network");
          })
          .then(function (rep) {
            tokens.push(String((rep && rep.token) || ""));
          });
      });
    }, Promise.resolve())
    .then(function () {
      return tokens;
    });
}

function browserFiles(submit) {
  var input = document.createElement("input");
  input.type = "file";
  input.multiple = true;
  input.hidden = true;
  document.body.appendChild(input);
  input.addEventListener("change", function () {
    var files = Array.prototype.slice.call(input.files || []);
    input.remove();
    if (!files.length) return;
    spoolFiles(files)
      .then(function (tokens) {
        return submit({ tokens: tokens });
      })
      .catch(failToast);
  });
  input.click();
}

// Chooses what to send and hands it to submit as {stage}, {paths} or
// {tokens}; submit answers a promise.
function pickFiles(stage, submit) {
  var d = S.data || {};
  if (stage) {
    Promise.resolve(submit({ stage: stage })).then(function () {
      if (S.modal && S.nbStage === stage) closeModal();
    }, failToast);
    return;
  }
  if (d.mobile || S.noNativePicker) {
    browserFiles(submit);
    return;
  }
  api("POST", "/api/pick", { kind: "files" })
    .then(function (rep) {
      var paths = (rep && rep.paths) || [];
      if (!paths.length) return null;
      return submit({ paths: paths });
    })
    .catch(function (e) {
      // No native chooser here: the browser's takes its place, as for sends
      // to linked devices.
      if (e && e.message === "picker_unavailable") {
        S.noNativePicker = true;
        browserFiles(submit);
        return;
      }
      failToast(e);
    });
}

function sendNearby(id, stage) {
  pickFiles(stage, function (chosen) {
    return api("POST", "/api/nearby/send", Object.assign({ id: id }, chosen));
  });
}

// ---- buttons ----------------------------------------------------------------------------

// What each button of the nearby screens asks, when it needs no more than its
// name; "link" and "send" also take the device of their row.
var NB_ROUTES = {
  accept: ["/api/nearby/answer", { accept: true }],
  decline: ["/api/nearby/answer", { accept: false }],
  same: ["/api/nearby/confirm", { same: true }],
  different: ["/api/nearby/confirm", { same: false }],
  cancel: ["/api/nearby/cancel"],
  "recv-on": ["/api/nearby/receive", { on: true }],
  "recv-off": ["/api/nearby/receive", { on: false }],
  open: ["/api/open-downloads"],
};

function onNearbyClick(e) {
  if (e.target.closest("[data-nb-done]")) {
    closeModal();
    return;
  }
  var b = e.target.closest("[data-nb-act]");
  if (!b || b.disabled) return;
  var act = b.getAttribute("data-nb-act");
  var id = b.getAttribute("data-id") || "";
  if (act === "link") nbPost("/api/nearby/link", { id: id });
  else if (act === "send") sendNearby(id, b.getAttribute("data-stage") || null);
  else if (NB_ROUTES[act]) nbPost(NB_ROUTES[act][0], NB_ROUTES[act][1]);
}

function wireNearby() {
  document.addEventListener("click", onNearbyClick);
  setInterval(function () {
    fillCountdowns(document);
  }, 1000);
  setInterval(sendBeat, NB_BEAT);
}

window.drawNearbyPanel = drawNearbyPanel;
window.stopNearbyPanel = stopNearbyPanel;
window.nearbyTargetsHTML = nearbyTargetsHTML;
window.nearbyRender = nearbyRender;
window.pickFiles = pickFiles;
(window.vumoWire = window.vumoWire || []).push(wireNearby);
