// Translations and formatting. Every text the page shows comes from
// VUMO_LANGS through t/th; the two dictionaries are filled by lang-*.js.
"use strict";

var VUMO_LANGS = {};

var langPref, setLangPref, systemLang, LANG, LOCALE, t, th, hasKey, applyStatic;
var bytes, rate, duration, when, fmt1, fmt0, syncServerLang;

(function () {
  // Storage may be unavailable (privacy modes): the preference then reads as
  // automatic and a choice lasts for the page's life only.
  var memoryPref = null;

  langPref = function () {
    var v = null;
    try {
      v = window.localStorage.getItem("vumo.lang");
    } catch (e) {
      v = memoryPref;
    }
    return v === "fr" || v === "en" ? v : "auto";
  };

  setLangPref = function (value) {
    var v = value === "fr" || value === "en" ? value : null;
    memoryPref = v;
    try {
      if (v) window.localStorage.setItem("vumo.lang", v);
      else window.localStorage.removeItem("vumo.lang");
    } catch (e) {
      /* kept in memory only */
    }
  };

  function browserLang() {
    var n = window.navigator || {};
    return String(n.language || (n.languages && n.languages[0]) || "en").toLowerCase();
  }

  systemLang = function () {
    return browserLang().indexOf("fr") === 0 ? "fr" : "en";
  };

  var pref = langPref();
  LANG = pref === "auto" ? systemLang() : pref;
  if (LANG === "fr") {
    LOCALE = "fr-FR";
  } else {
    var bl = String((window.navigator && window.navigator.language) || "");
    LOCALE = bl.toLowerCase().indexOf("en") === 0 ? bl : "en-US";
  }

  var plural;
  try {
    plural = new Intl.PluralRules(LOCALE);
  } catch (e) {
    plural = null;
  }

  function lookup(d, key) {
    return d && Object.prototype.hasOwnProperty.call(d, key) ? d[key] : undefined;
  }

  function find(key, params) {
    var dict = VUMO_LANGS[LANG] || {};
    var fallback = VUMO_LANGS.en || {};
    var found;
    if (params && Object.prototype.hasOwnProperty.call(params, "n")) {
      var cat = "other";
      if (plural) cat = plural.select(Number(params.n));
      var tries = [key + "." + cat, key + ".other"];
      for (var i = 0; i < tries.length && found === undefined; i++) {
        found = lookup(dict, tries[i]);
        if (found === undefined) found = lookup(fallback, tries[i]);
      }
    }
    if (found === undefined) found = lookup(dict, key);
    if (found === undefined) found = lookup(fallback, key);
    return found === undefined ? key : String(found);
  }

  function escHTML(v) {
    return String(v)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function fill(text, params, escape) {
    if (!params) return text;
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, function (all, name) {
      if (!Object.prototype.hasOwnProperty.call(params, name)) return all;
      var v = params[name];
      return escape ? escHTML(v) : String(v);
    });
  }

  t = function (key, params) {
    return fill(find(key, params), params, false);
  };

  th = function (key, params) {
    return fill(find(key, params), params, true);
  };

  hasKey = function (key) {
    return lookup(VUMO_LANGS.fr, key) !== undefined || lookup(VUMO_LANGS.en, key) !== undefined;
  };

  applyStatic = function (root) {
    root = root || document;
    document.documentElement.setAttribute("lang", LANG);
    var marks = [
      ["data-i18n", function (el, v) { el.textContent = v; }],
      ["data-i18n-title", function (el, v) { el.title = v; }],
      ["data-i18n-placeholder", function (el, v) { el.placeholder = v; }],
      ["data-i18n-aria-label", function (el, v) { el.setAttribute("aria-label", v); }],
    ];
    marks.forEach(function (m) {
      root.querySelectorAll("[" + m[0] + "]").forEach(function (el) {
        if (el === document.documentElement && m[0] === "data-i18n-title") return;
        m[1](el, t(el.getAttribute(m[0])));
      });
    });
    var docTitle = document.documentElement.getAttribute("data-i18n-title");
    if (docTitle) document.title = t(docTitle);
  };

  var f1 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });
  var f0 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
  fmt1 = function (n) { return f1.format(n); };
  fmt0 = function (n) { return f0.format(n); };

  var units = ["unit.b", "unit.kb", "unit.mb", "unit.gb", "unit.tb"];
  bytes = function (n) {
    n = Number(n);
    if (!n || !(n > 0)) return "0 " + t("unit.b");
    var u = 0;
    while (n >= 1024 && u < units.length - 1) {
      n /= 1024;
      u++;
    }
    var whole = u === 0 || n >= 100;
    return (whole ? fmt0(n) : fmt1(n)) + " " + t(units[u]);
  };

  rate = function (n) {
    return bytes(n) + "/s";
  };

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  duration = function (seconds) {
    var s = Number(seconds);
    if (!isFinite(s) || s < 0) return "";
    s = Math.round(s);
    if (s < 60) return t("dur.s", { n: Math.max(1, s) });
    var m = Math.floor(s / 60);
    if (m < 60) return t("dur.min", { n: m, s: two(s % 60) });
    var h = Math.floor(m / 60);
    if (h < 48) return t("dur.h", { n: h, m: two(m % 60) });
    return t("dur.d", { n: Math.round(h / 24) });
  };

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  when = function (ms) {
    if (!ms) return "";
    var d = new Date(Number(ms));
    var time = d.toLocaleTimeString(LOCALE, { hour: "2-digit", minute: "2-digit" });
    var now = new Date();
    if (sameDay(d, now)) return t("when.today", { time: time });
    if (sameDay(d, new Date(now.getTime() - 86400000))) return t("when.yesterday", { time: time });
    var date = d.toLocaleDateString(LOCALE, { day: "numeric", month: "short" });
    return t("when.date", { date: date, time: time });
  };

  // The engine writes its notices in the device's language setting; keep it
  // equal to what the page shows. One try per page life, again after a failure.
  var langSent = false;
  syncServerLang = function (record) {
    if (langSent || !record || !record.settings) return;
    if (record.settings.language === LANG) return;
    langSent = true;
    window.api("POST", "/api/settings", { language: LANG }).catch(function () {
      langSent = false;
    });
  };
})();
