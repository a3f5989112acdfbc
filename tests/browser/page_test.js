// The page in headless chromium: against a real vumo (what it renders from
// the program's own record, console and CSP clean, screenshots), and against
// a fixture server that serves the same asset files with chosen records and
// replies, for the states a fresh program cannot reach.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const harness = require("./harness");
const { launch, freePort, waitFor, until, TYPES, CSP, assetFile } = harness;

const VUMO = process.env.VUMO_BIN || "vumo";
const STATIC = process.env.VUMO_STATIC || path.join(__dirname, "../../src/ui/static");
const SHOTS = process.env.VUMO_SHOTS || path.join(os.tmpdir(), "vumo-page-shots");

// API routes the page calls that the program does not answer yet; their 404
// is the only console error tolerated on the real program.
const NOT_YET_ROUTED = new Set();

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
});

// Watches a page for script errors, console errors and CSP violations.
function watch(page) {
  return harness.watch(page, (url) => NOT_YET_ROUTED.has(url.pathname));
}

// ---------------------------------------------------------------------------
// Against a real vumo.

describe("real program", () => {
  let base, proc, info, record;

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-page-"));
    const home = path.join(base, "home");
    const port = await freePort();
    const env = Object.assign({}, process.env, {
      VUMO_HOME: home,
      VUMO_UI_PORT: String(port),
      VUMO_DESKTOP_RECORD: path.join(base, "desktop.log"),
    });
    proc = spawn(VUMO, ["--background"], { env, cwd: base, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    info = await waitFor("the program to answer", async () => {
      if (proc.exitCode !== null) throw new Error("vumo exited: " + stderr);
      try {
        const i = JSON.parse(fs.readFileSync(path.join(home, "ui.json"), "utf8"));
        const r = await fetch("http://" + i.addr + "/api/state", { headers: { "X-Vumo-Token": i.token } });
        if (r.status !== 200) return null;
        record = await r.json();
        return i;
      } catch (e) {
        return null;
      }
    });
  });

  after(() => {
    if (proc && proc.exitCode === null) proc.kill("SIGKILL");
    fs.rmSync(base, { recursive: true, force: true });
  });

  async function open(options) {
    const ctx = await browser.newContext(Object.assign({ locale: "en-US" }, options || {}));
    const page = await ctx.newPage();
    const problems = await watch(page);
    await page.goto("http://" + info.addr + "/?t=" + info.token);
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  test("renders the program's record with no console error or CSP violation", async () => {
    const { ctx, page, problems } = await open();
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.textContent("#me-name"), record.me.name);
    // The relay status may move between the test's read and the page's
    // record; draw checks use the record the page holds.
    const held = await page.evaluate(() => S.data);
    assert.equal(held.me.id, record.me.id);
    const status = held.relay.status;
    const setup = status === "setup" || status === "forgotten";
    assert.equal(await page.evaluate(() => document.body.classList.contains("signing-in")), setup);
    assert.equal(await page.isVisible("#tabs"), !setup);
    assert.equal(await page.isVisible("#setup"), setup);
    assert.equal(await page.textContent("#relay-text"), await page.evaluate((st) => t("relay." + st), status));
    // Desktop page: the open-downloads button exists (hidden by the sign-in class only).
    assert.equal(await page.evaluate(() => document.getElementById("open-downloads").hidden), false);
    // The brand icon and the style sheet came from the embedded assets.
    assert.ok(await page.evaluate(() => document.querySelector(".brand-mark").naturalWidth > 0));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), "14.5px");
    // Both fonts are served by the program, and the browser takes them as
    // fonts of the weights the sheet declares.
    const fonts = await page.evaluate(async () => {
      const faces = [];
      for (const spec of ['800 20px "Bricolage Grotesque"', '400 14.5px "Figtree"', '700 14.5px "Figtree"']) {
        const loaded = await document.fonts.load(spec);
        faces.push(loaded.map((f) => [f.family.replace(/"/g, ""), f.weight, f.status]));
      }
      return faces;
    });
    assert.deepEqual(fonts, [[["Bricolage Grotesque", "500 800", "loaded"]], [["Figtree", "400 700", "loaded"]], [["Figtree", "400 700", "loaded"]]]);
    for (const name of ["bricolage-grotesque", "figtree"]) {
      const res = await page.request.get("http://" + info.addr + "/assets/fonts/" + name + ".woff2");
      assert.equal(res.status(), 200);
      assert.equal(res.headers()["content-type"], "font/woff2");
      assert.equal((await res.body()).subarray(0, 4).toString("latin1"), "wOF2");
    }
    await page.waitForTimeout(1500); // a few render ticks
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("French browser gets the French page", async () => {
    const { ctx, page, problems } = await open({ locale: "fr-CA" });
    assert.equal(await page.getAttribute("html", "lang"), "fr");
    assert.equal(await page.textContent('#tabs [data-tab="home"]'), "Appareils");
    assert.equal(await page.evaluate(() => LOCALE), "fr-FR");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("screenshots of the main view in both themes and widths", async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
    for (const scheme of ["light", "dark"]) {
      for (const [name, viewport] of Object.entries(sizes)) {
        const { ctx, page, problems } = await open({ viewport, colorScheme: scheme });
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, scheme === "light" ? "rgb(245, 242, 233)" : "rgb(15, 18, 24)");
        const file = path.join(SHOTS, `main-${scheme}-${name}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 1000);
        assert.deepEqual(problems, []);
        await ctx.close();
      }
    }
  });
});

// ---------------------------------------------------------------------------
// Against the fixture server.

// The harness's record with a device list and settings of this file's own:
// a device whose presence is not known, and no device name or quick send.
function baseRecord(over) {
  return harness.baseRecord(
    Object.assign(
      {
        settings: { language: "en", server_url: "https://relay.example" },
        vumos: [{ id: "abc", name: "Salon PC" }],
      },
      over || {}
    )
  );
}

class Fixture {
  constructor() {
    this.streams = []; // every /api/events request: {url, res, at}
    this.requests = []; // every other /api/ request: {method, url, body}
    this.refuseStream = 0; // answer this many next stream requests with 500
    this.first = baseRecord();
    this.settingsFail = 0; // fail this many next settings writes
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.origin = "http://127.0.0.1:" + this.server.address().port;
  }

  stop() {
    this.streams.forEach((s) => s.res.destroy());
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  send(event, data, which) {
    const s = which === undefined ? this.streams[this.streams.length - 1] : this.streams[which];
    s.res.write("event: " + event + "\ndata: " + JSON.stringify(data) + "\n\n");
  }

  handle(req, res) {
    const u = new URL(req.url, "http://x");
    if (u.pathname === "/") {
      res.writeHead(200, { "Content-Type": TYPES[".html"], "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
      res.end(fs.readFileSync(path.join(STATIC, "index.html")));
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
      if (this.refuseStream > 0) {
        this.refuseStream--;
        this.streams.push({ url: req.url, res: null, at: Date.now(), refused: true });
        res.writeHead(500);
        res.end();
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.flushHeaders();
      const s = { url: req.url, res, at: Date.now() };
      this.streams.push(s);
      if (this.first) this.send("state", this.first, this.streams.length - 1);
      return;
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      this.requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      const reply = {
        "/api/t/400": [400, "application/json", '{"error":"name_invalid"}'],
        "/api/t/502": [502, "text/html", "<html>bad gateway</html>"],
        "/api/t/204": [204, null, ""],
        "/api/t/200": [200, "application/json", '{"ok":true}'],
        "/api/t/plain": [200, "text/plain", "not json"],
        "/api/state": [200, "application/json", JSON.stringify(this.first)],
      }[u.pathname] || [200, "application/json", "{}"];
      if (u.pathname === "/api/settings" && this.settingsFail > 0) {
        this.settingsFail--;
        res.writeHead(500, { "Content-Type": "application/json" });
        res.end('{"error":"write_failed"}');
        return;
      }
      if (u.pathname === "/api/t/drop") {
        req.socket.destroy();
        return;
      }
      res.writeHead(reply[0], reply[1] ? { "Content-Type": reply[1] } : {});
      res.end(reply[2]);
    });
  }
}

describe("fixture", () => {
  let fx;

  before(async () => {
    fx = new Fixture();
    await fx.start();
  });

  after(async () => {
    await fx.stop();
  });

  async function open(query, options, init) {
    fx.streams = [];
    fx.requests = [];
    const ctx = await browser.newContext(Object.assign({ locale: "en-US" }, options || {}));
    const page = await ctx.newPage();
    const problems = await watch(page);
    if (init) await page.addInitScript(init);
    await page.goto(fx.origin + "/" + (query || ""));
    if (fx.first) await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  test("api: headers, replies and error forms", async () => {
    fx.first = baseRecord();
    const { ctx, page, problems } = await open();
    const results = await page.evaluate(async () => {
      const out = {};
      for (const p of ["400", "502", "204", "200", "plain", "drop"]) {
        try {
          out[p] = { ok: await api("GET", "/api/t/" + p) };
        } catch (e) {
          out[p] = { err: e.message };
        }
      }
      await api("POST", "/api/t/200", { a: 1 });
      return out;
    });
    assert.deepEqual(results, {
      400: { err: "name_invalid" },
      502: { err: "http_502" },
      204: { ok: null },
      200: { ok: { ok: true } },
      plain: { ok: null },
      drop: { err: "network" },
    });
    const post = fx.requests.find((r) => r.method === "POST" && r.url === "/api/t/200");
    assert.equal(post.headers["x-vumo"], "1");
    assert.equal(post.headers["content-type"], "application/json");
    assert.equal(post.body, '{"a":1}');
    const get = fx.requests.find((r) => r.method === "GET" && r.url === "/api/t/200");
    assert.equal(get.headers["x-vumo"], "1");
    assert.equal(get.headers["content-type"], undefined);
    // Failed loads of the test routes are the browser's own console lines.
    assert.ok(problems.every((p) => p.includes("/api/t/")), problems.join("\n"));
    await ctx.close();
  });

  test("errorText: known, receive-off and unknown codes", async () => {
    fx.first = baseRecord();
    const { ctx, page } = await open();
    const logged = [];
    page.on("console", (m) => {
      if (m.type() === "debug") logged.push(m.text());
    });
    const r = await page.evaluate(() => ({
      empty: errorText(""),
      known: errorText("relay_offline"),
      off: errorText("vumo_receive_off", "abc"),
      offDefault: errorText("vumo_receive_off"),
      unknown: errorText("no_such_code"),
      http: errorText("http_502"),
    }));
    assert.deepEqual(r, {
      empty: "",
      known: "Relay unreachable.",
      off: "Salon PC doesn't accept your files.",
      offDefault: "The receiving device doesn't accept your files.",
      unknown: "Something went wrong. Try again in a moment.",
      http: "Something went wrong. Try again in a moment.",
    });
    await waitFor("the console lines", () => logged.length >= 2, 5000);
    assert.ok(logged.some((l) => l.includes("vumo: code d'erreur sans texte") && l.includes("no_such_code")), logged.join("\n"));
    await ctx.close();
  });

  test("app window: flag, clean address, stream with window=1, launch waits for a record", async () => {
    fx.first = null; // no record until the test sends one
    const { ctx, page, problems } = await open("?window=1&stage=abc#/partages");
    const staged = () => fx.requests.filter((r) => r.method === "GET" && r.url === "/api/stage/abc").length;
    await waitFor("the stream", () => fx.streams.length === 1);
    assert.equal(fx.streams[0].url, "/api/events?window=1");
    assert.equal(await page.evaluate(() => location.pathname + location.search + location.hash), "/#/partages");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("vumo-window")), "1");
    await page.waitForTimeout(300);
    assert.equal(staged(), 0, "the send chooser waits for a record");
    fx.send("state", baseRecord());
    await waitFor("the staged selection", () => staged() > 0);
    await page.waitForSelector(".modal .stage-items", { state: "attached" });
    await page.waitForTimeout(300);
    assert.equal(staged(), 1);
    // The flag survives a reload of the tab.
    await page.goto(fx.origin + "/");
    await waitFor("the stream after reload", () => fx.streams.length === 2);
    assert.equal(fx.streams[1].url, "/api/events?window=1");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a new version reloads the page instead of rendering", async () => {
    fx.first = baseRecord();
    const { ctx, page, problems } = await open();
    await page.evaluate(() => (window.__marker = 1));
    fx.send("state", baseRecord({ version: "1.0.0", me: { id: "me0", name: "Renamed" } }));
    await until(page, () => document.getElementById("me-name").textContent === "Renamed");
    assert.equal(await page.evaluate(() => window.__marker), 1);
    fx.send("state", baseRecord({ version: "2.0.0", me: { id: "me0", name: "Not drawn" } }));
    await waitFor("the reload's stream", () => fx.streams.length === 2);
    await until(page, () => window.S && S.data !== null);
    assert.equal(await page.evaluate(() => window.__marker), undefined);
    assert.equal(await page.textContent("#me-name"), "Atelier");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("show event runs the launch parameters; a closed stream reconnects after 2 s", async () => {
    fx.first = baseRecord();
    const { ctx, page, problems } = await open("", {});
    // The pairing dialog opens on the asked tab ("enter", anything else "show").
    const tabShown = (tab) => {
      const b = document.querySelector('.modal [data-ptab="' + tab + '"]');
      return b && b.getAttribute("aria-selected") === "true";
    };
    fx.send("show", { query: "pair=enter" });
    await until(page, tabShown, "enter");
    fx.send("show", { query: "pair=1" });
    await until(page, tabShown, "show");
    await page.evaluate(() => closeModal());

    // The server ends the stream and refuses the browser's own retry: the
    // source is closed, and the page opens a new one 2 s later.
    fx.refuseStream = 1;
    fx.streams[0].res.end();
    await waitFor("the refused retry", () => fx.streams.length >= 2 && fx.streams[1].refused);
    await waitFor("the page's reconnection", () => fx.streams.length >= 3);
    const gap = fx.streams[2].at - fx.streams[1].at;
    assert.ok(gap >= 1900, "reconnected after " + gap + " ms");
    assert.ok(problems.every((p) => p.includes("/api/events")), problems.join("\n"));
    await ctx.close();
  });

  test("received notices in two records count up in one toast", async () => {
    fx.first = baseRecord({ notice_seq: 5, notices: [{ kind: "received", text: "old.txt", ref: "j0" }] });
    const { ctx, page, problems } = await open();
    assert.equal(await page.locator("#toasts .toast").count(), 0);
    const n1 = [{ kind: "received", text: "old.txt", ref: "j0" }, { kind: "received", text: "a.txt", ref: "j1" }, { kind: "received", text: "b.txt", ref: "j2" }];
    fx.send("state", baseRecord({ notice_seq: 7, notices: n1 }));
    await until(page, () => document.querySelectorAll("#toasts .toast").length === 1);
    assert.equal(await page.textContent("#toasts .toast-title"), "2 files received");
    fx.send("state", baseRecord({ notice_seq: 8, notices: n1.concat([{ kind: "received", text: "c.txt", ref: "j3" }]) }));
    await until(page, () => document.querySelector("#toasts .toast-title").textContent === "3 files received");
    assert.equal(await page.locator("#toasts .toast").count(), 1);
    assert.equal(await page.textContent("#toasts .toast-body"), "Last: c.txt");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("engine language synced once, again after a failure", async () => {
    fx.first = baseRecord({ settings: { language: "", server_url: "" } });
    fx.settingsFail = 1;
    const { ctx, page, problems } = await open();
    await waitFor("the second try", () => fx.requests.filter((r) => r.url === "/api/settings").length >= 2, 10000);
    await page.waitForTimeout(2500); // several renders after the success
    const sent = fx.requests.filter((r) => r.url === "/api/settings");
    assert.equal(sent.length, 2);
    for (const r of sent) {
      assert.equal(r.method, "POST");
      assert.equal(r.body, '{"language":"en"}');
    }
    await ctx.close();
    assert.ok(problems.every((p) => p.includes("/api/settings")), problems.join("\n"));
  });

  test("translations: language choice, plurals, fallbacks, placeholders", async () => {
    fx.first = baseRecord();
    const cases = [
      { name: "fr-CA browser", locale: "fr-CA", pref: null, lang: "fr", loc: "fr-FR", zero: "Fichier reçu" },
      { name: "en pref on fr browser", locale: "fr-FR", pref: "en", lang: "en", loc: "en-US", zero: "0 files received" },
      { name: "en-GB browser", locale: "en-GB", pref: null, lang: "en", loc: "en-GB", zero: "0 files received" },
      { name: "de browser", locale: "de-DE", pref: null, lang: "en", loc: "en-US", zero: "0 files received" },
    ];
    for (const c of cases) {
      const init = c.pref ? `localStorage.setItem("vumo.lang", ${JSON.stringify(c.pref)})` : undefined;
      const { ctx, page, problems } = await open("", { locale: c.locale }, init);
      const r = await page.evaluate(() => {
        VUMO_LANGS.en["zz.only_en"] = "Only in English";
        return {
          lang: LANG,
          loc: LOCALE,
          html: document.documentElement.lang,
          zero: t("notice.received", { n: 0 }),
          one: t("notice.received", { n: 1 }),
          onlyEn: t("zz.only_en"),
          missing: t("zz.nowhere"),
          sub: t("sub.to", {}),
          th: th("err.vumo_receive_off", { name: "<b>&'\"" }),
        };
      });
      assert.equal(r.lang, c.lang, c.name);
      assert.equal(r.loc, c.loc, c.name);
      assert.equal(r.html, c.lang, c.name);
      assert.equal(r.zero, c.zero, c.name);
      assert.equal(r.one, c.lang === "fr" ? "Fichier reçu" : "File received", c.name);
      assert.equal(r.onlyEn, "Only in English", c.name);
      assert.equal(r.missing, "zz.nowhere", c.name);
      assert.ok(r.sub.includes("{name}"), c.name);
      assert.ok(r.th.startsWith("&lt;b&gt;&amp;&#39;&quot;"), c.name + ": " + r.th);
      assert.deepEqual(problems, [], c.name);
      await ctx.close();
    }
  });

  test("formatting of sizes and durations", async () => {
    fx.first = baseRecord();
    for (const locale of ["en-US", "fr-FR"]) {
      const { ctx, page } = await open("", { locale });
      const r = await page.evaluate(() => ({
        b1536: bytes(1536),
        b150m: bytes(150 * 1024 * 1024),
        b0: bytes(0),
        bneg: bytes(-5),
        b512: bytes(512),
        b5m: bytes(5.25 * 1024 * 1024),
        b2t: bytes(2048 * 1024 ** 4),
        r: rate(2048),
        d02: duration(0.2),
        d59: duration(59.4),
        d3725: duration(3725),
        d200000: duration(200000),
        dneg: duration(-1),
        dinf: duration(Infinity),
        d125: duration(125),
        w0: when(0),
        wnow: when(Date.now()),
      }));
      const fr = locale === "fr-FR";
      assert.deepEqual(
        { ...r, wnow: undefined },
        {
          b1536: fr ? "1,5 Ko" : "1.5 KB",
          b150m: fr ? "150 Mo" : "150 MB",
          b0: fr ? "0 o" : "0 B",
          bneg: fr ? "0 o" : "0 B",
          b512: fr ? "512 o" : "512 B",
          b5m: fr ? "5,3 Mo" : "5.3 MB",
          b2t: fr ? "2\u202f048 To" : "2,048 TB",
          r: fr ? "2 Ko/s" : "2 KB/s",
          d02: "1 s",
          d59: "59 s",
          d3725: "1 h 02",
          d200000: fr ? "2 j" : "2 d",
          dneg: "",
          dinf: "",
          d125: "2 min 05",
          w0: "",
          wnow: undefined,
        },
        locale
      );
      assert.match(r.wnow, fr ? /^aujourd'hui à \d\d:\d\d$/ : /^today at \d\d:\d\d( [AP]M)?$/);
      await ctx.close();
    }
  });

  test("router: fragments, round trip, home fallback", async () => {
    fx.first = baseRecord();
    const { ctx, page } = await open();
    const r = await page.evaluate(() => {
      const cases = ["#/parcourir/abc/s1/Photos/2024", "#/parcourir", "#/partages", "#/partages/abc", "#/parcourir/abc", "#/parcourir/a%2Fb/s%201/x%23y", "#/nowhere", ""];
      return {
        parsed: cases.map((c) => parseRoute(c)),
        back: browseFragment("abc", "s1", "Photos/2024"),
        odd: browseFragment("a/b", "s 1", "x#y"),
      };
    });
    const R = (name, extra) => Object.assign({ name, focus: "", vumo: "", share: "", path: "" }, extra || {});
    assert.deepEqual(r.parsed, [
      R("browse", { vumo: "abc", share: "s1", path: "Photos/2024" }),
      R("home"),
      R("shares"),
      R("shares", { focus: "abc" }),
      R("browse", { vumo: "abc" }),
      R("browse", { vumo: "a/b", share: "s 1", path: "x#y" }),
      R("home"),
      R("home"),
    ]);
    assert.equal(r.back, "#/parcourir/abc/s1/Photos/2024");
    assert.equal(r.odd, "#/parcourir/a%2Fb/s%201/x%23y");
    // Tabs follow the route.
    await page.click('#tabs [data-tab="shares"]');
    await until(page, () => location.hash === "#/partages");
    assert.equal(await page.evaluate(() => document.getElementById("view-shares").hidden), false);
    assert.equal(await page.evaluate(() => document.getElementById("devices-section").hidden), true);
    assert.equal(await page.getAttribute('#tabs [data-tab="shares"]', "class"), "tab active");
    await ctx.close();
  });

  test("dialogs: sheet or page, back chain, escape and backdrop", async () => {
    fx.first = baseRecord();
    const { ctx, page, problems } = await open("", { viewport: { width: 390, height: 700 } });
    const r = await page.evaluate(() => {
      const out = {};
      out.homeBack = vumoBack();
      openModal("<h1>Quit?</h1><div class='modal-actions'><button class='btn'>No</button></div>");
      out.quit = document.querySelector("#modal-root .modal").className;
      openModal("<div class='modal-head'><h1>Settings</h1></div><p>x</p>");
      out.head = document.querySelector("#modal-root .modal").className;
      out.backArrow = !!document.querySelector("#modal-root .modal-back");
      openModal("<h1>Report</h1><textarea></textarea>");
      out.textarea = document.querySelector("#modal-root .modal").className;
      openModal("<div class='modal-head'><h1>Pick</h1></div>" + dropdown("dd1", "b", [{ value: "a", label: "A" }, { value: "b", label: "B" }], "Choice"));
      return out;
    });
    assert.deepEqual(r, { homeBack: false, quit: "modal sheet", head: "modal page", backArrow: true, textarea: "modal page" });
    await page.click("#dd1");
    assert.equal(await page.locator(".dd-list").count(), 1);
    assert.equal(await page.evaluate(() => vumoBack()), true);
    assert.equal(await page.locator(".dd-list").count(), 0);
    assert.equal(await page.locator("#modal-root .modal").count(), 1);
    await page.evaluate(() => vumoBack());
    assert.equal(await page.locator("#modal-root .modal").count(), 0);
    // Escape and a press on the backdrop close a dialog.
    await page.evaluate(() => openModal("<h1>x</h1>"));
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#modal-root .modal").count(), 0);
    await page.evaluate(() => openModal("<h1>x</h1>"));
    await page.mouse.click(5, 5);
    assert.equal(await page.locator("#modal-root .modal").count(), 0);
    // Back on the transfers phone tab returns to devices; on a route goes home.
    await page.evaluate(() => {
      S.mtab = "transfers";
    });
    assert.equal(await page.evaluate(() => vumoBack()), true);
    assert.equal(await page.evaluate(() => S.mtab), "devices");
    await page.evaluate(() => go("#/parcourir/abc/s1/a/b"));
    await until(page, () => location.hash === "#/parcourir/abc/s1/a/b");
    await page.evaluate(() => vumoBack());
    await until(page, () => location.hash === "#/parcourir/abc/s1/a");
    await page.evaluate(() => go("#/partages"));
    await until(page, () => location.hash === "#/partages");
    await page.evaluate(() => vumoBack());
    await until(page, () => location.hash === "#/");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("drop-down list: keys, change event, placement above near the bottom", async () => {
    fx.first = baseRecord();
    const { ctx, page, problems } = await open("", { viewport: { width: 800, height: 300 } });
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;left:20px;top:250px";
      box.innerHTML = dropdown("dd2", "a", [{ value: "a", label: "Alpha" }, { value: "b", label: "Beta" }, { value: "c", label: "Gamma" }], "Letters");
      document.body.appendChild(box);
      window.__changes = [];
      box.addEventListener("change", (e) => window.__changes.push(e.target.getAttribute("data-value")));
    });
    await page.click("#dd2");
    const place = await page.evaluate(() => ({ list: document.querySelector(".dd-list").getBoundingClientRect().bottom, button: document.getElementById("dd2").getBoundingClientRect().top, focused: document.activeElement.textContent }));
    assert.ok(place.list <= place.button, JSON.stringify(place));
    assert.equal(place.focused, "Alpha");
    await page.keyboard.press("ArrowUp"); // cyclic: to the last
    await page.keyboard.press("Enter");
    assert.deepEqual(await page.evaluate(() => window.__changes), ["c"]);
    assert.equal(await page.textContent("#dd2 .dd-label"), "Gamma");
    assert.equal(await page.evaluate(() => document.activeElement.id), "dd2");
    // Choosing the same value emits nothing; Escape closes without a change.
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Gamma");
    await page.keyboard.press("Home");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".dd-list").count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__changes), ["c"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("phone layout: bottom bar, badge, pull-to-refresh threshold", async () => {
    fx.first = baseRecord({ totals: { active: 120, waiting: 0, failed: 0, rate_out: 0, rate_in: 0, pending_bytes: 0, finished: 0 } });
    const { ctx, page, problems } = await open("", { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true });
    assert.equal(await page.isVisible("#bottomnav"), true);
    assert.equal(await page.textContent('#bottomnav [data-nav="transfers"] .badge'), "99");
    assert.equal(await page.getAttribute('#bottomnav [data-nav="devices"]', "aria-current"), "page");
    assert.equal(await page.isVisible("#fab-add"), true);
    await page.click('#bottomnav [data-nav="transfers"]');
    assert.equal(await page.evaluate(() => document.body.className.includes("mt-transfers")), true);
    assert.equal(await page.isVisible("#transfers-section"), true);
    assert.equal(await page.isVisible("#devices-section"), false);
    assert.equal(await page.isVisible("#fab-add"), false);

    const pullBy = (dy) =>
      page.evaluate((dy) => {
        const mk = (y) => new Touch({ identifier: 1, target: document.body, clientX: 100, clientY: y });
        const fire = (type, y) => {
          const list = type === "touchend" ? [] : [mk(y)];
          window.dispatchEvent(new TouchEvent(type, { touches: list, changedTouches: [mk(y)], cancelable: true, bubbles: true }));
        };
        fire("touchstart", 100);
        fire("touchmove", 100 + dy / 2);
        fire("touchmove", 100 + dy);
        fire("touchend", 100 + dy);
      }, dy);
    const refreshes = () => fx.requests.filter((r) => r.method === "GET" && r.url === "/api/state").length;
    await pullBy(100); // 50 px pull
    await page.waitForTimeout(900);
    assert.equal(refreshes(), 0);
    await pullBy(140); // 70 px pull
    await waitFor("the refresh", () => refreshes() === 1, 5000);
    await page.waitForTimeout(900);
    assert.equal(refreshes(), 1);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("avatars, escaping", async () => {
    fx.first = baseRecord();
    const { ctx, page } = await open();
    const r = await page.evaluate(() => ({
      esc: esc(`<a href="x">'&'</a>`),
      escNone: esc(undefined),
      two: initials("salon-pc"),
      one: initials("Atelier"),
      blank: initials("   "),
      dots: initials("mon.ordi portable"),
      colour: avatarColour("abc"),
      colourEmpty: avatarColour(""),
      server: avatar({ id: "x", name: "NAS", server: true }).includes("<svg"),
      named: avatar({ id: "x", name: "<b>" }).includes("&lt;B&gt;") || avatar({ id: "x", name: "<b>" }).includes("&lt;B"),
    }));
    // "abc": ((97*31+98)*31+99) mod 8 = 96354 mod 8 = 2
    assert.deepEqual(r, {
      esc: "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;",
      escNone: "",
      two: "SP",
      one: "AT",
      blank: "?",
      dots: "MO",
      colour: "#3b5b8c",
      colourEmpty: "#1f6f5c",
      server: true,
      named: true,
    });
    await ctx.close();
  });
});
