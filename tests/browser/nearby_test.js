// The nearby and one-time screens on a fixture server: the nearby panel of
// the pairing dialog, the home block and its countdown, the overlays that
// follow an exchange, the one-time receive dialog, the choice of files, and
// the visibility heartbeats, each checked by the requests it sends.
"use strict";

const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { until, watch, baseRecord, waitFor, sharedBrowser, sharedFixture, tr, texts } = require("./harness");

let browser;
sharedBrowser((b) => (browser = b));

const NOW = Date.parse("2026-12-27T10:00:00Z");
const SEC = NOW / 1000;
const AVAILABLE = { available: true, visible: true, devices: [], receiving: false, targets: [] };

describe("nearby and one-time screens on a fixture", () => {
  let fx;
  sharedFixture((f) => (fx = f));

  // options.clock: the page's clock stopped at NOW; options.calls: every
  // request the page makes is noted in window.__calls as it leaves.
  async function open(options) {
    const o = options || {};
    const ctx = await browser.newContext({ locale: o.locale || "en-US", viewport: { width: 1200, height: 800 } });
    if (o.clipboard) await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: fx.origin });
    const page = await ctx.newPage();
    const problems = await watch(page, o.tolerated);
    if (o.clock) await page.clock.install({ time: NOW - 60000 });
    if (o.init) await page.addInitScript(o.init);
    if (o.calls) {
      await page.addInitScript(() => {
        window.__calls = [];
        const real = window.fetch;
        window.fetch = function (url, opts) {
          window.__calls.push(((opts && opts.method) || "GET") + " " + url);
          return real.apply(this, arguments);
        };
      });
    }
    await page.goto(fx.origin + "/" + (o.hash || ""));
    await until(page, () => window.S && S.data !== null);
    if (o.clock) await page.clock.pauseAt(NOW);
    return { ctx, page, problems };
  }

  async function push(page, over) {
    const rec = baseRecord(over);
    const mark = Math.random();
    rec.__mark = mark;
    fx.state(rec);
    await until(page, (m) => S.data && S.data.__mark === m, mark);
  }

  // The POST requests to a route family, as "path body" lines.
  const posts = (prefix) =>
    fx.requests
      .filter((r) => r.method === "POST" && new URL(r.url, "http://x").pathname.startsWith(prefix))
      .map((r) => new URL(r.url, "http://x").pathname + (r.body ? " " + r.body : ""));

  // Clicks a button found by its text inside a root and waits for the request it sends.
  async function press(page, root, label, want) {
    const before = fx.requests.length;
    await page.locator(root + " button", { hasText: label }).first().click();
    await waitFor(want, () => fx.requests.slice(before).some((r) => new URL(r.url, "http://x").pathname + (r.body ? " " + r.body : "") === want));
  }

  const overlayText = (page, sel) => page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.innerText.replace(/\s+/g, " ").trim() : null;
  }, sel);

  test("the pairing dialog's panel: devices, receive row, each linking step and its buttons; a send goes to the overlay", async () => {
    fx.first = baseRecord({ nearby: Object.assign({}, AVAILABLE, { devices: [{ id: "n1", name: "Kitchen <Mac>" }] }) });
    const { ctx, page, problems } = await open();
    await page.evaluate(() => openPairing("show"));
    await page.waitForSelector(".pair-nearby .nb-box");
    assert.equal(await page.textContent(".pair-nearby h3"), await tr(page, "nearby.title"));
    assert.deepEqual(await texts(page, ".pair-nearby .nb-row b"), ["Kitchen <Mac>"]);
    assert.equal(await page.isVisible(".pair-main"), true);
    await press(page, ".pair-nearby", await tr(page, "nearby.link"), '/api/nearby/link {"id":"n1"}');
    await press(page, ".pair-nearby", await tr(page, "nb.recv_on"), '/api/nearby/receive {"on":true}');
    await push(page, { nearby: Object.assign({}, AVAILABLE, { receiving: true, receiving_until: Date.now() + 300000 }) });
    assert.match(await page.textContent(".pair-nearby .pair-wait"), new RegExp(await tr(page, "nearby.looking")));
    assert.match(await page.textContent(".pair-nearby .nb-live-text"), /^Visible nearby · [45]:\d\d$/);
    await press(page, ".pair-nearby", await tr(page, "nb.stop"), '/api/nearby/receive {"on":false}');

    // Each step of a linking exchange, drawn in the dialog, the pairing part hidden.
    const steps = [
      { s: { state: "waiting" }, text: ["nearby.waiting"], buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      { s: { state: "incoming" }, text: ["nearby.incoming"], buttons: { "nearby.decline": '/api/nearby/answer {"accept":false}', "nearby.accept": '/api/nearby/answer {"accept":true}' } },
      { s: { state: "verify", code: "4821" }, text: ["nearby.verify"], code: "48 21", buttons: { "nearby.different": '/api/nearby/confirm {"same":false}', "nearby.same": '/api/nearby/confirm {"same":true}' } },
      { s: { state: "verify", code: "4821", confirmed: true }, text: ["nearby.verify", "nearby.waiting"], code: "48 21", buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      { s: { state: "failed", error: "nearby_code_mismatch" }, text: ["err.nearby_code_mismatch"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
      { s: { state: "failed", error: "nearby_no_such_code" }, text: ["err.unknown"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
    ];
    for (const st of steps) {
      const session = Object.assign({ purpose: "link", role: "initiator", vumo_name: "Kitchen", vumo_id: "" }, st.s);
      await push(page, { nearby: Object.assign({}, AVAILABLE, { session }) });
      const shown = await overlayText(page, ".pair-nearby");
      for (const k of st.text) assert.ok(shown.includes(await tr(page, k, { name: "Kitchen" })), JSON.stringify(st.s) + ": " + shown);
      assert.equal(await page.isVisible(".pair-main"), false, "pairing part hidden");
      assert.equal(await page.$(".nb-overlay"), null, "a linking exchange stays in the dialog");
      if (st.code) {
        assert.equal(await page.textContent(".pair-nearby .nb-code"), st.code);
        assert.equal(await page.getAttribute(".pair-nearby .nb-code", "aria-label"), await tr(page, "nearby.code_label"));
      }
      const labels = await texts(page, ".pair-nearby button");
      const want = [];
      for (const k of Object.keys(st.buttons)) want.push(await tr(page, k));
      assert.deepEqual(labels, want, JSON.stringify(st.s));
      for (const k of Object.keys(st.buttons)) await press(page, ".pair-nearby", await tr(page, k), st.buttons[k]);
    }
    // A refused request is a toast.
    fx.replies["POST /api/nearby/cancel"] = [400, { error: "nearby_busy" }];
    await page.click(".pair-nearby button");
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(await page.textContent("#toasts .toast-err .toast-body"), await tr(page, "err.nearby_busy"));
    delete fx.replies["POST /api/nearby/cancel"];

    // A send arriving while the dialog is open shows in the overlay; the
    // dialog keeps its list and pairing part.
    const send = { purpose: "send", role: "responder", state: "verify", vumo_name: "Kitchen", code: "0907", files: [{ name: "a.txt", size: 2048 }], total: 2048 };
    await push(page, { nearby: Object.assign({}, AVAILABLE, { session: send }) });
    await page.waitForSelector(".nb-overlay .nb-code");
    assert.equal(await page.textContent(".nb-overlay .nb-code"), "09 07");
    assert.equal(await page.isVisible(".pair-main"), true);
    assert.ok(await page.$(".pair-nearby .nb-box"));
    // Closing the dialog ends the screen's visibility but leaves the send alone.
    const cancels = posts("/api/nearby/cancel").length;
    await page.evaluate(() => closeModal());
    await waitFor("hidden", () => posts("/api/nearby/hidden").length === 1);
    assert.equal(posts("/api/nearby/cancel").length, cancels);
    assert.ok(await page.$(".nb-overlay"));
    // With a linking exchange, closing cancels it; a success in the dialog closes it.
    await page.evaluate(() => openPairing("show"));
    await push(page, { nearby: Object.assign({}, AVAILABLE, { session: { purpose: "link", state: "succeeded", vumo_name: "Kitchen" } }) });
    assert.equal(await page.$(".nb-overlay"), null);
    assert.equal(await page.textContent(".pair-nearby .pair-done p"), await tr(page, "pair.linked_to", { name: "Kitchen" }));
    await page.click(".pair-nearby [data-nb-done]");
    await waitFor("cancel and hidden", () => posts("/api/nearby/cancel").length === cancels + 1 && posts("/api/nearby/hidden").length === 2);
    assert.equal(await page.$("#modal-root .modal"), null);
    // The exchange the dialog dismissed is not shown again; a later record's
    // linking exchange, with the dialog closed, goes to the overlay, ending with OK.
    assert.equal(await page.$(".nb-overlay"), null);
    await page.evaluate(() => render());
    assert.equal(await page.$(".nb-overlay"), null);
    await push(page, { nearby: Object.assign({}, AVAILABLE, { session: { purpose: "link", state: "succeeded", vumo_name: "Kitchen" } }) });
    assert.equal(await overlayText(page, ".nb-overlay"), (await tr(page, "pair.linked_to", { name: "Kitchen" })) + " " + (await tr(page, "nearby.ok")));
    // Without nearby the panel is empty and the pairing part shows.
    await push(page, { nearby: { available: false, devices: [], targets: [] } });
    assert.equal(await page.$(".nb-overlay"), null);
    await page.evaluate(() => openPairing("show"));
    assert.equal(await page.innerHTML(".pair-nearby"), "");
    assert.equal(await page.isVisible(".pair-main"), true);
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await ctx.close();
  });

  test("the send overlay on both sides: steps, file list, progress, success with relink and folder, error texts", async () => {
    const six = ["a", "b", "c", "d", "e", "f"].map((n, i) => ({ name: n + ".jpg", size: 1024 * (i + 1) }));
    const base = { purpose: "send", vumo_name: "Kitchen", vumo_id: "v9", code: "4821", files: six.slice(0, 2), total: 3072, done: 0 };
    const cases = [
      { s: { role: "responder", state: "verify" }, has: ["nb.req_title|files=2", "nb.req_verify", "48 21", "a.jpg", "3 KB"], buttons: { "nearby.decline": '/api/nearby/confirm {"same":false}', "nearby.accept": '/api/nearby/confirm {"same":true}' } },
      { s: { role: "responder", state: "verify", confirmed: true, files: six.slice(0, 1), total: 1024 }, has: ["nb.req_title|files=1", "nearby.waiting"], buttons: {} },
      { s: { role: "responder", state: "waiting" }, has: ["nearby.waiting"], buttons: {} },
      { s: { role: "initiator", state: "verify" }, has: ["nb.ask_verify", "48 21"], buttons: { "nearby.different": '/api/nearby/confirm {"same":false}', "nearby.same": '/api/nearby/confirm {"same":true}' } },
      { s: { role: "initiator", state: "verify", confirmed: true }, has: ["nb.await_ok"], buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      { s: { role: "initiator", state: "waiting" }, has: ["nb.wait_send"], buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      { s: { role: "initiator", state: "transfer", files: six, total: 21504, done: 10752 }, has: ["nb.sending", "e.jpg", "nb.more|n=1", "10.5 KB / 21 KB"], not: ["f.jpg"], bar: "50%", buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      { s: { role: "responder", state: "transfer", files: [{ name: "empty", size: 0 }], total: 0, done: 0 }, has: ["nb.receiving"], bar: "100%", buttons: { "nearby.cancel": "/api/nearby/cancel" } },
      {
        s: { role: "responder", state: "succeeded", received: ["a (1).jpg", "b.jpg"], can_link: true },
        has: ["nb.got|n=2", "a (1).jpg", "1 KB", "nb.relink_hint"],
        not: ["a.jpg"],
        buttons: { "nb.relink": '/api/nearby/link {"id":"v9"}', "nb.open_folder": "/api/open-downloads", "nearby.ok": "/api/nearby/cancel" },
      },
      { s: { role: "responder", state: "succeeded", received: ["a.jpg", "b.jpg"], can_link: true, vumo_id: "" }, mobile: true, has: ["nb.got|n=2"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
      { s: { role: "initiator", state: "succeeded", can_link: false }, has: ["nb.sent|n=2"], not: ["nb.relink_hint"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
      { s: { role: "initiator", state: "failed", error: "nearby_declined" }, has: ["err.send_nearby_declined"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
      { s: { role: "initiator", state: "failed", error: "nearby_timeout" }, has: ["err.nearby_timeout"], buttons: { "nearby.ok": "/api/nearby/cancel" } },
    ];
    const { ctx, page, problems } = await open();
    const text = async (spec) => {
      if (!/^[a-z_]+\.[a-z_.]+(\|.*)?$/.test(spec)) return spec;
      const [key, arg] = spec.split("|");
      const params = { name: "Kitchen" };
      if (arg) {
        const [k, v] = arg.split("=");
        params[k] = Number(v);
      }
      if (params.files !== undefined) params.files = params.files === 1 ? await tr(page, "nb.files_one") : await tr(page, "nb.files_many", { n: params.files });
      return tr(page, key, params);
    };
    for (const c of cases) {
      await push(page, { mobile: !!c.mobile, nearby: Object.assign({}, AVAILABLE, { session: Object.assign({}, base, c.s) }) });
      await page.waitForSelector(".nb-overlay");
      const shown = await overlayText(page, ".nb-overlay");
      const label = JSON.stringify(c.s);
      for (const h of c.has) assert.ok(shown.includes(await text(h)), label + " lacks " + h + ": " + shown);
      for (const h of c.not || []) assert.ok(!shown.includes(await text(h)), label + " shows " + h + ": " + shown);
      if (c.bar) assert.equal(await page.$eval(".nb-overlay .bar > i", (i) => i.style.width), c.bar);
      const want = [];
      for (const k of Object.keys(c.buttons)) want.push(await tr(page, k));
      assert.deepEqual(await texts(page, ".nb-overlay button"), want, label);
      for (const k of Object.keys(c.buttons)) await press(page, ".nb-overlay", await tr(page, k), c.buttons[k]);
    }
    // The overlay is built once and its content kept while it does not change.
    await page.evaluate(() => (document.querySelector(".nb-overlay .modal").firstChild.__kept = true));
    await page.evaluate(() => render());
    assert.equal(await page.evaluate(() => document.querySelector(".nb-overlay .modal").firstChild.__kept), true);
    // It goes when the record no longer holds the exchange.
    await push(page, { nearby: AVAILABLE });
    assert.equal(await page.$(".nb-overlay"), null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("on a server page: no overlay, no home block, no heartbeat", async () => {
    const session = { purpose: "send", role: "responder", state: "verify", vumo_name: "Kitchen", code: "4821", files: [] };
    fx.first = baseRecord({
      server: true,
      nearby: Object.assign({}, AVAILABLE, { session, receiving: true, receiving_until: NOW + 600000, targets: [{ id: "t1", name: "Phone" }] }),
      once: { state: "showing", role: "sender", code: "1234567890123", expires_at: SEC + 600, files: [] },
    });
    const { ctx, page, problems } = await open({ clock: true, calls: true });
    await page.evaluate(() => openPairing("show"));
    await page.clock.runFor(11000);
    await push(page, { server: true, nearby: fx.first.nearby, once: fx.first.once });
    assert.equal(await page.$(".nb-overlay"), null);
    assert.equal(await page.$(".once-overlay"), null);
    assert.equal(await page.isVisible("#nearby-home"), false);
    assert.equal(await page.$(".pair-nearby .nb-live, .pair-nearby .nb-recv"), null, "no receive row on a server page");
    assert.deepEqual(await page.evaluate(() => __calls.filter((c) => c.includes("/api/nearby/visible"))), []);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("heartbeats: every 5 s while the pairing dialog is open and the page visible; for=send on the home route at most every 4 s", async () => {
    fx.first = baseRecord({ nearby: AVAILABLE });
    const { ctx, page, problems } = await open({ clock: true, calls: true, hash: "#/partages" });
    const beats = (suffix) => page.evaluate((s) => __calls.filter((c) => c === "POST /api/nearby/visible" + s).length, suffix);
    // Off the home route, no send beat.
    await page.clock.runFor(9000);
    assert.equal(await beats("?for=send"), 0);
    await page.evaluate(() => openPairing("show"));
    assert.equal(await beats(""), 1, "at once");
    await page.clock.runFor(4900);
    assert.equal(await beats(""), 1);
    await page.clock.runFor(100);
    assert.equal(await beats(""), 2);
    await page.clock.runFor(10000);
    assert.equal(await beats(""), 4);
    // Hidden page: the beat pauses.
    await page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true }));
    await page.clock.runFor(10000);
    assert.equal(await beats(""), 4);
    await page.evaluate(() => delete document.visibilityState);
    await page.clock.runFor(5000);
    assert.equal(await beats(""), 5);
    await page.evaluate(() => closeModal());
    await page.clock.runFor(15000);
    assert.equal(await beats(""), 5, "stopped with the dialog");
    assert.deepEqual(await page.evaluate(() => __calls.filter((c) => /nearby\/(cancel|hidden)/.test(c))), ["POST /api/nearby/cancel", "POST /api/nearby/hidden"]);
    // Home route: one at once, then with the renders, never closer than 4 s.
    await page.evaluate(() => go("#/"));
    await until(page, () => __calls.filter((c) => c === "POST /api/nearby/visible?for=send").length === 1);
    const times = [];
    await page.exposeFunction("__beat", (at) => times.push(at));
    await page.evaluate(() => {
      const real = window.fetch;
      window.fetch = function (url) {
        if (url === "/api/nearby/visible?for=send") window.__beat(Date.now());
        return real.apply(this, arguments);
      };
    });
    for (let i = 0; i < 20; i++) {
      await page.clock.runFor(1000);
      await page.evaluate(() => render());
    }
    await until(page, () => __calls.filter((c) => c === "POST /api/nearby/visible?for=send").length >= 5);
    await waitFor("the exposed calls", () => times.length >= 4);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 4000, "gap " + (times[i] - times[i - 1]));
    assert.ok(times.every((t, i) => i === 0 || t - times[i - 1] <= 5000), "at least every 5 s: " + times.join(","));
    // A staged selection's dialog keeps it going off the home route.
    await page.evaluate(() => go("#/partages"));
    await until(page, () => S.route && S.route.name === "shares");
    const off = await beats("?for=send");
    await page.clock.runFor(10000);
    assert.equal(await beats("?for=send"), off);
    await page.evaluate(() => (S.nbStage = "s1"));
    await page.clock.runFor(1000);
    assert.equal(await beats("?for=send"), off + 1);
    // Where nearby does not work, no heartbeat of either kind.
    await push(page, { nearby: { available: false, devices: [], targets: [] } });
    const before = await page.evaluate(() => __calls.filter((c) => c.includes("/api/nearby/")).length);
    await page.evaluate(() => openPairing("show"));
    await page.clock.runFor(12000);
    await page.evaluate(() => closeModal());
    assert.equal(await page.evaluate(() => __calls.filter((c) => c.includes("/api/nearby/")).length), before);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("home block: receive window countdown without redrawing, targets, and sending to them from a desktop page", async () => {
    fx.first = baseRecord({ nearby: AVAILABLE });
    fx.replies["POST /api/pick"] = [200, { paths: ["/home/u/a.txt"] }];
    const { ctx, page, problems } = await open({ clock: true });
    assert.equal(await page.isVisible("#nearby-home"), false);
    await push(page, { nearby: Object.assign({}, AVAILABLE, { receiving: true, receiving_until: NOW + 600000 }) });
    assert.equal(await page.textContent("#nearby-home .nb-live-text"), "Visible nearby · 10:00");
    // The block sits just before the device cards.
    assert.equal(await page.evaluate(() => document.getElementById("nearby-home").nextElementSibling.id), "devices");
    await page.evaluate(() => (document.querySelector("#nearby-home .nb-live").__kept = true));
    await page.clock.runFor(1000);
    assert.equal(await page.textContent("#nearby-home .countdown"), "9:59");
    await page.clock.runFor(60000);
    assert.equal(await page.textContent("#nearby-home .countdown"), "8:59");
    assert.equal(await page.evaluate(() => document.querySelector("#nearby-home .nb-live").__kept), true, "the block was not redrawn");
    await press(page, "#nearby-home", "Stop", '/api/nearby/receive {"on":false}');
    // Targets: a row each, whose button picks files and sends them.
    await push(page, { nearby: Object.assign({}, AVAILABLE, { targets: [{ id: "t1", name: "Phone" }, { id: "t2", name: "Tablet" }] }) });
    assert.equal(await page.textContent("#nearby-home h3"), await tr(page, "nb.targets"));
    assert.deepEqual(await texts(page, "#nearby-home .nb-row-name"), ["Phone " + (await tr(page, "nb.target_note")), "Tablet " + (await tr(page, "nb.target_note"))]);
    assert.equal(await page.$$eval("#nearby-home [data-nb-act=send] svg.ic-file", (s) => s.length), 2);
    await page.click('#nearby-home [data-id="t2"]');
    await waitFor("the send", () => fx.of("POST", "/api/nearby/send").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/pick")[0].body), { kind: "files" });
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/nearby/send")[0].body), { id: "t2", paths: ["/home/u/a.txt"] });
    // Nothing chosen: nothing sent.
    fx.replies["POST /api/pick"] = [200, { paths: [] }];
    await page.click('#nearby-home [data-id="t1"]');
    await waitFor("the second pick", () => fx.of("POST", "/api/pick").length === 2);
    await page.evaluate(() => fetch("/api/ping"));
    await waitFor("the ping", () => fx.of("GET", "/api/ping").length === 1);
    assert.equal(fx.of("POST", "/api/nearby/send").length, 1);
    // A refused send is a toast.
    fx.replies["POST /api/pick"] = [200, { paths: ["/home/u/b.txt"] }];
    fx.replies["POST /api/nearby/send"] = [400, { error: "nearby_not_receiving" }];
    await page.click('#nearby-home [data-id="t1"]');
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(await page.textContent("#toasts .toast-err .toast-body"), await tr(page, "err.nearby_not_receiving"));
    // A staged selection's dialog lists the targets and sends the stage.
    delete fx.replies["POST /api/nearby/send"];
    fx.replies["GET /api/stage/s1"] = [200, { items: [{ name: "notes.txt", is_dir: false, size: 10 }] }];
    await page.evaluate(() => openStage("s1"));
    await page.waitForSelector(".modal .stage-nearby .nb-row");
    await page.click('.modal .stage-nearby [data-id="t1"]');
    await until(page, () => !document.querySelector("#modal-root .modal"));
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/nearby/send")[2].body), { id: "t1", stage: "s1" });
    assert.equal(fx.of("POST", "/api/pick").length, 3, "a stage needs no pick");
    // Nearby not available: the block is empty.
    await push(page, { nearby: { available: false, devices: [], targets: [{ id: "t1", name: "Phone" }] } });
    assert.equal(await page.isVisible("#nearby-home"), false);
    assert.equal(await page.innerHTML("#nearby-home"), "");
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await ctx.close();
  });

  test("on a phone page, sending to a nearby target uploads each file first and sends their tokens", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-nb-"));
    fs.writeFileSync(path.join(dir, "one.txt"), "1");
    fs.writeFileSync(path.join(dir, "deux é.txt"), "22");
    try {
      fx.first = baseRecord({ mobile: true, nearby: Object.assign({}, AVAILABLE, { targets: [{ id: "t1", name: "Laptop" }] }) });
      // The first upload is held: the second waits for it.
      let n = 0;
      let release = null;
      fx.replies["POST /api/nearby/upload"] = () => {
        n++;
        if (n === 1) return new Promise((r) => (release = () => r([200, { token: "tok1" }])));
        return [200, { token: "tok" + n }];
      };
      const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/nearby/upload" });
      let chooser = page.waitForEvent("filechooser");
      await page.click('#nearby-home [data-id="t1"]');
      await (await chooser).setFiles([path.join(dir, "one.txt"), path.join(dir, "deux é.txt")]);
      await waitFor("the first upload", () => release);
      await page.evaluate(() => fetch("/api/ping"));
      await waitFor("the ping", () => fx.of("GET", "/api/ping").length === 1);
      assert.equal(fx.of("POST", "/api/nearby/upload").length, 1, "one upload at a time");
      release();
      await waitFor("the send", () => fx.of("POST", "/api/nearby/send").length === 1);
      const ups = fx.of("POST", "/api/nearby/upload");
      assert.deepEqual(ups.map((u) => new URL(u.url, "http://x").searchParams.get("name")), ["one.txt", "deux é.txt"]);
      assert.deepEqual(ups.map((u) => [u.headers["x-vumo"], u.bytes]), [["1", 1], ["1", 2]]);
      assert.deepEqual(JSON.parse(fx.of("POST", "/api/nearby/send")[0].body), { id: "t1", tokens: ["tok1", "tok2"] });
      assert.equal(fx.of("POST", "/api/pick").length, 0);
      // A refused upload stops there with its reason; a reply without JSON names the status.
      const refusals = [
        [[400, { error: "nearby_name" }], "err.nearby_name"],
        [[413, "too big"], "err.unknown"],
      ];
      for (const [reply, key] of refusals) {
        fx.replies["POST /api/nearby/upload"] = reply;
        chooser = page.waitForEvent("filechooser");
        await page.click('#nearby-home [data-id="t1"]');
        await (await chooser).setFiles([path.join(dir, "one.txt"), path.join(dir, "deux é.txt")]);
        await page.waitForSelector("#toasts .toast-err");
        assert.equal(await page.textContent("#toasts .toast-err .toast-body"), await tr(page, key));
        await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
      }
      assert.equal(fx.of("POST", "/api/nearby/upload").length, 4, "the second file is not uploaded after a refusal");
      assert.equal(fx.of("POST", "/api/nearby/send").length, 1);
      assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
      await ctx.close();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("the one-time receive dialog: 4-3-3-3 groups, the request, error texts, one request at a time", async () => {
    const { ctx, page, problems } = await open({ calls: true, tolerated: (u) => u.pathname === "/api/once/receive" });
    await page.evaluate(() => openOnceReceive());
    await page.waitForSelector(".once-field");
    assert.equal(await page.textContent(".modal-head h1"), await tr(page, "once.recv_title"));
    assert.ok((await page.textContent(".once-recv p")).includes(await tr(page, "once.recv_intro")));
    await until(page, () => document.activeElement && document.activeElement.classList.contains("once-field"));
    const attrs = await page.$eval(".once-field", (f) => [f.inputMode, f.autocomplete, f.placeholder, f.maxLength, f.getAttribute("aria-label")]);
    assert.deepEqual(attrs, ["numeric", "off", "0000-000-000-000", 20, await tr(page, "once.code_label")]);
    const typed = [
      ["1234 567 890 123", "1234-567-890-123"],
      ["12345", "1234-5"],
      ["1234-5678", "1234-567-8"],
      ["1234 5678 9012 3456", "1234-567-890-123"],
    ];
    for (const [input, shown] of typed) {
      await page.fill(".once-field", "");
      await page.type(".once-field", input);
      assert.equal(await page.inputValue(".once-field"), shown, input);
    }
    const errors = [
      [[400, { error: "once_code_typo" }], "err.once_code_typo"],
      [[400, { error: "pair_code_expired" }], "err.once.pair_code_expired"],
      [[400, { error: "once_code_wrong" }], "err.once_code_wrong"],
      ["drop", "err.network"],
    ];
    for (const [reply, key] of errors) {
      fx.replies["POST /api/once/receive"] = reply === "drop" ? ["drop"] : reply;
      await page.click(".once-go");
      await until(page, () => document.querySelector(".once-recv .form-error").textContent !== "" && !document.querySelector(".once-go").disabled);
      assert.equal(await page.textContent(".once-recv .form-error"), await tr(page, key));
    }
    // A slow answer: Enter and the button while it is pending send nothing more.
    let release;
    fx.replies["POST /api/once/receive"] = () => new Promise((r) => (release = () => r([204, null])));
    await page.press(".once-field", "Enter");
    await waitFor("the pending request", () => release);
    await page.press(".once-field", "Enter");
    await page.click(".once-go", { force: true });
    release();
    await until(page, () => !document.querySelector("#modal-root .modal"));
    const sent = fx.of("POST", "/api/once/receive").map((r) => JSON.parse(r.body));
    assert.equal(await page.evaluate(() => __calls.filter((c) => c === "POST /api/once/receive").length), errors.length + 1);
    assert.ok(sent.every((b) => b.code === "1234-567-890-123"));
    assert.deepEqual(problems.filter((p) => !/status of 400|ERR_EMPTY_RESPONSE/.test(p)), []);
    await ctx.close();
  });

  test("the one-time overlay: each state, the link part, reconnecting, the copy button and the routes", async () => {
    const files = [{ name: "a.txt", size: 1024 }, { name: "b.txt", size: 2048 }];
    const base = { vumo_name: "Bureau", files, total: 3072, done: 0, link: "", can_link: false };
    const cases = [
      { o: { role: "sender", state: "opening" }, has: ["pair.creating"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "joining" }, has: ["pair.checking"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "checking", vumo_name: "" }, has: ["pair.checking"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "connecting" }, has: ["once.connecting"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "sender", state: "asking" }, has: ["nb.await_ok"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "review" }, has: ["nb.req_title", "a.txt", "2 KB", "3 KB"], buttons: { "nearby.decline": '/api/once/answer {"accept":false}', "nearby.accept": '/api/once/answer {"accept":true}' } },
      { o: { role: "sender", state: "transfer", done: 1536 }, has: ["nb.sending", "1.5 KB / 3 KB"], not: ["once.reconnecting"], bar: "50%", buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "sender", state: "transfer", done: 1536, interrupted: true }, has: ["nb.sending", "once.reconnecting"], not: ["1.5 KB / 3 KB"], buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "transfer", files: [], total: 0 }, has: ["nb.receiving"], bar: "100%", buttons: { "nearby.cancel": "/api/once/cancel" } },
      { o: { role: "receiver", state: "succeeded", received: ["a (2).txt", "b.txt"], can_link: true }, has: ["nb.got", "a (2).txt", "once.link_hint"], buttons: { "nb.relink": "/api/once/link", "nb.open_folder": "/api/open-downloads", "nearby.ok": "/api/once/cancel" } },
      { o: { role: "receiver", state: "succeeded", received: ["x.txt"], can_link: true, link: "offered" }, has: ["a.txt", "b.txt", "once.link_offered"], not: ["x.txt"], buttons: { "nb.relink": "/api/once/link", "nb.open_folder": "/api/open-downloads", "nearby.ok": "/api/once/cancel" } },
      { o: { role: "sender", state: "succeeded", can_link: true, link: "asked" }, has: ["nb.sent", "once.link_asked"], buttons: { "nearby.ok": "/api/once/cancel" } },
      { o: { role: "sender", state: "succeeded", can_link: true, link: "linked" }, has: ["pair.linked_to"], buttons: { "nearby.ok": "/api/once/cancel" } },
      { o: { role: "sender", state: "succeeded" }, has: ["nb.sent"], not: ["once.link_hint"], buttons: { "nearby.ok": "/api/once/cancel" } },
      { o: { role: "receiver", state: "failed", error: "once_code_wrong" }, has: ["err.once_code_wrong"], buttons: { "nearby.ok": "/api/once/cancel" } },
      { o: { role: "receiver", state: "failed", error: "pair_code_unknown" }, has: ["err.once.pair_code_unknown"], buttons: { "nearby.ok": "/api/once/cancel" } },
    ];
    const { ctx, page, problems } = await open({ clock: true, clipboard: true });
    for (const c of cases) {
      const o = Object.assign({}, base, c.o);
      await push(page, { once: o });
      await page.waitForSelector(".once-overlay");
      const shown = await overlayText(page, ".once-overlay");
      const label = JSON.stringify(c.o);
      const n = (o.files || []).length;
      const params = { name: o.vumo_name, n, files: await tr(page, "nb.files_many", { n }) };
      for (const h of c.has) assert.ok(shown.includes(/^[a-z]+\./.test(h) ? await tr(page, h, params) : h), label + " lacks " + h + ": " + shown);
      for (const h of c.not || []) assert.ok(!shown.includes(/^[a-z]+\./.test(h) ? await tr(page, h, params) : h), label + " shows " + h + ": " + shown);
      if (c.bar) assert.equal(await page.$eval(".once-overlay .bar > i", (i) => i.style.width), c.bar);
      const want = [];
      for (const k of Object.keys(c.buttons)) want.push(await tr(page, k));
      assert.deepEqual(await texts(page, ".once-overlay button"), want, label);
      for (const k of Object.keys(c.buttons)) await press(page, ".once-overlay", await tr(page, k), c.buttons[k]);
    }
    // The code: 4-3-3-3 groups, a countdown to its expiry that ticks without
    // redrawing, and a copy button.
    await push(page, { once: Object.assign({}, base, { role: "sender", state: "showing", code: "1234567890123", expires_at: SEC + 125 }) });
    assert.equal(await page.textContent(".once-overlay .once-code"), "1234-567-890-123");
    assert.equal(await page.getAttribute(".once-overlay .once-code", "aria-label"), await tr(page, "once.code_label"));
    assert.equal(await page.textContent(".once-overlay .pair-wait"), await tr(page, "once.waiting", { time: "2:05" }));
    assert.deepEqual(await texts(page, ".once-overlay .row-name"), ["a.txt", "b.txt"]);
    await page.evaluate(() => (document.querySelector(".once-overlay .once-code").__kept = true));
    await page.clock.runFor(6000);
    assert.equal(await page.textContent(".once-overlay .countdown"), "1:59");
    assert.equal(await page.evaluate(() => document.querySelector(".once-overlay .once-code").__kept), true);
    await page.click(".once-overlay [data-once-act=copy]");
    await until(page, () => navigator.clipboard.readText().then((t) => t === "1234-567-890-123"));
    await press(page, ".once-overlay", await tr(page, "nearby.cancel"), "/api/once/cancel");
    await push(page, {});
    assert.equal(await page.$(".once-overlay"), null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("sending with a code: from the add-device chooser by a pick, from a staged selection by its stage", async () => {
    fx.first = baseRecord({ nearby: AVAILABLE });
    fx.replies["POST /api/pick"] = [200, { paths: ["/home/u/a.txt", "/home/u/b.txt"] }];
    fx.replies["GET /api/stage/s1"] = [200, { items: [{ name: "notes.txt", is_dir: false, size: 10 }] }];
    const { ctx, page, problems } = await open();
    await page.click("#add-device");
    const rows = await texts(page, ".choice-title");
    assert.ok(rows.includes(await tr(page, "once.send_title")) && rows.includes(await tr(page, "once.recv_title")), rows.join(","));
    await page.click('[data-add="once-send"]');
    await waitFor("the one-time send", () => fx.of("POST", "/api/once/send").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/once/send")[0].body), { paths: ["/home/u/a.txt", "/home/u/b.txt"] });
    await page.click("#add-device");
    await page.click('[data-add="once-recv"]');
    await page.waitForSelector(".once-field");
    await page.evaluate(() => closeModal());
    await page.evaluate(() => openStage("s1"));
    await page.click(".modal [data-once]");
    await until(page, () => !document.querySelector("#modal-root .modal"));
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/once/send")[1].body), { stage: "s1" });
    // A refusal keeps the dialog and says why.
    fx.replies["POST /api/once/send"] = [400, { error: "once_busy" }];
    await page.evaluate(() => openStage("s1"));
    await page.click(".modal [data-once]");
    await page.waitForSelector("#toasts .toast-err");
    assert.equal(await page.textContent("#toasts .toast-err .toast-body"), await tr(page, "err.once_busy"));
    assert.ok(await page.$("#modal-root .modal .stage-items"));
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await ctx.close();
  });

  test("French texts of the screens", async () => {
    fx.first = baseRecord({
      settings: Object.assign({}, baseRecord().settings, { language: "fr" }),
      nearby: Object.assign({}, AVAILABLE, { session: { purpose: "send", role: "responder", state: "verify", vumo_name: "Cuisine", code: "4821", files: [{ name: "a.txt", size: 10 }], total: 10 } }),
    });
    const { ctx, page, problems } = await open({ locale: "fr-FR", init: () => localStorage.setItem("vumo.lang", "fr") });
    await page.waitForSelector(".nb-overlay .nb-code");
    const shown = await overlayText(page, ".nb-overlay");
    assert.ok(shown.startsWith("Cuisine veut vous envoyer un fichier"), shown);
    assert.ok(shown.includes("N'acceptez que si Cuisine affiche le même code :"), shown);
    assert.deepEqual(await texts(page, ".nb-overlay button"), ["Refuser", "Accepter"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
