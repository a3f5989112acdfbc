// What surrounds the views: the setup card that registers the device at
// the relay, the update banner, the relay usage figures and their banner.
"use strict";

// The publisher's site, which holds the legal pages and the page on
// reporting abuse; used whatever relay the device is set up with.
var PUBLISHER_SITE = "https://vumo.example/";

function legalLinks() {
  return (
    '<a href="' + esc(PUBLISHER_SITE + "conditions.html") + '" target="_blank" rel="noopener">' + esc(t("legal.terms")) + "</a>" +
    " · " +
    '<a href="' + esc(PUBLISHER_SITE + "confidentialite.html") + '" target="_blank" rel="noopener">' + esc(t("legal.privacy")) + "</a>"
  );
}

function spinner() {
  return '<span class="spinner" aria-hidden="true"></span>';
}

// ---- setup card ----------------------------------------------------------

function setupHead(status, titleKey) {
  var h = '<img class="setup-mark" src="/assets/icon.svg" alt="">';
  if (status === "forgotten") {
    h += "<h1>" + esc(t("setup.reconnection")) + '</h1><p class="setup-note">' + esc(t("setup.reconnect_note")) + "</p>";
  } else {
    h += "<h1>" + esc(t(titleKey)) + "</h1>";
  }
  return h;
}

function setupStillFor(pair) {
  return S.setupBuilt && S.setupPair === pair;
}

function renderSetup(d) {
  var status = d.relay.status;
  var pair = status + "\n" + ((d.settings && d.settings.server_url) || "");
  if (setupStillFor(pair)) return;
  S.setupBuilt = true;
  S.setupPair = pair;
  var root = $("setup");
  root.innerHTML =
    '<div class="card setup-card"><img class="setup-mark" src="/assets/icon.svg" alt="">' +
    '<p class="setup-wait">' + spinner() + esc(t("setup.connecting_relay")) + "</p></div>";
  api("GET", "/api/relay/info").then(
    function (info) {
      if (!setupStillFor(pair)) return;
      if (info && info.registration === "open") buildOpenForm(status);
      else buildPasswordForm(status, "");
    },
    function (err) {
      if (!setupStillFor(pair)) return;
      // The safe form, saying why the relay did not answer.
      var why = err.message === "relay_unreachable" ? relayWhyText(err.message, (err.reply && err.reply.reason) || "", (d.settings && d.settings.server_url) || "") : "";
      buildPasswordForm(status, why);
    }
  );
}

function currentName() {
  return (S.data && S.data.settings && S.data.settings.device_name) || "";
}

function buildPasswordForm(status, notice) {
  var root = $("setup");
  root.innerHTML =
    '<form class="card setup-card" novalidate>' + setupHead(status, "setup.signin") +
    '<input class="field" name="name" maxlength="64" autocomplete="off" placeholder="' + esc(t("setup.computer_name")) +
    '" aria-label="' + esc(t("setup.computer_name")) + '">' +
    '<input class="field" name="key" type="password" autocomplete="off" placeholder="' + esc(t("setup.password_or_invite")) +
    '" aria-label="' + esc(t("setup.password_aria")) + '">' +
    '<p class="setup-hint"></p><p class="setup-error" role="alert"></p>' +
    '<button class="btn primary setup-go" type="submit"></button>' +
    '<p class="legal">' + legalLinks() + "</p></form>";
  var form = root.querySelector("form");
  var name = form.elements.name;
  var key = form.elements.key;
  var hint = form.querySelector(".setup-hint");
  var btn = form.querySelector(".setup-go");
  name.value = currentName();
  form.querySelector(".setup-error").textContent = notice || "";
  function label() {
    return key.value.indexOf("vumo-invite-") >= 0 ? t("setup.join") : t("setup.signin_btn");
  }
  function onKey() {
    var invite = key.value.indexOf("vumo-invite-") >= 0;
    hint.textContent = invite ? t("setup.invite_ok") : "";
    hint.classList.toggle("good", invite);
    btn.textContent = label();
  }
  key.addEventListener("input", onKey);
  onKey();
  setTimeout(function () {
    (name.value ? key : name).focus();
  }, 50);
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    submitSetup(form, btn, label, name.value, key.value, false, status);
  });
}

function buildOpenForm(status) {
  var root = $("setup");
  root.innerHTML =
    '<form class="card setup-card" novalidate>' + setupHead(status, "setup.welcome") +
    '<label class="setup-label" for="setup-name">' + esc(t("setup.device_name")) + "</label>" +
    '<input class="field" id="setup-name" name="name" maxlength="64" autocomplete="off">' +
    '<p class="setup-hint">' + esc(t("setup.device_name_hint")) + '</p><p class="setup-error" role="alert"></p>' +
    '<button class="btn primary setup-go" type="submit">' + esc(t("setup.start")) + "</button>" +
    '<p class="legal">' + legalLinks() + "</p></form>";
  var form = root.querySelector("form");
  var name = form.elements.name;
  var btn = form.querySelector(".setup-go");
  name.value = currentName();
  setTimeout(function () {
    name.focus();
  }, 50);
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    submitSetup(
      form,
      btn,
      function () {
        return t("setup.start");
      },
      name.value,
      "",
      true,
      status
    );
  });
}

function submitSetup(form, btn, label, name, key, open, status) {
  if (btn.disabled) return;
  var pair = S.setupPair;
  btn.disabled = true;
  btn.innerHTML = spinner() + esc(t("relay.connecting"));
  var url = (S.data && S.data.settings && S.data.settings.server_url) || "";
  api("POST", "/api/setup", { server_url: url, device_name: name, join_key: key }).then(
    function () {
      // The next record (connecting or online) draws the normal views; a
      // record still asking for setup builds a fresh card.
      S.setupBuilt = false;
      S.setupPair = null;
    },
    function (err) {
      btn.disabled = false;
      btn.textContent = label();
      if (!setupStillFor(pair)) return;
      if (open && err.message === "join_key_invalid") {
        buildPasswordForm(status, t("setup.needs_password"));
        return;
      }
      form.querySelector(".setup-error").textContent = errorText(err.message);
    }
  );
}

// ---- update banner -------------------------------------------------------

var updateKey = null;

function renderUpdate(d) {
  var u = d.update;
  var key = u ? [u.state, u.version || "", u.error || ""].join("\n") : "";
  if (key === updateKey) return;
  updateKey = key;
  var el = $("update-banner");
  if (!u || !u.state || u.state === "none") {
    show(el, false);
    setHTML(el, "");
    return;
  }
  el.classList.toggle("failed", u.state === "failed");
  var v = { version: u.version || "" };
  var url = (d.settings && d.settings.server_url) || "";
  var download = '<a class="btn small" href="' + esc(url) + '" target="_blank" rel="noopener">' + esc(t("update.download")) + "</a>";
  var html;
  if (u.manual) {
    var text = t("update.available", v);
    if (u.manual_reason && hasKey("err." + u.manual_reason)) text += " " + t("err." + u.manual_reason);
    html = '<span class="banner-text">' + esc(text) + "</span>" + download;
  } else if (u.state === "downloading") {
    html = spinner() + '<span class="banner-text">' + esc(t("update.downloading", v)) + "</span>";
  } else if (u.state === "restarting") {
    html = spinner() + '<span class="banner-text">' + esc(t("update.restarting", v)) + "</span>";
  } else if (u.state === "failed") {
    html =
      '<span class="banner-text">' + esc(t("update.failed", { version: v.version, error: errorText(u.error) })) + "</span>" +
      '<button class="btn small primary" type="button" data-update-go>' + esc(t("update.retry")) + "</button>" + download;
  } else {
    html =
      '<span class="banner-text" title="' + esc(t("update.resume_hint")) + '">' + esc(t("update.available", v)) + "</span>" +
      '<button class="btn small primary" type="button" data-update-go>' + esc(t("update.go")) + "</button>";
  }
  setHTML(el, html);
  show(el, true);
}

function wireUpdate() {
  $("update-banner").addEventListener("click", function (e) {
    if (!e.target.closest("[data-update-go]")) return;
    api("POST", "/api/update").catch(failToast);
  });
}

// ---- relay usage ---------------------------------------------------------

function limitsShare(l) {
  var quota = (l && Number(l.daily_quota_bytes)) || 0;
  if (quota <= 0) return 0;
  return (Number(l.used_bytes) || 0) / quota;
}

function monthly(l) {
  return l && l.quota_period === "month";
}

function resetTime(sec) {
  return new Date(Number(sec || 0) * 1000).toLocaleTimeString(LOCALE, { hour: "2-digit", minute: "2-digit" });
}

function resetDate(sec) {
  var parts = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "long", timeZone: "UTC" }).formatToParts(new Date(Number(sec || 0) * 1000));
  return parts
    .map(function (p) {
      if (p.type === "day" && LANG === "fr" && p.value === "1") return "1er";
      return p.value;
    })
    .join("");
}

function watchLimits(d) {
  var key = d.relay && d.relay.status === "online" ? (d.settings && d.settings.server_url) || "" : "";
  if (key === S.limitsKey) return;
  S.limitsKey = key;
  if (key) refreshLimits();
  else setLimits(null);
}

function setLimits(figures) {
  S.limits = figures;
  renderQuotaBanner();
  if (S.modal && S.modal.limits) S.modal.limits(figures);
}

function refreshLimits() {
  var d = S.data;
  if (!d || !d.relay || d.relay.status !== "online") {
    setLimits(null);
    return Promise.resolve();
  }
  var key = S.limitsKey;
  return api("GET", "/api/relay/limits").then(
    function (rec) {
      if (key !== S.limitsKey) return;
      setLimits(rec && typeof rec === "object" ? rec : null);
    },
    function () {
      /* a failed refresh keeps the figures */
    }
  );
}

var quotaKey = null;

function renderQuotaBanner() {
  var el = $("quota-banner");
  var l = S.limits;
  var share = limitsShare(l);
  if (share < 0.8) {
    quotaKey = null;
    show(el, false);
    return;
  }
  var full = share >= 1;
  var pct = Math.floor(share * 100);
  var key = [full, pct, l.resets_at].join("\n");
  show(el, true);
  if (key === quotaKey) return;
  quotaKey = key;
  el.classList.toggle("failed", full);
  var text;
  if (full) text = monthly(l) ? t("quota.full_month", { date: resetDate(l.resets_at) }) : t("quota.full", { time: resetTime(l.resets_at) });
  else text = t(monthly(l) ? "quota.share_month" : "quota.share", { pct: pct });
  setHTML(el, '<span class="banner-text">' + esc(text) + '</span><button class="btn small" type="button" data-quota-details>' + esc(t("common.details")) + "</button>");
}

function wireQuota() {
  $("quota-banner").addEventListener("click", function (e) {
    if (e.target.closest("[data-quota-details]") && window.openSettings) window.openSettings();
  });
}

// The usage block of the settings dialog.
function limitsHTML(l) {
  var quota = (l && Number(l.daily_quota_bytes)) || 0;
  if (quota <= 0) {
    return '<div class="limits"><h3>' + esc(t("limits.relay")) + "</h3><p>" + esc(t("limits.none")) + "</p></div>";
  }
  var share = limitsShare(l);
  var month = monthly(l);
  var cls = share >= 1 ? " failed" : share >= 0.8 ? " paused" : "";
  var fill = Math.min(100, Math.round(share * 100));
  return (
    '<div class="limits"><h3>' + esc(t(month ? "limits.month" : "limits.today")) + "</h3>" +
    "<p>" + th(month ? "limits.used_month" : "limits.used", { used: bytes(l.used_bytes), total: bytes(quota) }) + "</p>" +
    '<div class="bar' + cls + '"><i style="width:' + fill + '%"></i></div>' +
    '<p class="muted">' + esc(month ? t("limits.reset_month", { date: resetDate(l.resets_at) }) : t("limits.reset", { time: resetTime(l.resets_at) })) + "</p></div>"
  );
}

function wireSetupViews() {
  $("open-downloads").insertAdjacentHTML("afterbegin", icon("inbox"));
  wireUpdate();
  wireQuota();
  setInterval(function () {
    if (document.visibilityState === "visible") refreshLimits();
  }, 60000);
}

window.renderSetup = renderSetup;
window.renderUpdate = renderUpdate;
window.watchLimits = watchLimits;
window.refreshLimits = refreshLimits;
window.limitsHTML = limitsHTML;
(window.vumoWire = window.vumoWire || []).push(wireSetupViews);
