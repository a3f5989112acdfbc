// The views around and inside the home page, drawn by headless chromium
// from records and replies chosen by a fixture server: the setup card, the
// relay pill and banners, transfer rows and lots, device cards and menus,
// and the sending flows. Rules that hang on time run on the page's clock.
"use strict";

const { test, describe, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, until, watch, baseRecord, Fixture, waitFor } = require("./harness");

let browser;
let fx;

before(async () => {
  browser = await launch();
  fx = new Fixture();
  await fx.start();
});

after(async () => {
  if (fx) await fx.stop();
  if (browser) await browser.close();
});

beforeEach(() => fx.reset());

const NOW = Date.parse("2026-12-27T10:00:00Z");

// Opens the page on the fixture. options.clock installs the page's clock and
// stops it at NOW (timers then run only when the test advances them).
async function open(options) {
  options = options || {};
  const ctx = await browser.newContext({ locale: options.locale || "en-US", viewport: { width: 1200, height: 800 } });
  const page = await ctx.newPage();
  const problems = await watch(page, options.tolerated);
  if (options.clock) await page.clock.install({ time: NOW - 60000 });
  if (options.init) await page.addInitScript(options.init);
  await page.goto(fx.origin + "/" + (options.query || ""));
  if (fx.first) await until(page, () => window.S && S.data !== null);
  if (options.clock) await page.clock.pauseAt(NOW);
  return { ctx, page, problems };
}

// Sends a record and waits until the page holds it.
async function push(page, rec) {
  const mark = Math.random();
  rec.version = "1.0.0";
  rec.__mark = mark;
  fx.state(rec);
  await until(page, (m) => S.data && S.data.__mark === m, mark);
}

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

// ---------------------------------------------------------------------------

describe("setup card", () => {
  const setupRecord = (status, over) =>
    baseRecord(Object.assign({ relay: { status, since: 0 }, settings: { language: "en", server_url: "https://relay.example", device_name: "Atelier" } }, over || {}));

  test("open relay: open form, setup posted, a refusal switches to the password form", async () => {
    fx.first = setupRecord("setup");
    fx.replies["GET /api/relay/info"] = [200, { registration: "open", invites: true }];
    fx.replies["POST /api/setup"] = [400, { error: "join_key_invalid" }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/setup" });
    await page.waitForSelector("#setup form");
    assert.equal(await page.textContent("#setup h1"), "Welcome to Vumo");
    assert.equal(await page.inputValue("#setup-name"), "Atelier");
    assert.equal(await page.evaluate(() => document.body.classList.contains("signing-in")), true);
    assert.equal(await page.isVisible("#tabs"), false);
    await until(page, () => document.activeElement && document.activeElement.id === "setup-name");
    await page.fill("#setup-name", "Bureau");
    await page.click("#setup .setup-go");
    await waitFor("the setup request", () => fx.of("POST", "/api/setup").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/setup")[0].body), { server_url: "https://relay.example", device_name: "Bureau", join_key: "" });
    await page.waitForSelector('#setup input[type="password"]');
    assert.equal(await page.textContent("#setup h1"), "Sign in to the relay");
    assert.equal(await page.textContent("#setup .setup-error"), "This relay asks for a password or an invitation.");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("password form: invitation detection, whole text posted, failure text, button back", async () => {
    fx.first = setupRecord("setup");
    fx.replies["GET /api/relay/info"] = [502, { error: "relay_unreachable" }]; // failure: the password form
    fx.replies["POST /api/setup"] = [400, { error: "invite_code_invalid" }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname.startsWith("/api/") });
    await page.waitForSelector('#setup input[type="password"]');
    // The relay did not answer: the form says so.
    assert.equal(await page.textContent("#setup .setup-error"), "Vumo can't reach its relay at https://relay.example: it can't be reached. Check the internet connection.");
    assert.equal(await page.getAttribute('#setup input[name="name"]', "placeholder"), "Name of this computer");
    assert.equal(await page.getAttribute('#setup input[name="key"]', "aria-label"), "Relay password or invitation code");
    // The name is filled, so the focus goes to the second field.
    await until(page, () => document.activeElement && document.activeElement.name === "key");
    assert.equal(await page.textContent("#setup .setup-go"), "Sign in");
    const link = "Join me: https://relay.example/i#vumo-invite-ABCDEF123";
    await page.fill('#setup input[name="key"]', link);
    assert.equal(await page.textContent("#setup .setup-go"), "Join");
    assert.equal(await page.textContent("#setup .setup-hint"), "Invitation recognised");
    assert.equal(await page.evaluate(() => document.querySelector("#setup .setup-hint").classList.contains("good")), true);
    await page.press('#setup input[name="key"]', "Enter");
    await waitFor("the setup request", () => fx.of("POST", "/api/setup").length === 1);
    assert.equal(JSON.parse(fx.of("POST", "/api/setup")[0].body).join_key, link);
    await until(page, () => document.querySelector("#setup .setup-error").textContent === "This invitation code isn't valid.");
    assert.equal(await page.textContent("#setup .setup-go"), "Join");
    assert.equal(await page.isEnabled("#setup .setup-go"), true);
    // Plain text again: the hint empties and the button signs in.
    await page.fill('#setup input[name="key"]', "horse battery");
    assert.equal(await page.textContent("#setup .setup-hint"), "");
    assert.equal(await page.textContent("#setup .setup-go"), "Sign in");
    assert.ok(problems.every((p) => p.includes("/api/")), problems.join("\n"));
    await ctx.close();
  });

  test("a forgotten device shows the reconnection card whatever the registration mode", async () => {
    for (const mode of ["open", "password"]) {
      fx.reset();
      fx.first = setupRecord("forgotten");
      fx.replies["GET /api/relay/info"] = [200, { registration: mode }];
      const { ctx, page } = await open();
      await page.waitForSelector("#setup form");
      assert.equal(await page.textContent("#setup h1"), "Reconnection", mode);
      assert.equal(await page.textContent("#setup .setup-note"), "The relay no longer knows this device. Sign in again to reconnect it.");
      assert.equal(await page.locator('#setup input[type="password"]').count(), mode === "open" ? 0 : 1);
      await ctx.close();
    }
  });

  test("the card is built once per status and relay; success leaves it for the normal views", async () => {
    fx.first = setupRecord("setup");
    const answers = [];
    fx.replies["GET /api/relay/info"] = () => new Promise((r) => answers.push(r));
    const { ctx, page, problems } = await open();
    await page.waitForSelector("#setup .spinner");
    assert.equal(await page.textContent("#setup .setup-wait"), "Connecting to the relay…");
    // The relay changes before the reply arrives: the late reply is dropped.
    await push(page, setupRecord("setup", { settings: { language: "en", server_url: "https://other.example", device_name: "Atelier" } }));
    await waitFor("the second info request", () => answers.length === 2);
    answers[0]([200, { registration: "open" }]);
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#setup form").count(), 0, "the late reply built no form");
    answers[1]([200, { registration: "password" }]);
    await page.waitForSelector('#setup input[type="password"]');
    fx.replies["GET /api/relay/info"] = [200, { registration: "password" }];
    // A fresh build for the same pair then needs a record that changes it back and forth.
    await push(page, setupRecord("forgotten", { settings: { language: "en", server_url: "https://other.example", device_name: "Atelier" } }));
    await page.waitForSelector('#setup input[type="password"]');
    await page.fill('#setup input[name="key"]', "typed");
    await push(page, setupRecord("forgotten", { settings: { language: "en", server_url: "https://other.example", device_name: "Atelier" }, notice_seq: 1 }));
    await page.waitForTimeout(1200); // a render tick too
    assert.equal(await page.inputValue('#setup input[name="key"]'), "typed", "typing is not disturbed");
    await page.click("#setup .setup-go");
    await waitFor("the setup request", () => fx.of("POST", "/api/setup").length === 1);
    assert.equal(JSON.parse(fx.of("POST", "/api/setup")[0].body).server_url, "https://other.example");
    await push(page, baseRecord({ relay: { status: "connecting", since: 0 } }));
    assert.equal(await page.isVisible("#setup"), false);
    assert.equal(await page.isVisible("#devices-section"), true);
    assert.equal(await page.textContent("#relay-text"), "Connecting…");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("top bar and banners", () => {
  test("relay pill: class, label, tooltip; a press reconnects or tells the address", async () => {
    const cases = [
      { status: "online", cls: "online", label: "Connected", hidden: true, tip: "Relay: https://relay.example" },
      { status: "connecting", cls: "connecting", label: "Connecting…", hidden: false, tip: "Retrying automatically. Click to retry now." },
      { status: "offline", error: "relay_unreachable", cls: "offline", label: "Offline", hidden: false, tip: "The relay can't be reached. Check the internet connection." },
      { status: "clock_skew", cls: "error", label: "Clock is off", hidden: false },
      { status: "weird", cls: "offline", label: "weird", hidden: false },
    ];
    const { ctx, page, problems } = await open();
    for (const c of cases) {
      await push(page, baseRecord({ relay: { status: c.status, error: c.error, since: 0 } }));
      const r = await page.evaluate(() => {
        const p = document.getElementById("relay-pill");
        return { cls: p.className, label: document.getElementById("relay-text").textContent, hidden: p.hidden, tip: p.title };
      });
      assert.equal(r.cls, "pill " + c.cls, c.status);
      assert.equal(r.label, c.label, c.status);
      assert.equal(r.hidden, c.hidden, c.status);
      if (c.tip) assert.equal(r.tip, c.tip, c.status);
    }
    await push(page, baseRecord({ relay: { status: "offline", error: "relay_unreachable", since: 0 } }));
    await page.click("#relay-pill");
    await waitFor("the reconnect", () => fx.of("POST", "/api/relay/reconnect").length === 1);
    await page.waitForSelector("#toasts .toast-info");
    assert.equal(await page.textContent("#toasts .toast-title"), "Reconnecting to the relay…");
    await push(page, baseRecord());
    await page.evaluate(() => document.getElementById("relay-pill").click());
    await page.waitForSelector("#toasts .toast-ok");
    assert.equal(await page.textContent("#toasts .toast-ok .toast-body"), "https://relay.example");
    assert.equal(fx.of("POST", "/api/relay/reconnect").length, 1);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("received files button: desktop pages only; a press opens the folder, a failure is a toast", async () => {
    fx.replies["POST /api/open-downloads"] = [500, { error: "open_failed" }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/open-downloads" });
    const r = await page.evaluate(() => {
      const b = document.getElementById("open-downloads");
      return { hidden: b.hidden, text: b.textContent, tip: b.title, icon: !!b.querySelector("svg.ic-inbox") };
    });
    assert.deepEqual(r, { hidden: false, text: "Received files", tip: "Open received files", icon: true });
    await page.click("#open-downloads");
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(fx.of("POST", "/api/open-downloads").length, 1);
    for (const kind of [{ server: true }, { mobile: true }]) {
      await push(page, baseRecord(kind));
      assert.equal(await page.evaluate(() => document.getElementById("open-downloads").hidden), true, JSON.stringify(kind));
    }
    assert.ok(problems.every((p) => p.includes("/api/open-downloads")), problems.join("\n"));
    await ctx.close();
  });

  test("update banner: each state, the manual form, the update request", async () => {
    const cases = [
      { name: "none", update: { state: "none", manual: false }, hidden: true },
      { name: "null", update: null, hidden: true },
      { name: "available", update: { state: "available", version: "2.1", manual: false }, text: "Vumo 2.1 is available.", buttons: ["Update"], links: [] },
      { name: "downloading", update: { state: "downloading", version: "2.1", manual: false }, text: "Downloading Vumo 2.1…", buttons: [], links: [], spinner: true },
      { name: "restarting", update: { state: "restarting", version: "2.1", manual: false }, text: "Restarting into Vumo 2.1…", buttons: [], links: [], spinner: true },
      {
        name: "failed",
        update: { state: "failed", version: "2.1", error: "update_checksum", manual: false },
        text: "The update to 2.1 failed: The downloaded update is damaged. Try again.",
        buttons: ["Try again"],
        links: ["Download"],
        failed: true,
      },
      {
        name: "failed, unknown code",
        update: { state: "failed", version: "2.1", error: "update_no_such_code", manual: false },
        text: "The update to 2.1 failed: Something went wrong. Try again in a moment.",
        buttons: ["Try again"],
        links: ["Download"],
        failed: true,
      },
      {
        name: "manual, translocated",
        update: { state: "available", version: "2.1", manual: true, manual_reason: "update_mac_translocated" },
        text: "Vumo 2.1 is available. Move Vumo to the Applications folder to update it here.",
        buttons: [],
        links: ["Download"],
      },
      { name: "none between", update: { state: "none", manual: true }, hidden: true },
      { name: "manual, unknown reason", update: { state: "available", version: "2.1", manual: true, manual_reason: "no_such_reason" }, text: "Vumo 2.1 is available.", buttons: [], links: ["Download"] },
    ];
    const { ctx, page, problems } = await open();
    for (const c of cases) {
      await push(page, baseRecord({ update: c.update }));
      const r = await page.evaluate(() => {
        const b = document.getElementById("update-banner");
        return {
          hidden: b.hidden,
          failed: b.classList.contains("failed"),
          text: (b.querySelector(".banner-text") || {}).textContent,
          buttons: Array.from(b.querySelectorAll("button")).map((x) => x.textContent),
          links: Array.from(b.querySelectorAll("a")).map((x) => x.textContent + " " + x.getAttribute("href") + " " + x.target),
          spinner: !!b.querySelector(".spinner"),
        };
      });
      assert.equal(r.hidden, !!c.hidden, c.name);
      if (c.hidden) continue;
      assert.equal(r.text, c.text, c.name);
      assert.deepEqual(r.buttons, c.buttons, c.name);
      assert.deepEqual(r.links, c.links.map((l) => l + " https://relay.example _blank"), c.name);
      assert.equal(r.failed, !!c.failed, c.name);
      assert.equal(r.spinner, !!c.spinner, c.name);
    }
    await push(page, baseRecord({ update: { state: "none", manual: false } }));
    await push(page, baseRecord({ update: { state: "available", version: "2.1", manual: false } }));
    assert.equal(await page.getAttribute("#update-banner .banner-text", "title"), "Vumo restarts; transfers resume afterwards.");
    fx.replies["POST /api/update"] = [409, { error: "update_busy" }];
    await page.click("#update-banner button");
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(fx.of("POST", "/api/update")[0].body, "");
    assert.ok(problems.every((p) => p.includes("/api/update")), problems.join("\n"));
    await ctx.close();
  });

  test("relay usage: threshold, full, resets, refresh only while online", async () => {
    const limits = { daily_quota_bytes: 1000, used_bytes: 790, quota_period: "day", resets_at: Math.floor(Date.parse("2026-12-27T18:30:00") / 1000) };
    let current = limits;
    fx.replies["GET /api/relay/limits"] = () => (current ? [200, current] : [204, null]);
    fx.first = baseRecord({ relay: { status: "connecting", since: 0 } });
    const { ctx, page, problems } = await open({ locale: "en-GB" });
    await page.waitForTimeout(300);
    assert.equal(fx.of("GET", "/api/relay/limits").length, 0, "no usage asked while not online");
    const cases = [
      { used: 790, hidden: true },
      { used: 800, text: "80% of today's relay allowance used.", failed: false },
      { used: 999, text: "99% of today's relay allowance used.", failed: false },
      { used: 1000, text: "The relay allowance is used up until 18:30.", failed: true },
      { used: 1500, period: "month", reset: "2027-01-01T00:00:00Z", text: "The relay allowance is used up until 1 January.", failed: true },
      { used: 0, quota: 0, hidden: true },
    ];
    let asked = 0;
    for (const c of cases) {
      current = Object.assign({}, limits, { used_bytes: c.used });
      if (c.quota !== undefined) current.daily_quota_bytes = c.quota;
      if (c.period) current.quota_period = c.period;
      if (c.reset) current.resets_at = Date.parse(c.reset) / 1000;
      // Going online with a new key fetches the figures.
      await push(page, baseRecord({ relay: { status: "offline", since: 0 } }));
      await push(page, baseRecord());
      asked++;
      await waitFor("the usage request", () => fx.of("GET", "/api/relay/limits").length === asked);
      await until(page, (want) => JSON.stringify(S.limits) === want, JSON.stringify(current));
      const r = await page.evaluate(() => {
        const b = document.getElementById("quota-banner");
        return { hidden: b.hidden, failed: b.classList.contains("failed"), text: (b.querySelector(".banner-text") || {}).textContent };
      });
      assert.equal(r.hidden, !!c.hidden, JSON.stringify(c));
      if (c.hidden) continue;
      assert.equal(r.text, c.text);
      assert.equal(r.failed, c.failed);
    }
    // The same record again asks nothing; a 204 drops the figures.
    await push(page, baseRecord({ notice_seq: 0 }));
    await page.waitForTimeout(200);
    assert.equal(fx.of("GET", "/api/relay/limits").length, asked);
    current = null;
    await page.evaluate(() => refreshLimits());
    assert.equal(await page.evaluate(() => S.limits), null);
    // Going offline drops what was held without asking.
    current = Object.assign({}, limits, { used_bytes: 900 });
    await page.evaluate(() => refreshLimits());
    assert.equal(await page.isVisible("#quota-banner"), true);
    await push(page, baseRecord({ relay: { status: "offline", since: 0 } }));
    assert.equal(await page.evaluate(() => S.limits), null);
    assert.equal(await page.isVisible("#quota-banner"), false);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("usage texts: the first of the month in French, the settings block", async () => {
    const jan1 = Date.parse("2027-01-01T00:00:00Z") / 1000;
    fx.first = baseRecord({ settings: { language: "fr", server_url: "https://relay.example" } });
    fx.replies["GET /api/relay/limits"] = [200, { daily_quota_bytes: 1000, used_bytes: 1000, quota_period: "month", resets_at: jan1 }];
    const { ctx, page } = await open({ locale: "fr-FR" });
    await until(page, () => !document.getElementById("quota-banner").hidden);
    assert.equal(await page.textContent("#quota-banner .banner-text"), "Le quota du relais est épuisé jusqu'au 1er janvier.");
    const r = await page.evaluate((jan) => ({
      second: resetDate(jan + 86400),
      none: limitsHTML({ daily_quota_bytes: 0 }),
      month: limitsHTML({ daily_quota_bytes: 1048576, used_bytes: 943718, quota_period: "month", resets_at: jan }),
      full: limitsHTML({ daily_quota_bytes: 100, used_bytes: 150, quota_period: "day", resets_at: jan }),
      low: limitsHTML({ daily_quota_bytes: 100, used_bytes: 10, quota_period: "day", resets_at: jan }),
      hostile: limitsHTML({ daily_quota_bytes: 100, used_bytes: "<img src=x>", quota_period: "day", resets_at: jan }),
    }), jan1);
    assert.equal(r.second, "2 janvier");
    assert.match(r.none, /<h3>Relais<\/h3><p>Ce relais ne fixe aucune limite.<\/p>/);
    assert.match(r.month, /<h3>Ce mois-ci<\/h3><p><b>922 Ko<\/b> utilisés sur 1 Mo ce mois-ci<\/p>/);
    assert.match(r.month, /class="bar paused"><i style="width:90%">/);
    assert.match(r.month, /Remise à zéro le 1er janvier/);
    assert.match(r.full, /class="bar failed"><i style="width:100%">/);
    assert.match(r.low, /class="bar"><i style="width:10%">/);
    assert.ok(!r.hostile.includes("<img"), r.hostile);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

function job(over) {
  return Object.assign(
    { id: "j1", direction: "out", vumo_id: "abc", name: "a.txt", size: 1000, transferred: 0, rate: 0, state: "queued", attempts: 0, created_at: NOW - 60000 },
    over
  );
}

function group(over) {
  return Object.assign(
    {
      id: "g1",
      name: "Trip",
      direction: "out",
      vumo_id: "abc",
      state: "running",
      total: 4,
      counts: [1, 2, 0, 0, 0, 1, 0, 0],
      size: 4000,
      transferred: 1500,
      rate: 0,
      created_at: NOW - 60000,
      highlights: [],
    },
    over
  );
}

const jobEntry = (j) => ({ kind: "job", job: job(j) });
const groupEntry = (g) => ({ kind: "group", group: group(g) });

// What a row shows: chip, bar class and width, detail, buttons (tooltip or text).
async function rowView(page, key) {
  return page.evaluate((k) => {
    const el = document.querySelector('[data-key="' + k + '"]');
    if (!el) return null;
    const bar = el.querySelector(".bar");
    const chip = el.querySelector(".chip");
    return {
      list: el.parentElement.id,
      cls: el.className,
      chip: chip ? chip.textContent : null,
      chipCls: chip ? chip.className : null,
      bar: bar ? bar.className : null,
      width: bar ? bar.firstChild.getAttribute("style") : null,
      title: el.querySelector(".row-name").textContent,
      sub: el.querySelector(".row-sub").textContent,
      subTip: el.querySelector(".row-sub").title,
      error: (el.querySelector(".row-error") || {}).textContent || null,
      buttons: Array.from(el.querySelectorAll(".row-actions button")).map((b) => b.title || b.textContent),
    };
  }, key);
}

describe("transfers view", () => {
  test("job rows: chip, bar, detail, error and buttons by state and direction", async () => {
    const base = { size: 2048, transferred: 512, created_at: NOW - 3600000 };
    const cases = [
      { j: { state: "queued" }, chip: "Queued", chipCls: "chip", bar: "bar", buttons: ["Pause", "Cancel"] },
      { j: { state: "waiting", error: "vumo_offline" }, chip: "Device offline", chipCls: "chip warn", bar: "bar paused", buttons: ["Pause", "Cancel"], error: "The device is offline." },
      { j: { state: "waiting", direction: "in" }, chip: "Waiting for the sender", buttons: ["Pause", "Cancel"] },
      { j: { state: "connecting" }, chip: "Connecting", chipCls: "chip running", bar: "bar indeterminate", buttons: ["Pause", "Cancel"] },
      {
        j: { state: "running", rate: 512 },
        chip: "Sending",
        chipCls: "chip running",
        bar: "bar",
        width: "width:25.00%",
        sub: "to Salon PC · 512 B of 2 KB",
        subTip: "512 B/s · 3 s left",
        buttons: ["Pause", "Cancel"],
      },
      { j: { state: "running", direction: "in" }, chip: "Receiving", bar: "bar in", sub: "from Salon PC · 512 B of 2 KB", subTip: "" },
      { j: { state: "retrying", attempts: 2, error: "connection_lost" }, chip: "Retrying", subTip: "attempt 3", buttons: ["Retry now", "Pause", "Cancel"], error: "The connection was lost." },
      { j: { state: "paused", error: "paused" }, chip: "Paused", chipCls: "chip warn", bar: "bar paused", buttons: ["Resume", "Cancel"], error: null },
      { j: { state: "paused_vumo" }, chip: "Paused by the receiver", buttons: ["Retry", "Cancel"] },
      { j: { state: "paused_vumo", direction: "in" }, chip: "Paused by the sender", buttons: ["Cancel"] },
      {
        j: { state: "failed", error: "hash_mismatch", finished_at: NOW - 1000 },
        cls: "row failed",
        chip: "Failed",
        chipCls: "chip failed",
        bar: null,
        subTip: "2 KB",
        buttons: ["Retry", "Remove from the list"],
        error: "The integrity check failed. Try again: the file will restart from the beginning.",
      },
      { j: { state: "canceled", error: "superseded" }, chip: "Canceled", bar: null, buttons: ["Remove from the list"], error: null },
      {
        j: { state: "done", transferred: 2048, started_at: NOW - 5000, finished_at: NOW - 3000, sha256: "ab12", location: "/tmp/a.txt" },
        chip: "Sent",
        chipCls: "chip done",
        bar: null,
        subTip: "2 KB · average 1 KB/s · integrity verified (SHA-256: ab12)",
        buttons: ["Show in the folder", "Remove from the list"],
      },
      { j: { state: "done", direction: "in", transferred: 2048, finished_at: NOW - 3000, location: "/d/a.txt" }, chip: "Received", buttons: ["Open", "Show in the folder", "Remove from the list"] },
      { j: { state: "done", transferred: 2048, finished_at: NOW - 3000 }, buttons: ["Remove from the list"] },
      { j: { state: "done", transferred: 2048, finished_at: NOW - 3000, location: "/d/a.txt" }, server: true, buttons: ["Remove from the list"] },
      { j: { state: "exploded" }, chip: "exploded", chipCls: "chip", bar: "bar", buttons: [] },
      { j: { state: "queued", vumo_id: "gone", transferred: 0 }, sub: "to a forgotten device · 2 KB" },
    ];
    const { ctx, page, problems } = await open({ clock: true });
    for (const c of cases) {
      await push(page, baseRecord({ server: !!c.server, entries: [jobEntry(Object.assign({}, base, c.j))] }));
      const r = await rowView(page, "job:j1");
      const name = JSON.stringify(c.j) + (c.server ? " server" : "");
      const finished = ["done", "failed", "canceled"].includes(c.j.state);
      assert.equal(r.list, finished ? "transfers-finished" : "transfers-active", name);
      for (const k of ["cls", "chip", "chipCls", "bar", "width", "sub", "subTip", "buttons", "error"]) {
        if (c[k] !== undefined) assert.deepEqual(r[k], c[k], name + " " + k);
      }
    }
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("job buttons act on the job; failures become toasts", async () => {
    fx.first = baseRecord({ entries: [jobEntry({ state: "running" })] });
    fx.replies["POST /api/jobs/j1/cancel"] = [400, { error: "job_state_invalid" }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname.startsWith("/api/jobs/") });
    await page.click('[data-key="job:j1"] [data-jact="pause"]');
    await waitFor("the pause", () => fx.of("POST", "/api/jobs/j1/pause").length === 1);
    await page.click('[data-key="job:j1"] [data-jact="cancel"]');
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(await page.textContent("#toasts .toast-err .toast-title"), "That didn't work");
    assert.deepEqual(problems.filter((p) => !p.includes("/api/jobs/")), []);
    await ctx.close();
  });

  test("retry countdown follows the clock", async () => {
    fx.first = null;
    const { ctx, page } = await open({ clock: true });
    await waitFor("the stream", () => fx.streams.length === 1);
    await push(page, baseRecord({ entries: [jobEntry({ state: "retrying", next_attempt_at: NOW + 4200 })] }));
    assert.equal((await rowView(page, "job:j1")).chip, "Retry in 5 s");
    await page.clock.runFor(1000);
    assert.equal((await rowView(page, "job:j1")).chip, "Retry in 4 s");
    await page.clock.runFor(3000);
    assert.equal((await rowView(page, "job:j1")).chip, "Retry in 1 s");
    await page.clock.runFor(1000);
    assert.equal((await rowView(page, "job:j1")).chip, "Retrying");
    await ctx.close();
  });

  test("lists: order, rows kept in place, headings, summary, clear, title", async () => {
    const entries = [
      jobEntry({ id: "old", state: "queued", created_at: NOW - 9000 }),
      jobEntry({ id: "run", state: "running", created_at: NOW - 1000, size: 1000, transferred: 400 }),
      jobEntry({ id: "conn", state: "connecting", created_at: NOW - 5000, size: 1000, transferred: 0 }),
      jobEntry({ id: "d1", state: "done", created_at: NOW - 9000, finished_at: NOW - 8000 }),
      jobEntry({ id: "d2", state: "failed", created_at: NOW - 9000, finished_at: NOW - 2000 }),
      groupEntry({ id: "g", state: "running", created_at: NOW - 100, size: 2000, transferred: 1000 }),
    ];
    const totals = { active: 3, waiting: 1, failed: 1, rate_out: 1024, rate_in: 1024, pending_bytes: 20480, finished: 1 };
    fx.first = baseRecord({ entries, totals });
    const { ctx, page, problems } = await open({ clock: true });
    await page.evaluate(() => {
      S.uploads.push({ key: "up1", name: "big.iso", vumo: "abc", sent: 250, total: 1000, remaining: 3, cancel() {} });
      render();
    });
    const keys = (sel) => page.$$eval(sel + " > .row", (els) => els.map((e) => e.getAttribute("data-key")));
    assert.deepEqual(await keys("#transfers-active"), ["u:up1", "job:conn", "job:run", "group:g", "job:old"]);
    assert.deepEqual(await keys("#transfers-finished"), ["job:d2", "job:d1"]);
    assert.equal(await page.isVisible("#transfers-finished-head"), true);
    assert.equal(await page.isVisible("#clear-finished"), true);
    assert.equal(await page.isVisible("#transfers-empty"), false);
    assert.equal(await page.textContent("#transfers-summary"), "3 in progress · 1 failed");
    assert.equal(await page.getAttribute("#transfers-summary", "title"), "↑ 1 KB/s · ↓ 1 KB/s · 1 waiting · about 10 s left");
    // Overall percentage of the unfinished entries: (400 + 0 + 1000 + 0) / (1000 + 1000 + 2000 + 1000).
    assert.equal(await page.title(), "28 % · Vumo");
    const up = await rowView(page, "u:up1");
    assert.equal(up.chip, "Copying");
    // Nothing waits behind it: no count.
    assert.equal(up.sub, "to Salon PC · local copy 25%");
    assert.equal(up.width, "width:25.0%");
    // New numbers: the same elements stay, the parts change.
    await page.evaluate(() => document.querySelectorAll("#transfers-active > .row").forEach((e) => (e.__kept = true)));
    const next = entries.map((e) => JSON.parse(JSON.stringify(e)));
    next[1].job.transferred = 900;
    await push(page, baseRecord({ entries: next, totals }));
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll("#transfers-active > .row")).every((e) => e.__kept)), true);
    assert.equal((await rowView(page, "job:run")).width, "width:90.00%");
    // The running job finishes: its element moves to the finished list.
    next[1].job.state = "done";
    next[1].job.finished_at = NOW - 10;
    await push(page, baseRecord({ entries: next, totals }));
    assert.deepEqual(await keys("#transfers-finished"), ["job:run", "job:d2", "job:d1"]);
    assert.equal(await page.evaluate(() => document.querySelector('[data-key="job:run"]').__kept), true);
    await page.click("#clear-finished");
    await waitFor("the clear", () => fx.of("POST", "/api/jobs-clear").length === 1);
    // Only finished rows: no heading; nothing at all: the empty note, no section.
    await page.evaluate(() => {
      S.uploads.length = 0;
    });
    await push(page, baseRecord({ entries: [next[3]], totals: { active: 0, waiting: 0, failed: 2, rate_out: 0, rate_in: 0, pending_bytes: 0, finished: 1 } }));
    assert.equal(await page.isVisible("#transfers-finished-head"), false);
    assert.equal(await page.title(), "(2 failed) Vumo");
    await push(page, baseRecord());
    assert.equal(await page.isVisible("#transfers-section"), false);
    assert.equal(await page.evaluate(() => document.getElementById("transfers-empty").hidden), false);
    assert.equal(await page.title(), "Vumo");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("group rows: detail, buttons, expansion and the full listing", async () => {
    const highlights = [
      job({ id: "m1", name: "Trip/a.jpg", state: "running", size: 1000, transferred: 337 }),
      job({ id: "m2", name: "Trip/b.jpg", state: "failed", error: "vumo_disk_full" }),
    ];
    const cases = [
      { g: { state: "running", counts: [1, 1, 0, 0, 1, 1, 0, 0] }, sub: "to Salon PC · 1 of 4 files · 1 failed", buttons: ["Pause all", "Cancel all", "Details"] },
      { g: { state: "paused_vumo", counts: [0, 0, 0, 3, 0, 1, 0, 0] }, buttons: ["Resume all", "Cancel all", "Details"] },
      { g: { state: "done", direction: "in", counts: [0, 0, 0, 0, 0, 4, 0, 0], finished_at: NOW - 1000 }, buttons: ["Show in the folder", "Remove from the list", "Details"] },
      { g: { state: "failed", direction: "in", counts: [0, 0, 0, 0, 2, 2, 0, 0], finished_at: NOW - 1000 }, server: true, buttons: ["Retry the failed files", "Show in the folder", "Remove from the list", "Details"] },
      { g: { state: "canceled", name: "", counts: [0, 0, 0, 0, 0, 0, 4, 0], finished_at: NOW - 1000 }, title: "Folder", buttons: ["Remove from the list", "Details"] },
    ];
    fx.replies["GET /api/groups/g1"] = [200, { jobs: [job({ id: "x1", name: "Trip/a.jpg", size: 2048, state: "done" }), job({ id: "x2", name: "Trip/<b>.jpg", state: "queued" })] }];
    const { ctx, page, problems } = await open({ clock: true });
    for (const c of cases) {
      await push(page, baseRecord({ server: !!c.server, entries: [groupEntry(Object.assign({ highlights }, c.g))] }));
      const r = await rowView(page, "group:g1");
      if (c.sub) assert.equal(r.sub, c.sub);
      if (c.title) assert.equal(r.title, c.title);
      assert.deepEqual(r.buttons, c.buttons, JSON.stringify(c.g));
    }
    await push(page, baseRecord({ entries: [groupEntry({ highlights })] }));
    assert.equal(await page.isVisible('[data-key="group:g1"] .row-extra'), false);
    await page.click('[data-key="group:g1"] [data-expand]');
    assert.deepEqual(await texts(page, '[data-key="group:g1"] .row-extra .member'), ["Trip/a.jpg33 %Sending", "Trip/b.jpgThe receiving device's disk is full.Failed"]);
    assert.equal(await page.getAttribute('[data-key="group:g1"] [data-expand]', "title"), "Collapse");
    await page.click('[data-key="group:g1"] [data-gact="pause"]');
    await waitFor("the group pause", () => fx.of("POST", "/api/groups/g1/pause").length === 1);
    await page.click('[data-key="group:g1"] .see-all');
    await page.waitForSelector(".modal .group-list");
    assert.equal(await page.textContent(".modal h1"), "2 files");
    assert.deepEqual(await texts(page, ".modal .member"), ["Trip/a.jpg2 KBSent", "Trip/<b>.jpg1,000 BQueued"]);
    await page.click(".modal [data-close]");
    assert.equal(await page.locator(".modal").count(), 0);
    await page.click('[data-key="group:g1"] [data-expand]');
    assert.equal(await page.isVisible('[data-key="group:g1"] .row-extra'), false);
    // No highlights: the line says so.
    await push(page, baseRecord({ entries: [groupEntry({ highlights: [] })] }));
    await page.click('[data-key="group:g1"] [data-expand]');
    assert.deepEqual(await texts(page, '[data-key="group:g1"] .row-extra .member'), ["Nothing to point out."]);
    assert.equal(await page.textContent('[data-key="group:g1"] .see-all'), "See all 4 files");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

describe("lots, announcements, notices, rings", () => {
  const lot = (over) => groupEntry(Object.assign({ id: "auto-j1", name: "", lot: true, total: 3, counts: [1, 2, 0, 0, 0, 0, 0, 0], size: 300000, transferred: 0 }, over));

  test("lot cards: titles, detail and buttons; a click on the card toggles it", async () => {
    const cases = [
      { g: {}, title: "3 files to Salon PC", buttons: ["Pause all", "Cancel", "Details"] },
      { g: { direction: "in", state: "paused", counts: [0, 0, 0, 3, 0, 0, 0, 0] }, title: "3 files from Salon PC", buttons: ["Resume all", "Cancel", "Details"] },
      {
        g: { state: "failed", counts: [0, 0, 0, 0, 1, 2, 0, 0], finished_at: NOW - 5000 },
        title: "2 of 3 · 1 failed",
        sub: "to Salon PC · 293 KB · today at 09:59",
        subErr: true,
        buttons: ["Retry", "Remove from the list", "Details"],
      },
      { g: { state: "done", direction: "in", counts: [0, 0, 0, 0, 0, 3, 0, 0], finished_at: NOW - 5000 }, title: "3 files received", buttons: ["Open", "Remove from the list", "Details"] },
      { g: { state: "done", direction: "in", counts: [0, 0, 0, 0, 0, 3, 0, 0], finished_at: NOW - 5000 }, server: true, buttons: ["Remove from the list", "Details"] },
      { g: { state: "canceled", counts: [0, 0, 0, 0, 0, 0, 3, 0], finished_at: NOW - 5000 }, title: "3 files to Salon PC", buttons: ["Remove from the list", "Details"] },
    ];
    const { ctx, page, problems } = await open({ clock: true, locale: "en-GB" });
    for (const c of cases) {
      await push(page, baseRecord({ server: !!c.server, entries: [lot(c.g)] }));
      const r = await rowView(page, "group:auto-j1");
      const name = JSON.stringify(c.g);
      assert.ok(r.cls.split(" ").includes("lot"), name);
      if (c.title) assert.equal(r.title, c.title, name);
      if (c.sub) assert.equal(r.sub, c.sub, name);
      if (c.subErr) assert.equal(await page.locator('[data-key="group:auto-j1"] .row-sub .err-text').count(), 1);
      assert.deepEqual(r.buttons, c.buttons, name);
    }
    await page.click('[data-key="group:auto-j1"] .row-name');
    assert.equal(await page.evaluate(() => !!S.expanded["auto-j1"]), true);
    await page.click('[data-key="group:auto-j1"] [data-gact="remove"]');
    assert.equal(await page.evaluate(() => !!S.expanded["auto-j1"]), true, "a button does not toggle the card");
    await waitFor("the remove", () => fx.of("POST", "/api/groups/auto-j1/remove").length === 1);
    await page.click('[data-key="group:auto-j1"] .row-name');
    assert.equal(await page.evaluate(() => !!S.expanded["auto-j1"]), false);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("lot meter: rate from the group, smoothing, steady remaining time, rounding", async () => {
    const { ctx, page, problems } = await open({ clock: true });
    const meter = async () => (await rowView(page, "group:auto-j1")).sub;
    // No sample span yet: the group's own rate; 137 s left is written 135 s.
    await push(page, baseRecord({ entries: [lot({ rate: 1000, size: 137000, transferred: 0, path: "relay" })] }));
    assert.equal(await meter(), "0 B of 134 KB · 1,000 B/s · relay · 2 min 15 left");
    // One second later 3000 bytes more: instant 3000 B/s, smoothed 1000 + 2000 × 0.3.
    // The clock is set without running timers, so no render tick samples in between.
    await page.clock.setSystemTime(NOW + 1000);
    await push(page, baseRecord({ entries: [lot({ rate: 1000, size: 137000, transferred: 3000, path: "relay" })] }));
    assert.match(await meter(), /^2.9 KB of 134 KB · 1.6 KB\/s · relay · 2 min 15 left$/, "remaining time held for 2 s");
    await page.clock.setSystemTime(NOW + 2000);
    await push(page, baseRecord({ entries: [lot({ rate: 1000, size: 137000, transferred: 6000, path: "relay" })] }));
    // 2 s after it was set, the remaining time follows the smoothed rate: 131000 / 2020 ≈ 64.9 s → 65 s.
    assert.equal(await page.evaluate(() => Math.round(meters["auto-j1"].rate)), 2020);
    assert.equal(await meter(), "5.9 KB of 134 KB · 2 KB/s · relay · 1 min 05 left");
    // Bytes going down (a restart) clear the samples and the rate.
    await page.clock.setSystemTime(NOW + 2300);
    await push(page, baseRecord({ entries: [lot({ rate: 500, size: 137000, transferred: 1000, path: "relay" })] }));
    assert.equal(await page.evaluate(() => meters["auto-j1"].samples.length), 1);
    assert.equal(await page.evaluate(() => Math.round(meters["auto-j1"].rate)), 500);
    // Not running: the rate is not shown.
    await push(page, baseRecord({ entries: [lot({ state: "queued", counts: [0, 3, 0, 0, 0, 0, 0, 0], rate: 500, size: 137000, transferred: 1000 })] }));
    assert.equal(await meter(), "1000 B of 134 KB".replace("1000", "1,000"));
    // The group leaves the record: its meter goes.
    await push(page, baseRecord());
    assert.equal(await page.evaluate(() => "auto-j1" in meters), false);
    const rounding = await page.evaluate(() => [19.4, 22, 137, 599, 600, 745, 3725].map(lotDuration));
    assert.deepEqual(rounding, ["19 s", "20 s", "2 min 15", "10 min 00", "10 min 00", "12 min 30", "1 h 02"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("announcements: once per finished group, not for the past, not after a reload", async () => {
    const named = (over) => groupEntry(Object.assign({ id: "g1", name: "Trip", total: 4 }, over));
    const finishedOld = named({ id: "g0", state: "done", counts: [0, 0, 0, 0, 0, 4, 0, 0], finished_at: NOW - 10000 });
    fx.first = baseRecord({ entries: [finishedOld] });
    const init = () => {
      window.__vibrations = [];
      navigator.vibrate = (ms) => window.__vibrations.push(ms);
    };
    const { ctx, page, problems } = await open({ clock: true, init });
    await push(page, baseRecord({ entries: [finishedOld, named({ state: "running" })] }));
    assert.equal(await page.locator("#toasts .toast").count(), 0, "a group finished before the page opened is not announced");
    const partial = named({ state: "failed", counts: [0, 0, 0, 0, 1, 3, 0, 0], finished_at: NOW - 1000 });
    await push(page, baseRecord({ entries: [finishedOld, partial] }));
    await push(page, baseRecord({ entries: [finishedOld, partial], notice_seq: 0 }));
    assert.equal(await page.locator("#toasts .toast").count(), 1);
    assert.equal(await page.textContent("#toasts .toast-err .toast-title"), "3 of 4 · 1 failed");
    assert.equal(await page.textContent("#toasts .toast-err .toast-body"), "to Salon PC");
    assert.deepEqual(await page.evaluate(() => window.__vibrations), [30]);
    await page.click("#toasts .toast-err .btn");
    await waitFor("the retry", () => fx.of("POST", "/api/groups/g1/retry").length === 1);
    // A group finished longer than 120 s ago, seen for the first time: noted, not shown.
    await push(page, baseRecord({ entries: [finishedOld, partial, named({ id: "g2", state: "done", counts: [0, 0, 0, 0, 0, 4, 0, 0], finished_at: NOW - 121000 })] }));
    // An incoming lot: "ok" with the open action on a desktop page.
    await push(page, baseRecord({ entries: [groupEntry({ id: "auto-x", name: "", lot: true, direction: "in", state: "done", total: 2, counts: [0, 0, 0, 0, 0, 2, 0, 0], finished_at: NOW - 10 })] }));
    await until(page, () => document.querySelectorAll("#toasts .toast-ok").length === 1);
    assert.equal(await page.textContent("#toasts .toast-ok .toast-title"), "2 files received");
    assert.equal(await page.textContent("#toasts .toast-ok .btn"), "Open");
    // A reload notes every finished group on its first record.
    fx.first = baseRecord({ entries: [finishedOld, partial] });
    await page.reload();
    await until(page, () => window.S && S.data !== null);
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#toasts .toast").count(), 0);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("notices: lot members left to their card, only the retained 20, invitation toasts", async () => {
    fx.first = baseRecord({ notice_seq: 10 });
    const { ctx, page, problems } = await open({ clock: true });
    const lotDone = groupEntry({ id: "auto-r1", name: "", lot: true, direction: "in", state: "done", total: 2, counts: [0, 0, 0, 0, 0, 2, 0, 0], finished_at: NOW - 30000 });
    await push(page, baseRecord({
      notice_seq: 12,
      notices: [{ kind: "received", text: "a.jpg", ref: "r1" }, { kind: "received", text: "b.jpg", ref: "r2" }],
      recent_lots: { r1: "auto-r1", r2: "auto-r1" },
      entries: [lotDone],
    }));
    await until(page, () => document.querySelectorAll("#toasts .toast").length === 1);
    assert.equal(await page.textContent("#toasts .toast-title"), "2 files received", "the lot's announcement, not the notices");
    assert.equal(await page.locator('#toasts [data-bump="received"]').count(), 0);
    await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    // 25 notices posted between two records; the record keeps the last 20.
    const many = [];
    for (let i = 0; i < 20; i++) many.push({ kind: "sent", text: "f" + i + ".txt", ref: "s" + i });
    await push(page, baseRecord({ notice_seq: 37, notices: many }));
    await until(page, () => !!document.querySelector('#toasts [data-bump="sent"]'));
    assert.equal(await page.textContent('#toasts [data-bump="sent"] .toast-title'), "20 files sent");
    assert.equal(await page.textContent('#toasts [data-bump="sent"] .toast-body'), "Last: f19.txt");
    // A device that joined by invitation: keep or forget from the toast.
    await push(page, baseRecord({ notice_seq: 38, notices: many.concat([{ kind: "invite_linked", text: "Julie's laptop", ref: "abc" }]) }));
    await until(page, () => document.querySelectorAll("#toasts .toast-info").length === 1);
    assert.equal(await page.textContent("#toasts .toast-info .toast-title"), "A device joined through your invitation");
    assert.deepEqual(await texts(page, "#toasts .toast-info .btn"), ["Keep", "Forget"]);
    await page.click("#toasts .toast-info .btn >> text=Keep");
    await waitFor("the ack", () => fx.of("POST", "/api/vumos/abc/ack").length === 1);
    await push(page, baseRecord({ notice_seq: 39, notices: many.concat([{ kind: "invite_linked", text: "Julie's laptop", ref: "abc" }]) }));
    await until(page, () => document.querySelectorAll("#toasts .toast-info").length === 1);
    await page.click("#toasts .toast-info .btn >> text=Forget");
    await page.waitForSelector(".modal");
    assert.equal(await page.textContent(".modal h2"), "Forget Julie's laptop?");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("bumped toasts on the clock: the timer restarts with each notice, expiry drops the count", async () => {
    fx.first = baseRecord({ notice_seq: 0 });
    const { ctx, page, problems } = await open({ clock: true });
    const notices = [];
    const post = async (kind, text) => {
      notices.push({ kind, text, ref: "r" + notices.length });
      await push(page, baseRecord({ notice_seq: notices.length, notices: notices.slice(-20) }));
    };
    const shown = () => page.$$eval('#toasts [data-bump="received"]', (els) => els.map((e) => e.querySelector(".toast-title").textContent));
    await post("received", "a.txt");
    assert.deepEqual(await shown(), ["File received"]);
    await page.clock.runFor(5000);
    await post("received", "b.txt");
    assert.deepEqual(await shown(), ["2 files received"]);
    await page.clock.runFor(5000); // 10 s after the first, 5 s after the second: still shown
    assert.deepEqual(await shown(), ["2 files received"]);
    await page.clock.runFor(2100);
    assert.deepEqual(await shown(), []);
    await post("received", "c.txt");
    assert.deepEqual(await shown(), ["File received"], "the count starts again");
    // Failures count apart and last 12 s.
    await post("failed", "d.txt");
    await page.clock.runFor(7100);
    assert.deepEqual(await page.$$eval("#toasts [data-bump]", (els) => els.map((e) => e.getAttribute("data-bump"))), ["failed"]);
    await page.clock.runFor(5000);
    assert.equal(await page.locator("#toasts [data-bump]").count(), 0);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("browser notifications while the page is hidden; the background line on a phone host", async () => {
    const init = () => {
      window.__hidden = false;
      window.__notes = [];
      Object.defineProperty(document, "visibilityState", { get: () => (window.__hidden ? "hidden" : "visible") });
      window.Notification = function (title, opts) {
        window.__notes.push([title, opts.body, opts.icon]);
      };
      window.Notification.permission = "granted";
    };
    fx.first = baseRecord({ notice_seq: 0 });
    const { ctx, page, problems } = await open({ init, clock: true });
    const notices = [{ kind: "received", text: "a.txt", ref: "1" }];
    await push(page, baseRecord({ notice_seq: 1, notices }));
    assert.deepEqual(await page.evaluate(() => window.__notes), [], "a visible page shows toasts only");
    await page.evaluate(() => (window.__hidden = true));
    notices.push({ kind: "received", text: "b.txt", ref: "2" }, { kind: "received", text: "c.txt", ref: "3" }, { kind: "failed", text: "d.txt", ref: "4" }, { kind: "failed", text: "e.txt", ref: "5" });
    await push(page, baseRecord({ notice_seq: 5, notices }));
    const lot = groupEntry({ id: "auto-z", name: "", lot: true, direction: "in", state: "done", total: 2, counts: [0, 0, 0, 0, 0, 2, 0, 0], finished_at: NOW - 100 });
    await push(page, baseRecord({ notice_seq: 5, notices, entries: [lot] }));
    assert.deepEqual(await page.evaluate(() => window.__notes), [
      ["2 files received", "b.txt, c.txt", "/assets/icon.svg"],
      ["Transfer failed", "d.txt, e.txt", "/assets/icon.svg"],
      ["2 files received", "from Salon PC", "/assets/icon.svg"],
    ]);
    // A phone host: transfers continue in the background.
    assert.equal(await page.isVisible("#transfers-bg"), false);
    await push(page, baseRecord({ mobile: true, entries: [jobEntry({ state: "running" })], totals: { active: 1, waiting: 0, failed: 0, rate_out: 0, rate_in: 0, pending_bytes: 0, finished: 0 } }));
    assert.equal(await page.evaluate(() => document.getElementById("transfers-bg").hidden), false);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("rings around avatars; flash send off shows no ring, no flight, no vibration", async () => {
    const entries = [
      jobEntry({ id: "o1", state: "running", size: 1000, transferred: 250 }),
      jobEntry({ id: "o2", state: "paused", size: 1000, transferred: 0 }),
      jobEntry({ id: "i1", direction: "in", vumo_id: "def", state: "running", size: 3000, transferred: 1000 }),
      jobEntry({ id: "o3", vumo_id: "ghi", state: "done", size: 3000, transferred: 3000, finished_at: NOW }),
    ];
    const vumos = [
      { id: "abc", name: "Salon PC", online: true, receive: true },
      { id: "def", name: "Phone", online: true, receive: true },
      { id: "ghi", name: "Attic", online: true, receive: true },
    ];
    const init = () => {
      window.__vibrations = [];
      navigator.vibrate = (ms) => window.__vibrations.push(ms);
    };
    fx.first = baseRecord({ vumos, entries });
    const { ctx, page, problems } = await open({ init });
    const rings = () =>
      page.$$eval(".device .avatar", (els) => els.map((a) => [a.closest(".device").dataset.vumo, a.className, a.style.getPropertyValue("--ring")]));
    assert.deepEqual(await rings(), [
      ["abc", "avatar ring", "25.0"],
      ["def", "avatar ring ring-in", "33.3"],
      ["ghi", "avatar", ""],
    ]);
    // The flight: a thumbnail that lands on the avatar and is removed.
    await page.evaluate(() => flashSend("abc", null, 120));
    assert.equal(await page.textContent(".fly-thumb .fly-count"), "99+");
    await until(page, () => !document.querySelector(".fly-thumb"), null, 5000);
    // Flash send off.
    const off = baseRecord({ vumos, entries, settings: { language: "en", server_url: "https://relay.example", quick_send: false } });
    await push(page, off);
    assert.deepEqual((await rings()).map((r) => r[1].includes("ring")), [false, false, false]);
    await page.evaluate(() => flashSend("abc", null, 2));
    assert.equal(await page.locator(".fly-thumb").count(), 0);
    const done = JSON.parse(JSON.stringify(off));
    done.entries.push(groupEntry({ id: "g9", state: "done", counts: [0, 0, 0, 0, 0, 4, 0, 0], finished_at: Date.now() }));
    await push(page, done);
    await page.waitForSelector("#toasts .toast-ok");
    assert.deepEqual(await page.evaluate(() => window.__vibrations), []);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("devices view", () => {
  const dev = (over) => Object.assign({ id: "abc", name: "Salon PC", device_name: "Salon PC", online: true, can_browse: true, receive: true, server: false }, over);

  async function card(page, id) {
    return page.evaluate((i) => {
      const el = document.querySelector('#devices [data-vumo="' + i + '"]');
      if (!el) return null;
      const q = (s) => el.querySelector(s);
      return {
        cls: el.className,
        status: q(".device-status").textContent,
        statusTip: q(".device-status").title,
        tags: Array.from(el.querySelectorAll(".tag")).map((t) => t.textContent + (t.title ? " (" + t.title + ")" : "") + (t.className !== "tag" ? " " + t.className.replace("tag ", "") : "")),
        refusing: q(".refusing-note") ? q(".refusing-note").textContent : null,
        invited: !!q(".invited"),
        actions: Array.from(el.querySelectorAll(".device-actions button")).map((b) => b.getAttribute("data-action") + ":" + b.textContent + (b.title ? " (" + b.title + ")" : "")),
        menu: q(".device-more") ? q(".device-more").getAttribute("aria-label") : null,
      };
    }, id);
  }

  test("cards: state, kind, path tags and reasons, refusal, invitation banner, server page", async () => {
    const cases = [
      {
        v: dev({ path: "lan" }),
        entries: [jobEntry({ state: "running" }), groupEntry({ counts: [2, 0, 0, 0, 0, 0, 0, 0] })],
        want: { cls: "card device online", status: "Online · 3 in progress", statusTip: "computer · on the local network, end-to-end encrypted", tags: ["computer", "local path-lan"] },
      },
      {
        v: dev({ path: "relay", path_reason: "busy" }),
        want: {
          status: "Online",
          statusTip: "computer · through the relay, end-to-end encrypted · The direct link is busy.",
          tags: ["computer", "relay (The direct link is busy.) path-relay"],
        },
      },
      { v: dev({ path: "relay", path_reason: "no_candidate" }), want: { tags: ["computer", "relay (The direct link is not available right now.) path-relay"] } },
      { v: dev({ online: false, path: "lan", server: true }), want: { cls: "card device offline nas", status: "Offline", statusTip: "server", tags: ["server"] } },
      { v: dev({ receive: false }), want: { cls: "card device online refusing", refusing: "Files refused" } },
      { v: dev({ invited: true }), want: { invited: true } },
      { v: dev({ invited: true, family_member: true }), want: { invited: false, tags: ["Family", "computer"] } },
      { v: dev({ can_browse: false }), want: { statusTip: "computer · Update Vumo on that device to browse its folders.", actions: ["pick-files:Send (Choose files to send to Salon PC)"] } },
      { v: dev({ online: false, can_browse: false }), server: true, want: { actions: [] } },
      { v: dev({ online: false, can_browse: false }), mobile: true, want: { actions: ["upload-files:Send (Choose files to send)"] } },
      { v: dev({ name: '<img src=x onerror="boom()">', online: false, can_browse: false }), want: { menu: 'Options for <img src=x onerror="boom()">' } },
    ];
    const { ctx, page, problems } = await open();
    for (const c of cases) {
      await push(page, baseRecord({ vumos: [c.v], entries: c.entries || [], server: !!c.server, mobile: !!c.mobile }));
      const r = await card(page, "abc");
      for (const k of Object.keys(c.want)) assert.deepEqual(r[k], c.want[k], JSON.stringify(c.v) + " " + k);
    }
    assert.equal(await page.locator("#devices img").count(), 0, "names from devices are text");
    assert.deepEqual(problems.filter((p) => !p.includes("/api/remote/")), []);
    await ctx.close();
  });

  test("remote shares: the browse button once they arrive, none for offline devices, denied note, refresh after 60 s", async () => {
    const vumos = [dev({ id: "abc" }), dev({ id: "off", name: "Attic", online: false })];
    let answer = null;
    fx.replies["GET /api/remote/abc/shares"] = () => new Promise((r) => (answer = r));
    fx.first = baseRecord({ vumos });
    const { ctx, page, problems } = await open({ clock: true, tolerated: (u) => u.pathname.startsWith("/api/remote/") });
    await waitFor("the shares request", () => answer !== null);
    assert.deepEqual((await card(page, "abc")).actions, ["pick-files:Send (Choose files to send to Salon PC)"]);
    answer([200, { shares: [{ id: "s1", name: "Photos", writable: false }, { id: "s2", name: "Docs" }, { id: "s3", name: "Music" }, { id: "s4", name: "Films" }] }]);
    await until(page, () => !!document.querySelector('[data-action="browse"]'));
    assert.equal(await page.getAttribute('[data-action="browse"]', "title"), "Shared with you: Photos, Docs, Music and 1 more");
    // Clicking browse goes to the last fragment remembered for the device, else its root.
    await page.click('[data-action="browse"]');
    await until(page, () => location.hash === "#/parcourir/abc");
    await page.evaluate(() => {
      localStorage.setItem("vumo.browse.abc", "#/parcourir/abc/s2/Work");
      location.hash = "#/";
    });
    await until(page, () => S.route.name === "home");
    await page.click('[data-action="browse"]');
    await until(page, () => location.hash === "#/parcourir/abc/s2/Work");
    await page.evaluate(() => (location.hash = "#/"));
    assert.equal(fx.of("GET", "/api/remote/off/shares").length, 0, "an offline device is never asked");
    assert.equal(fx.of("GET", "/api/remote/abc/shares").length, 1);
    // 60 s later the entry is refreshed; a refusal keeps no list and adds the note.
    fx.replies["GET /api/remote/abc/shares"] = [400, { error: "share_denied" }];
    await page.evaluate(() => (S.remoteShares.abc.shares = null));
    await page.clock.runFor(61000);
    await waitFor("the refresh", () => fx.of("GET", "/api/remote/abc/shares").length === 2);
    await until(page, () => S.remoteShares.abc && S.remoteShares.abc.error === "share_denied");
    const r = await card(page, "abc");
    assert.equal(r.statusTip, "computer · It doesn't share any folder with you.");
    assert.deepEqual(r.actions, ["pick-files:Send (Choose files to send to Salon PC)"]);
    // Going offline drops the entry.
    await push(page, baseRecord({ vumos: [dev({ online: false })] }));
    assert.equal(await page.evaluate(() => "abc" in S.remoteShares), false);
    assert.deepEqual(problems.filter((p) => !p.includes("/api/remote/")), []);
    await ctx.close();
  });

  test("empty, joining and pending states", async () => {
    fx.first = baseRecord({ vumos: [] });
    const { ctx, page, problems } = await open();
    assert.equal(await page.isVisible("#add-device"), false);
    assert.equal(await page.textContent("#devices .empty-devices .btn"), "Link a device");
    assert.deepEqual(await texts(page, "#devices .legal a"), ["Terms of use", "Privacy"]);
    await push(page, baseRecord({ vumos: [], joining: [{ inviter_id: "x", inviter_name: "Marie", started_at: 1 }, { inviter_id: "y", inviter_name: "<Paul>", started_at: 2 }] }));
    assert.equal(await page.textContent("#devices .linking h3"), "Joining Marie, <Paul>…");
    await page.click('#devices [data-action="pair-enter"]');
    assert.equal(await page.getAttribute('.modal [data-ptab="enter"]', "aria-selected"), "true");
    await page.evaluate(() => closeModal());
    await push(page, baseRecord({ vumos: [dev({ pending: true, online: false })] }));
    assert.equal(await page.isVisible("#add-device"), true);
    const r = await page.evaluate(() => ({
      cls: document.querySelector("#devices .device").className,
      status: document.querySelector("#devices .device-status").textContent,
      buttons: Array.from(document.querySelectorAll("#devices .device button")).map((b) => b.textContent),
    }));
    assert.deepEqual(r, { cls: "card device offline pending", status: "Waiting for your approval", buttons: ["Approve", "Decline"] });
    await page.click('[data-action="vumo-approve"]');
    await page.click('[data-action="vumo-refuse"]');
    await waitFor("both answers", () => fx.of("POST", "/api/vumos/abc/approve").length === 1 && fx.of("POST", "/api/vumos/abc/forget").length === 1);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("invitation banner: keep, and forget after the browser's confirmation", async () => {
    fx.first = baseRecord({ vumos: [dev({ invited: true, name: "Julie" })] });
    const { ctx, page, problems } = await open();
    assert.equal(await page.getAttribute(".device .invited", "title"), "This device used one of your invitation links.");
    await page.click('[data-action="vumo-ack"]');
    await waitFor("the ack", () => fx.of("POST", "/api/vumos/abc/ack").length === 1);
    const answers = [false, true];
    const asked = [];
    page.on("dialog", (d) => {
      asked.push(d.type() + ": " + d.message());
      if (answers.shift()) d.accept();
      else d.dismiss();
    });
    await page.click('[data-action="vumo-forget-invited"]');
    await waitFor("the first question", () => asked.length === 1);
    await page.waitForTimeout(200);
    assert.equal(fx.of("POST", "/api/vumos/abc/forget").length, 0, "dismissed: nothing sent");
    await page.click('[data-action="vumo-forget-invited"]');
    await waitFor("the forget", () => fx.of("POST", "/api/vumos/abc/forget").length === 1);
    assert.deepEqual(asked, ["confirm: Forget Julie? It will no longer be linked to this device.", "confirm: Forget Julie? It will no longer be linked to this device."]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("device menu: items by page and device, receive and clipboard switches, rename, forget, report", async () => {
    fx.first = baseRecord({ vumos: [dev({ receive: false, clipboard_cap: true, clipboard: true })] });
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname.startsWith("/api/vumos/") });
    const items = async () => {
      await page.click(".device-more");
      await page.waitForSelector(".menu");
      return page.$$eval(".menu button", (bs) => bs.map((b) => b.textContent + (b.hasAttribute("aria-checked") ? "=" + b.getAttribute("aria-checked") : "")));
    };
    assert.deepEqual(await items(), ["Send a folder", "Share a folder with it", "Accept its files=false", "Shared clipboard=true", "Rename", "Report", "Forget this device"]);
    await page.click(".menu >> text=Accept its files");
    assert.equal(await page.locator(".menu").count(), 0);
    await waitFor("the receive switch", () => fx.of("POST", "/api/vumos/abc/receive").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/vumos/abc/receive")[0].body), { allow: true });
    await items();
    await page.click(".menu >> text=Shared clipboard");
    await waitFor("the clipboard switch", () => fx.of("POST", "/api/vumos/abc/clipboard").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/vumos/abc/clipboard")[0].body), { enabled: false });
    await push(page, baseRecord({ server: true, vumos: [dev({})] }));
    assert.deepEqual(await items(), ["Share a folder with it", "Accept its files=true", "Rename", "Report", "Forget this device"]);
    await page.click(".menu >> text=Share a folder with it");
    await until(page, () => location.hash === "#/partages/abc");
    await page.evaluate(() => (location.hash = "#/"));
    await push(page, baseRecord({ vumos: [dev({})] }));

    // Rename: a refusal stays in the dialog; success closes it.
    fx.replies["POST /api/vumos/abc/rename"] = (req, e) => (JSON.parse(e.body).name === "" ? [400, { error: "device_name_invalid" }] : [204, null]);
    await items();
    await page.click(".menu >> text=Rename");
    await page.waitForSelector(".modal form.rename");
    assert.equal(await page.inputValue(".modal input"), "Salon PC");
    await page.fill(".modal input", "");
    await page.press(".modal input", "Enter");
    await until(page, () => document.querySelector(".modal .form-error").textContent !== "");
    assert.equal(await page.textContent(".modal .form-error"), "Invalid name (1 to 64 characters).");
    await page.fill(".modal input", "Living room");
    await page.click(".modal [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.deepEqual(fx.of("POST", "/api/vumos/abc/rename").map((r) => JSON.parse(r.body)), [{ name: "" }, { name: "Living room" }]);

    // Forget: a confirmation, then the request.
    await items();
    await page.click(".menu >> text=Forget this device");
    assert.equal(await page.textContent(".modal h2"), "Forget Salon PC?");
    await page.click(".modal [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.equal(fx.of("POST", "/api/vumos/abc/forget").length, 1);

    // Report: reasons, text, forget switch; relays without reports get the other way.
    fx.replies["POST /api/vumos/abc/report"] = [502, { error: "report_unsupported" }];
    await items();
    await page.click(".menu >> text=Report");
    await page.waitForSelector(".modal form.report");
    assert.equal(await page.textContent(".modal h1"), "Report Salon PC");
    assert.deepEqual(await page.$$eval('.modal input[name="reason"]', (rs) => rs.map((r) => r.value + (r.checked ? "*" : ""))), ["illicit*", "unsolicited", "harassment", "other"]);
    assert.equal(await page.evaluate(() => document.querySelector(".modal").classList.contains("page")), true);
    await page.check('.modal input[value="harassment"]');
    await page.fill(".modal textarea", "Sends me junk");
    await page.check('.modal input[name="forget"]');
    await page.click(".modal [data-go]");
    await until(page, () => !!document.querySelector(".modal .form-error a"));
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/vumos/abc/report")[0].body), { reason: "harassment", text: "Sends me junk", forget: true });
    assert.equal(await page.textContent(".modal .form-error"), "This relay doesn't take reports. Report it another way");
    assert.equal(await page.getAttribute(".modal .form-error a", "href"), "https://vumo.example/abus.html");
    assert.equal(await page.isEnabled(".modal [data-go]"), true);
    fx.replies["POST /api/vumos/abc/report"] = [204, null];
    await page.click(".modal [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    await page.waitForSelector("#toasts .toast-ok");
    assert.equal(await page.textContent("#toasts .toast-ok .toast-title"), "Report sent");
    assert.equal(await page.textContent("#toasts .toast-ok .toast-body"), "The device has been forgotten.");
    assert.deepEqual(problems.filter((p) => !p.includes("/api/vumos/")), []);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("sending from the page", () => {
  const two = [
    { id: "abc", name: "Salon PC", online: true, can_browse: true, receive: true },
    { id: "def", name: "Phone", online: false, can_browse: false, receive: true },
  ];

  // Drags files over (and drops them on) the element under a selector, or the
  // page's empty corner when none is given.
  async function drag(page, selector, files, drop) {
    return page.evaluate(
      ({ selector, files, drop }) => {
        const dt = new DataTransfer();
        files.forEach((f) => dt.items.add(new File([f.body || "x"], f.name, { type: f.type || "text/plain" })));
        const target = selector ? document.querySelector(selector) : document.body;
        const r = selector ? target.getBoundingClientRect() : { left: 2, top: window.innerHeight - 4, width: 0, height: 0 };
        const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true, dataTransfer: dt };
        target.dispatchEvent(new DragEvent("dragenter", at));
        target.dispatchEvent(new DragEvent("dragover", at));
        const seen = {
          overlay: !document.getElementById("drop-overlay").hidden,
          message: document.getElementById("drop-message").textContent,
          dragged: Array.from(document.querySelectorAll(".device.drag")).map((c) => c.dataset.vumo),
        };
        if (drop) target.dispatchEvent(new DragEvent("drop", at));
        else target.dispatchEvent(new DragEvent("dragleave", at));
        seen.after = !document.getElementById("drop-overlay").hidden;
        seen.draggedAfter = document.querySelectorAll(".device.drag").length;
        return seen;
      },
      { selector, files, drop }
    );
  }

  test("drag messages, highlights, and where a drop goes", async () => {
    fx.first = baseRecord({ vumos: two });
    const { ctx, page, problems } = await open();
    const over = await drag(page, '.device[data-vumo="def"] .device-name', [{ name: "a.txt" }], false);
    assert.deepEqual(over, { overlay: true, message: "Release to send to Phone", dragged: ["def"], after: false, draggedAfter: 0 });
    assert.equal((await drag(page, null, [{ name: "a.txt" }], false)).message, "Drop on a device to send");
    // A drop on no card with two devices asks to choose.
    await drag(page, null, [{ name: "a.txt" }], true);
    await page.waitForSelector("#toasts .toast-info");
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Choose a device", "Drop the files on the device to send them to."]);
    // One device: it is the target wherever the drop lands.
    await push(page, baseRecord({ vumos: [two[0]] }));
    assert.equal((await drag(page, null, [{ name: "a.txt" }], false)).message, "Release to send to Salon PC");
    await drag(page, null, [{ name: "one.txt" }], true);
    await waitFor("the upload", () => fx.uploads().length === 1);
    assert.deepEqual(fx.uploads()[0], { vumo_id: "abc", name: "one.txt" });
    assert.equal(fx.of("POST", "/api/upload")[0].headers["x-vumo"], "1");
    // No device at all.
    await push(page, baseRecord({ vumos: [] }));
    assert.equal((await drag(page, null, [{ name: "a.txt" }], false)).message, "Link a device first to send it files");
    await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    await drag(page, null, [{ name: "a.txt" }], true);
    await page.waitForSelector("#toasts .toast-info");
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["No linked device", "Link a device first."]);
    // A drag without files (text) shows nothing.
    const text = await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "hello");
      document.body.dispatchEvent(new DragEvent("dragenter", { bubbles: true, dataTransfer: dt }));
      return !document.getElementById("drop-overlay").hidden;
    });
    assert.equal(text, false);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("three loose files dropped on a card make one lot; the remembered device", async () => {
    fx.first = baseRecord({ vumos: two });
    const { ctx, page, problems } = await open();
    await drag(page, '.device[data-vumo="abc"]', [{ name: "a.jpg", type: "image/jpeg" }, { name: "b.txt" }, { name: "c.txt" }], true);
    await waitFor("three uploads", () => fx.uploads().length === 3);
    // Three run at once, so they may reach the server in any order.
    const ups = fx.uploads().sort((x, y) => (x.name < y.name ? -1 : 1));
    assert.deepEqual(ups.map((u) => u.name), ["a.jpg", "b.txt", "c.txt"]);
    assert.ok(/^[0-9a-f]{32}$/.test(ups[0].group_id), ups[0].group_id);
    assert.ok(ups.every((u) => u.group_id === ups[0].group_id && u.group_name === "" && u.vumo_id === "abc"));
    assert.equal(await page.evaluate(() => localStorage.getItem("vumo.last")), "abc");
    await page.waitForSelector("#toasts .toast-info");
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Preparing the files", "3 files to Salon PC"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("dropped folders: walked in batches, skipped names, one group per folder", async () => {
    fx.first = baseRecord({ vumos: two });
    const { ctx, page, problems } = await open();
    const r = await page.evaluate(async () => {
      // Entries as the browser hands them over, reading one entry per batch.
      const file = (name) => ({ isFile: true, isDirectory: false, name, file: (ok) => ok(new File(["x"], name)) });
      const dir = (name, children) => ({
        isFile: false,
        isDirectory: true,
        name,
        createReader() {
          let i = 0;
          return { readEntries: (ok) => setTimeout(() => ok(i < children.length ? [children[i++]] : []), 0) };
        },
      });
      const trip = dir("Trip", [file("a.jpg"), dir("sub", [file("b.jpg"), dir("empty", [])]), file(".DS_Store"), file("Thumbs.db")]);
      const item = (entry, plain) => ({ kind: "file", webkitGetAsEntry: () => entry, getAsFile: () => plain });
      const one = await collectDropped({ items: [item(trip)] });
      const mixed = await collectDropped({ items: [item(null, new File(["y"], "loose.txt")), item(dir("Album", [file("c.png")]))] });
      const view = (items) => items.map((it) => [it.name, it.group ? it.group.name : null, it.group ? it.group.id.length : 0]);
      return { one: view(one), sameGroup: one[0].group === one[1].group, mixed: view(mixed), empty: view(await collectDropped({ items: [item(dir("Nothing", []))] })) };
    });
    assert.deepEqual(r.one, [["Trip/a.jpg", "Trip", 32], ["Trip/sub/b.jpg", "Trip", 32]]);
    assert.equal(r.sameGroup, true);
    assert.deepEqual(r.mixed, [["loose.txt", null, 0], ["Album/c.png", "Album", 32]]);
    assert.deepEqual(r.empty, []);
    // The mixed drop queued: the folder keeps its group, the single loose file has none.
    await page.evaluate(async () => {
      const f = { isFile: true, isDirectory: false, name: "c.png", file: (ok) => ok(new File(["x"], "c.png")) };
      const album = { isDirectory: true, name: "Album", createReader: () => { let done = false; return { readEntries: (ok) => ok(done ? [] : ((done = true), [f])) }; } };
      const items = await collectDropped({ items: [{ kind: "file", webkitGetAsEntry: () => null, getAsFile: () => new File(["y"], "loose.txt") }, { kind: "file", webkitGetAsEntry: () => album }] });
      queueUploads("abc", items, null);
    });
    await waitFor("two uploads", () => fx.uploads().length === 2);
    const ups = fx.uploads().sort((x, y) => (x.name < y.name ? -1 : 1));
    assert.deepEqual(ups[1], { vumo_id: "abc", name: "loose.txt" });
    assert.equal(ups[0].name, "Album/c.png");
    assert.equal(ups[0].group_name, "Album");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("uploads: three at a time, rows, the cancel series, failures, the leave guard", async () => {
    fx.first = baseRecord({ vumos: two });
    fx.holdUploads = true;
    const { ctx, page, problems } = await open();
    await page.evaluate(() => {
      const items = [];
      for (let i = 0; i < 10; i++) items.push({ file: new File(["0123456789"], "f" + i + ".bin"), name: "f" + i + ".bin", group: null });
      queueUploads("abc", items, null);
    });
    await waitFor("three uploads", () => fx.held.length === 3);
    await page.waitForTimeout(300);
    assert.equal(fx.uploads().length, 3, "no more than three at once");
    const rows = await page.$$eval("#transfers-active > .row", (els) => els.map((e) => e.getAttribute("data-key").slice(0, 2) + e.querySelector(".row-sub").textContent));
    assert.equal(rows.length, 3);
    // Seven wait behind the three that run, whichever row says it.
    for (const row of rows) {
      assert.ok(row.startsWith("u:to Salon PC · local copy "), row);
      assert.ok(row.endsWith(" · 7 more waiting"), row);
    }
    // One finishes: the next starts.
    fx.release(1);
    await waitFor("the fourth upload", () => fx.uploads().length === 4);
    // Leaving asks for confirmation while uploads run.
    let asked = null;
    page.once("dialog", (d) => {
      asked = d.type();
      d.dismiss();
    });
    await page.close({ runBeforeUnload: true }).catch(() => {});
    await waitFor("the leave question", () => asked !== null);
    assert.equal(asked, "beforeunload");
    assert.equal(page.isClosed(), false);
    // Cancelling one of the three running: all stop, the six waiting are dropped.
    await page.click("#transfers-active [data-upcancel]");
    await until(page, () => S.uploads.length === 0);
    await page.waitForSelector("#toasts .toast-info >> text=Uploads canceled");
    assert.equal(await page.textContent("#toasts .toast-info:last-child .toast-body"), "7 files not sent");
    await page.waitForTimeout(300);
    assert.equal(fx.uploads().length, 4, "nothing started after the cancel");
    await waitFor("the aborted requests", () => fx.held.every((h) => h.entry.closed));
    assert.equal(await page.locator("#transfers-active > .row").count(), 0);

    // Failures: each reported on its own, the queue goes on.
    fx.holdUploads = false;
    fx.replies["POST /api/upload"] = (req) => {
      const name = new URL(req.url, "http://x").searchParams.get("name");
      if (name === "bad.txt") return [400, { error: "vumo_unknown" }];
      if (name === "odd.txt") return [500, "<html>"];
      return [200, { id: "j" }];
    };
    await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    await page.evaluate(() => {
      const mk = (n) => ({ file: new File(["x"], n), name: n, group: null });
      queueUploads("abc", [mk("bad.txt"), mk("odd.txt"), mk("fine.txt")], null);
    });
    await waitFor("three more uploads", () => fx.uploads().length === 7);
    await until(page, () => document.querySelectorAll("#toasts .toast-err").length === 2);
    const errs = await page.$$eval("#toasts .toast-err", (els) => els.map((e) => e.querySelector(".toast-title").textContent + " / " + e.querySelector(".toast-body").textContent));
    assert.deepEqual(errs.sort(), ["Couldn't add bad.txt / This device isn't linked any more.", "Couldn't add odd.txt / Something went wrong. Try again in a moment."]);
    assert.ok(problems.every((p) => p.includes("/api/upload")), problems.join("\n"));
    await ctx.close();
  });

  test("upload rows: three at once wait for nothing; a row gives way to its job's row with no gap", async () => {
    fx.first = baseRecord({ vumos: two });
    fx.holdUploads = true;
    const { ctx, page, problems } = await open();
    await page.evaluate(() => {
      const items = ["a.bin", "b.bin", "c.bin"].map((n) => ({ file: new File(["0123456789"], n), name: n, group: { id: "g".repeat(32), name: "Box" } }));
      queueUploads("abc", items, null);
    });
    await waitFor("three uploads", () => fx.held.length === 3);
    const subs = await page.$$eval("#transfers-active > .row .row-sub", (els) => els.map((e) => e.textContent));
    assert.equal(subs.length, 3);
    for (const sub of subs) assert.ok(!sub.includes("waiting"), sub);
    // The program takes the first file: its row stays (with nothing left to
    // cancel) until a record shows the job, then the job's row has its place.
    fx.release(1);
    await until(page, () => S.uploads.some((u) => u.job === "j"));
    const kept = await page.evaluate(() => S.uploads.find((u) => u.job === "j").key);
    assert.equal(await page.locator('[data-key="u:' + kept + '"]').count(), 1);
    assert.equal(await page.locator('[data-key="u:' + kept + '"] [data-upcancel]').count(), 0);
    const job = { id: "j", direction: "out", vumo_id: "abc", name: "a.bin", size: 10, transferred: 0, rate: 0, state: "queued", attempts: 0, created_at: Date.now(), group_id: "g".repeat(32) };
    const group = { id: "g".repeat(32), name: "Box", direction: "out", vumo_id: "abc", state: "queued", total: 1, counts: [0, 1, 0, 0, 0, 0, 0, 0], size: 10, transferred: 0, rate: 0, created_at: Date.now(), highlights: [] };
    await push(page, baseRecord({ vumos: two, entries: [{ kind: "group", group }], recent_lots: { j: group.id } }));
    assert.equal(await page.locator('[data-key="u:' + kept + '"]').count(), 0);
    assert.equal(await page.locator('[data-key="group:' + group.id + '"]').count(), 1);
    assert.equal(await page.evaluate(() => S.uploads.length), 2);
    fx.release();
    await ctx.close();
    assert.deepEqual(problems, []);
  });

  test("browser chooser: files from a phone page's send button, a folder with its group", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-pick-"));
    fs.mkdirSync(path.join(dir, "Trip", "sub"), { recursive: true });
    fs.writeFileSync(path.join(dir, "Trip", "a.jpg"), "a");
    fs.writeFileSync(path.join(dir, "Trip", "sub", "b.jpg"), "b");
    fs.writeFileSync(path.join(dir, "Trip", ".DS_Store"), "junk");
    fs.writeFileSync(path.join(dir, "one.txt"), "1");
    fs.writeFileSync(path.join(dir, "two.txt"), "2");
    try {
      fx.first = baseRecord({ vumos: two, mobile: true });
      const { ctx, page, problems } = await open();
      let chooser = page.waitForEvent("filechooser");
      await page.click('.device[data-vumo="abc"] [data-action="upload-files"]');
      await (await chooser).setFiles([path.join(dir, "one.txt"), path.join(dir, "two.txt")]);
      await waitFor("two uploads", () => fx.uploads().length === 2);
      let ups = fx.uploads().sort((x, y) => (x.name < y.name ? -1 : 1));
      assert.deepEqual(ups.map((u) => u.name), ["one.txt", "two.txt"]);
      assert.ok(ups[0].group_id && ups[0].group_id === ups[1].group_id && ups[0].group_name === "");
      chooser = page.waitForEvent("filechooser");
      await page.evaluate(() => chooseUploads("abc", null, true));
      await (await chooser).setFiles(path.join(dir, "Trip"));
      await waitFor("two more uploads", () => fx.uploads().length === 4);
      ups = fx.uploads().slice(2).sort((x, y) => (x.name < y.name ? -1 : 1));
      assert.deepEqual(ups.map((u) => u.name), ["Trip/a.jpg", "Trip/sub/b.jpg"]);
      assert.ok(ups.every((u) => u.group_name === "Trip" && u.group_id === ups[0].group_id && /^[0-9a-f]{32}$/.test(u.group_id)));
      assert.deepEqual(problems, []);
      await ctx.close();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("native chooser: paths sent, a cancel sends nothing, a missing chooser is reported", async () => {
    fx.first = baseRecord({ vumos: two });
    const picks = [[200, { paths: ["/home/u/a.txt", "/home/u/b.txt"] }], [200, { paths: [] }], [503, { error: "picker_unavailable" }]];
    fx.replies["POST /api/pick"] = () => picks.shift();
    fx.replies["POST /api/send"] = [200, { queued: 2 }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/pick" });
    await page.click('.device[data-vumo="abc"] [data-action="pick-files"]');
    await page.waitForSelector("#toasts .toast-info");
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/pick")[0].body), { kind: "files" });
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/send")[0].body), { vumo_id: "abc", paths: ["/home/u/a.txt", "/home/u/b.txt"] });
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Sending", "2 files on their way to Salon PC"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("vumo.last")), "abc");
    await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    // The folder item of the menu asks for folders; the user cancels.
    await page.click('.device[data-vumo="abc"] .device-more');
    await page.click(".menu >> text=Send a folder");
    await waitFor("the second pick", () => fx.of("POST", "/api/pick").length === 2);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/pick")[1].body), { kind: "folders" });
    await page.waitForTimeout(300);
    assert.equal(fx.of("POST", "/api/send").length, 1);
    assert.equal(await page.locator("#toasts .toast").count(), 0);
    // No chooser here: the browser's own file input takes its place, and the
    // files go up as dropped ones do; the next send goes straight to it.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-pick-"));
    try {
      fs.writeFileSync(path.join(dir, "one.txt"), "1");
      let chooser = page.waitForEvent("filechooser");
      await page.click('.device[data-vumo="abc"] [data-action="pick-files"]');
      await (await chooser).setFiles(path.join(dir, "one.txt"));
      await waitFor("the upload", () => fx.uploads().length === 1);
      assert.deepEqual(fx.uploads()[0], { vumo_id: "abc", name: "one.txt" });
      assert.equal(await page.locator("#toasts .toast-err").count(), 0);
      chooser = page.waitForEvent("filechooser");
      await page.click('.device[data-vumo="abc"] [data-action="pick-files"]');
      await (await chooser).setFiles(path.join(dir, "one.txt"));
      await waitFor("the second upload", () => fx.uploads().length === 2);
      assert.equal(fx.of("POST", "/api/pick").length, 3, "the native chooser is not asked again");
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
    assert.ok(problems.every((p) => p.includes("/api/pick")), problems.join("\n"));
    await ctx.close();
  });

  test("staged selection: items, devices in order, the send; an expired one", async () => {
    const vumos = [
      { id: "p1", name: "Pending", pending: true, online: true, receive: true },
      { id: "o1", name: "Old laptop", online: false, receive: true },
      { id: "n1", name: "NAS", online: true, server: true, receive: true },
      { id: "l1", name: "Last one", online: false, receive: true },
    ];
    fx.first = baseRecord({ vumos });
    fx.replies["GET /api/stage/s1"] = [200, { items: [{ name: "Photos", is_dir: true, size: 4096 }, { name: "notes.txt", is_dir: false, size: 1536 }] }];
    fx.replies["GET /api/stage/gone"] = [404, { error: "stage_unknown" }];
    fx.replies["POST /api/stage/s1/send"] = [200, { queued: 5 }];
    const { ctx, page, problems } = await open({ query: "?stage=s1", init: () => localStorage.setItem("vumo.last", "l1"), tolerated: (u) => u.pathname === "/api/stage/gone" });
    await page.waitForSelector(".modal .stage-items");
    assert.equal(await page.textContent(".modal h1"), "Send 2 items");
    assert.deepEqual(await texts(page, ".modal .stage-items .member"), ["Photosfolder", "notes.txt1.5 KB"]);
    assert.deepEqual(await page.$$eval(".modal [data-stage-to]", (bs) => bs.map((b) => b.dataset.stageTo + ":" + b.textContent + (b.title ? " (" + b.title + ")" : ""))), [
      "l1:LOLast oneOffline (Offline: the files leave as soon as it is back.)",
      "n1:NAS",
      "o1:OLOld laptopOffline (Offline: the files leave as soon as it is back.)",
    ]);
    assert.equal(await page.evaluate(() => S.nbStage), "s1");
    await page.click('.modal [data-stage-to="n1"]');
    await until(page, () => !document.querySelector(".modal"));
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/stage/s1/send")[0].body), { vumo_id: "n1" });
    assert.equal(await page.evaluate(() => localStorage.getItem("vumo.last")), "n1");
    assert.equal(await page.evaluate(() => S.nbStage), null);
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Sending", "5 files on their way to NAS"]);
    await page.evaluate(() => openStage("gone"));
    await page.waitForSelector("#toasts .toast-err");
    assert.deepEqual(await texts(page, "#toasts .toast-err .toast-text > div"), ["Can't send this selection", "The selection has expired. Hand the files over again."]);
    // Nobody to send to and no one-time sending (a server page): the line says to link first.
    await push(page, baseRecord({ vumos: [], server: true }));
    await page.evaluate(() => openStage("s1"));
    await page.waitForSelector(".modal .stage-items");
    assert.equal(await page.textContent(".modal p.muted"), "Link a device first.");
    assert.deepEqual(problems.filter((p) => !p.includes("/api/stage/gone")), []);
    await ctx.close();
  });

  test("drops on the browse route: refusals, and uploads into the open share", async () => {
    const dev = (over) => Object.assign({ id: "abc", name: "Salon PC", online: true, can_browse: true, receive: true, share_write: true }, over);
    fx.first = baseRecord({ vumos: [dev()] });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Photos", writable: true }, { id: "s2", name: "Docs", writable: false }] }];
    const { ctx, page, problems } = await open();
    await until(page, () => S.remoteShares.abc && S.remoteShares.abc.shares);
    const cases = [
      { hash: "#/parcourir/abc", rec: dev(), refusal: "Open a shared folder first." },
      { hash: "#/parcourir/abc/s1", rec: dev({ share_write: false }), refusal: "That device needs a newer Vumo to receive files in its folders." },
      { hash: "#/parcourir/abc/s2", rec: dev(), refusal: "This shared folder is read-only." },
      { hash: "#/parcourir/abc/s9", rec: dev(), refusal: "The device is offline." },
    ];
    for (const c of cases) {
      await push(page, baseRecord({ vumos: [c.rec] }));
      await page.evaluate((h) => (location.hash = h), c.hash);
      await until(page, (h) => location.hash === h && S.route.name === "browse", c.hash);
      assert.equal((await drag(page, null, [{ name: "a.txt" }], false)).message, "Files can't be dropped here", c.hash);
      await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
      await drag(page, null, [{ name: "a.txt" }], true);
      await page.waitForSelector("#toasts .toast-info");
      assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Can't drop here", c.refusal], c.hash);
    }
    await push(page, baseRecord({ vumos: [dev()] }));
    await page.evaluate(() => (location.hash = "#/parcourir/abc/s1/2024/Summer%20trip"));
    await until(page, () => S.route.path === "2024/Summer trip");
    assert.equal((await drag(page, null, [{ name: "a.txt" }], false)).message, "Release to add to Photos / 2024 / Summer trip");
    await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    await drag(page, null, [{ name: "beach.jpg" }], true);
    await waitFor("the upload", () => fx.uploads().length === 1);
    assert.deepEqual(fx.uploads()[0], { vumo_id: "abc", name: "beach.jpg", share: "s1", dir: "2024/Summer trip" });
    assert.deepEqual(await texts(page, "#toasts .toast-info .toast-text > div"), ["Preparing the files", "1 file into Photos / 2024 / Summer trip on Salon PC"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

// ---------------------------------------------------------------------------

describe("what the page says while it cannot work", () => {
  test("relay banner: why the relay cannot be reached, kept while connecting, gone once online; retry now", async () => {
    const offline = (error, reason) => baseRecord({ relay: { status: "offline", error, reason, since: 0 }, settings: { language: "en", server_url: "https://127.0.0.1:47300" } });
    const cases = [
      { reason: "refused", text: "Vumo can't reach its relay at https://127.0.0.1:47300: nothing answers at this address." },
      { reason: "dns", text: "Vumo can't reach its relay at https://127.0.0.1:47300: this name is unknown on the network." },
      { reason: "timeout", text: "Vumo can't reach its relay at https://127.0.0.1:47300: it doesn't answer." },
      {
        reason: "tls",
        text: "Vumo can't reach its relay at https://127.0.0.1:47300: no secure connection could be made. A relay without TLS needs an address that starts with http://.",
      },
      { reason: "answer", text: "Vumo can't reach its relay at https://127.0.0.1:47300: something answers there, but not a Vumo relay." },
      { reason: undefined, text: "Vumo can't reach its relay at https://127.0.0.1:47300: it can't be reached. Check the internet connection." },
    ];
    const { ctx, page, problems } = await open();
    const banner = () => page.evaluate(() => {
      const b = document.getElementById("relay-banner");
      return b.hidden ? null : b.querySelector(".banner-text").textContent;
    });
    assert.equal(await banner(), null);
    for (const c of cases) {
      await push(page, offline("relay_unreachable", c.reason));
      assert.equal(await banner(), c.text, String(c.reason));
    }
    // The next attempt carries no error: what kept the device offline stays said.
    await push(page, baseRecord({ relay: { status: "connecting", since: 0 }, settings: { language: "en", server_url: "https://127.0.0.1:47300" } }));
    assert.equal(await banner(), cases[cases.length - 1].text);
    await page.click("#relay-banner [data-relay-retry]");
    await waitFor("the retry", () => fx.of("POST", "/api/relay/reconnect").length === 1);
    // A clock that is off is said in its own words.
    await push(page, baseRecord({ relay: { status: "clock_skew", error: "auth_expired", since: 0 } }));
    assert.equal(await banner(), "The relay refuses this device's clock: set the computer to the right time.");
    await push(page, baseRecord());
    assert.equal(await banner(), null);
    // A session that ends after being online is no failure to explain.
    await push(page, baseRecord({ relay: { status: "offline", since: 0 } }));
    assert.equal(await banner(), null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a lost event stream says the app isn't responding, and the next record takes it away", async () => {
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/events" });
    assert.equal(await page.isVisible("#app-banner"), false);
    await waitFor("the stream", () => fx.streams.length === 1);
    // The program goes away: connections refused until it is back.
    fx.streams[0].res.destroy();
    await until(page, () => !document.getElementById("app-banner").hidden);
    assert.equal(await page.textContent("#app-banner"), "The Vumo app isn't responding.");
    // The browser comes back on its own; the first record clears the banner.
    await waitFor("the stream again", () => fx.streams.length === 2, 20000);
    await until(page, () => document.getElementById("app-banner").hidden);
    assert.ok(problems.every((p) => p.includes("/api/events")), problems.join("\n"));
    await ctx.close();
  });

  test("while the relay is not online, a card says nothing reaches it and a queued row says what it waits for", async () => {
    const entries = [
      jobEntry({ id: "q", state: "queued" }),
      jobEntry({ id: "w", state: "waiting", error: "vumo_offline" }),
      groupEntry({ id: "g", state: "queued", counts: [0, 2, 0, 0, 0, 0, 0, 0] }),
    ];
    const vumos = [{ id: "abc", name: "Salon PC", online: false, can_browse: false, receive: true, path: "lan" }];
    fx.first = baseRecord({ relay: { status: "offline", error: "relay_unreachable", reason: "refused", since: 0 }, vumos, entries });
    const { ctx, page, problems } = await open();
    const note = (key) => page.evaluate((k) => (document.querySelector('[data-key="' + k + '"] .row-note') || {}).textContent || null, key);
    assert.equal(await page.textContent('.device[data-vumo="abc"] .device-status'), "Unreachable while this device is offline");
    assert.equal(await note("job:q"), "Leaves as soon as this device reaches its relay.");
    assert.equal(await note("group:g"), "Leaves as soon as this device reaches its relay.");
    assert.equal(await note("job:w"), null, "a waiting row has its own reason");
    // Online again: the device is offline at the relay, and nothing is said of the queue.
    await push(page, baseRecord({ vumos, entries }));
    assert.equal(await page.textContent('.device[data-vumo="abc"] .device-status'), "Offline");
    assert.equal(await note("job:q"), null);
    assert.equal(await note("group:g"), null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("an invitation accepted before the device reached a relay shows as a join that waits", async () => {
    fx.first = baseRecord({ relay: { status: "offline", error: "relay_unreachable", since: 0 }, vumos: [], invite_queued: true });
    const { ctx, page, problems } = await open();
    await page.waitForSelector("#devices .card.linking");
    assert.equal(await page.textContent("#devices .card.linking h3"), "Joining by invitation…");
    assert.equal(await page.textContent("#devices .card.linking p"), "The invitation is used as soon as this device reaches its relay.");
    assert.equal(await page.isVisible("#add-device"), false);
    // Once the relay took it, the inviter is known.
    await push(page, baseRecord({ vumos: [], invite_queued: false, joining: [{ inviter_id: "x", inviter_name: "Maison", started_at: 1 }] }));
    assert.equal(await page.textContent("#devices .card.linking h3"), "Joining Maison…");
    await push(page, baseRecord({ vumos: [] }));
    assert.equal(await page.locator("#devices .card.linking").count(), 0);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
