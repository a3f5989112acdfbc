// The media viewer: the pictures and videos of the folder open in the
// explorer, full screen, one at a time, with the previous and next ones
// ready to slide in; videos stream from the other device by byte ranges.
// On touch screens: swipe to page, pinch and double tap to zoom, pan, swipe
// down to close, tap to hide the controls.
"use strict";

var SHARE_CONFIRM_BYTES = 209715200;
var SLIDE_MS = 260;
var SLIDE_CURVE = "cubic-bezier(.2, .8, .2, 1)";

var LB = null;

function lbSequence() {
  var seq = [];
  EX.entries.forEach(function (e, i) {
    if (!e.dir && (e.image || isPlayable(e))) seq.push(i);
  });
  return seq;
}

function lbEntry(pos) {
  if (!LB || pos < 0 || pos >= LB.seq.length) return null;
  return EX.entries[LB.seq[pos]];
}

function lbTouch() {
  return isPhone();
}

function lbURL(e, kind) {
  return thumbURL(EX.vumo, EX.share, entryPath(e), kind, e.mtime);
}

function openLightbox(index) {
  var e = EX.entries[index];
  if (!e || e.dir || !(e.image || isPlayable(e))) return;
  if (LB) closeLightbox();
  var seq = lbSequence();
  var pos = seq.indexOf(index);
  if (pos < 0) return;
  var el = document.createElement("div");
  el.className = "lb" + (lbTouch() ? " touch" : "");
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-modal", "true");
  var shareable = lbCanShare();
  el.innerHTML =
    '<div class="lb-top"><button type="button" class="lb-btn" data-lb="back" title="' + esc(t("common.back")) + '" aria-label="' + esc(t("common.back")) + '">' +
    icon("chevronLeft") + '</button><div class="lb-name"></div>' +
    '<label class="lb-select"><input type="checkbox" data-lb-check> <span>' + esc(t("ex.select")) + "</span></label>" +
    '<button type="button" class="lb-btn lb-fetch" data-lb="fetch">' + icon("down") + "<span>" + esc(t("ex.fetch")) + "</span></button>" +
    '<button type="button" class="lb-btn" data-lb="close" title="' + esc(t("lb.close")) + '" aria-label="' + esc(t("lb.close")) + '">' + icon("x") + "</button></div>" +
    '<button type="button" class="lb-nav lb-prev" data-lb="prev" title="' + esc(t("lb.prev")) + '" aria-label="' + esc(t("lb.prev")) + '">' + icon("chevronLeft") + "</button>" +
    '<button type="button" class="lb-nav lb-next" data-lb="next" title="' + esc(t("lb.next")) + '" aria-label="' + esc(t("lb.next")) + '">' + icon("chevron") + "</button>" +
    '<div class="lb-stage"><span class="spinner lb-spin"></span><div class="lb-track">' +
    '<div class="lb-slide"></div><div class="lb-slide"></div><div class="lb-slide"></div></div></div>' +
    '<div class="lb-bottom">' +
    '<button type="button" class="lb-btn" data-lb="fetch">' + icon("down") + "<span>" + esc(t("ex.fetch")) + "</span></button>" +
    (shareable ? '<button type="button" class="lb-btn" data-lb="share">' + icon("share") + "<span>" + esc(t("lb.share")) + "</span></button>" : "") +
    '<button type="button" class="lb-btn" data-lb="select" aria-pressed="false">' + icon("check") + "<span>" + esc(t("ex.select")) + "</span></button></div>" +
    '<div class="lb-sharing" hidden></div>';
  document.body.appendChild(el);
  document.body.classList.add("lb-open");
  var video = document.createElement("video");
  video.className = "lb-video";
  video.controls = true;
  video.playsInline = true;
  video.preload = "metadata";
  var note = document.createElement("div");
  note.className = "lb-note";
  note.hidden = true;
  LB = {
    el: el,
    seq: seq,
    pos: pos,
    slides: Array.prototype.slice.call(el.querySelectorAll(".lb-slide")),
    track: el.querySelector(".lb-track"),
    stage: el.querySelector(".lb-stage"),
    video: video,
    note: note,
    s: 1,
    x: 0,
    y: 0,
    animating: false,
    probe: null,
    videoToken: 0,
    gesture: null,
    pointers: new Map(),
    tapTimer: 0,
    lastTap: null,
    share: null,
    close: closeLightbox,
    sync: lbSync,
  };
  S.lightbox = LB;
  video.addEventListener("loadeddata", function () {
    if (LB && LB.video === video) lbLoading(false);
  });
  video.addEventListener("error", function () {
    if (!LB || !video.getAttribute("src")) return;
    var err = video.error;
    lbNote(err && err.code === 4 ? "format" : "share_unreachable");
  });
  el.addEventListener("click", onLightboxClick);
  el.addEventListener("change", function (ev) {
    if (ev.target.hasAttribute("data-lb-check")) lbToggleSelect();
  });
  el.addEventListener("mousedown", function (ev) {
    if (lbTouch() || ev.button !== 0) return;
    var tg = ev.target;
    if (tg === el || tg === LB.stage || tg === LB.track || tg.classList.contains("lb-slide")) closeLightbox();
  });
  wireLightboxGestures();
  LB.key = function (ev) {
    if (!LB) return;
    if (ev.key === "Escape") {
      ev.preventDefault();
      closeLightbox();
    } else if (ev.key === "ArrowLeft") {
      ev.preventDefault();
      lbMove(-1);
    } else if (ev.key === "ArrowRight") {
      ev.preventDefault();
      lbMove(1);
    } else if (ev.key === " " || ev.key === "Spacebar") {
      if (ev.target && ev.target.closest && ev.target.closest("button, input, video")) return;
      ev.preventDefault();
      var cur = lbEntry(LB.pos);
      if (cur && isPlayable(cur)) {
        if (video.paused) video.play().catch(function () {});
        else video.pause();
      } else if (cur) lbToggleSelect();
    }
  };
  document.addEventListener("keydown", LB.key, true);
  lbPlace(0, false);
  lbFillAll();
  lbShow();
}

function closeLightbox() {
  if (!LB) return;
  var lb = LB;
  lbStopVideo();
  lbShareEnd(true);
  clearTimeout(lb.tapTimer);
  document.removeEventListener("keydown", lb.key, true);
  lb.el.remove();
  document.body.classList.remove("lb-open");
  LB = null;
  S.lightbox = null;
  thumbsPump();
}

// ---- slides ---------------------------------------------------------------------

// Slide k (0 previous, 1 current, 2 next) sits k - 1 stage widths away,
// moved by dx while a finger pages.
function lbPlace(dx, animate) {
  LB.slides.forEach(function (sl, k) {
    sl.style.transition = animate ? "transform " + SLIDE_MS + "ms " + SLIDE_CURVE : "none";
    sl.style.transform = "translateX(calc(" + (k - 1) * 100 + "% + " + dx + "px))";
  });
}

function lbFill(slide, pos) {
  var e = lbEntry(pos);
  slide.innerHTML = "";
  slide.setAttribute("data-pos", String(pos));
  if (!e) return;
  // The thumbnail shows at once under the preview on touch screens, and
  // stands for a video until it plays.
  if (lbTouch() || isPlayable(e)) {
    var thumb = document.createElement("img");
    thumb.className = "lb-thumb";
    thumb.alt = "";
    thumb.addEventListener("error", function () {
      thumb.hidden = true;
    });
    thumb.src = lbURL(e, "thumb");
    slide.appendChild(thumb);
  }
  if (!e.image) return;
  var wrap = document.createElement("div");
  wrap.className = "lb-zoom";
  var prev = document.createElement("img");
  prev.className = "lb-preview";
  prev.alt = e.name;
  prev.draggable = false;
  prev.addEventListener("load", function () {
    prev.classList.add("loaded");
    if (LB && lbCurrentSlide() === slide && Number(slide.getAttribute("data-pos")) === LB.pos) lbLoading(false);
  });
  prev.addEventListener("error", function () {
    prev.hidden = true;
    if (LB && lbCurrentSlide() === slide && Number(slide.getAttribute("data-pos")) === LB.pos) {
      lbLoading(false);
      toast("err", t("lb.failed"), t("err.share_unreachable"));
    }
  });
  prev.src = lbURL(e, "preview");
  wrap.appendChild(prev);
  slide.appendChild(wrap);
}

function lbFillAll() {
  lbFill(LB.slides[0], LB.pos - 1);
  lbFill(LB.slides[1], LB.pos);
  lbFill(LB.slides[2], LB.pos + 1);
}

function lbCurrentSlide() {
  return LB.slides[1];
}

function lbLoading(on) {
  if (LB) LB.el.classList.toggle("loading", on);
}

function lbShow() {
  var e = lbEntry(LB.pos);
  if (!e) return;
  lbStopVideo();
  lbZoom(1, 0, 0, false);
  var slide = lbCurrentSlide();
  var video = isPlayable(e);
  LB.el.classList.toggle("is-video", video);
  if (video) {
    slide.appendChild(LB.video);
    slide.appendChild(LB.note);
  }
  var name = LB.el.querySelector(".lb-name");
  name.textContent = e.name + " · " + (LB.pos + 1) + "/" + LB.seq.length;
  name.title = [e.name, e.dir ? "" : bytes(e.size), when(e.mtime)].filter(Boolean).join(" · ");
  LB.el.querySelectorAll('[data-lb="fetch"]').forEach(function (b) {
    b.title = t(video ? "lb.fetch_video_title" : "lb.fetch_title");
  });
  LB.el.querySelector('[data-lb="prev"]').disabled = LB.pos <= 0;
  LB.el.querySelector('[data-lb="next"]').disabled = LB.pos >= LB.seq.length - 1;
  lbSync();
  if (video) {
    lbLoading(true);
    lbPlayVideo(e);
  } else {
    var prev = slide.querySelector(".lb-preview");
    lbLoading(!(prev && prev.complete && prev.naturalWidth > 0));
    if (prev && prev.hidden) lbLoading(false);
    if (lbTouch()) lbAhead();
  }
}

// The previews two places ahead and behind, fetched early on touch screens.
function lbAhead() {
  [-2, 2].forEach(function (d) {
    var e = lbEntry(LB.pos + d);
    if (!e || !e.image) return;
    var img = new Image();
    img.addEventListener("error", function () {});
    img.src = lbURL(e, "preview");
  });
}

function lbMove(dir) {
  if (!LB || LB.animating) return;
  var to = LB.pos + dir;
  if (!lbEntry(to)) return;
  lbStopVideo();
  LB.animating = true;
  lbPlace(-dir * LB.stage.clientWidth, true);
  var done = false;
  function finish() {
    if (done || !LB) return;
    done = true;
    LB.animating = false;
    LB.pos = to;
    if (dir > 0) LB.slides.push(LB.slides.shift());
    else LB.slides.unshift(LB.slides.pop());
    lbPlace(0, false);
    lbFill(dir > 0 ? LB.slides[2] : LB.slides[0], to + dir);
    lbShow();
  }
  LB.slides[1].addEventListener("transitionend", finish, { once: true });
  setTimeout(finish, 360);
}

// ---- selection and fetch ------------------------------------------------------------

function lbSync() {
  if (!LB) return;
  var on = isSelected(LB.seq[LB.pos]);
  var c = LB.el.querySelector("[data-lb-check]");
  if (c) c.checked = on;
  var b = LB.el.querySelector('[data-lb="select"]');
  if (b) b.setAttribute("aria-pressed", on ? "true" : "false");
}

function lbToggleSelect() {
  if (!LB) return;
  toggleSelected(LB.seq[LB.pos]);
  lbSync();
}

function lbFetch() {
  var e = lbEntry(LB.pos);
  if (e) explorerFetch([entryPath(e)]);
}

function onLightboxClick(ev) {
  var b = ev.target.closest("[data-lb]");
  if (!b || !LB) return;
  var what = b.getAttribute("data-lb");
  if (what === "close" || what === "back") closeLightbox();
  else if (what === "prev") lbMove(-1);
  else if (what === "next") lbMove(1);
  else if (what === "fetch") lbFetch();
  else if (what === "select") lbToggleSelect();
  else if (what === "share") lbShare();
  else if (what === "share-cancel") lbShareEnd(true);
}

// ---- videos ---------------------------------------------------------------------------

function lbStopVideo() {
  if (!LB) return;
  LB.videoToken++;
  if (LB.probe) LB.probe.abort();
  LB.probe = null;
  var v = LB.video;
  try {
    v.pause();
  } catch (e) {
    /* nothing playing */
  }
  if (v.getAttribute("src")) {
    v.removeAttribute("src");
    v.load();
  }
  LB.note.hidden = true;
  LB.note.innerHTML = "";
}

function lbNote(code) {
  if (!LB) return;
  lbLoading(false);
  var text = code === "format" ? t("lb.video_format") : code === "share_range_unsupported" ? t("lb.video_old") : errorText(code, EX.vumo);
  LB.note.innerHTML =
    "<p>" + esc(text) + '</p><button type="button" class="btn primary" data-lb="fetch">' + icon("down") + esc(t("ex.fetch")) + "</button>";
  LB.note.hidden = false;
}

function lbPlayVideo(e) {
  var token = LB.videoToken;
  var url = videoURL(EX.vumo, EX.share, entryPath(e));
  var ctrl = new AbortController();
  LB.probe = ctrl;
  fetch(url, { headers: { Range: "bytes=0-0", "X-Vumo": "1" }, credentials: "same-origin", signal: ctrl.signal }).then(
    function (res) {
      if (!LB || token !== LB.videoToken) return;
      LB.probe = null;
      if (!res.ok) {
        res.json().then(
          function (j) {
            if (LB && token === LB.videoToken) lbNote((j && j.error) || "share_unreachable");
          },
          function () {
            if (LB && token === LB.videoToken) lbNote("share_unreachable");
          }
        );
        return;
      }
      if (res.body) res.body.cancel().catch(function () {});
      LB.video.src = url;
    },
    function () {
      if (!LB || token !== LB.videoToken || ctrl.signal.aborted) return;
      LB.probe = null;
      lbNote("share_unreachable");
    }
  );
}

// ---- zoom and touch gestures --------------------------------------------------------------

function lbZoomEl() {
  var sl = lbCurrentSlide();
  return sl && sl.querySelector(".lb-zoom");
}

// How far the zoomed picture may move from the centre on each axis.
function lbLimits(s) {
  var img = lbCurrentSlide().querySelector(".lb-preview");
  var W = LB.stage.clientWidth;
  var H = LB.stage.clientHeight;
  var iw = W;
  var ih = H;
  if (img && img.naturalWidth && img.naturalHeight) {
    var fit = Math.min(W / img.naturalWidth, H / img.naturalHeight);
    iw = img.naturalWidth * fit;
    ih = img.naturalHeight * fit;
  }
  return { x: Math.max(0, (iw * s - W) / 2), y: Math.max(0, (ih * s - H) / 2) };
}

function lbZoom(s, x, y, animate) {
  LB.s = s;
  LB.x = x;
  LB.y = y;
  var z = lbZoomEl();
  if (!z) return;
  z.style.transition = animate ? "transform .22s " + SLIDE_CURVE : "none";
  z.style.transform = "translate(" + x + "px, " + y + "px) scale(" + s + ")";
  LB.el.classList.toggle("zoomed", s > 1.02);
}

function clampTo(v, lim) {
  return Math.max(-lim, Math.min(lim, v));
}

function lbSettle() {
  var s = Math.max(1, Math.min(6, LB.s));
  if (s < 1.04) {
    lbZoom(1, 0, 0, true);
    return;
  }
  var lim = lbLimits(s);
  lbZoom(s, clampTo(LB.x, lim.x), clampTo(LB.y, lim.y), true);
}

// Zooming by factor f around the stage point (px, py).
function lbZoomAround(s, px, py, animate) {
  var r = LB.stage.getBoundingClientRect();
  var cx = px - r.left - r.width / 2;
  var cy = py - r.top - r.height / 2;
  var f = s / LB.s;
  lbZoom(s, cx - (cx - LB.x) * f, cy - (cy - LB.y) * f, animate);
}

function lbDismissDraw(dx, dy) {
  var H = LB.stage.clientHeight || 1;
  var shrink = 1 - Math.min(0.35, (Math.max(0, dy) / H) * 0.35);
  LB.slides[1].style.transition = "none";
  LB.slides[1].style.transform = "translate(" + dx / 2 + "px, " + Math.max(0, dy) + "px) scale(" + shrink + ")";
  LB.el.style.setProperty("--lb-fade", String(1 - Math.min(0.85, (Math.max(0, dy) / (H / 2)) * 0.85)));
}

function lbSpringBack() {
  lbPlace(0, true);
  LB.el.style.setProperty("--lb-fade", "1");
}

function lbSpeed(samples, axis) {
  var n = samples.length;
  if (n < 2) return 0;
  var a = samples[Math.max(0, n - 6)];
  var b = samples[n - 1];
  var dt = b.t - a.t;
  return dt > 0 ? (b[axis] - a[axis]) / dt : 0;
}

function lbPointerDown(ev) {
  if (!LB || !lbTouch()) return;
  if (ev.target.closest(".lb-note")) return;
  var e = lbEntry(LB.pos);
  var r = LB.stage.getBoundingClientRect();
  if (e && isPlayable(e) && ev.clientY > r.bottom - 72) return;
  try {
    LB.stage.setPointerCapture(ev.pointerId);
  } catch (e) {
    /* a pointer the browser no longer tracks: followed without capture */
  }
  LB.pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
  if (LB.pointers.size === 2 && e && e.image) {
    var p = Array.from(LB.pointers.values());
    LB.gesture = { kind: "pinch", dist: Math.hypot(p[0].x - p[1].x, p[0].y - p[1].y) || 1, s: LB.s, x: LB.x, y: LB.y, mx: (p[0].x + p[1].x) / 2, my: (p[0].y + p[1].y) / 2 };
    return;
  }
  if (LB.pointers.size > 1) return;
  LB.gesture = { kind: "", x0: ev.clientX, y0: ev.clientY, ox: LB.x, oy: LB.y, samples: [{ x: ev.clientX, y: ev.clientY, t: ev.timeStamp }] };
}

function lbPointerMove(ev) {
  if (!LB || !LB.pointers.has(ev.pointerId)) return;
  LB.pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
  var g = LB.gesture;
  if (!g) return;
  if (g.kind === "pinch") {
    var p = Array.from(LB.pointers.values());
    if (p.length < 2) return;
    var d = Math.hypot(p[0].x - p[1].x, p[0].y - p[1].y);
    var s = Math.max(0.7, Math.min(6, (g.s * d) / g.dist));
    LB.s = g.s;
    LB.x = g.x;
    LB.y = g.y;
    lbZoomAround(s, g.mx, g.my, false);
    return;
  }
  g.samples.push({ x: ev.clientX, y: ev.clientY, t: ev.timeStamp });
  var dx = ev.clientX - g.x0;
  var dy = ev.clientY - g.y0;
  if (!g.kind) {
    if (Math.hypot(dx, dy) < 10) return;
    if (LB.s > 1.02) g.kind = "pan";
    else if (Math.abs(dx) > Math.abs(dy)) g.kind = "page";
    else if (dy > 0) g.kind = "dismiss";
    else g.kind = "none";
    clearTimeout(LB.tapTimer);
    LB.lastTap = null;
  }
  if (g.kind === "page") {
    var has = lbEntry(LB.pos + (dx < 0 ? 1 : -1));
    lbPlace(has ? dx : dx * 0.3, false);
  } else if (g.kind === "dismiss") {
    lbDismissDraw(dx, dy);
  } else if (g.kind === "pan") {
    var lim = lbLimits(LB.s);
    var nx = g.ox + dx;
    var ny = g.oy + dy;
    if (Math.abs(nx) > lim.x) nx = Math.sign(nx) * (lim.x + (Math.abs(nx) - lim.x) * 0.35);
    if (Math.abs(ny) > lim.y) ny = Math.sign(ny) * (lim.y + (Math.abs(ny) - lim.y) * 0.35);
    lbZoom(LB.s, nx, ny, false);
  }
}

function lbPointerUp(ev, cancelled) {
  if (!LB || !LB.pointers.has(ev.pointerId)) return;
  LB.pointers.delete(ev.pointerId);
  var g = LB.gesture;
  if (!g) return;
  if (g.kind === "pinch") {
    if (LB.s < 1.04) lbZoom(1, 0, 0, true);
    else lbSettle();
    var rest = Array.from(LB.pointers.values());
    LB.gesture = rest.length === 1 ? { kind: "pan", x0: rest[0].x, y0: rest[0].y, ox: LB.x, oy: LB.y, samples: [] } : null;
    return;
  }
  LB.gesture = null;
  var dx = ev.clientX - g.x0;
  var dy = ev.clientY - g.y0;
  if (g.kind === "page") {
    var dir = dx < 0 ? 1 : -1;
    var W = LB.stage.clientWidth || 1;
    var v = lbSpeed(g.samples, "x");
    var fast = Math.abs(v) > 0.45 && Math.sign(v) === Math.sign(dx);
    if (!cancelled && lbEntry(LB.pos + dir) && (Math.abs(dx) > W * 0.25 || fast)) lbMove(dir);
    else lbPlace(0, true);
    return;
  }
  if (g.kind === "dismiss") {
    var H = LB.stage.clientHeight || 1;
    var vy = lbSpeed(g.samples, "y");
    if (!cancelled && (dy > H * 0.18 || vy > 0.6)) {
      var sl = LB.slides[1];
      sl.style.transition = "transform .24s " + SLIDE_CURVE;
      sl.style.transform = "translate(0, " + H + "px) scale(.7)";
      LB.el.classList.add("closing");
      setTimeout(closeLightbox, 250);
    } else lbSpringBack();
    return;
  }
  if (g.kind === "pan") {
    lbSettle();
    return;
  }
  if (g.kind || cancelled) return;
  var e = lbEntry(LB.pos);
  if (!e || !e.image) return;
  var now = ev.timeStamp;
  var last = LB.lastTap;
  if (last && now - last.t < 300 && Math.hypot(ev.clientX - last.x, ev.clientY - last.y) < 40) {
    clearTimeout(LB.tapTimer);
    LB.lastTap = null;
    if (LB.s > 1.02) lbZoom(1, 0, 0, true);
    else lbZoomAround(2.6, ev.clientX, ev.clientY, true);
    return;
  }
  LB.lastTap = { t: now, x: ev.clientX, y: ev.clientY };
  clearTimeout(LB.tapTimer);
  LB.tapTimer = setTimeout(function () {
    if (!LB) return;
    LB.lastTap = null;
    LB.el.classList.toggle("bare");
  }, 260);
}

function wireLightboxGestures() {
  var st = LB.stage;
  st.addEventListener("pointerdown", lbPointerDown);
  st.addEventListener("pointermove", lbPointerMove);
  st.addEventListener("pointerup", function (ev) {
    lbPointerUp(ev, false);
  });
  st.addEventListener("pointercancel", function (ev) {
    lbPointerUp(ev, true);
  });
  st.addEventListener(
    "touchmove",
    function (ev) {
      if (lbTouch()) ev.preventDefault();
    },
    { passive: false }
  );
}

// ---- sharing the full file ---------------------------------------------------------------

function lbHost() {
  var h = window.VumoAndroid;
  return h && typeof h.shareImage === "function" ? h : null;
}

function lbCanShare() {
  return !!lbHost() || (!!navigator.share && !!navigator.canShare);
}

function lbSharePanel(done, total) {
  var p = LB.el.querySelector(".lb-sharing");
  var known = total > 0;
  var text = known ? t("lb.share_progress", { done: bytes(done), total: bytes(total) }) : t("lb.share_preparing");
  p.innerHTML =
    "<span>" + esc(text) + '</span><div class="bar' + (known ? "" : " indeterminate") + '"><i style="width:' + (known ? Math.min(100, (done / total) * 100) : 30) +
    '%"></i></div><button type="button" class="btn small" data-lb="share-cancel">' + esc(t("lb.share_cancel")) + "</button>";
  p.hidden = false;
}

function lbShareEnd(cancel) {
  if (!LB || !LB.share) return;
  var sh = LB.share;
  LB.share = null;
  if (cancel) {
    if (sh.ctrl) sh.ctrl.abort();
    var host = lbHost();
    if (host && sh.host && typeof host.cancelShare === "function") host.cancelShare();
  }
  window.onShareProgress = window.onShareReady = window.onShareFailed = undefined;
  var p = LB.el.querySelector(".lb-sharing");
  p.hidden = true;
  p.innerHTML = "";
  var b = LB.el.querySelector('[data-lb="share"]');
  if (b) b.disabled = false;
}

function lbShareFallback() {
  lbShareEnd(false);
  lbFetch();
  toast("info", t("lb.share_fallback"));
}

function lbShare() {
  var e = lbEntry(LB.pos);
  if (!e || LB.share) return;
  if ((Number(e.size) || 0) > SHARE_CONFIRM_BYTES && !window.confirm(t("lb.share_big", { size: bytes(e.size) }))) return;
  var url = "/api/remote/" + encodeURIComponent(EX.vumo) + "/original?share=" + encodeURIComponent(EX.share) + "&path=" + encodeURIComponent(entryPath(e)) +
    "&v=" + encodeURIComponent(String(e.mtime || 0));
  var b = LB.el.querySelector('[data-lb="share"]');
  if (b) b.disabled = true;
  var sh = { host: false, ctrl: null };
  LB.share = sh;
  lbSharePanel(0, 0);
  var host = lbHost();
  if (host) {
    sh.host = true;
    window.onShareProgress = function (done, total) {
      if (LB && LB.share === sh) lbSharePanel(Number(done) || 0, Number(total) || 0);
    };
    window.onShareReady = function () {
      if (LB && LB.share === sh) lbShareEnd(false);
    };
    window.onShareFailed = function (reason) {
      if (!LB || LB.share !== sh) return;
      if (reason === "unsupported") lbShareFallback();
      else {
        lbShareEnd(false);
        if (reason !== "cancelled") toast("err", t("lb.share_failed"));
      }
    };
    host.shareOriginal(url, e.name);
    return;
  }
  sh.ctrl = new AbortController();
  function failed(err) {
    if (!LB || LB.share !== sh) return;
    if (err && (err.name === "AbortError" || sh.ctrl.signal.aborted)) {
      lbShareEnd(false);
      return;
    }
    lbShareEnd(false);
    toast("err", t("lb.share_failed"));
  }
  fetch(url, { headers: { "X-Vumo": "1" }, credentials: "same-origin", signal: sh.ctrl.signal })
    .then(function (res) {
      if (res.status === 501) return "fallback";
      if (!res.ok || !res.body) throw new Error("share_failed");
      var total = Number(res.headers.get("Content-Length")) || Number(e.size) || 0;
      var type = res.headers.get("Content-Type") || "application/octet-stream";
      var reader = res.body.getReader();
      var parts = [];
      var got = 0;
      function pump() {
        return reader.read().then(function (r) {
          if (r.done) return null;
          parts.push(r.value);
          got += r.value.length;
          if (LB && LB.share === sh) lbSharePanel(got, total);
          return pump();
        });
      }
      return pump().then(function () {
        if (total && got !== total) throw new Error("share_incomplete");
        return new File(parts, e.name, { type: type });
      });
    })
    .then(function (file) {
      if (!LB || LB.share !== sh) return null;
      if (file === "fallback") return lbShareFallback();
      if (!navigator.canShare({ files: [file] })) return lbShareFallback();
      lbShareEnd(false);
      return navigator.share({ files: [file], title: e.name });
    })
    .catch(function (err) {
      if (err && err.name === "AbortError") return;
      failed(err);
    });
}

window.openLightbox = openLightbox;
window.closeLightbox = closeLightbox;
