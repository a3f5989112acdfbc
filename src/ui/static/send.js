// Sending from the page: the program's native chooser (paths), browser
// uploads (three at a time), drags and drops over the window, and the send
// chooser of a selection handed over by a second launch.
"use strict";

var SKIPPED_NAMES = { ".DS_Store": true, "Thumbs.db": true, "desktop.ini": true };
var UPLOAD_SLOTS = 3;
var uploadQueue = [];
var cancelling = false; // a cancel series is under way

function newGroupId() {
  if (window.crypto && crypto.randomUUID) return crypto.randomUUID().replace(/-/g, "");
  var b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.prototype.map
    .call(b, function (x) {
      return (x < 16 ? "0" : "") + x.toString(16);
    })
    .join("");
}

function rememberLast(id) {
  try {
    window.localStorage.setItem("vumo.last", id);
  } catch (e) {
    /* not remembered */
  }
}

function lastDevice() {
  try {
    return window.localStorage.getItem("vumo.last") || "";
  } catch (e) {
    return "";
  }
}

function nameOfVumo(id) {
  var v = findVumo(id);
  return v ? v.name : id;
}

// ---- native chooser ----------------------------------------------------------

// Without a native chooser (none installed here), the browser's own file
// input takes its place, and its files are uploaded as dropped ones are.
function browserPick(id, kind) {
  chooseUploads(id, null, kind === "folders");
}

function pickAndSend(id, kind) {
  if (S.noNativePicker) {
    browserPick(id, kind);
    return;
  }
  api("POST", "/api/pick", { kind: kind })
    .then(function (rep) {
      var paths = (rep && rep.paths) || [];
      if (!paths.length) return null;
      return api("POST", "/api/send", { vumo_id: id, paths: paths }).then(function (sent) {
        var n = (sent && sent.queued) || 0;
        rememberLast(id);
        flashSend(id, null, n);
        toast("info", t("stage.queued_title"), t("stage.queued", { n: n, name: nameOfVumo(id) }));
      });
    })
    .catch(function (e) {
      if (e && e.message === "picker_unavailable") {
        S.noNativePicker = true;
        browserPick(id, kind);
        return;
      }
      failToast(e);
    });
}

// ---- browser chooser ------------------------------------------------------------

function chooseUploads(id, dest, folder) {
  var input = document.createElement("input");
  input.type = "file";
  input.multiple = true;
  if (folder) input.webkitdirectory = true;
  input.hidden = true;
  document.body.appendChild(input);
  input.addEventListener("change", function () {
    var files = Array.prototype.slice.call(input.files || []);
    input.remove();
    var items;
    if (folder) {
      var top = files.length ? String(files[0].webkitRelativePath || files[0].name).split("/")[0] : "";
      var group = { id: newGroupId(), name: top };
      items = files
        .filter(function (f) {
          return !SKIPPED_NAMES[f.name];
        })
        .map(function (f) {
          return { file: f, name: f.webkitRelativePath || f.name, group: group };
        });
    } else {
      items = files.map(function (f) {
        return { file: f, name: f.name, group: null };
      });
    }
    queueUploads(id, items, dest);
  });
  input.click();
}

// ---- dropped items -------------------------------------------------------------

function readAllEntries(dir) {
  var reader = dir.createReader();
  var out = [];
  return new Promise(function (resolve, reject) {
    (function more() {
      reader.readEntries(function (batch) {
        if (!batch.length) {
          resolve(out);
          return;
        }
        out = out.concat(Array.prototype.slice.call(batch));
        more();
      }, reject);
    })();
  });
}

function entryFile(entry) {
  return new Promise(function (resolve, reject) {
    entry.file(resolve, reject);
  });
}

// Walks a dropped folder depth first, each folder's entries read whole.
function walkFolder(dir, prefix, group, items) {
  return readAllEntries(dir).then(function (entries) {
    return entries.reduce(function (p, e) {
      return p.then(function () {
        var name = prefix + "/" + e.name;
        if (e.isDirectory) return walkFolder(e, name, group, items);
        if (!e.isFile || SKIPPED_NAMES[e.name]) return null;
        return entryFile(e).then(function (f) {
          items.push({ file: f, name: name, group: group });
        });
      });
    }, Promise.resolve());
  });
}

function collectDropped(dt) {
  var found = [];
  Array.prototype.forEach.call((dt && dt.items) || [], function (it) {
    if (it.kind !== "file") return;
    var entry = it.webkitGetAsEntry ? it.webkitGetAsEntry() : null;
    found.push(entry ? { entry: entry } : { file: it.getAsFile() });
  });
  if (!found.length && dt && dt.files) {
    Array.prototype.forEach.call(dt.files, function (f) {
      found.push({ file: f });
    });
  }
  var items = [];
  return found
    .reduce(function (p, f) {
      return p.then(function () {
        if (f.file) {
          items.push({ file: f.file, name: f.file.name, group: null });
          return null;
        }
        if (f.entry.isDirectory) return walkFolder(f.entry, f.entry.name, { id: newGroupId(), name: f.entry.name }, items);
        return entryFile(f.entry).then(function (file) {
          items.push({ file: file, name: f.entry.name, group: null });
        });
      });
    }, Promise.resolve())
    .then(function () {
      return items;
    });
}

// ---- uploads -------------------------------------------------------------------

function destLabel(dest) {
  var segs = String(dest.dir || "")
    .split("/")
    .filter(Boolean);
  return segs.length ? dest.shareName + " / " + segs.join(" / ") : dest.shareName;
}

function queueUploads(id, items, dest) {
  if (!items.length) return;
  rememberLast(id);
  var loose = items.filter(function (it) {
    return !it.group;
  });
  if (loose.length > 1) {
    var lot = { id: newGroupId(), name: "" };
    loose.forEach(function (it) {
      it.group = lot;
    });
  }
  flashSend(id, items[0].file, items.length);
  if (dest && !running().length && !uploadQueue.length && !(explorer.dropActive && explorer.dropActive())) {
    S.dropSince = Date.now() - 2000;
  }
  items.forEach(function (it) {
    it.vumo = id;
    it.dest = dest || null;
    uploadQueue.push(it);
  });
  var where = dest ? t("upload.where_dest", { dest: destLabel(dest), name: nameOfVumo(id) }) : t("sub.to", { name: nameOfVumo(id) });
  toast("info", t("upload.prep_title"), t("upload.prep_body", { n: items.length, where: where }));
  fillSlots();
}

// The uploads still copying into the program; S.uploads also holds those
// handed over, whose rows stay until their jobs show.
function running() {
  return S.uploads.filter(function (u) {
    return !u.job;
  });
}

// A handed-over upload keeps its row until a record lists its job (alone, or
// in a group or lot through "recent_lots"), so the list never loses the file
// between the two; it goes anyway after a few seconds (the job may be gone
// already).
var HANDED_LIFE = 3000;

function dropHandedUploads(d) {
  var lots = d.recent_lots || {};
  var listed = {};
  (d.entries || []).forEach(function (e) {
    if (e.kind === "job" && e.job) listed[e.job.id] = true;
  });
  var now = Date.now();
  S.uploads = S.uploads.filter(function (u) {
    if (!u.job) return true;
    return !listed[u.job] && !Object.prototype.hasOwnProperty.call(lots, u.job) && now - u.handedAt < HANDED_LIFE;
  });
}

function uploadsWaiting() {
  return uploadQueue.length;
}

function fillSlots() {
  while (running().length < UPLOAD_SLOTS && uploadQueue.length) startUpload(uploadQueue.shift());
}

function uploadQuery(it) {
  var q = new URLSearchParams();
  q.set("vumo_id", it.vumo);
  q.set("name", it.name);
  if (it.group) {
    q.set("group_id", it.group.id);
    q.set("group_name", it.group.name);
  }
  if (it.dest) {
    q.set("share", it.dest.share);
    q.set("dir", it.dest.dir || "");
  }
  return q.toString();
}

function startUpload(it) {
  var xhr = new XMLHttpRequest();
  var u = {
    key: newGroupId(),
    name: it.name,
    vumo: it.vumo,
    sent: 0,
    total: it.file.size || 0,
    dest: it.dest,
    job: "",
    handedAt: 0,
    cancel: function () {
      xhr.abort();
    },
  };
  S.uploads.push(u);
  var drawn = 0;
  var ended = false;
  // handed: the job id the program answered with, when it took the file.
  function end(handed) {
    if (ended) return;
    ended = true;
    if (handed) {
      u.job = handed;
      u.handedAt = Date.now();
      u.sent = u.total;
    } else {
      var i = S.uploads.indexOf(u);
      if (i >= 0) S.uploads.splice(i, 1);
    }
    if (!running().length) cancelling = false;
    fillSlots();
    render();
  }
  xhr.upload.addEventListener("progress", function (e) {
    u.sent = e.loaded;
    if (e.lengthComputable) u.total = e.total;
    var now = Date.now();
    if (now - drawn >= 200) {
      drawn = now;
      render();
    }
  });
  xhr.addEventListener("load", function () {
    if (xhr.status >= 400) {
      var code = "http_" + xhr.status;
      try {
        var rep = JSON.parse(xhr.responseText);
        if (rep && rep.error) code = String(rep.error);
      } catch (e) {
        /* not JSON: the status names the failure */
      }
      toast("err", t("upload.add_failed", { name: it.name }), errorText(code, it.vumo));
      end();
      return;
    }
    var job = "";
    try {
      job = String((JSON.parse(xhr.responseText) || {}).id || "");
    } catch (e) {
      job = "";
    }
    end(job);
  });
  xhr.addEventListener("error", function () {
    toast("err", t("upload.add_failed", { name: it.name }), errorText("network"));
    end();
  });
  xhr.addEventListener("abort", function () {
    end();
  });
  xhr.open("POST", "/api/upload?" + uploadQuery(it));
  xhr.setRequestHeader("X-Vumo", "1");
  xhr.send(it.file);
  render();
}

// The cancel button of an upload row: the first of a series stops
// everything queued and running.
function cancelUpload(key) {
  var u = null;
  running().forEach(function (x) {
    if (x.key === key) u = x;
  });
  if (!u) return;
  if (!cancelling) {
    cancelling = true;
    var dropped = uploadQueue.length;
    uploadQueue = [];
    toast("info", t("upload.canceled"), dropped > 0 ? t("upload.canceled_body", { n: dropped + 1 }) : u.name);
    running().forEach(function (x) {
      if (x !== u) x.cancel();
    });
  }
  u.cancel();
}

function uploadsPending() {
  return running().length > 0 || uploadQueue.length > 0;
}

// ---- drags over the window --------------------------------------------------------

function hasFiles(e) {
  var types = e.dataTransfer && e.dataTransfer.types;
  if (!types) return false;
  for (var i = 0; i < types.length; i++) if (types[i] === "Files") return true;
  return false;
}

// Where a drop on the browse route goes, or why it cannot.
function browseDrop() {
  var r = S.route || parseRoute();
  if (!r.share) return { refusal: "drop.open_share" };
  var v = findVumo(r.vumo);
  if (!v || !v.share_write) return { refusal: "drop.update_vumo" };
  var shares = sharesOf(r.vumo) || [];
  var sh = null;
  shares.forEach(function (s) {
    if (s.id === r.share) sh = s;
  });
  if (sh && !sh.writable) return { refusal: "drop.readonly" };
  if (!v.online || !sh) return { refusal: "drop.offline" };
  return { dest: { share: sh.id, shareName: sh.name, dir: r.path || "" }, vumo: v.id };
}

function linkedDevices() {
  return ((S.data && S.data.vumos) || []).filter(function (v) {
    return !v.pending;
  });
}

function cardUnder(e) {
  var el = document.elementFromPoint(e.clientX, e.clientY);
  var card = el && el.closest && el.closest(".device[data-vumo]");
  return card && !card.classList.contains("pending") ? card : null;
}

function clearHighlights() {
  document.querySelectorAll(".device.drag").forEach(function (c) {
    c.classList.remove("drag");
  });
}

function dropMessage(e) {
  var r = S.route || parseRoute();
  if (r.name === "browse") {
    var b = browseDrop();
    return b.dest ? t("drop.release_dest", { dest: destLabel(b.dest) }) : t("drop.impossible_here");
  }
  var card = cardUnder(e);
  clearHighlights();
  if (card) {
    card.classList.add("drag");
    return t("drop.release_send", { name: nameOfVumo(card.getAttribute("data-vumo")) });
  }
  var list = linkedDevices();
  if (list.length === 1) return t("drop.release_send", { name: list[0].name });
  if (!list.length) return t("drop.link_first");
  return t("drop.on_device");
}

function overlayOff() {
  S.dragDepth = 0;
  show($("drop-overlay"), false);
  clearHighlights();
}

function onDragEnter(e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  S.dragDepth++;
  show($("drop-overlay"), true);
  $("drop-message").textContent = dropMessage(e);
}

function onDragOver(e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "copy";
  show($("drop-overlay"), true);
  $("drop-message").textContent = dropMessage(e);
}

function onDragLeave(e) {
  if (!hasFiles(e)) return;
  S.dragDepth = Math.max(0, S.dragDepth - 1);
  if (S.dragDepth === 0) overlayOff();
}

function onDrop(e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  notePoint(e.clientX, e.clientY);
  var r = S.route || parseRoute();
  var card = r.name === "browse" ? null : cardUnder(e);
  overlayOff();
  var dt = e.dataTransfer;
  if (r.name === "browse") {
    var b = browseDrop();
    if (!b.dest) {
      toast("info", t("drop.impossible"), t(b.refusal));
      return;
    }
    collectDropped(dt).then(function (items) {
      if (!items.length) {
        toast("info", t("drop.nothing"), t("drop.empty_folder"));
        return;
      }
      if (explorer.clearDropSummary) explorer.clearDropSummary();
      queueUploads(b.vumo, items, b.dest);
    }, failToast);
    return;
  }
  var list = linkedDevices();
  var target = card ? card.getAttribute("data-vumo") : list.length === 1 ? list[0].id : "";
  if (!target) {
    if (list.length) toast("info", t("drop.choose_device"), t("drop.on_card"));
    else toast("info", t("drop.no_device"), t("stage.link_first"));
    return;
  }
  collectDropped(dt).then(function (items) {
    if (!items.length) {
      toast("info", t("drop.nothing_send"), t("drop.empty_folder"));
      return;
    }
    queueUploads(target, items, null);
  }, failToast);
}

// ---- staged selections -------------------------------------------------------------

function openStage(id) {
  api("GET", "/api/stage/" + encodeURIComponent(id)).then(
    function (rep) {
      showStage(id, (rep && rep.items) || []);
    },
    function () {
      toast("err", t("stage.failed"), t("stage.expired"));
    }
  );
}

function stageDevices() {
  var last = lastDevice();
  var list = ((S.data && S.data.vumos) || []).filter(function (v) {
    return !v.pending;
  });
  return list
    .map(function (v, i) {
      return { v: v, i: i };
    })
    .sort(function (a, b) {
      var la = a.v.id === last ? 0 : 1;
      var lb = b.v.id === last ? 0 : 1;
      if (la !== lb) return la - lb;
      var oa = a.v.online ? 0 : 1;
      var ob = b.v.online ? 0 : 1;
      if (oa !== ob) return oa - ob;
      return a.i - b.i;
    })
    .map(function (x) {
      return x.v;
    });
}

function showStage(id, items) {
  var d = S.data;
  var list = items
    .map(function (it) {
      return (
        '<div class="member"><span class="row-name" title="' + esc(it.name) + '">' + esc(it.name) + '</span><span class="muted">' +
        esc(it.is_dir ? t("stage.folder") : bytes(it.size)) + "</span></div>"
      );
    })
    .join("");
  var devs = stageDevices();
  var once = !d.server && !!window.startOnceSend;
  var h =
    '<div class="modal-head"><h1>' + esc(t("stage.title", { n: items.length })) + "</h1>" +
    '<button type="button" class="btn icon-btn" data-close title="' + esc(t("common.close")) + '" aria-label="' + esc(t("common.close")) + '">' + icon("x") +
    '</button></div><div class="stage-items">' + list + '</div><div class="stage-nearby"></div>';
  if (once) {
    h +=
      '<button type="button" class="stage-target" data-once>' + icon("up") + '<span><b>' + esc(t("once.send_title")) + '</b><span class="muted">' +
      esc(t("once.send_note")) + "</span></span></button>";
  }
  devs.forEach(function (v) {
    h +=
      '<button type="button" class="stage-target" data-stage-to="' + esc(v.id) + '"' + (v.online ? "" : ' title="' + esc(t("stage.offline_tip")) + '"') + ">" +
      avatar(v) + "<span><b>" + esc(v.name) + "</b>" + (v.online ? "" : '<span class="muted">' + esc(t("devices.offline")) + "</span>") + "</span></button>";
  });
  if (!devs.length && !once) h += '<p class="muted">' + esc(t("stage.link_first")) + "</p>";
  openModal(h, function (m) {
    S.nbStage = id;
    m.close = function () {
      S.nbStage = null;
    };
    m.update = function (rec) {
      if (window.nearbyTargetsHTML) setHTML(m.el.querySelector(".stage-nearby"), window.nearbyTargetsHTML(rec, id));
    };
    m.el.querySelector("[data-close]").addEventListener("click", closeModal);
    var o = m.el.querySelector("[data-once]");
    if (o) {
      o.addEventListener("click", function () {
        window.startOnceSend({ stage: id });
      });
    }
    m.el.querySelectorAll("[data-stage-to]").forEach(function (b) {
      b.addEventListener("click", function () {
        var to = b.getAttribute("data-stage-to");
        api("POST", "/api/stage/" + encodeURIComponent(id) + "/send", { vumo_id: to }).then(function (rep) {
          rememberLast(to);
          if (S.modal === m) closeModal();
          toast("info", t("stage.queued_title"), t("stage.queued", { n: (rep && rep.queued) || 0, name: nameOfVumo(to) }));
        }, failToast);
      });
    });
  });
}

function wireSend() {
  window.addEventListener("dragenter", onDragEnter);
  window.addEventListener("dragover", onDragOver);
  window.addEventListener("dragleave", onDragLeave);
  window.addEventListener("drop", onDrop);
  window.addEventListener("beforeunload", function (e) {
    if (!uploadsPending()) return;
    e.preventDefault();
    e.returnValue = "";
  });
}

window.pickAndSend = pickAndSend;
window.chooseUploads = chooseUploads;
window.collectDropped = collectDropped;
window.queueUploads = queueUploads;
window.cancelUpload = cancelUpload;
window.dropHandedUploads = dropHandedUploads;
window.uploadsWaiting = uploadsWaiting;
window.openStage = openStage;
window.openSendChooser = openStage;
(window.vumoWire = window.vumoWire || []).push(wireSend);
