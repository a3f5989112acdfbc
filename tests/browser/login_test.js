// The server's login page in headless chromium: first against a fixture
// server for every reply the page must tell apart (and the guest poll on
// the page's clock), then against a real `vumo serve` with a relay and a
// second device that links itself as a guest.
"use strict";

const { test, describe, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { until, watch, waitFor, sharedBrowser, sharedFixture, tr } = require("./harness");
const { Relay, Device } = require("./programs");

let browser;
sharedBrowser((b) => (browser = b));

const text = (page, sel) => page.textContent(sel);

// A failed request is a console line of the browser; these tests provoke
// them on purpose for the login and guest routes.
const loginRoutes = (u) => u.pathname === "/api/login" || u.pathname === "/api/guest/pair";
// Routes the application page calls that the program does not answer yet.
const notYetRouted = (u) => /^\/api\/remote\/[^/]+\/shares$/.test(u.pathname);
// Ready once the script has run to its end (it focuses the field last).
const loginReady = () => typeof t === "function" && document.activeElement && document.activeElement.id === "login-password";

describe("login page on a fixture", () => {
  let fx;
  const NOW = Date.parse("2026-12-27T10:00:00Z");

  sharedFixture((f) => (fx = f));

  beforeEach(() => {
    fx.page = "login.html";
    fx.first = null;
  });

  async function open(options) {
    const o = options || {};
    const ctx = await browser.newContext({ locale: o.locale || "en-US" });
    const page = await ctx.newPage();
    const problems = await watch(page, loginRoutes);
    if (o.clock) {
      // Stopped 1 s after NOW before the page loads: a load that takes
      // longer than that second (a loaded machine) must not run past it.
      await page.clock.install({ time: NOW });
      await page.clock.pauseAt(NOW + 1000);
      // Notes the poll delays the page sets, so a test advances the clock
      // only once the page has taken a reply in.
      await page.addInitScript(() => {
        const set = window.setTimeout;
        window.__delays = [];
        window.setTimeout = function (fn, ms) {
          if (ms === 2000 || ms === 4000) window.__delays.push(ms);
          return set.apply(this, arguments);
        };
      });
    }
    await page.goto(fx.origin + "/" + (o.hash || ""));
    await until(page, loginReady);
    return { ctx, page, problems };
  }

  test("the page is translated, focuses the password field and loads no application script", async () => {
    for (const locale of ["en-US", "fr-FR"]) {
      const { ctx, page, problems } = await open({ locale });
      const lang = locale.slice(0, 2);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      assert.equal(await page.title(), await tr(page, "login.title"));
      assert.equal(await text(page, "h1"), await tr(page, "login.heading"));
      assert.equal(await page.getAttribute("#login-password", "placeholder"), await tr(page, "login.password"));
      assert.equal(await text(page, "#login-go"), await tr(page, "setup.signin_btn"));
      assert.equal(await text(page, "#guest-go"), await tr(page, "login.guest"));
      assert.equal(await page.evaluate(() => document.activeElement.id), "login-password");
      assert.equal(await page.getAttribute("#login-password", "autocomplete"), "current-password");
      assert.equal(await page.isVisible("#guest-box"), false);
      const scripts = await page.$$eval("script", (s) => s.map((x) => x.getAttribute("src")));
      assert.deepEqual(scripts, ["/assets/i18n.js", "/assets/lang-fr.js", "/assets/lang-en.js", "/assets/login.js"]);
      assert.deepEqual(problems, []);
      await ctx.close();
    }
  });

  test("each refusal of the password has its text and gives the button back", async () => {
    const cases = [
      { reply: [401, { error: "login_invalid" }], key: "login.invalid" },
      { reply: [429, { error: "login_rate_limited" }], key: "login.rate" },
      { reply: [403, { error: "csrf" }], key: "login.failed" },
      { reply: [500, "boom"], key: "login.failed" },
      { reply: [502, null], key: "login.failed" },
      { reply: ["drop", null], key: "login.unreachable" },
    ];
    const { ctx, page } = await open();
    for (const c of cases) {
      fx.replies["POST /api/login"] = c.reply;
      const before = fx.of("POST", "/api/login").length;
      await page.fill("#login-password", "some password");
      await page.click("#login-go");
      await until(page, () => document.getElementById("login-error").textContent !== "" && !document.getElementById("login-go").disabled);
      assert.equal(await text(page, "#login-error"), await tr(page, c.key), JSON.stringify(c.reply));
      const sent = fx.of("POST", "/api/login");
      // (The browser tries a dropped request again on a new connection.)
      if (c.reply[0] === "drop") assert.ok(sent.length > before);
      else assert.equal(sent.length, before + 1);
      const last = sent[sent.length - 1];
      assert.equal(last.headers["x-vumo"], "1");
      assert.deepEqual(JSON.parse(last.body), { password: "some password" });
    }
    // The error is cleared when the next try starts.
    fx.replies["POST /api/login"] = () => new Promise(() => {});
    await page.click("#login-go");
    await until(page, () => document.getElementById("login-go").disabled);
    assert.equal(await text(page, "#login-error"), "");
    await ctx.close();
  });

  test("a successful login loads the page again at / with the fragment", async () => {
    fx.replies["POST /api/login"] = [204, null];
    for (const hash of ["#/partages", ""]) {
      const { ctx, page, problems } = await open({ hash });
      const loads = fx.pageLoads;
      await page.fill("#login-password", "right");
      await page.click("#login-go");
      await waitFor("the page to load again", () => fx.pageLoads === loads + 1);
      await until(page, loginReady);
      assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, "/" + hash);
      assert.deepEqual(problems, []);
      await ctx.close();
    }
    // From another address of the server, the fragment is carried to "/".
    const { ctx, page } = await open({ hash: "?next=1#/partages" });
    await page.fill("#login-password", "right");
    await page.click("#login-go");
    await until(page, () => window.location.search === "");
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, "/#/partages");
    await ctx.close();
  });

  test("a refused guest pairing names its reason", async () => {
    const cases = [
      { reply: [409, { error: "pair_busy" }], key: "guest.pair_busy" },
      { reply: [429, { error: "guest_pair_limited" }], key: "login.rate" },
      { reply: [409, { error: "guest_pair_pending_full" }], key: "guest.pending_full" },
      { reply: [409, { error: "pair_code_expired" }], key: "guest.code_expired" },
      { reply: [409, { error: "relay_offline" }], key: "guest.cant_prepare" },
      { reply: [500, "no json"], key: "guest.cant_prepare" },
      { reply: ["drop", null], key: "guest.cant_prepare" },
    ];
    const { ctx, page } = await open();
    for (const c of cases) {
      fx.replies["POST /api/guest/pair"] = c.reply;
      await page.click("#guest-go");
      await until(page, () => document.getElementById("login-error").textContent !== "" && !document.getElementById("guest-go").disabled);
      assert.equal(await text(page, "#login-error"), await tr(page, c.key), JSON.stringify(c.reply));
      assert.equal(await page.isVisible("#guest-box"), false);
    }
    assert.ok(fx.of("POST", "/api/guest/pair").every((r) => r.headers["x-vumo"] === "1"));
    assert.equal(fx.of("GET", "/api/guest/pair").length, 0, "a refusal is not polled");
    await ctx.close();
  });

  test("the guest code is polled every 2 s, a failed poll after 4 s, until it expires", async () => {
    const sec = NOW / 1000;
    // Each reply is made at the page's time of the poll: 3 s, 5 s and 9 s
    // after NOW (the clock stops 1 s after NOW, the polls follow).
    const statuses = [
      [200, { state: "showing", code: "1234-5678-9012", expires_at: sec + 3 + 90 }],
      [503, null],
      [200, { state: "showing", code: "1234-5678-9012", expires_at: sec + 9 + 20 }],
      [200, { state: "failed", error: "pair_code_expired" }],
    ];
    fx.replies["GET /api/guest/pair"] = () => statuses.shift();
    fx.replies["POST /api/guest/pair"] = [200, { state: "opening" }];
    const { ctx, page, problems } = await open({ clock: true });
    await page.click("#guest-go");
    await until(page, () => !document.getElementById("guest-box").hidden);
    assert.equal(await text(page, "#guest-code"), "…");
    assert.equal(await text(page, "#guest-note"), await tr(page, "guest.preparing"));
    assert.equal(await page.isDisabled("#guest-go"), true);
    const polls = () => fx.of("GET", "/api/guest/pair").length;
    const delays = (n) => until(page, (want) => window.__delays.length === want && window.__delays, n);
    const step = async (ms, want) => {
      await page.clock.runFor(ms);
      await waitFor(want + " polls", () => polls() === want);
    };
    assert.deepEqual(await delays(1), [2000]);
    await page.clock.runFor(1900);
    assert.equal(polls(), 0);
    await step(100, 1);
    await until(page, () => document.getElementById("guest-code").textContent === "1234-5678-9012");
    // 90 s left at the time of the reply: two minutes, rounded.
    assert.equal(await text(page, "#guest-note"), await tr(page, "guest.valid_min", { n: 2 }));
    await step(2000, 2);
    assert.deepEqual(await delays(3), [2000, 2000, 4000], "a failed poll waits 4 s");
    await page.clock.runFor(3900);
    assert.equal(polls(), 2);
    await step(100, 3);
    await until(page, (want) => document.getElementById("guest-note").textContent === want, await tr(page, "guest.valid_less"));
    await step(2000, 4);
    await until(page, () => document.getElementById("guest-box").hidden);
    assert.equal(await text(page, "#login-error"), await tr(page, "guest.code_expired"));
    assert.equal(await page.isDisabled("#guest-go"), false);
    await page.clock.runFor(10000);
    assert.equal(polls(), 4, "polling stops at the end");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the guest flow's other endings", async () => {
    const cases = [
      { status: { state: "succeeded", vumo_name: "Ann <laptop>" }, code: "✓", note: ["guest.added", { name: "Ann <laptop>" }], box: true },
      { status: { state: "failed", error: "pair_code_wrong" }, error: "guest.code_wrong", box: false },
      { status: { state: "failed", error: "pair_timeout" }, error: "guest.timeout", box: false },
      { status: { state: "failed", error: "something_new" }, error: "guest.timeout", box: false },
      { status: { state: "idle" }, error: null, box: false },
    ];
    for (const c of cases) {
      fx.reset();
      fx.page = "login.html";
      fx.first = null;
      const replies = [[200, { state: "confirming", code: "1111-2222-3333", expires_at: NOW / 1000 + 300 }], [200, c.status]];
      fx.replies["GET /api/guest/pair"] = () => replies.shift() || [200, c.status];
      fx.replies["POST /api/guest/pair"] = [200, { state: "showing", code: "1111-2222-3333", expires_at: NOW / 1000 + 300 }];
      const { ctx, page } = await open({ clock: true });
      await page.click("#guest-go");
      await until(page, () => document.getElementById("guest-code").textContent === "1111-2222-3333");
      await page.clock.runFor(2000);
      await until(page, (want) => document.getElementById("guest-note").textContent === want, await tr(page, "pair.checking"));
      await page.clock.runFor(2000);
      await until(page, () => !document.getElementById("guest-go").disabled);
      assert.equal(await page.isVisible("#guest-box"), c.box, c.status.state);
      if (c.code) assert.equal(await text(page, "#guest-code"), c.code);
      if (c.note) assert.equal(await text(page, "#guest-note"), await tr(page, c.note[0], c.note[1]));
      assert.equal(await text(page, "#login-error"), c.error ? await tr(page, c.error) : "");
      await page.clock.runFor(8000);
      assert.equal(fx.of("GET", "/api/guest/pair").length, 2, "no poll after " + c.status.state);
      await ctx.close();
    }
  });
});

describe("login page against vumo serve", () => {
  const PASSWORD = "correct horse staple";
  let base, relay, nas, laptop;

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-login-"));
    relay = new Relay();
    await relay.start(path.join(base, "relay"), "open");
    nas = new Device(base, "NAS");
    nas.setPassword(PASSWORD);
    await nas.start(relay.url, [], { serve: true });
    laptop = new Device(base, "Laptop");
    await laptop.start(relay.url, []);
    await nas.register(relay.url);
    await laptop.register(relay.url);
  });

  after(async () => {
    for (const p of [nas, laptop, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  async function open(hash) {
    const ctx = await browser.newContext({ locale: "en-US" });
    const page = await ctx.newPage();
    const problems = await watch(page, (u) => loginRoutes(u) || notYetRouted(u));
    await page.goto(nas.origin + "/" + (hash || ""));
    await until(page, loginReady);
    return { ctx, page, problems };
  }

  async function submit(page, password) {
    await page.fill("#login-password", password);
    await page.click("#login-go");
    await until(page, () => document.getElementById("login-error").textContent !== "" && !document.getElementById("login-go").disabled);
    return text(page, "#login-error");
  }

  test("a wrong password is refused; the right one opens the application page at the fragment", async () => {
    const { ctx, page, problems } = await open("#/partages");
    assert.equal(await submit(page, "wrong horse"), await tr(page, "login.invalid"));
    await page.fill("#login-password", PASSWORD);
    await page.click("#login-go");
    await until(page, () => window.S && S.data !== null);
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, "/#/partages");
    assert.equal(await page.evaluate(() => S.data.server), true);
    assert.equal(await page.evaluate(() => S.route.name), "shares");
    // The session cookie keeps the page open on the next visit.
    await page.goto(nas.origin + "/");
    await until(page, () => window.S && S.data !== null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a visitor links a device as a guest by the code the page shows", async () => {
    const { ctx, page, problems } = await open();
    // While the owner links a device from the application page, no guest code.
    assert.equal((await nas.call("POST", "/api/pair/start")).status, 204);
    await page.click("#guest-go");
    await until(page, () => document.getElementById("login-error").textContent !== "" && !document.getElementById("guest-go").disabled);
    assert.equal(await text(page, "#login-error"), await tr(page, "guest.pair_busy"));
    assert.equal((await nas.call("POST", "/api/pair/cancel")).status, 204);
    await page.click("#guest-go");
    const code = await until(page, () => {
      const c = document.getElementById("guest-code").textContent;
      return /^\d{4}-\d{4}-\d{4}$/.test(c) ? c : null;
    });
    // The minutes left, as the server's status gives them (one either side:
    // a minute may turn between the page's reading and this one).
    const status = await (await fetch(nas.origin + "/api/guest/pair", { headers: { "X-Vumo": "1" } })).json();
    assert.equal(status.code, code);
    const left = Math.round((status.expires_at * 1000 - Date.now()) / 60000);
    assert.ok(left >= 1, JSON.stringify(status));
    const notes = [];
    for (const n of [left - 1, left, left + 1]) notes.push(await tr(page, "guest.valid_min", { n }));
    assert.ok(notes.includes(await text(page, "#guest-note")), await text(page, "#guest-note"));
    // The button waits while the code is shown; another visitor asking gets the same code.
    assert.equal(await page.isDisabled("#guest-go"), true);
    const other = await open();
    await other.page.click("#guest-go");
    await until(other.page, (want) => document.getElementById("guest-code").textContent === want, code);
    // The laptop's owner types the code in the laptop's own page.
    const lctx = await browser.newContext({ locale: "en-US" });
    const lpage = await lctx.newPage();
    const lproblems = await watch(lpage, notYetRouted);
    await lpage.goto(laptop.origin + "/?t=" + laptop.ui.token);
    await until(lpage, () => window.S && S.data !== null);
    await lpage.evaluate(() => openPairing("enter"));
    await lpage.fill(".pair-field", code);
    await lpage.click(".pair-go");
    await until(page, () => document.getElementById("guest-code").textContent === "✓");
    assert.equal(await text(page, "#guest-note"), await tr(page, "guest.added", { name: "Laptop" }));
    assert.equal(await page.isDisabled("#guest-go"), false);
    const pending = (await nas.state()).vumos.find((v) => v.id === laptop.id.card.id);
    assert.ok(pending && pending.pending, JSON.stringify(pending));
    const shown = await until(lpage, () => (document.querySelector(".pair-done p") || {}).textContent);
    assert.equal(shown, await tr(lpage, "pair.linked_to", { name: "NAS" }));
    // The other visitor's page follows the same pairing to its end.
    await until(other.page, () => document.getElementById("guest-code").textContent === "✓");
    assert.deepEqual(problems, []);
    assert.deepEqual(other.problems, []);
    assert.deepEqual(lproblems, []);
    await lctx.close();
    await other.ctx.close();
    await ctx.close();
  });

  test("after ten failed logins even the right password is refused for a while", async () => {
    const { ctx, page } = await open();
    // One failure came before: nine more make ten within ten minutes.
    for (let i = 0; i < 9; i++) assert.equal(await submit(page, "wrong " + i), await tr(page, "login.invalid"), "try " + i);
    assert.equal(await submit(page, PASSWORD), await tr(page, "login.rate"));
    assert.equal(await page.evaluate(() => window.S), undefined, "still the login page");
    await ctx.close();
  });

  test("a server that went away", async () => {
    const { ctx, page } = await open();
    await nas.halt();
    assert.equal(await submit(page, PASSWORD), await tr(page, "login.unreachable"));
    await ctx.close();
  });
});
