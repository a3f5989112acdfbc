// The page in headless chromium against real programs: a vumo-relay that
// asks for a password and two vumo devices that know each other's cards,
// each with its own data root, port and the desktop layer's recording
// double. The page is driven as a user would: the setup card, a drop on a
// device card, the buttons of the transfer rows.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, waitFor, until, watch } = require("./harness");
const { identity, Relay, Device } = require("./programs");

const PASSWORD = "right horse battery";

// Routes the page calls that the program does not answer yet; their 404 is
// the only console error tolerated.
const NOT_YET_ROUTED = new Set();
const notYetRouted = (u) => NOT_YET_ROUTED.has(u.pathname) || /^\/api\/remote\/[^/]+\/shares$/.test(u.pathname);

describe("against real programs", () => {
  let browser, base, relay, a, b, attic;

  before(async () => {
    browser = await launch();
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-flows-"));
    relay = new Relay();
    await relay.start(path.join(base, "relay"), PASSWORD);
    const ia = identity("Atelier");
    const ib = identity("Salon");
    a = new Device(base, "Atelier", ia);
    b = new Device(base, "Salon", ib);
    // A third device, in A's book only, that never comes online: its jobs wait.
    attic = identity("Grenier").card;
    await a.start(relay.url, [ib.card, attic]);
    await b.start(relay.url, [ia.card]);
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of [a, b, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    fs.rmSync(base, { recursive: true, force: true });
  });

  async function openPage(d) {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    const page = await ctx.newPage();
    const problems = await watch(page, notYetRouted);
    await page.goto("http://" + d.ui.addr + "/?t=" + d.ui.token);
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  test("a first start shows the setup card; signing in with the password makes the pill online", async () => {
    await waitFor("the device to ask for its setup", async () => (await a.state()).relay.status === "setup");
    const { ctx, page, problems } = await openPage(a);
    await page.waitForSelector('#setup input[type="password"]');
    assert.equal(await page.evaluate(() => document.body.classList.contains("signing-in")), true);
    assert.equal(await page.inputValue('#setup input[name="name"]'), "Atelier");
    await page.fill('#setup input[name="key"]', "wrong horse");
    await page.click("#setup .setup-go");
    await until(page, () => document.querySelector("#setup .setup-error").textContent !== "");
    assert.equal(await page.textContent("#setup .setup-error"), "Wrong password or invitation code.");
    await page.fill('#setup input[name="key"]', PASSWORD);
    await page.click("#setup .setup-go");
    await until(page, () => S.data.relay.status === "online");
    assert.equal(await page.isVisible("#setup"), false);
    assert.equal(await page.isVisible("#tabs"), true);
    assert.equal(await page.evaluate(() => document.getElementById("relay-pill").className), "pill online");
    assert.equal(await page.isVisible("#relay-pill"), false);
    assert.equal((await a.state()).settings.registered, true);
    // The refused password is the browser's one console line.
    assert.deepEqual(problems.map((p) => /status of 400 .*\/api\/setup$/.test(p)), [true]);
    await ctx.close();
  });

  test("a file dropped on an offline device's card is uploaded and waits; pause, resume and cancel act on the job", async () => {
    const set = await b.call("POST", "/api/setup", { server_url: relay.url, device_name: "Salon", join_key: PASSWORD });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    const { ctx, page, problems } = await openPage(a);
    await page.waitForSelector('.device.offline[data-vumo="' + attic.id + '"]');
    assert.equal(await page.textContent('.device[data-vumo="' + attic.id + '"] .device-name'), "Grenier");
    await page.evaluate((id) => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x".repeat(300000)], "notes.txt", { type: "text/plain" }));
      const card = document.querySelector('.device[data-vumo="' + id + '"]');
      const r = card.getBoundingClientRect();
      const at = { clientX: r.left + 20, clientY: r.top + 20, bubbles: true, cancelable: true, dataTransfer: dt };
      card.dispatchEvent(new DragEvent("dragenter", at));
      card.dispatchEvent(new DragEvent("dragover", at));
      card.dispatchEvent(new DragEvent("drop", at));
    }, attic.id);
    // The upload ends, and the engine's job takes its place in the list.
    const key = await until(page, () => {
      const e = (S.data.entries || []).find((x) => x.kind === "job" && x.job.name === "notes.txt");
      return e && S.uploads.length === 0 ? "job:" + e.job.id : null;
    });
    const jobId = key.slice(4);
    const job = (await a.state()).entries.find((e) => e.kind === "job" && e.job.id === jobId).job;
    assert.deepEqual([job.direction, job.vumo_id, job.size], ["out", attic.id, 300000]);
    const chip = () => page.evaluate((k) => document.querySelector('[data-key="' + k + '"] .chip').textContent, key);
    const state = async () => (await a.state()).entries.find((e) => e.kind === "job" && e.job.id === jobId).job.state;
    await waitFor("the job to wait for its device", async () => (await state()) === "waiting");
    await until(page, (k) => document.querySelector('[data-key="' + k + '"] .chip').textContent === "Device offline", key);
    const steps = [
      { act: "pause", state: "paused", chip: "Paused" },
      { act: "resume", state: null, chip: null },
      { act: "cancel", state: "canceled", chip: "Canceled" },
    ];
    for (const s of steps) {
      await page.click('[data-key="' + key + '"] [data-jact="' + s.act + '"]');
      if (s.state) {
        await waitFor("the job " + s.state, async () => (await state()) === s.state);
        await until(page, (want) => document.querySelector('[data-key="' + want.key + '"] .chip').textContent === want.chip, { key, chip: s.chip });
      } else {
        await waitFor("the job resumed", async () => (await state()) !== "paused");
        await until((page), (k) => document.querySelector('[data-key="' + k + '"] .chip').textContent !== "Paused", key);
      }
    }
    assert.equal(await page.evaluate((k) => document.querySelector('[data-key="' + k + '"]').parentElement.id, key), "transfers-finished");
    await page.click('[data-key="' + key + '"] [data-jact="remove"]');
    await until(page, (k) => !document.querySelector('[data-key="' + k + '"]'), key);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a file dropped on a device card travels: sending then sent on one page, receiving then received on the other", async () => {
    await waitFor("both devices online", async () => (await a.state()).relay.status === "online" && (await b.state()).relay.status === "online");
    const pa = await openPage(a);
    const pb = await openPage(b);
    await pa.page.waitForSelector('.device[data-vumo="' + b.id.card.id + '"]');
    // Each page notes the chips its row for the file shows, as they come, and
    // the row's line while the file moves.
    const watchChips = (page) =>
      page.evaluate(() => {
        window.__chips = [];
        window.__meters = [];
        const look = () => {
          const row = Array.from(document.querySelectorAll(".row")).find((r) => (r.querySelector(".row-name") || {}).textContent === "big.bin");
          const chip = row && row.querySelector(".chip");
          const text = chip ? chip.textContent : null;
          if (text && window.__chips[window.__chips.length - 1] !== text) window.__chips.push(text);
          if (text === "Sending" || text === "Receiving") window.__meters.push(row.querySelector(".row-sub").textContent);
        };
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
        look();
      });
    await watchChips(pa.page);
    await watchChips(pb.page);
    const size = 8 << 20;
    await pa.page.evaluate(
      ([id, n]) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(n).fill(7)], "big.bin"));
        const card = document.querySelector('.device[data-vumo="' + id + '"]');
        const r = card.getBoundingClientRect();
        const at = { clientX: r.left + 20, clientY: r.top + 20, bubbles: true, cancelable: true, dataTransfer: dt };
        card.dispatchEvent(new DragEvent("dragenter", at));
        card.dispatchEvent(new DragEvent("dragover", at));
        card.dispatchEvent(new DragEvent("drop", at));
      },
      [b.id.card.id, size]
    );
    await until(pa.page, () => window.__chips[window.__chips.length - 1] === "Sent", null, 240000);
    await until(pb.page, () => window.__chips[window.__chips.length - 1] === "Received", null, 120000);
    const seenA = await pa.page.evaluate(() => [window.__chips, window.__meters]);
    const seenB = await pb.page.evaluate(() => [window.__chips, window.__meters]);
    // A fast build may move the whole file between two state events, so the
    // running chips need not show at all (the views tests draw a running row
    // from a record); when they do, they come before the end, and nothing
    // comes after it: "Sent" and "Received" stay the last chips.
    for (const [chips, moving, end] of [[seenA[0], "Sending", "Sent"], [seenB[0], "Receiving", "Received"]]) {
      assert.equal(chips.indexOf(end), chips.length - 1, chips.join(" > "));
      if (chips.includes(moving)) assert.ok(chips.indexOf(moving) < chips.indexOf(end), chips.join(" > "));
    }
    // Any running line names the other device and counts towards the whole size.
    for (const m of seenA[1]) assert.match(m, /^to Salon · [\d.,]+ ?[KM]?B of 8 MB/, m);
    for (const m of seenB[1]) assert.match(m, /^from Atelier · [\d.,]+ ?[KM]?B of 8 MB/, m);
    // The received file is where B's row says, whole, and B's page offers it.
    const rowB = await pb.page.evaluate(() => {
      const row = Array.from(document.querySelectorAll("#transfers-finished .row")).find((r) => r.querySelector(".row-name").textContent === "big.bin");
      return { tip: row.querySelector(".row-name").title, buttons: Array.from(row.querySelectorAll(".row-actions button")).map((x) => x.title) };
    });
    assert.ok(rowB.tip.startsWith(b.downloads), rowB.tip);
    const got = fs.readFileSync(rowB.tip);
    assert.equal(got.length, size);
    assert.ok(got.every((x) => x === 7));
    assert.deepEqual(rowB.buttons, ["Open", "Show in the folder", "Remove from the list"]);
    const jobA = (await a.state()).entries.find((e) => e.kind === "job" && e.job.name === "big.bin").job;
    assert.deepEqual([jobA.direction, jobA.vumo_id, jobA.state, jobA.size], ["out", b.id.card.id, "done", size]);
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems, []);
    await pa.ctx.close();
    await pb.ctx.close();
  });

  test("renaming and forgetting a device from its menu", async () => {
    const { ctx, page, problems } = await openPage(a);
    const sel = '.device[data-vumo="' + b.id.card.id + '"]';
    await page.waitForSelector(sel);
    await page.click(sel + " .device-more");
    await page.click(".menu >> text=Rename");
    await page.waitForSelector(".modal form.rename");
    await page.fill(".modal input", "Living room");
    await page.press(".modal input", "Enter");
    await until(page, () => !document.querySelector(".modal"));
    await until(page, (s) => document.querySelector(s + " .device-name").textContent === "Living room", sel);
    const renamed = (await a.state()).vumos.find((v) => v.id === b.id.card.id);
    assert.equal(renamed.name, "Living room");
    await page.click(sel + " .device-more");
    await page.click(".menu >> text=Forget this device");
    assert.equal(await page.textContent(".modal h2"), "Forget Living room?");
    await page.click(".modal [data-go]");
    await until(page, (s) => !document.querySelector(s), sel);
    assert.equal((await a.state()).vumos.some((v) => v.id === b.id.card.id), false);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
