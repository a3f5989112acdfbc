// One-time exchanges with a device that is not linked: sending with a code
// this page shows, the dialog that types the other device's code, and the
// overlay that follows the exchange on either side.
"use strict";

// At most 13 digits, always in groups of 4, 3, 3 and 3.
function onceCode(text) {
  var digits = String(text || "").replace(/\D/g, "").slice(0, 13);
  var parts = [];
  var at = 0;
  [4, 3, 3, 3].forEach(function (n) {
    if (at < digits.length) parts.push(digits.slice(at, at + n));
    at += n;
  });
  return parts.join("-");
}

function onceSend(stage) {
  pickFiles(stage, function (chosen) {
    return api("POST", "/api/once/send", chosen);
  });
}

function startOnceSend(opts) {
  onceSend((opts && opts.stage) || null);
}

function openOnceReceive() {
  openModal(
    '<div class="modal-head"><h1>' + esc(t("once.recv_title")) + "</h1>" + closeButton() + "</div>" +
      '<form class="once-recv" novalidate><p>' + esc(t("once.recv_intro")) + "</p>" +
      '<input class="field pair-field once-field" name="code" inputmode="numeric" autocomplete="off" placeholder="0000-000-000-000" maxlength="20" aria-label="' +
      esc(t("once.code_label")) + '"><p class="form-error" role="alert"></p>' +
      '<div class="modal-actions"><button type="submit" class="btn primary once-go">' + esc(t("once.recv_go")) + "</button></div></form>",
    function (m) {
      var form = m.el.querySelector("form");
      var field = form.elements.code;
      var err = form.querySelector(".form-error");
      var go = form.querySelector(".once-go");
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);
      field.addEventListener("input", function () {
        var v = onceCode(field.value);
        if (v !== field.value) field.value = v;
      });
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        if (go.disabled) return;
        go.disabled = true;
        err.textContent = "";
        api("POST", "/api/once/receive", { code: field.value }).then(
          function () {
            if (S.modal === m) closeModal();
          },
          function (e2) {
            go.disabled = false;
            err.textContent = onceErrorText(e2.message);
          }
        );
      });
      setTimeout(function () {
        if (S.modal === m) field.focus();
      }, 30);
    }
  );
}

// ---- overlay ----------------------------------------------------------------

function onceButton(act, key, primary) {
  return actionButton('data-once-act="' + act + '"', key, primary);
}

function onceLinkPart(o) {
  var name = o.vumo_name || "";
  if (o.link === "linked") return para(t("pair.linked_to", { name: name }));
  if (!o.can_link) return "";
  if (o.link === "asked") return waitLine(t("once.link_asked", { name: name }));
  return para(t(o.link === "offered" ? "once.link_offered" : "once.link_hint", { name: name }), "muted") + actionsRow([onceButton("link", "nb.relink")]);
}

function onceStepHTML(o, d) {
  var name = o.vumo_name || "";
  var mine = o.role === "receiver";
  var files = o.files || [];
  var cancel = onceButton("cancel", "nearby.cancel");
  switch (o.state) {
    case "failed":
      return para(onceErrorText(o.error), "form-error") + actionsRow([onceButton("cancel", "nearby.ok", true)]);
    case "showing":
      return (
        "<h2>" + esc(t("once.show_title")) + "</h2>" + para(t("once.show_text")) + codeBlock(onceCode(o.code), "once.code_label").replace("nb-code", "once-code") +
        '<p class="pair-wait">' + spinner() + "<span>" + withCountdown("once.waiting", null, (Number(o.expires_at) || 0) * 1000) + "</span></p>" +
        fileList(files) +
        actionsRow([
          cancel,
          '<button type="button" class="btn" data-once-act="copy">' + icon("copy") + " " + esc(t("common.copy")) + "</button>",
        ])
      );
    case "review":
      return (
        para(t("nb.req_title", { name: name, files: filesWord(files) }), "nb-title") + fileList(files) + para(bytes(Number(o.total) || 0), "muted nb-total") +
        actionsRow([onceButton("decline", "nearby.decline"), onceButton("accept", "nearby.accept", true)])
      );
    case "transfer":
      return (
        para(t(mine ? "nb.receiving" : "nb.sending", { name: name }), "nb-title") + fileList(files) + progressHTML(o.done, o.total) +
        (o.interrupted ? waitLine(t("once.reconnecting")) : sizesLine(o.done, o.total)) + actionsRow([cancel])
      );
    case "succeeded": {
      var received = o.received || [];
      var names = mine && received.length === files.length ? received : null;
      var buttons = [];
      if (mine && desktopPage(d)) buttons.push(onceButton("open", "nb.open_folder"));
      buttons.push(onceButton("cancel", "nearby.ok", true));
      return doneHead(t(mine ? "nb.got" : "nb.sent", { n: files.length, name: name })) + fileList(files, names) + onceLinkPart(o) + actionsRow(buttons);
    }
    case "asking":
      return waitLine(t("nb.await_ok", { name: name })) + actionsRow([cancel]);
    case "opening":
      return waitLine(t("pair.creating")) + actionsRow([cancel]);
    case "joining":
      return waitLine(t("pair.checking")) + actionsRow([cancel]);
    default:
      return waitLine(name ? t("once.connecting", { name: name }) : t("pair.checking")) + actionsRow([cancel]);
  }
}

function onceRender(d) {
  var o = d && !d.server ? d.once : null;
  drawLayer("onceLayer", "once-overlay", o ? onceStepHTML(o, d) : null);
}

var ONCE_ROUTES = {
  cancel: ["/api/once/cancel"],
  accept: ["/api/once/answer", { accept: true }],
  decline: ["/api/once/answer", { accept: false }],
  link: ["/api/once/link"],
  open: ["/api/open-downloads"],
};

function onOnceClick(e) {
  var b = e.target.closest("[data-once-act]");
  if (!b || b.disabled) return;
  var act = b.getAttribute("data-once-act");
  var o = S.data && S.data.once;
  if (act === "copy") {
    if (o) copyText(onceCode(o.code), b);
  } else if (ONCE_ROUTES[act]) {
    nbPost(ONCE_ROUTES[act][0], ONCE_ROUTES[act][1]);
  }
}

function wireOnce() {
  document.addEventListener("click", onOnceClick);
}

window.startOnceSend = startOnceSend;
window.onceSend = onceSend;
window.openOnceReceive = openOnceReceive;
window.onceRender = onceRender;
(window.vumoWire = window.vumoWire || []).push(wireOnce);
