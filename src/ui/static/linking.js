// Linking devices: the add-device chooser, the pairing dialog (a code shown
// here or typed from the other device), the invitation dialog, the install
// dialog with its QR code, and accepting an invitation handed over by a link.
"use strict";

// The publisher's download page, shown to install the program on the other
// device first.
var INSTALL_URL = PUBLISHER_SITE + "download";

var INVITE_TTLS = [1, 24, 168];

function noop() {}

function closeButton() {
  return (
    '<button type="button" class="btn icon-btn" data-close title="' + esc(t("common.close")) + '" aria-label="' + esc(t("common.close")) + '">' +
    icon("x") + "</button>"
  );
}

function acceptInvite(code) {
  return api("POST", "/api/invites/accept", { code: code }).then(function () {
    toast("ok", t("invite.accepted"));
  }, failToast);
}

// ---- add-device chooser ----------------------------------------------------

function choiceRow(action, ic, title, note) {
  return (
    '<button type="button" class="choice" data-add="' + action + '"><span class="choice-icon">' + icon(ic) + "</span>" +
    '<span class="choice-text"><span class="choice-title">' + esc(t(title)) + '</span><span class="choice-note muted">' + esc(t(note)) +
    "</span></span>" + icon("chevron") + "</button>"
  );
}

function openAddDevice() {
  var d = S.data || {};
  var rows = choiceRow("code", "link", "add.code", "add.code_note") + choiceRow("invite", "share", "devices.invite_short", "add.invite_note");
  if (d.nearby && d.nearby.available === true && !d.server) rows += choiceRow("nearby", "wifi", "nb.recv_title", "add.nearby_note");
  // The one-time exchanges have their own screens; their rows show once those exist.
  if (!d.server && window.startOnceSend) rows += choiceRow("once-send", "up", "once.send_title", "once.send_note");
  if (!d.server && window.openOnceReceive) rows += choiceRow("once-recv", "down", "once.recv_title", "once.recv_note");
  rows += choiceRow("install", "down", "add.install", "add.install_note");
  openModal(
    '<div class="modal-head"><h1>' + esc(t("add.title")) + "</h1>" + closeButton() + '</div><div class="choices">' + rows + "</div>",
    function (m) {
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);
      m.el.querySelector(".choices").addEventListener("click", function (e) {
        var row = e.target.closest("[data-add]");
        if (!row) return;
        switch (row.getAttribute("data-add")) {
          case "code":
          case "nearby":
            openPairing("show");
            break;
          case "invite":
            openInvite();
            break;
          case "once-send":
            closeModal();
            window.startOnceSend({});
            break;
          case "once-recv":
            window.openOnceReceive();
            break;
          case "install":
            openInstall();
            break;
        }
      });
    }
  );
}

// ---- pairing dialog --------------------------------------------------------

// Digits only, at most 13: twelve are a pairing code in groups of four,
// thirteen a one-time code in groups of 4, 3, 3 and 3.
function formatCode(text) {
  var digits = String(text || "").replace(/\D/g, "").slice(0, 13);
  var sizes = digits.length > 12 ? [4, 3, 3, 3] : [4, 4, 4];
  var parts = [];
  var at = 0;
  for (var i = 0; i < sizes.length && at < digits.length; i++) {
    parts.push(digits.slice(at, at + sizes[i]));
    at += sizes[i];
  }
  return parts.join("-");
}

function onceErrorText(code) {
  if (code && hasKey("err.once." + code)) return t("err.once." + code);
  return errorText(code);
}

function minutesLeft(at) {
  return Math.max(0, Math.ceil((Number(at) * 1000 - Date.now()) / 60000));
}

// What to do on the other device, naming its controls by their own texts.
function onOtherText() {
  return t("pair.on_other", { add: t("add.title"), code: t("add.code"), enter: t("pair.enter") });
}

function waitLine(text) {
  return '<p class="pair-wait">' + spinner() + "<span>" + esc(text) + "</span></p>";
}

function openPairing(tab) {
  openModal(
    '<div class="modal-head"><h1>' + esc(t("pair.title")) + "</h1>" + closeButton() + "</div>" +
      '<div class="pair-nearby"></div><div class="pair-main"><div class="pair-tabs" role="tablist">' +
      '<button type="button" class="tab" role="tab" data-ptab="show">' + esc(t("devices.show_code")) + "</button>" +
      '<button type="button" class="tab" role="tab" data-ptab="enter">' + esc(t("pair.enter")) + "</button></div>" +
      '<div class="pair-body"></div></div>',
    function (m) {
      // tab; asked: a code was asked for; failed: the start's own failure;
      // joining: a join was sent and not answered by the record yet; before:
      // the record from before the tab's cancel, whose pairing is over.
      var st = { tab: "", asked: false, failed: "", joining: false, before: null };
      var body = m.el.querySelector(".pair-body");
      m.pair = st;
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);
      m.el.querySelector(".pair-tabs").addEventListener("click", function (e) {
        var b = e.target.closest("[data-ptab]");
        if (b) switchTab(b.getAttribute("data-ptab"));
      });

      function pairingOf(rec) {
        if (!rec || rec === st.before) return { state: "idle" };
        return rec.pairing || { state: "idle" };
      }

      function switchTab(which) {
        st.tab = which;
        st.asked = false;
        st.failed = "";
        st.joining = false;
        st.before = S.data;
        m.el.querySelectorAll("[data-ptab]").forEach(function (b) {
          var on = b.getAttribute("data-ptab") === which;
          b.classList.toggle("active", on);
          b.setAttribute("aria-selected", on ? "true" : "false");
        });
        setHTML(body, "");
        var cancelled = api("POST", "/api/pair/cancel").catch(noop);
        if (which === "show") {
          st.asked = true;
          cancelled.then(function () {
            if (S.modal !== m || st.tab !== "show") return;
            return api("POST", "/api/pair/start").catch(function (e) {
              if (S.modal !== m || st.tab !== "show") return;
              st.failed = errorText(e.message);
              draw(S.data);
            });
          });
        } else {
          setHTML(
            body,
            '<form class="pair-enter" novalidate><p>' + esc(t("pair.type")) + "</p>" +
              '<input class="field pair-field" name="code" inputmode="numeric" autocomplete="off" placeholder="0000-0000-0000" maxlength="16" aria-label="' +
              esc(t("pair.type")) + '"><p class="form-error" role="alert"></p>' +
              '<div class="modal-actions"><button type="submit" class="btn primary pair-go">' + esc(t("pair.go")) + "</button></div></form>"
          );
          wireEnter(body.querySelector("form"));
          setTimeout(function () {
            var f = body.querySelector(".pair-field");
            if (f) f.focus();
          }, 30);
        }
        draw(S.data);
      }

      function wireEnter(form) {
        var field = form.elements.code;
        var err = form.querySelector(".form-error");
        field.addEventListener("input", function () {
          var v = formatCode(field.value);
          if (v !== field.value) field.value = v;
        });
        field.addEventListener("paste", function (e) {
          var text = (e.clipboardData && e.clipboardData.getData("text")) || "";
          if (text.indexOf("vumo-invite-") < 0) return;
          e.preventDefault();
          closeModal();
          acceptInvite(text);
        });
        form.addEventListener("submit", function (e) {
          e.preventDefault();
          var go = form.querySelector(".pair-go");
          if (go.disabled) return;
          err.textContent = "";
          var code = field.value;
          var d = S.data || {};
          if (!d.server && code.replace(/\D/g, "").length === 13) {
            api("POST", "/api/once/receive", { code: code }).then(
              function () {
                if (S.modal === m) closeModal();
              },
              function (e2) {
                err.textContent = onceErrorText(e2.message);
              }
            );
            return;
          }
          st.joining = true;
          st.before = S.data; // its pairing state is the previous attempt's
          api("POST", "/api/pair/join", { code: code }).catch(function (e2) {
            st.joining = false;
            err.textContent = errorText(e2.message);
          });
        });
      }

      function drawShow(p) {
        if (st.failed) return '<p class="form-error">' + esc(st.failed) + "</p>";
        switch (p.state) {
          case "showing":
            return (
              '<p class="pair-on-other">' + esc(onOtherText()) + '</p><div class="code-big pair-code">' + esc(p.code || "") + "</div>" +
              waitLine(t("pair.waiting", { n: minutesLeft(p.expires_at) }))
            );
          case "confirming":
            return waitLine(t("pair.checking_with", { name: p.vumo_name || "" }));
          case "failed":
            return (
              '<p class="form-error">' + esc(errorText(p.error)) + '</p><div class="modal-actions"><button type="button" class="btn primary" data-new-code>' +
              esc(t("pair.new_code")) + "</button></div>"
            );
          default:
            return st.asked ? waitLine(t("pair.creating")) : "";
        }
      }

      function drawEnter(p) {
        var form = body.querySelector("form.pair-enter");
        if (!form) return;
        var go = form.querySelector(".pair-go");
        var html = esc(t("pair.go"));
        go.disabled = false;
        if (p.state === "joining") {
          go.disabled = true;
          html = spinner() + esc(t("pair.checking"));
        } else if (p.state === "failed" && st.joining) {
          st.joining = false;
          form.querySelector(".form-error").textContent = errorText(p.error);
        }
        setHTML(go, html);
      }

      function draw(rec) {
        if (S.modal !== m) return;
        if (window.drawNearbyPanel) window.drawNearbyPanel(m, rec);
        var p = pairingOf(rec);
        if (p.state === "succeeded") {
          setHTML(
            body,
            '<div class="pair-done">' + icon("check") + "<p>" + esc(t("pair.linked_to", { name: p.vumo_name || "" })) + "</p>" +
              '<div class="modal-actions"><button type="button" class="btn primary" data-done>' + esc(t("pair.done")) + "</button></div></div>"
          );
          return;
        }
        if (body.querySelector(".pair-done")) {
          // A success seen before is over: the tab starts again.
          switchTab(st.tab);
          return;
        }
        if (st.tab === "show") setHTML(body, drawShow(p));
        else drawEnter(p);
      }

      body.addEventListener("click", function (e) {
        if (e.target.closest("[data-done]")) closeModal();
        else if (e.target.closest("[data-new-code]")) switchTab("show");
      });
      m.update = draw;
      m.close = function () {
        if (window.stopNearbyPanel) window.stopNearbyPanel(m);
        var p = pairingOf(S.data);
        if (p.state !== "succeeded") api("POST", "/api/pair/cancel").catch(noop);
      };
      switchTab(tab === "enter" ? "enter" : "show");
    }
  );
}

// ---- invitation dialog -----------------------------------------------------

function expiryText(at) {
  var left = Number(at) - Date.now() / 1000;
  if (left <= 0) return t("invite.expired");
  if (left < 3600) return t("invite.expires_min", { n: Math.max(1, Math.round(left / 60)) });
  if (left < 48 * 3600) return t("invite.expires_h", { n: Math.round(left / 3600) });
  return t("invite.expires_on", { date: new Date(Number(at) * 1000).toLocaleDateString(LOCALE, { day: "numeric", month: "long" }) });
}

function createdText(at) {
  var date = new Date(Number(at) * 1000).toLocaleString(LOCALE, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
  return t("invite.created", { date: date });
}

function copyButton(link) {
  return (
    '<button type="button" class="btn small" data-copy="' + esc(link) + '" title="' + esc(t("common.copy")) + '">' + icon("copy") + " " +
    esc(t("common.copy")) + "</button>"
  );
}

function openInvite() {
  var ttls = INVITE_TTLS.map(function (h) {
    return { value: h, label: t("invite.ttl_" + h) };
  });
  openModal(
    '<div class="modal-head"><h1>' + esc(t("devices.invite")) + "</h1>" + closeButton() + "</div>" +
      "<p>" + esc(t("invite.intro")) + '</p><div class="invite-current"></div>' +
      '<div class="invite-new-row"><span>' + esc(t("invite.validity")) + "</span>" + dropdown("invite-ttl", 24, ttls, t("invite.validity")) +
      '<button type="button" class="btn" data-invite-new>' + icon("plus") + " " + esc(t("invite.new")) + "</button></div>" +
      '<p class="form-error" role="alert"></p><div class="invite-list"></div>',
    function (m) {
      // current: the invitation shown in the box; kept: the record it was
      // created against, which cannot list it yet.
      var st = { current: null, creating: false, kept: null };
      var box = m.el.querySelector(".invite-current");
      var list = m.el.querySelector(".invite-list");
      var err = m.el.querySelector(".form-error");
      var button = m.el.querySelector("[data-invite-new]");
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);

      function create() {
        if (st.creating) return;
        st.creating = true;
        err.textContent = "";
        button.disabled = true;
        setHTML(box, waitLine(t("invite.creating")));
        var hours = Number(m.el.querySelector("#invite-ttl").getAttribute("data-value"));
        api("POST", "/api/invites", { ttl_hours: hours })
          .then(
            function (inv) {
              st.current = inv;
              st.kept = S.data;
            },
            function (e) {
              err.textContent = e.message === "relay_outdated" ? t("invite.relay_outdated") : errorText(e.message);
            }
          )
          .then(function () {
            st.creating = false;
            button.disabled = false;
            draw(S.data);
          });
      }

      function draw(rec) {
        if (st.creating || S.modal !== m) return;
        var open = (rec && rec.invites) || [];
        var listed = function (id) {
          return open.some(function (i) {
            return i.id === id;
          });
        };
        if (st.current && rec !== st.kept && !listed(st.current.id)) st.current = null;
        if (!st.current && open.length) st.current = open[0];
        var c = st.current;
        setHTML(
          box,
          c
            ? '<div class="invite-link"><input class="field" readonly value="' + esc(c.link) + '" aria-label="' + esc(t("invite.link_label")) + '">' +
                copyButton(c.link) + '</div><p class="muted invite-expiry" title="' + esc(t("invite.once")) + '">' + esc(expiryText(c.expires_at)) + "</p>"
            : ""
        );
        if (!open.length) {
          setHTML(list, "");
          return;
        }
        var rows = open
          .map(function (i) {
            return (
              '<div class="invite-item' + (c && c.id === i.id ? " current" : "") + '" data-invite="' + esc(i.id) + '"><span class="invite-when">' +
              esc(createdText(i.created_at)) + '<span class="muted"> · ' + esc(expiryText(i.expires_at)) + "</span></span>" + copyButton(i.link) +
              '<button type="button" class="btn small danger" data-revoke="' + esc(i.id) + '">' + esc(t("invite.revoke")) + "</button></div>"
            );
          })
          .join("");
        setHTML(list, "<h3>" + esc(t("invite.open_list", { n: open.length })) + "</h3>" + rows);
      }

      m.el.addEventListener("click", function (e) {
        var field = e.target.closest(".invite-link input");
        if (field) field.select();
        var copy = e.target.closest("[data-copy]");
        if (copy) copyText(copy.getAttribute("data-copy"), copy);
        var revoke = e.target.closest("[data-revoke]");
        if (revoke && !revoke.disabled) {
          revoke.disabled = true;
          api("POST", "/api/invites/" + encodeURIComponent(revoke.getAttribute("data-revoke")) + "/revoke").catch(function (e2) {
            revoke.disabled = false;
            err.textContent = errorText(e2.message);
          });
        }
      });
      button.addEventListener("click", create);
      m.update = draw;
      if (!((S.data && S.data.invites) || []).length) create();
    }
  );
}

// ---- install dialog --------------------------------------------------------

// The QR code of a text as scalable SVG markup; empty when the library is missing.
function qrSVG(text) {
  if (typeof window.qrcode !== "function") return "";
  var qr = window.qrcode(0, "M");
  qr.addData(text);
  qr.make();
  return qr.createSvgTag({ cellSize: 4, margin: 16, scalable: true });
}

function shareInstall() {
  var text = t("install.text", { url: INSTALL_URL });
  var host = window.VumoAndroid;
  if (host && typeof host.shareText === "function") {
    host.shareText(text);
  } else if (navigator.share) {
    navigator.share({ text: text }).catch(noop);
  } else {
    copyText(text).then(function () {
      toast("ok", t("toast.link_copied"));
    });
  }
}

function openInstall() {
  openModal(
    '<div class="modal-head"><button type="button" class="btn icon-btn" data-back title="' + esc(t("act.back")) + '" aria-label="' + esc(t("act.back")) + '">' +
      icon("back") + "</button><h1>" + esc(t("install.title")) + "</h1>" + closeButton() + "</div>" +
      "<p>" + esc(t("install.body")) + '</p><div class="qr" role="img" aria-label="' + esc(t("intro.qr_label")) + '">' + qrSVG(INSTALL_URL) + "</div>" +
      '<p class="install-url">' + esc(INSTALL_URL.replace(/^[a-z]+:\/\//i, "")) + "</p>" +
      '<div class="modal-actions"><button type="button" class="btn primary" data-share>' + icon("share") + " " + esc(t("intro.share")) + "</button></div>",
    function (m) {
      m.el.querySelector("[data-back]").addEventListener("click", openAddDevice);
      m.el.querySelector("[data-close]").addEventListener("click", closeModal);
      m.el.querySelector("[data-share]").addEventListener("click", shareInstall);
    }
  );
}

window.openAddDevice = openAddDevice;
window.openPairing = openPairing;
window.openInvite = openInvite;
window.openInstall = openInstall;
window.acceptInvite = acceptInvite;
window.expiryText = expiryText;
window.formatCode = formatCode;
