// The transfers section: rows for jobs, named groups, lots and browser
// uploads, kept in place while their numbers change; the lot meter,
// announcements, progress rings and the send animation.
"use strict";

var FINISHED = { done: true, failed: true, canceled: true };

function isFinished(state) {
  return FINISHED[state] === true;
}

function flashOn() {
  return !S.data || !S.data.settings || S.data.settings.quick_send !== false;
}

function reducedMotion() {
  return window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function deviceName(id) {
  var list = (S.data && S.data.vumos) || [];
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i].name;
  return t("vumo.forgotten");
}

function pct2(done, size) {
  if (!(size > 0)) return 0;
  return Math.min(100, Math.max(0, (done / size) * 100));
}

// Chip text and classes of a state.
function stateInfo(state, out, isGroup, nextAt) {
  switch (state) {
    case "queued":
      return { text: t("chip.queued"), chip: "", bar: "" };
    case "waiting":
      return { text: t(out ? "chip.waiting_out" : "chip.waiting_in"), chip: "warn", bar: "paused" };
    case "connecting":
      return { text: t("chip.connecting"), chip: "running", bar: "indeterminate" };
    case "running":
      return { text: t(out ? "chip.sending" : "chip.receiving"), chip: "running", bar: out ? "" : "in" };
    case "retrying": {
      var s = nextAt ? Math.ceil((Number(nextAt) - Date.now()) / 1000) : 0;
      return { text: s > 0 ? t("chip.retry_in", { s: s }) : t("chip.retrying"), chip: "warn", bar: "paused" };
    }
    case "paused":
      return { text: t("chip.paused"), chip: "warn", bar: "paused" };
    case "paused_vumo":
      return { text: t(out ? "chip.paused_by_receiver" : "chip.paused_by_sender"), chip: "warn", bar: "paused" };
    case "failed":
      return { text: t(isGroup ? "chip.failed_many" : "chip.failed"), chip: "failed", bar: "failed" };
    case "canceled":
      return { text: t("chip.canceled"), chip: "", bar: "paused" };
    case "done":
      return { text: t(out ? "chip.sent" : "chip.received"), chip: "done", bar: "done" };
    default:
      return { text: String(state || ""), chip: "", bar: "" };
  }
}

function chipHTML(info) {
  return '<span class="chip' + (info.chip ? " " + info.chip : "") + '">' + esc(info.text) + "</span>";
}

function barHTML(cls, pct, digits) {
  return '<div class="bar' + (cls ? " " + cls : "") + '"><i style="width:' + pct.toFixed(digits) + '%"></i></div>';
}

function iconButton(attr, name, tip, danger) {
  return (
    '<button type="button" class="btn icon-btn' + (danger ? " danger" : "") + '" ' + attr + ' title="' + esc(tip) + '" aria-label="' + esc(tip) + '">' +
    icon(name) + "</button>"
  );
}

function textButton(attr, label, cls) {
  return '<button type="button" class="btn small' + (cls ? " " + cls : "") + '" ' + attr + ">" + esc(label) + "</button>";
}

function jobAct(id, action) {
  return 'data-jact="' + esc(action) + '" data-id="' + esc(id) + '"';
}

function groupAct(id, action) {
  return 'data-gact="' + esc(action) + '" data-id="' + esc(id) + '"';
}

// ---- job rows --------------------------------------------------------------

function jobActions(j, d) {
  var id = j.id;
  var out = j.direction === "out";
  var pause = iconButton(jobAct(id, "pause"), "pause", t("act.pause"));
  var cancel = iconButton(jobAct(id, "cancel"), "x", t("act.cancel"), true);
  var remove = iconButton(jobAct(id, "remove"), "trash", t("act.remove"));
  switch (j.state) {
    case "running":
    case "connecting":
    case "queued":
    case "waiting":
      return pause + cancel;
    case "retrying":
      return iconButton(jobAct(id, "resume"), "retry", t("act.retry_now")) + pause + cancel;
    case "paused":
      return iconButton(jobAct(id, "resume"), "play", t("act.resume")) + cancel;
    case "paused_vumo":
      return (out ? iconButton(jobAct(id, "retry"), "retry", t("act.retry")) : "") + cancel;
    case "failed":
      return iconButton(jobAct(id, "retry"), "retry", t("act.retry")) + remove;
    case "done": {
      var h = "";
      if (desktopPage(d) && j.location) {
        if (!out) h += iconButton(jobAct(id, "open"), "open", t("act.open"));
        h += iconButton(jobAct(id, "reveal"), "reveal", t("act.reveal"));
      }
      return h + remove;
    }
    case "canceled":
      return remove;
    default:
      return "";
  }
}

var ERROR_STATES = { failed: true, retrying: true, waiting: true, canceled: true, paused_vumo: true };

// What a queued transfer waits for, when it waits for more than its turn:
// nothing leaves this device while it is not on its relay.
function queuedNote(state, d) {
  if (state !== "queued" || (d.relay && d.relay.status === "online")) return "";
  return '<div class="row-note muted">' + esc(t("transfers.waits_relay")) + "</div>";
}

function jobRow(j, d) {
  var out = j.direction === "out";
  var info = stateInfo(j.state, out, false, j.next_attempt_at);
  var done = isFinished(j.state);
  var size = Number(j.size) || 0;
  var got = Number(j.transferred) || 0;
  var main =
    '<div class="row-title"><span class="row-name" title="' + esc(j.location || j.name) + '">' + esc(j.name) + "</span>" + chipHTML(info) + "</div>";
  if (!done) main += barHTML(info.bar, pct2(got, size), 2);
  var parts = [t(out ? "sub.to" : "sub.from", { name: deviceName(j.vumo_id) })];
  var tips = [];
  if (j.state === "done") {
    parts.push(when(j.finished_at));
    tips.push(bytes(size));
    if (j.started_at && j.finished_at && j.finished_at - j.started_at > 1000 && size > 0) {
      tips.push(t("sub.avg", { rate: rate(size / ((j.finished_at - j.started_at) / 1000)) }));
    }
    if (j.sha256) tips.push(t("sub.sha", { hash: j.sha256 }));
  } else if (j.state === "running") {
    parts.push(t("sub.of", { done: bytes(got), total: bytes(size) }));
    if (j.rate > 0) {
      tips.push(rate(j.rate));
      tips.push(t("sub.left", { time: duration((size - got) / j.rate) }));
    }
  } else if (j.state === "failed" || j.state === "canceled") {
    parts.push(when(j.finished_at || j.created_at));
    tips.push(bytes(size));
  } else {
    parts.push(got > 0 ? t("sub.of", { done: bytes(got), total: bytes(size) }) : bytes(size));
    if (j.state === "retrying" && j.attempts >= 1) tips.push(t("sub.attempt", { n: j.attempts + 1 }));
  }
  main += '<div class="row-sub muted" title="' + esc(tips.join(" · ")) + '">' + esc(parts.filter(Boolean).join(" · ")) + "</div>";
  if (j.error && j.error !== "paused" && j.error !== "superseded" && ERROR_STATES[j.state]) {
    main += '<div class="row-error">' + esc(errorText(j.error, j.vumo_id)) + "</div>";
  }
  main += queuedNote(j.state, d);
  return {
    key: "job:" + j.id,
    cls: j.state === "failed" ? "failed" : "",
    dir: out ? "out" : "in",
    icon: out ? "up" : "down",
    main: main,
    actions: jobActions(j, d),
    extra: "",
    running: j.state === "running" || j.state === "connecting",
    created: Number(j.created_at) || 0,
    finished: Number(j.finished_at || j.created_at) || 0,
    state: j.state,
  };
}

// ---- group rows -------------------------------------------------------------

function expandToggle(g) {
  var open = !!S.expanded[g.id];
  return (
    '<button type="button" class="btn icon-btn expand' + (open ? " open" : "") + '" data-expand="' + esc(g.id) + '" title="' +
    esc(t(open ? "act.collapse" : "common.details")) + '" aria-expanded="' + open + '">' + icon("chevron") + "</button>"
  );
}

function groupExtra(g) {
  if (!S.expanded[g.id]) return "";
  var lines = (g.highlights || []).map(function (m) {
    var info = stateInfo(m.state, m.direction === "out", false, m.next_attempt_at);
    var note =
      m.state === "running" || m.state === "connecting"
        ? Math.floor(pct2(Number(m.transferred) || 0, Number(m.size) || 0)) + " %"
        : errorText(m.error, m.vumo_id);
    return (
      '<div class="member"><span class="row-name" title="' + esc(m.name) + '">' + esc(m.name) + '</span><span class="muted">' + esc(note) + "</span>" +
      chipHTML(info) + "</div>"
    );
  });
  if (!lines.length) lines.push('<div class="member muted">' + esc(t("group.nothing")) + "</div>");
  return lines.join("") + '<a href="#" class="see-all" data-see-all="' + esc(g.id) + '">' + esc(t("group.see_all", { n: g.total })) + "</a>";
}

function groupCounts(g) {
  var c = g.counts || [];
  return { failed: Number(c[4]) || 0, done: Number(c[5]) || 0, active: Number(c[0]) || 0 };
}

function groupRow(g, d) {
  var out = g.direction === "out";
  var info = stateInfo(g.state, out, true);
  var finished = isFinished(g.state);
  var c = groupCounts(g);
  var size = Number(g.size) || 0;
  var got = Number(g.transferred) || 0;
  var main =
    '<div class="row-title"><span class="row-name" title="' + esc(g.name || t("group.folder")) + '">' + esc(g.name || t("group.folder")) + "</span>" +
    chipHTML(info) + "</div>";
  if (!finished) main += barHTML(info.bar, pct2(got, size), 2);
  var sub =
    esc(t(out ? "sub.to" : "sub.from", { name: deviceName(g.vumo_id) })) + " · " + esc(t("group.files", { n: g.total, done: c.done, total: g.total }));
  if (c.failed > 0) sub += ' · <span class="err-text">' + esc(t("group.failed", { n: c.failed })) + "</span>";
  var tips = [];
  if (!finished) {
    tips.push(t("sub.of", { done: bytes(got), total: bytes(size) }));
    if (g.rate > 0) {
      tips.push(rate(g.rate));
      tips.push(t("sub.left", { time: duration((size - got) / g.rate) }));
    }
  } else {
    tips.push(bytes(size));
    tips.push(when(g.finished_at));
  }
  main += '<div class="row-sub muted" title="' + esc(tips.filter(Boolean).join(" · ")) + '">' + sub + "</div>" + queuedNote(g.state, d);
  var acts = "";
  if (!finished) {
    if (g.state === "paused" || g.state === "paused_vumo") acts += iconButton(groupAct(g.id, "resume"), "play", t("act.resume_all"));
    else acts += iconButton(groupAct(g.id, "pause"), "pause", t("act.pause_all"));
    acts += iconButton(groupAct(g.id, "cancel"), "x", t("act.cancel_all"), true);
  } else {
    if (c.failed > 0) acts += iconButton(groupAct(g.id, "retry"), "retry", t("act.retry_failed"));
    if (!out && c.done > 0) acts += iconButton(groupAct(g.id, "reveal"), "reveal", t("act.reveal"));
    acts += iconButton(groupAct(g.id, "remove"), "trash", t("act.remove"));
  }
  acts += expandToggle(g);
  return {
    key: "group:" + g.id,
    cls: g.state === "failed" ? "failed" : "",
    dir: out ? "out" : "in",
    icon: "folder",
    main: main,
    actions: acts,
    extra: groupExtra(g),
    running: g.state === "running",
    created: Number(g.created_at) || 0,
    finished: Number(g.finished_at || g.created_at) || 0,
    state: g.state,
  };
}

// ---- lots -------------------------------------------------------------------

var meters = {};

// The remaining time of a lot, rounded so that it does not flicker.
function lotDuration(seconds) {
  var s = Math.round(seconds);
  if (s >= 600) s = Math.round(s / 30) * 30;
  else if (s >= 20) s = Math.round(s / 5) * 5;
  return duration(s);
}

function lotMetrics(g) {
  var now = Date.now();
  var got = Number(g.transferred) || 0;
  var m = meters[g.id] || (meters[g.id] = { samples: [], rate: null, left: 0, setAt: 0, last: got });
  if (got < m.last) {
    m.samples = [];
    m.rate = null;
  }
  m.last = got;
  var lastSample = m.samples[m.samples.length - 1];
  if (!lastSample || now - lastSample.t >= 250) m.samples.push({ t: now, b: got });
  while (m.samples.length > 2 && now - m.samples[1].t >= 5000) m.samples.shift();
  var first = m.samples[0];
  var span = (now - first.t) / 1000;
  if (span >= 0.5 && g.state === "running") {
    var instant = (got - first.b) / span;
    m.rate = m.rate === null ? instant : m.rate + (instant - m.rate) * 0.3;
  } else if (m.rate === null && g.rate > 0) {
    m.rate = Number(g.rate);
  }
  var left = (Number(g.size) || 0) - got;
  if (m.rate > 0 && left > 0) {
    var raw = left / m.rate;
    if (!m.left || now - m.setAt >= 2000 || raw < m.left / 2 || raw > m.left * 2) {
      m.left = raw;
      m.setAt = now;
    }
  } else {
    m.left = 0;
  }
  return m;
}

function lotRow(g, d) {
  var row = groupRow(g, d);
  var out = g.direction === "out";
  var finished = isFinished(g.state);
  var c = groupCounts(g);
  var name = deviceName(g.vumo_id);
  var unfinishedTitle = t(out ? "lot.title_out" : "lot.title_in", { name: name, n: g.total });
  var title;
  if (!finished) title = unfinishedTitle;
  else if (c.failed > 0) title = t("lot.partial", { n: c.failed, done: c.done, total: g.total });
  else if (c.done > 0) title = t(out ? "lot.done_out" : "lot.done_in", { n: c.done });
  else title = unfinishedTitle;
  var info = stateInfo(g.state, out, true);
  var main = '<div class="row-title"><span class="row-name">' + esc(title) + "</span></div>";
  var sub;
  if (!finished) {
    var m = lotMetrics(g);
    main += barHTML(info.bar, pct2(Number(g.transferred) || 0, Number(g.size) || 0), 2);
    var parts = [t("sub.of", { done: bytes(g.transferred), total: bytes(g.size) })];
    if (g.state === "running" && m.rate > 0) {
      parts.push(rate(m.rate));
      if (g.path && hasKey("path.short." + g.path)) parts.push(t("path.short." + g.path));
      if (m.left > 0) parts.push(t("sub.left", { time: lotDuration(m.left) }));
    }
    sub = esc(parts.join(" · "));
  } else {
    var to = esc(t(out ? "sub.to" : "sub.from", { name: name }));
    sub = (c.failed > 0 ? '<span class="err-text">' + to + "</span>" : to) + " · " + esc(bytes(g.size)) + " · " + esc(when(g.finished_at));
  }
  main += '<div class="row-sub muted lot-meter">' + sub + "</div>" + queuedNote(g.state, d);
  var acts = "";
  if (!finished) {
    if (g.state === "paused" || g.state === "paused_vumo") acts += iconButton(groupAct(g.id, "resume"), "play", t("act.resume_all"));
    else acts += iconButton(groupAct(g.id, "pause"), "pause", t("act.pause_all"));
    acts += textButton(groupAct(g.id, "cancel"), t("lot.cancel"), "danger");
  } else {
    if (c.failed > 0) acts += textButton(groupAct(g.id, "retry"), t("lot.retry"), "primary");
    if (!out && c.done > 0 && desktopPage(d)) acts += textButton(groupAct(g.id, "reveal"), t("lot.open"), c.failed > 0 ? "" : "primary");
    acts += iconButton(groupAct(g.id, "remove"), "trash", t("act.remove"));
  }
  acts += expandToggle(g);
  row.main = main;
  row.actions = acts;
  row.icon = out ? "up" : "down";
  row.cls = (row.cls ? row.cls + " " : "") + "lot";
  row.lot = g.id;
  return row;
}

// ---- upload rows --------------------------------------------------------------

function uploadRow(u) {
  var p = u.total > 0 ? Math.min(100, (u.sent / u.total) * 100) : 0;
  var parts = [t("sub.to", { name: deviceName(u.vumo) }), t("upload.local_copy", { pct: Math.floor(p) })];
  // The files still waiting for a slot, as they are now.
  var waiting = window.uploadsWaiting ? window.uploadsWaiting() : 0;
  if (waiting > 0) parts.push(t("upload.more", { n: waiting }));
  return {
    key: "u:" + u.key,
    cls: "",
    dir: "out",
    icon: "up",
    main:
      '<div class="row-title"><span class="row-name" title="' + esc(u.name) + '">' + esc(u.name) + '</span><span class="chip running">' +
      esc(t("upload.preparing")) + "</span></div>" + barHTML("", p, 1) + '<div class="row-sub muted">' + esc(parts.join(" · ")) + "</div>",
    // Handed over, the file is the engine's: its job's row is about to come.
    actions: u.job ? "" : iconButton('data-upcancel="' + esc(u.key) + '"', "x", t("act.cancel"), true),
    extra: "",
    running: true,
    created: 0,
    finished: 0,
  };
}

// ---- keeping rows in place -------------------------------------------------

var rowEls = {};

function rowElement(key) {
  var el = rowEls[key];
  if (el) return el;
  el = document.createElement("div");
  el.className = "row";
  el.setAttribute("data-key", key);
  el.innerHTML = '<div class="row-icon"></div><div class="row-main"></div><div class="row-actions"></div><div class="row-extra" hidden></div>';
  rowEls[key] = el;
  return el;
}

function drawRow(r) {
  var el = rowElement(r.key);
  var cls = "row" + (r.cls ? " " + r.cls : "");
  if (el.className !== cls) el.className = cls;
  var ic = el.children[0];
  var iconCls = "row-icon " + r.dir;
  if (ic.className !== iconCls) ic.className = iconCls;
  setHTML(ic, icon(r.icon));
  setHTML(el.children[1], r.main);
  setHTML(el.children[2], r.actions);
  setHTML(el.children[3], r.extra);
  show(el.children[3], r.extra !== "");
  return el;
}

// Puts the elements of `rows` into `box` in order, moving only the ones out
// of place; returns the keys drawn.
function placeRows(box, rows) {
  rows.forEach(function (r, i) {
    var el = drawRow(r);
    if (box.children[i] !== el) box.insertBefore(el, box.children[i] || null);
  });
  while (box.children.length > rows.length) box.removeChild(box.lastChild);
}

function renderTransfers(d) {
  var active = [];
  var finished = [];
  S.uploads.forEach(function (u) {
    active.push(uploadRow(u));
  });
  (d.entries || []).forEach(function (e) {
    var r;
    if (e.kind === "job" && e.job) r = jobRow(e.job, d);
    else if (e.kind === "group" && e.group) r = e.group.lot ? lotRow(e.group, d) : groupRow(e.group, d);
    if (!r) return;
    (isFinished(r.state) ? finished : active).push(r);
  });
  active.sort(function (a, b) {
    if (a.running !== b.running) return a.running ? -1 : 1;
    return a.created - b.created;
  });
  finished.sort(function (a, b) {
    return b.finished - a.finished;
  });
  var keep = {};
  active.concat(finished).forEach(function (r) {
    keep[r.key] = true;
  });
  Object.keys(rowEls).forEach(function (k) {
    if (!keep[k]) {
      rowEls[k].remove();
      delete rowEls[k];
    }
  });
  placeRows($("transfers-active"), active);
  placeRows($("transfers-finished"), finished);
  show($("transfers-finished-head"), active.length > 0 && finished.length > 0);
  var empty = $("transfers-empty");
  show(empty, active.length === 0 && finished.length === 0);
  empty.title = t("transfers.none_tip");
  show($("clear-finished"), finished.length > 0);

  var tot = d.totals || {};
  var sum = [];
  if (tot.active > 0) sum.push(t("totals.active", { n: tot.active }));
  if (tot.failed > 0) sum.push(t("group.failed", { n: tot.failed }));
  var tips = [];
  if (tot.rate_out > 0) tips.push("↑ " + rate(tot.rate_out));
  if (tot.rate_in > 0) tips.push("↓ " + rate(tot.rate_in));
  if (tot.waiting > 0) tips.push(t("totals.waiting", { n: tot.waiting }));
  if (tot.rate_out > 0 && tot.rate_in > 0) tips.push(t("totals.eta", { time: duration(tot.pending_bytes / (tot.rate_out + tot.rate_in)) }));
  var summary = $("transfers-summary");
  summary.textContent = sum.join(" · ");
  summary.title = tips.join(" · ");
  show($("transfers-bg"), !!d.mobile && tot.active > 0);
  if (window.renderNotifBanner) window.renderNotifBanner(d);
  if (window.renderNotifBanner) window.renderNotifBanner(d);
}

// ---- actions ------------------------------------------------------------------

function onTransfersClick(e) {
  var b = e.target.closest("[data-jact]");
  if (b) {
    api("POST", "/api/jobs/" + encodeURIComponent(b.getAttribute("data-id")) + "/" + b.getAttribute("data-jact")).catch(failToast);
    return;
  }
  b = e.target.closest("[data-gact]");
  if (b) {
    api("POST", "/api/groups/" + encodeURIComponent(b.getAttribute("data-id")) + "/" + b.getAttribute("data-gact")).catch(failToast);
    return;
  }
  b = e.target.closest("[data-expand]");
  if (b) {
    toggleExpanded(b.getAttribute("data-expand"));
    return;
  }
  b = e.target.closest("[data-see-all]");
  if (b) {
    e.preventDefault();
    openGroupList(b.getAttribute("data-see-all"));
    return;
  }
  b = e.target.closest("[data-upcancel]");
  if (b) {
    if (window.cancelUpload) window.cancelUpload(b.getAttribute("data-upcancel"));
    return;
  }
  // A click anywhere else on a lot card opens or closes it.
  var row = e.target.closest(".row.lot");
  if (row && !e.target.closest("button, a, [data-action]")) {
    toggleExpanded(row.getAttribute("data-key").replace(/^group:/, ""));
  }
}

function toggleExpanded(id) {
  if (S.expanded[id]) delete S.expanded[id];
  else S.expanded[id] = true;
  render();
}

function openGroupList(id) {
  api("GET", "/api/groups/" + encodeURIComponent(id)).then(function (rep) {
    var jobs = (rep && rep.jobs) || [];
    var lines = jobs
      .map(function (j) {
        return (
          '<div class="member"><span class="row-name" title="' + esc(j.name) + '">' + esc(j.name) + '</span><span class="muted">' + esc(bytes(j.size)) +
          "</span>" + chipHTML(stateInfo(j.state, j.direction === "out", false, j.next_attempt_at)) + "</div>"
        );
      })
      .join("");
    openModal(
      '<div class="modal-head"><h1>' + esc(t("group.list_title", { n: jobs.length })) + "</h1>" +
        '<button type="button" class="btn icon-btn" data-close title="' + esc(t("common.close")) + '" aria-label="' + esc(t("common.close")) + '">' +
        icon("x") + '</button></div><div class="group-list">' + lines + "</div>",
      function (m) {
        m.el.querySelector("[data-close]").addEventListener("click", closeModal);
      }
    );
  }, failToast);
}

// ---- lot effects: announcements, rings, pruning -------------------------------

var announced = null; // group ids already announced (or finished before the page opened)

function notify(title, body) {
  if (document.visibilityState !== "hidden") return;
  if (!("Notification" in window) || Notification.permission !== "granted") return;
  try {
    new Notification(title, { body: body, icon: "/assets/icon.svg" });
  } catch (e) {
    /* some browsers only notify from a service worker */
  }
}

function avatarOf(vumoId) {
  return document.querySelector('.device[data-vumo="' + (window.CSS && CSS.escape ? CSS.escape(vumoId) : vumoId) + '"] .avatar');
}

function hitAvatar(vumoId) {
  if (!flashOn() || reducedMotion()) return;
  var a = avatarOf(vumoId);
  if (!a) return;
  a.classList.remove("flash-hit");
  void a.offsetWidth; // restart the animation
  a.classList.add("flash-hit");
  setTimeout(function () {
    a.classList.remove("flash-hit");
  }, 700);
}

function announce(g, d) {
  var c = groupCounts(g);
  var out = g.direction === "out";
  var name = deviceName(g.vumo_id);
  var title = c.failed > 0 ? t("lot.partial", { n: c.failed, done: c.done, total: g.total }) : t(out ? "lot.done_out" : "lot.done_in", { n: c.done });
  var body = t(out ? "sub.to" : "sub.from", { name: name });
  var actions = [];
  var gid = encodeURIComponent(g.id);
  if (c.failed > 0) {
    actions.push({ label: t("lot.retry"), run: function () { api("POST", "/api/groups/" + gid + "/retry").catch(failToast); } });
  } else if (!out && desktopPage(d)) {
    actions.push({ label: t("lot.open"), run: function () { api("POST", "/api/groups/" + gid + "/reveal").catch(failToast); } });
  }
  toast(c.failed > 0 ? "err" : "ok", title, body, actions);
  if (flashOn() && !d.mobile && navigator.vibrate) {
    try {
      navigator.vibrate(30);
    } catch (e) {
      /* no vibration here */
    }
  }
  hitAvatar(g.vumo_id);
  notify(title, body);
}

function lotsAfterRender(d) {
  var groups = (d.entries || [])
    .filter(function (e) {
      return e.kind === "group" && e.group;
    })
    .map(function (e) {
      return e.group;
    });
  // Announcements.
  var first = announced === null;
  if (first) announced = {};
  var now = Date.now();
  groups.forEach(function (g) {
    if (!isFinished(g.state) || announced[g.id]) return;
    announced[g.id] = true;
    if (first) return;
    var c = groupCounts(g);
    if (now - (Number(g.finished_at) || 0) <= 120000 && c.done + c.failed > 0) announce(g, d);
  });
  // Rings around the avatars of devices with unfinished transfers.
  var sums = {};
  if (flashOn()) {
    (d.entries || []).forEach(function (e) {
      var v = e.kind === "job" ? e.job : e.group;
      if (!v || isFinished(v.state) || v.state === "paused") return;
      var s = sums[v.vumo_id] || (sums[v.vumo_id] = { out: [0, 0], in: [0, 0] });
      var side = v.direction === "out" ? s.out : s.in;
      side[0] += Number(v.transferred) || 0;
      side[1] += Number(v.size) || 0;
    });
  }
  document.querySelectorAll(".device[data-vumo] .avatar").forEach(function (a) {
    var id = a.closest(".device").getAttribute("data-vumo");
    var s = sums[id];
    var side = null;
    var incoming = false;
    if (s && s.out[1] > 0) side = s.out;
    else if (s && s.in[1] > 0) {
      side = s.in;
      incoming = true;
    }
    if (!side) {
      a.classList.remove("ring", "ring-in");
      a.style.removeProperty("--ring");
      return;
    }
    a.classList.add("ring");
    a.classList.toggle("ring-in", incoming);
    a.style.setProperty("--ring", ((side[0] / side[1]) * 100).toFixed(1));
  });
  // Meters of groups that left the record.
  var present = {};
  groups.forEach(function (g) {
    present[g.id] = true;
  });
  Object.keys(meters).forEach(function (id) {
    if (!present[id]) delete meters[id];
  });
}

// ---- the send animation -----------------------------------------------------------

var lastPoint = null; // {x, y, at}: the last pointer press or drop

function notePoint(x, y) {
  lastPoint = { x: x, y: y, at: Date.now() };
}

function onScreen(el) {
  var r = el.getBoundingClientRect();
  return r.width > 0 && r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
}

function flashSend(vumoId, file, count) {
  if (!flashOn() || reducedMotion() || !Element.prototype.animate) return;
  var a = avatarOf(vumoId);
  if (!a || !onScreen(a)) return;
  var start = lastPoint && Date.now() - lastPoint.at < 15000 ? lastPoint : { x: window.innerWidth / 2, y: window.innerHeight * 0.7 };
  var r = a.getBoundingClientRect();
  var end = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  var el = document.createElement("div");
  el.className = "fly-thumb";
  var url = null;
  if (file && file.type && file.type.indexOf("image/") === 0 && window.URL && URL.createObjectURL) {
    url = URL.createObjectURL(file);
    var img = document.createElement("img");
    img.src = url;
    img.alt = "";
    el.appendChild(img);
  } else {
    el.innerHTML = icon("file");
  }
  var n = Number(count) || 0;
  if (n > 1) {
    var badge = document.createElement("span");
    badge.className = "fly-count";
    badge.textContent = n > 99 ? "99+" : String(n);
    el.appendChild(badge);
  }
  document.body.appendChild(el);
  function at(p, scale) {
    return "translate(" + (p.x - 28) + "px," + (p.y - 28) + "px) scale(" + scale + ")";
  }
  var mid = { x: (start.x + end.x) / 2, y: Math.min(start.y, end.y) - 40 };
  var anim = el.animate(
    [
      { transform: at(start, 1), opacity: 1 },
      { transform: at(mid, 0.8), opacity: 1, offset: 0.45 },
      { transform: at(end, 0.3), opacity: 0.25 },
    ],
    { duration: 620, easing: "cubic-bezier(.3, .7, .2, 1)", fill: "forwards" }
  );
  var ended = false;
  function finish() {
    if (ended) return;
    ended = true;
    el.remove();
    if (url) URL.revokeObjectURL(url);
    hitAvatar(vumoId);
  }
  anim.onfinish = finish;
  anim.oncancel = finish;
}

function wireTransfers() {
  $("transfers-active").addEventListener("click", onTransfersClick);
  $("transfers-finished").addEventListener("click", onTransfersClick);
  $("clear-finished").addEventListener("click", function () {
    api("POST", "/api/jobs-clear").catch(failToast);
  });
  document.addEventListener(
    "pointerdown",
    function (e) {
      notePoint(e.clientX, e.clientY);
    },
    true
  );
}

window.renderTransfers = renderTransfers;
window.lotsAfterRender = lotsAfterRender;
window.flashSend = flashSend;
(window.vumoWire = window.vumoWire || []).push(wireTransfers);
