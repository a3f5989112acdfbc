// Shared pieces of the browser tests: the browser, waits, the page watcher
// and a fixture server that serves the page's files with chosen records and
// scripted API replies.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");
const { before, after, beforeEach } = require("node:test");
const { chromium } = require("playwright-core");

const STATIC = process.env.VUMO_STATIC || path.join(__dirname, "../../src/ui/static");
// Third-party files of the page (fonts), installed by the build.
const VENDOR = process.env.VUMO_VENDOR || path.join(__dirname, "../../build/asan/src/ui/vendor_assets");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const BOUND = 60000; // ms; generous for sanitizer builds on a loaded machine

function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
}

function ephemeralLow() {
  try {
    return Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

// Whether a loopback port can be listened on now; port 0 gives the one the
// kernel picked.
function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(0));
    s.listen(port, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// A loopback port free to listen on, from below the system's ephemeral
// range: a port the kernel hands out for port 0 lies in that range, where any
// outgoing connection on the machine (other tests run at once) may take it as
// its source port before the program listens on it.
async function freePort() {
  const low = ephemeralLow();
  if (low > 12000) {
    for (let i = 0; i < 500; i++) {
      const p = await tryListen(10000 + Math.floor(Math.random() * (low - 10000)));
      if (p) return p;
    }
  }
  const p = await tryListen(0);
  if (!p) throw new Error("no free port");
  return p;
}

async function waitFor(what, fn, bound = BOUND) {
  const end = Date.now() + bound;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Polls a predicate in the page (the driver's own waitForFunction evaluates
// strings, which the page's CSP refuses). A predicate that reads an element
// the page is redrawing at that moment finds null: that is "not yet", and the
// bound still ends a wait for an element that never comes.
async function until(page, fn, arg, bound = BOUND) {
  const end = Date.now() + bound;
  for (;;) {
    let v = false;
    try {
      v = await page.evaluate(fn, arg);
    } catch (e) {
      if (!/context was destroyed|navigation|of null/i.test(e.message)) throw e;
    }
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting in the page for " + fn);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Collects script errors, console errors and CSP violations of a page;
// `tolerated(url)` names request failures that a test provokes itself.
async function watch(page, tolerated) {
  const problems = [];
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const loc = m.location() && m.location().url;
    if (loc && tolerated && tolerated(new URL(loc))) return;
    problems.push("console: " + m.text() + (loc ? " @ " + loc : ""));
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  return problems;
}

function baseRecord(over) {
  return Object.assign(
    {
      version: "1.0.0",
      platform: "macOS",
      me: { id: "me0", name: "Atelier" },
      settings: { language: "en", server_url: "https://relay.example", device_name: "Atelier", quick_send: true },
      relay: { status: "online", since: 0 },
      vumos: [{ id: "abc", name: "Salon PC", online: true, can_browse: false, receive: true }],
      entries: [],
      totals: { active: 0, waiting: 0, failed: 0, rate_out: 0, rate_in: 0, pending_bytes: 0, finished: 0 },
      pairing: { state: "idle" },
      nearby: { available: false, visible: false, devices: [], receiving: false, targets: [] },
      notice_seq: 0,
      notices: [],
      autostart: { supported: false, enabled: false },
      update: null,
      parallel: 8,
      shares: [],
      server: false,
      mobile: false,
      invites: [],
      family: { exists: false, max: 5, members: [], invites: [] },
      joining: [],
      recent_lots: {},
    },
    over || {}
  );
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// The file served as /assets/<name>: the page's own files, then those the
// build installed; null for a name outside them or a missing file.
function assetFile(name) {
  const rel = path.normalize(name);
  if (rel.startsWith("..") || path.isAbsolute(rel)) return null;
  for (const root of [STATIC, VENDOR]) {
    const file = path.join(root, rel);
    if (fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return null;
}
const CSP =
  "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; " +
  "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// A reply is [status, body] (body an object sent as JSON, a string sent as
// text, a Buffer sent as a PNG picture, or null for none) or a function (req, body, fixture) returning one
// or a promise of one.
class Fixture {
  constructor() {
    this.reset();
  }

  reset() {
    this.streams = [];
    this.requests = [];
    this.first = baseRecord();
    this.replies = {};
    this.held = []; // uploads waiting for release(): {req, res, bytes}
    this.holdUploads = false;
    this.page = "index.html"; // what "/" answers: the application page or the login page
    this.pageLoads = 0;
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.origin = "http://127.0.0.1:" + this.server.address().port;
  }

  stop() {
    this.streams.forEach((s) => s.res && s.res.destroy());
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  send(event, data, which) {
    const s = which === undefined ? this.streams[this.streams.length - 1] : this.streams[which];
    s.res.write("event: " + event + "\ndata: " + JSON.stringify(data) + "\n\n");
  }

  state(rec) {
    this.send("state", rec);
  }

  of(method, pathname) {
    return this.requests.filter((r) => r.method === method && new URL(r.url, "http://x").pathname === pathname);
  }

  uploads() {
    return this.requests.filter((r) => r.method === "POST" && r.url.startsWith("/api/upload?")).map((r) => Object.fromEntries(new URL(r.url, "http://x").searchParams));
  }

  // Answers every held upload (or the first n) with 200.
  release(n) {
    const take = this.held.splice(0, n === undefined ? this.held.length : n);
    take.forEach((h) => {
      if (h.res.destroyed) return;
      h.res.writeHead(200, { "Content-Type": "application/json" });
      h.res.end('{"id":"j"}');
    });
  }

  handle(req, res) {
    const u = new URL(req.url, "http://x");
    if (u.pathname === "/") {
      this.pageLoads++;
      res.writeHead(200, { "Content-Type": TYPES[".html"], "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
      res.end(fs.readFileSync(path.join(STATIC, this.page)));
      return;
    }
    if (u.pathname.startsWith("/assets/")) {
      const file = assetFile(u.pathname.slice("/assets/".length));
      if (!file) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(fs.readFileSync(file));
      return;
    }
    if (u.pathname === "/api/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.flushHeaders();
      this.streams.push({ url: req.url, res, at: Date.now() });
      if (this.first) this.send("state", this.first, this.streams.length - 1);
      return;
    }
    const entry = { method: req.method, url: req.url, body: "", bytes: 0, headers: req.headers, at: Date.now() };
    this.requests.push(entry);
    const upload = u.pathname === "/api/upload";
    req.on("data", (d) => {
      entry.bytes += d.length;
      if (!upload) entry.body += d;
    });
    req.on("close", () => (entry.closed = true));
    req.on("end", async () => {
      if (upload && this.holdUploads && !this.replies["POST /api/upload"]) {
        this.held.push({ req, res, entry });
        return;
      }
      let reply = this.replies[req.method + " " + u.pathname];
      if (typeof reply === "function") reply = await reply(req, entry, this);
      if (!reply) reply = u.pathname === "/api/state" ? [200, this.first] : [200, {}];
      const [status, body] = reply;
      if (status === "drop") {
        req.socket.destroy();
        return;
      }
      if (body === null || body === undefined) {
        res.writeHead(status);
        res.end();
      } else if (typeof body === "string") {
        res.writeHead(status, { "Content-Type": "text/plain" });
        res.end(body);
      } else if (Buffer.isBuffer(body)) {
        res.writeHead(status, { "Content-Type": "image/png" });
        res.end(body);
      } else {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(body));
      }
    });
  }
}

// One browser for a test file: launched before its tests, closed after
// them; `got` receives it.
function sharedBrowser(got) {
  let browser = null;
  before(async () => {
    browser = await launch();
    got(browser);
  });
  after(async () => {
    if (browser) await browser.close();
  });
}

// A fixture server for a describe block: started before its tests, reset
// before each of them, stopped after them; `got` receives it.
function sharedFixture(got) {
  let fx = null;
  before(async () => {
    fx = new Fixture();
    await fx.start();
    got(fx);
  });
  after(async () => {
    if (fx) await fx.stop();
  });
  beforeEach(() => fx.reset());
}

// Pastes text into the field a selector finds, as the browser hands a paste over.
const paste = (page, sel, text) =>
  page.evaluate(
    ([s, t]) => {
      const dt = new DataTransfer();
      dt.setData("text/plain", t);
      document.querySelector(s).dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    [sel, text]
  );

// The text a key gives in the page's language.
const tr = (page, key, params) => page.evaluate((a) => t(a[0], a[1]), [key, params || null]);
// The text of every element a selector finds.
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

module.exports = { launch, sharedBrowser, sharedFixture, tr, texts, paste, freePort, waitFor, until, watch, baseRecord, Fixture, STATIC, VENDOR, BOUND, TYPES, CSP, assetFile };
