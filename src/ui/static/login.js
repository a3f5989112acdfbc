// The server's login page: the password form, and linking a device as a
// guest by a code that the other device types (it then waits for the
// owner's approval). Shares the dictionaries and the style sheet with the
// application page, not its script.
"use strict";

(function () {
  var $ = function (id) {
    return document.getElementById(id);
  };

  var GUEST_ERRORS = {
    pair_busy: "guest.pair_busy",
    guest_pair_limited: "login.rate",
    guest_pair_pending_full: "guest.pending_full",
    pair_code_expired: "guest.code_expired",
    pair_code_wrong: "guest.code_wrong",
    pair_timeout: "guest.timeout",
  };
  var POLL_MS = 2000;
  var POLL_RETRY_MS = 4000;

  var poll = 0;

  function request(method, path, body) {
    var opts = { method: method, headers: { "X-Vumo": "1" }, credentials: "same-origin" };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts);
  }

  // The reply's JSON, or null when it has none.
  function replyJSON(res) {
    return res.text().then(function (text) {
      try {
        return text ? JSON.parse(text) : null;
      } catch (e) {
        return null;
      }
    });
  }

  function errorCode(value) {
    return value && typeof value === "object" && value.error ? String(value.error) : "";
  }

  // ---- password ---------------------------------------------------------

  function enter() {
    // The server answers "/" with the application page now that the session
    // cookie is set. A target that differs from the address only by its
    // fragment would not load anything, so the page is reloaded instead.
    var target = "/" + window.location.hash;
    if (window.location.pathname === "/" && window.location.search === "") window.location.reload();
    else window.location.replace(target);
  }

  function signIn(e) {
    e.preventDefault();
    var go = $("login-go");
    var err = $("login-error");
    err.textContent = "";
    go.disabled = true;
    request("POST", "/api/login", { password: $("login-password").value }).then(
      function (res) {
        if (res.status === 204) {
          enter();
          return;
        }
        return replyJSON(res).then(function (value) {
          var code = errorCode(value);
          var key = code === "login_invalid" ? "login.invalid" : code === "login_rate_limited" ? "login.rate" : "login.failed";
          err.textContent = t(key);
          go.disabled = false;
        });
      },
      function () {
        err.textContent = t("login.unreachable");
        go.disabled = false;
      }
    );
  }

  // ---- guest pairing ----------------------------------------------------

  function stopPolling() {
    clearTimeout(poll);
    poll = 0;
  }

  function pollAfter(ms) {
    poll = setTimeout(function () {
      poll = 0;
      request("GET", "/api/guest/pair").then(
        function (res) {
          if (res.status < 200 || res.status > 299) {
            pollAfter(POLL_RETRY_MS);
            return;
          }
          return replyJSON(res).then(function (status) {
            if (status && typeof status === "object") showStatus(status);
            else pollAfter(POLL_RETRY_MS);
          });
        },
        function () {
          pollAfter(POLL_RETRY_MS);
        }
      );
    }, ms);
  }

  function showStatus(s) {
    stopPolling();
    var box = $("guest-box");
    var code = $("guest-code");
    var note = $("guest-note");
    var btn = $("guest-go");
    switch (s.state) {
      case "opening":
        box.hidden = false;
        code.textContent = "…";
        note.textContent = t("guest.preparing");
        pollAfter(POLL_MS);
        return;
      case "showing": {
        box.hidden = false;
        code.textContent = s.code || "";
        var left = Math.max(0, Math.round((Number(s.expires_at) * 1000 - Date.now()) / 60000));
        note.textContent = left < 1 ? t("guest.valid_less") : t("guest.valid_min", { n: left });
        pollAfter(POLL_MS);
        return;
      }
      case "confirming":
        box.hidden = false;
        note.textContent = t("pair.checking");
        pollAfter(POLL_MS);
        return;
      case "succeeded":
        box.hidden = false;
        code.textContent = "✓";
        note.textContent = t("guest.added", { name: s.vumo_name || "" });
        btn.disabled = false;
        return;
      case "failed":
        box.hidden = true;
        $("login-error").textContent = t(GUEST_ERRORS[s.error] || "guest.timeout");
        btn.disabled = false;
        return;
      default:
        box.hidden = true;
        btn.disabled = false;
    }
  }

  function startGuest() {
    var btn = $("guest-go");
    var err = $("login-error");
    err.textContent = "";
    btn.disabled = true;
    function refused(code) {
      err.textContent = t(GUEST_ERRORS[code] || "guest.cant_prepare");
      btn.disabled = false;
    }
    request("POST", "/api/guest/pair").then(
      function (res) {
        return replyJSON(res).then(function (value) {
          if (res.status >= 200 && res.status <= 299 && value && typeof value === "object") showStatus(value);
          else refused(errorCode(value) || "unknown");
        });
      },
      function () {
        refused("unknown");
      }
    );
  }

  function start() {
    applyStatic();
    $("login-form").addEventListener("submit", signIn);
    $("guest-go").addEventListener("click", startGuest);
    $("login-password").focus();
  }

  start();
})();
