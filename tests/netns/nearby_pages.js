// The nearby panel through the pages of two real devices, each page in a
// headless chromium of its own started inside the device's namespace (so
// that it reaches that device's loopback page), driven as a user would:
// A links B from the panel of the add-device dialog (both compare and
// confirm the four digits), then B becomes visible from the same panel, A
// sends it two files from its home view's nearby block (the browser's file
// chooser: the desktop layer's double has none), B accepts, and the files
// land byte-identical. nearby_pages.sh makes the namespaces, the relay and
// the programs, and gives:
//   A_HOME, B_HOME          the devices' data roots (ui.json: address, token)
//   A_CHROMIUM, B_CHROMIUM  chromium run in the device's namespace
//   RELAY_URL               the relay both register at
//   FILES                   the files A sends, separated by ":"
//   B_DOWNLOADS             B's download folder
"use strict";

const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const browserDir = path.join(__dirname, "../browser");
const { chromium } = require(require.resolve("playwright-core", { paths: [browserDir] }));
const { until, waitFor, watch, BOUND } = require(path.join(browserDir, "harness"));

const a = { key: "A", name: "Atelier" };
const b = { key: "B", name: "Salon" };
const files = process.env.FILES.split(":");

async function openDevice(d) {
  d.home = process.env[d.key + "_HOME"];
  d.browser = await chromium.launch({ executablePath: process.env[d.key + "_CHROMIUM"], headless: true, args: ["--no-sandbox"] });
  const ui = await waitFor(d.name + "'s ui.json", () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(d.home, "ui.json"), "utf8"));
    } catch (e) {
      return null;
    }
  });
  d.ctx = await d.browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
  d.ctx.setDefaultTimeout(BOUND);
  d.page = await d.ctx.newPage();
  // The double has no native chooser: its refusal is the one expected error.
  d.problems = await watch(d.page, (u) => u.pathname === "/api/pick");
  // ui.json may be written a moment before the page answers.
  await waitFor(d.name + "'s page", () =>
    d.page.goto("http://" + ui.addr + "/?t=" + ui.token).then(
      () => true,
      () => false
    )
  );
  await until(d.page, () => window.S && S.data !== null);
  await d.page.evaluate(([url, name]) => api("POST", "/api/setup", { server_url: url, device_name: name }), [process.env.RELAY_URL, d.name]);
  await until(d.page, () => S.data.relay.status === "online");
}

async function openPanel(d) {
  // The empty devices view's own button, or the one of the view's head.
  await d.page.locator('[data-action="add-device"]:visible').first().click();
  await d.page.click('[data-add="nearby"]');
  await d.page.waitForSelector(".pair-nearby .nb-box");
}

const shown = (d, sel) => d.page.evaluate((s) => {
  const el = document.querySelector(s);
  return el ? el.innerText.replace(/\s+/g, " ").trim() : "";
}, sel);

async function main() {
  await Promise.all([openDevice(a), openDevice(b)]);

  // Linking: both panels open, A links the B it lists, B accepts, both see
  // the same four digits and say so.
  await openPanel(a);
  await openPanel(b);
  await a.page.locator(".pair-nearby .nb-row", { hasText: b.name }).locator('[data-nb-act="link"]').click();
  await b.page.click('.pair-nearby [data-nb-act="accept"]');
  const codes = [];
  for (const d of [a, b]) {
    await d.page.waitForSelector(".pair-nearby .nb-code");
    codes.push(await d.page.textContent(".pair-nearby .nb-code"));
  }
  assert.match(codes[0], /^\d\d \d\d$/);
  assert.equal(codes[1], codes[0], "both pages show the same code");
  for (const d of [a, b]) await d.page.click('.pair-nearby [data-nb-act="same"]');
  for (const [d, other] of [[a, b], [b, a]]) {
    await d.page.waitForSelector(".pair-nearby .pair-done p");
    assert.equal(await d.page.textContent(".pair-nearby .pair-done p"), "Linked to " + other.name);
    await until(d.page, (n) => S.data.vumos.some((v) => v.name === n), other.name);
    await d.page.click(".pair-nearby [data-nb-done]");
    await until(d.page, () => !document.querySelector("#modal-root .modal"));
  }

  // Sending: B becomes visible from the panel and closes it; A's home view
  // lists B among the receivers; A sends the files, B accepts on the code.
  await openPanel(b);
  await b.page.click('.pair-nearby [data-nb-act="recv-on"]');
  await until(b.page, () => S.data.nearby.receiving === true);
  await b.page.click("#modal-root [data-close]");
  await until(b.page, () => !document.querySelector("#modal-root .modal"));
  const chooser = a.page.waitForEvent("filechooser");
  await a.page.locator("#nearby-home .nb-row", { hasText: b.name }).locator('[data-nb-act="send"]').click();
  await (await chooser).setFiles(files);
  const sendCodes = [];
  for (const d of [a, b]) {
    await d.page.waitForSelector(".nb-overlay .nb-code");
    sendCodes.push(await d.page.textContent(".nb-overlay .nb-code"));
  }
  assert.equal(sendCodes[1], sendCodes[0], "both overlays show the same code");
  const names = files.map((f) => path.basename(f));
  for (const n of names) assert.ok((await shown(b, ".nb-overlay")).includes(n), "B is offered " + n);
  await a.page.click('.nb-overlay [data-nb-act="same"]');
  await b.page.click('.nb-overlay [data-nb-act="same"]');
  await b.page.waitForSelector(".nb-overlay .pair-done");
  await a.page.waitForSelector(".nb-overlay .pair-done");
  assert.equal(await b.page.textContent(".nb-overlay .pair-done p"), names.length + " files received from " + a.name);
  assert.equal(await a.page.textContent(".nb-overlay .pair-done p"), names.length + " files sent to " + b.name);
  const session = await b.page.evaluate(() => S.data.nearby.session);
  assert.equal(session.state, "succeeded");
  assert.deepEqual(session.received, names);
  const sha = (p) => crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex");
  for (const f of files) assert.equal(sha(path.join(process.env.B_DOWNLOADS, path.basename(f))), sha(f), path.basename(f) + " arrived damaged");
  assert.deepEqual(fs.readdirSync(process.env.B_DOWNLOADS).sort(), [...names].sort(), "nothing else in the download folder");
  for (const d of [a, b]) assert.deepEqual(d.problems, [], d.name + "'s page");
}

main().then(
  async () => {
    for (const d of [a, b]) if (d.browser) await d.browser.close();
    console.log("PASS: the nearby panel linked the devices and sent the files through their pages");
  },
  async (e) => {
    console.error("FAIL:", e && e.stack ? e.stack : e);
    for (const d of [a, b]) {
      if (d.page) console.error(d.name + "'s page:", await shown(d, "body").catch(() => "?"));
      if (d.browser) await d.browser.close().catch(() => {});
    }
    process.exit(1);
  }
);
