// A new user's first minutes against real programs, started as the README
// has them run (a vumo-relay, and vumo in the background serving its page),
// each device with its own data root: the first start finds no relay at the
// address its settings name and the page says why; the relay address is set
// in the settings and the device is online at once; a second device is
// linked by a code following the pairing dialog's own words; a file goes
// through "Send" on a desktop without a native file chooser (the browser's
// file input takes its place); and the phone-width page never scrolls
// sideways with a 64-character device name. Then an invitation link: opened
// in a browser it lands on the relay's page, which sends its secret nowhere;
// pasted on a device not yet on a relay, it waits there as a pending join
// until that device reaches the relay.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, until, waitFor, watch, freePort, tr, paste, STATIC } = require("./harness");
const { Relay, Device } = require("./programs");

const LONG = "Ordinateur_de_la_grande_salle_de_reunion_du_troisieme_etage_0123";
// The bound within which a device is online once its relay address is saved.
const ONLINE_BOUND = 2000;

// A loopback address where nothing listens.
async function deadAddress() {
  const port = await freePort();
  return "http://127.0.0.1:" + port;
}

// The page's dictionaries, read as the page has them.
function dictionary(lang) {
  const VUMO_LANGS = {};
  new Function("VUMO_LANGS", fs.readFileSync(path.join(STATIC, "lang-" + lang + ".js"), "utf8"))(VUMO_LANGS);
  return VUMO_LANGS[lang];
}

describe("a new user's path against real programs", () => {
  let browser, base, relay, a, b, c, empty, files;

  before(async () => {
    browser = await launch();
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-newuser-"));
    // A desktop without zenity or kdialog: nothing on the programs' PATH.
    empty = path.join(base, "no-tools");
    fs.mkdirSync(empty);
    files = path.join(base, "files");
    fs.mkdirSync(files);
    relay = new Relay();
    a = new Device(base, "Atelier");
    b = new Device(base, LONG);
    c = new Device(base, "Cuisine");
    // Never enrolled, as a first start is (a settings file without the
    // member would be taken for one from before enrolment).
    const desktop = { realDesktop: true, env: { PATH: empty }, settings: { enrolled: false } };
    await a.start(await deadAddress(), [], desktop);
    await c.start(await deadAddress(), [], desktop);
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of [a, b, c, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  const notYetRouted = (u) => /^\/api\/remote\/[^/]+\/shares$/.test(u.pathname);

  // Tolerated beside the routes not there yet: the relay checks of a save,
  // the native chooser missing and a code asked for while offline, which the
  // test provokes.
  async function openPage(d, width) {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: width || 390, height: 844 }, hasTouch: true });
    const page = await ctx.newPage();
    const problems = await watch(
      page,
      (u) => notYetRouted(u) || u.pathname === "/api/relay/info" || u.pathname === "/api/pick" || (d === c && u.pathname === "/api/pair/start")
    );
    page.on("dialog", (dlg) => dlg.accept());
    await page.goto(d.origin + "/?t=" + d.ui.token);
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  const noSidewaysScroll = (page, what) =>
    page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]).then(([w, inner]) => assert.ok(w <= inner, what + ": " + w + " > " + inner));

  async function saveRelayAddress(page, text) {
    await page.click('[data-nav="settings"]');
    await page.waitForSelector(".settings");
    await page.click(".settings-advanced summary");
    await page.fill('.settings [name="server_url"]', text);
    await noSidewaysScroll(page, "settings");
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/settings" && r.request().method() === "POST");
    await page.click(".settings [data-go]");
    const r = await saved;
    assert.equal(r.status(), 200);
    await until(page, () => !document.querySelector(".modal"));
  }

  test("no relay at first, the relay set in the settings, a device linked by code, a file sent through Send", async () => {
    const pa = await openPage(a);
    // The first start: the relay the settings name does not answer, and the page says why.
    const dead = (await a.state()).settings.server_url;
    await until(pa.page, () => !document.getElementById("relay-banner").hidden);
    assert.equal(await pa.page.textContent("#relay-banner .banner-text"), "Vumo can't reach its relay at " + dead + ": nothing answers at this address.");
    assert.equal(await pa.page.textContent("#relay-text"), "Offline");
    await noSidewaysScroll(pa.page, "offline");

    // The relay is there now; its address typed without a scheme means TLS,
    // which it does not speak: the save says so.
    await relay.start(path.join(base, "relay"), "open");
    const hostPort = relay.url.replace(/^http:\/\//, "");
    await saveRelayAddress(pa.page, hostPort);
    await pa.page.waitForSelector(".toast-err");
    assert.equal(await pa.page.textContent(".toast-err .toast-title"), "Saved, but the relay can't be reached");
    assert.match(await pa.page.getAttribute(".toast-err .toast-body", "title"), /no secure connection could be made\. A relay without TLS needs an address that starts with http:\/\//);
    await until(pa.page, () => /no secure connection/.test(document.querySelector("#relay-banner .banner-text").textContent));

    // With "http://": online within the bound, from the save.
    await saveRelayAddress(pa.page, relay.url);
    await until(pa.page, () => S.data.relay.status === "online", null, ONLINE_BOUND);
    assert.equal(await pa.page.isVisible("#relay-banner"), false);
    assert.equal((await a.state()).settings.registered, true);

    // A second device, on the relay from its first start.
    await b.start(relay.url, [], { realDesktop: true, env: { PATH: empty }, settings: { enrolled: false } });
    await waitFor("the second device online", async () => (await b.state()).relay.status === "online");
    const pb = await openPage(b, 1200);

    // Linking by code, as the dialog says it is done on the other device.
    await pa.page.click('#devices [data-action="add-device"]');
    await pa.page.click('[data-add="code"]');
    const code = await until(pa.page, () => {
      const el = document.querySelector(".pair-code");
      return el && /^\d{4}-\d{4}-\d{4}$/.test(el.textContent) ? el.textContent : null;
    });
    const said = await pa.page.textContent(".pair-on-other");
    const names = Array.from(said.matchAll(/"([^"]+)"/g), (m) => m[1]);
    assert.equal(names.length, 3, said);
    await noSidewaysScroll(pa.page, "pairing");
    await pb.page.click('button:visible:text-is("' + names[0] + '")');
    await pb.page.click('.choice:has(.choice-title:text-is("' + names[1] + '"))');
    await pb.page.click('[data-ptab]:text-is("' + names[2] + '")');
    await pb.page.waitForSelector(".pair-field");
    await pb.page.type(".pair-field", code);
    await pb.page.click(".pair-go");
    const linked = () => (document.querySelector(".pair-done p") || {}).textContent || null;
    assert.equal(await until(pa.page, linked), await tr(pa.page, "pair.linked_to", { name: LONG }));
    assert.equal(await until(pb.page, linked), await tr(pb.page, "pair.linked_to", { name: "Atelier" }));
    await pa.page.click("[data-done]");
    await pb.page.click("[data-done]");

    // The other device's card, with its 64-character name, fits the screen.
    const card = '.device[data-vumo="' + b.id.card.id + '"]';
    await pa.page.waitForSelector(card + ".online");
    await noSidewaysScroll(pa.page, "devices");
    // The card may be drawn again as the state changes: wait for its menu
    // button to be shown, and measure it once it has a box.
    const moreButton = pa.page.locator(card + " .device-more");
    await moreButton.waitFor({ state: "visible" });
    let more = null;
    for (let i = 0; i < 50 && !more; i++) {
      more = await moreButton.boundingBox();
      if (!more) await pa.page.waitForTimeout(100);
    }
    assert.ok(more && more.x + more.width <= 390, JSON.stringify(more));

    // "Send": no native chooser here, so the browser's file input, and the file travels.
    const file = path.join(files, "notes.txt");
    const body = Buffer.from("the new user's first file\n".repeat(4000));
    fs.writeFileSync(file, body);
    const chooser = pa.page.waitForEvent("filechooser");
    const picked = pa.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/pick");
    await pa.page.click(card + ' [data-action="pick-files"]');
    assert.deepEqual([(await picked).status(), await (await picked).json()], [503, { error: "picker_unavailable" }]);
    await (await chooser).setFiles(file);
    const done = async () => {
      const e = (await b.state()).entries.find((x) => x.kind === "job" && x.job.name === "notes.txt");
      return e && e.job.state === "done" ? e.job : null;
    };
    const got = await waitFor("the file received", done);
    assert.deepEqual(fs.readFileSync(got.saved_as), body);
    const sent = (await a.state()).entries.find((x) => x.kind === "job" && x.job.name === "notes.txt").job;
    assert.deepEqual([sent.direction, sent.vumo_id, sent.size], ["out", b.id.card.id, body.length]);
    await pa.page.click('[data-nav="transfers"]');
    await pa.page.waitForSelector(".row");
    await noSidewaysScroll(pa.page, "transfers");
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems, []);
    await pa.ctx.close();
    await pb.ctx.close();
  });

  test("an invitation link: the relay's page keeps its secret; pasted on a device not yet on a relay, it waits there", async () => {
    const made = await a.call("POST", "/api/invites", { ttl_hours: 24 });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const link = made.body.link;
    assert.ok(link.startsWith(relay.url + "/i#vumo-invite-"), link);

    // Opened in a browser: one request, for the page alone, the secret not in it.
    const ctx = await browser.newContext({ locale: "fr-FR" });
    const page = await ctx.newPage();
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));
    const problems = await watch(page);
    const res = await page.goto(link);
    assert.equal(res.status(), 200);
    assert.match(res.headers()["content-security-policy"], /^default-src 'none'; style-src 'sha256-/);
    assert.equal(res.headers()["referrer-policy"], "no-referrer");
    await page.waitForTimeout(300);
    assert.deepEqual(requests, [relay.url + "/i"]);
    assert.equal(await page.evaluate(() => document.scripts.length), 0);
    // It names the controls as the devices' pages show them, in both languages.
    const fr = dictionary("fr");
    const en = dictionary("en");
    const text = await page.textContent("body");
    for (const key of ["add.title", "add.code", "pair.enter"]) {
      assert.ok(text.includes("«\u00a0" + fr[key] + "\u00a0»"), fr[key]);
      assert.ok(text.includes('"' + en[key] + '"'), en[key]);
    }
    assert.deepEqual(problems, []);
    await ctx.close();

    // Pasted on a device whose relay does not answer: accepted, and shown as waiting.
    const pc = await openPage(c);
    await pc.page.click('#devices [data-action="add-device"]');
    await pc.page.click('[data-add="code"]');
    await pc.page.click('[data-ptab="enter"]');
    await pc.page.waitForSelector(".pair-field");
    await paste(pc.page, ".pair-field", link);
    await pc.page.waitForSelector(".toast-ok");
    assert.equal(await pc.page.textContent(".toast-ok .toast-title"), await tr(pc.page, "invite.accepted"));
    await pc.page.waitForSelector("#devices .card.linking");
    assert.equal(await pc.page.textContent("#devices .card.linking h3"), "Joining by invitation…");
    assert.equal(await pc.page.isVisible("#relay-banner"), true);
    // Its relay set: it registers through the invitation and is linked.
    await saveRelayAddress(pc.page, relay.url);
    await until(pc.page, () => S.data.relay.status === "online", null, ONLINE_BOUND);
    await waitFor("A to know C", async () => (await a.state()).vumos.some((v) => v.id === c.id.card.id));
    await pc.page.waitForSelector('.device[data-vumo="' + a.id.card.id + '"]');
    assert.deepEqual(pc.problems, []);
    await pc.ctx.close();
  });
});
