// The one-time exchange between two real devices that do not know each
// other, driven through their pages alone: a vumo-relay and vumo programs,
// each with its own data root; files chosen in the sending page's chooser
// (the desktop layer's recording double answers it), the code read off that
// page and typed into the other, the review, the files checked byte for
// byte, the link after delivery, the codes' failures, and a relay that cuts
// the pipe in the middle of a file.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { until, watch, waitFor, sharedBrowser, tr } = require("./harness");
const { Relay, Device } = require("./programs");

let browser;
sharedBrowser((b) => (browser = b));

const MIB = 1024 * 1024;
const ADD = '[data-action="add-device"] >> visible=true';
const CODE = /^\d{4}-\d{3}-\d{3}-\d{3}$/;

// The standard Damm table: a code's last digit makes the check over all
// thirteen end in 0.
const DAMM = ["0317598642", "7092154863", "4206871359", "1750983426", "6123045978", "3674209581", "5869720134", "8945362017", "9438617205", "2581436790"];
const damm = (digits) => [...digits].reduce((at, c) => Number(DAMM[at][Number(c)]), 0);
const grouped = (d) => [d.slice(0, 4), d.slice(4, 7), d.slice(7, 10), d.slice(10)].join("-");
// The shown code with one digit of the secret changed and its check digit
// made right again: a code that parses, under the same code id, with the
// wrong secret.
function otherSecret(code) {
  const d = code.replace(/-/g, "");
  const twelve = d.slice(0, 6) + String((Number(d[6]) + 1) % 10) + d.slice(7, 12);
  return grouped(twelve + String(damm(twelve)));
}
// The shown code with one digit changed: its check no longer holds.
const oneWrongDigit = (code) => {
  const d = code.replace(/-/g, "");
  return grouped(d.slice(0, 9) + String((Number(d[9]) + 3) % 10) + d.slice(10));
};

// A file of `mib` MiB made fast: one random MiB repeated, each copy
// starting with its own number, so that a MiB out of place changes the
// file's SHA-256.
function bigFile(file, mib) {
  const block = crypto.randomBytes(MIB);
  const fd = fs.openSync(file, "w");
  for (let i = 0; i < mib; i++) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
}

const sha256 = (file) =>
  new Promise((resolve, reject) => {
    const h = crypto.createHash("sha256");
    fs.createReadStream(file).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
  });

// Two devices on one relay, each with a chooser answer file for its page.
async function pair(base, relay, names) {
  const devices = names.map((n) => new Device(base, n));
  for (const d of devices) d.picks = path.join(base, d.name + "-picks");
  await Promise.all(devices.map((d) => d.start(relay.url, [], { env: { VUMO_DESKTOP_PICKS: d.picks } })));
  await Promise.all(devices.map((d) => d.register(relay.url)));
  return devices;
}

// Closes the pages, stops the programs and removes the test's folder.
async function teardown(pages, programs, base) {
  for (const p of pages) if (p) await p.ctx.close();
  for (const p of programs) if (p) p.stop();
  await new Promise((r) => setTimeout(r, 300));
  if (base) fs.rmSync(base, { recursive: true, force: true });
}

async function openPage(d) {
  const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
  const page = await ctx.newPage();
  // A refused code is the one console error a page may show (the failing
  // request of the receive dialog).
  const problems = await watch(page, (u) => u.pathname === "/api/once/receive");
  await page.goto(d.origin + "/?t=" + d.ui.token);
  await until(page, () => window.S && S.data !== null && S.data.relay.status === "online");
  // Every text the one-time overlay shows, as it comes, and every state the
  // record brought: a step that lasts a moment is noted too.
  await page.evaluate(() => {
    window.__once = { texts: [], states: [] };
    const look = () => {
      const o = S.data && S.data.once;
      const st = o ? o.state + (o.interrupted ? "+interrupted" : "") : "";
      if (st && window.__once.states[window.__once.states.length - 1] !== st) window.__once.states.push(st);
      const el = document.querySelector(".once-overlay");
      const text = el ? el.innerText.replace(/\s+/g, " ").trim() : "";
      if (text && window.__once.texts[window.__once.texts.length - 1] !== text) window.__once.texts.push(text);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  });
  return { ctx, page, problems };
}

const overlay = (page) => page.evaluate(() => {
  const el = document.querySelector(".once-overlay");
  return el ? el.innerText.replace(/\s+/g, " ").trim() : "";
});
// The file list of the overlay: [name, size] per row.
const rows = (page) => page.$$eval(".once-overlay .nb-files .member", (els) => els.map((e) => [e.querySelector(".row-name").textContent, e.querySelector(".muted").textContent]));
const buttons = (page) => page.$$eval(".once-overlay button", (els) => els.map((e) => e.textContent.trim()));
const seen = (page) => page.evaluate(() => window.__once);
const onceOf = async (d) => (await d.state()).once;

// A picks `files` in its chooser from the add-device dialog; its page
// shows the code, which is returned.
async function sendWithCode(sender, page, files) {
  fs.writeFileSync(sender.picks, files.join("\t") + "\n");
  await page.click(ADD);
  await page.click('[data-add="once-send"]');
  return until(page, () => {
    const el = document.querySelector(".once-overlay .once-code");
    return el && el.textContent;
  });
}

// B opens the receive dialog and types `typed` key by key.
async function typeCode(page, typed) {
  if (!(await page.$(".once-field"))) {
    await page.click(ADD);
    await page.click('[data-add="once-recv"]');
    await page.waitForSelector(".once-field");
  }
  await page.fill(".once-field", "");
  await page.type(".once-field", typed);
  await page.click(".once-go");
}

describe("a one-time exchange between two real devices through their pages", () => {
  let base, relay, a, b, pa, pb;
  const files = {};

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-once-"));
    relay = new Relay();
    await relay.start(path.join(base, "relay"), "open");
    [a, b] = await pair(base, relay, ["Atelier", "Salon"]);
    const src = path.join(base, "to-send");
    fs.mkdirSync(src);
    files.empty = path.join(src, "empty.bin");
    fs.writeFileSync(files.empty, "");
    files.big = path.join(src, "big.bin");
    bigFile(files.big, 300);
    files.note = path.join(src, "note.txt");
    fs.writeFileSync(files.note, "a few words\n");
    pa = await openPage(a);
    pb = await openPage(b);
  });

  after(() => teardown([pa, pb], [a, b, relay], base));

  test("A shows a code, B types it and accepts, the files arrive whole, and both link", async () => {
    const code = await sendWithCode(a, pa.page, [files.empty, files.big]);
    assert.match(code, CODE);
    // The code's expiry counts down in the page from the relay's instant.
    const expires = (await onceOf(a)).expires_at;
    const left = Number(expires) - Date.now() / 1000;
    assert.ok(left > 60 && left <= 600, "expires in " + left + " s");
    const countdown = await pa.page.textContent(".once-overlay .countdown");
    const [m, s] = countdown.split(":").map(Number);
    assert.ok(Math.abs(m * 60 + s - left) <= 5, countdown + " for " + left + " s left");
    assert.equal(await pa.page.textContent(".once-overlay .pair-wait"), await tr(pa.page, "once.waiting", { time: countdown }));

    // Typed with blanks and dashes of its own, the field writes the groups.
    const d = code.replace(/-/g, "");
    await typeCode(pb.page, " " + d.slice(0, 2) + " " + d.slice(2, 6) + "--" + d.slice(6, 9) + " " + d.slice(9) + " ");
    await until(pb.page, () => !document.querySelector(".once-field"));
    await until(pb.page, () => S.data.once && S.data.once.state === "review");
    const sizes = await pb.page.evaluate((n) => [bytes(0), bytes(n)], 300 * MIB);
    const title = await tr(pb.page, "nb.req_title", { name: "Atelier", files: await tr(pb.page, "nb.files_many", { n: 2 }) });
    assert.equal(await pb.page.textContent(".once-overlay .nb-title"), title);
    assert.deepEqual(await rows(pb.page), [["empty.bin", sizes[0]], ["big.bin", sizes[1]]]);
    assert.equal(await pb.page.textContent(".once-overlay .nb-total"), sizes[1]);
    assert.deepEqual(await buttons(pb.page), [await tr(pb.page, "nearby.decline"), await tr(pb.page, "nearby.accept")]);
    await until(pa.page, () => S.data.once.state === "asking");
    assert.equal(await overlay(pa.page), (await tr(pa.page, "nb.await_ok", { name: "Salon" })) + " " + (await tr(pa.page, "nearby.cancel")));
    await pb.page.click(".once-overlay [data-once-act=accept]");

    await until(pb.page, () => S.data.once.state === "succeeded", null, 150000);
    await until(pa.page, () => S.data.once.state === "succeeded");
    assert.ok((await overlay(pb.page)).startsWith(await tr(pb.page, "nb.got", { n: 2, name: "Atelier" })), await overlay(pb.page));
    assert.ok((await overlay(pa.page)).startsWith(await tr(pa.page, "nb.sent", { n: 2, name: "Salon" })), await overlay(pa.page));
    for (const name of ["empty.bin", "big.bin"]) {
      assert.equal(await sha256(path.join(b.downloads, name)), await sha256(files[name.slice(0, -4)]), name);
    }
    assert.deepEqual(fs.readdirSync(b.downloads).sort(), ["big.bin", "empty.bin"]);
    assert.deepEqual((await onceOf(b)).received, ["empty.bin", "big.bin"]);

    // Linking: A offers, B sees the offer and takes it; each lands in the
    // other's book.
    for (const p of [pa, pb]) await until(p.page, () => document.querySelector(".once-overlay [data-once-act=link]"));
    assert.ok((await overlay(pa.page)).includes(await tr(pa.page, "once.link_hint", { name: "Salon" })));
    await pa.page.click(".once-overlay [data-once-act=link]");
    await until(pa.page, () => S.data.once.link === "asked");
    assert.ok((await overlay(pa.page)).includes(await tr(pa.page, "once.link_asked", { name: "Salon" })));
    await until(pb.page, () => S.data.once.link === "offered");
    assert.ok((await overlay(pb.page)).includes(await tr(pb.page, "once.link_offered", { name: "Atelier" })));
    await pb.page.click(".once-overlay [data-once-act=link]");
    for (const [p, other] of [[pa, "Salon"], [pb, "Atelier"]]) {
      await until(p.page, () => S.data.once.link === "linked");
      assert.ok((await overlay(p.page)).includes(await tr(p.page, "pair.linked_to", { name: other })), await overlay(p.page));
    }
    assert.ok((await a.state()).vumos.some((v) => v.id === b.id.card.id && v.name === "Salon"));
    assert.ok((await b.state()).vumos.some((v) => v.id === a.id.card.id && v.name === "Atelier"));
    await pa.page.waitForSelector('.device[data-vumo="' + b.id.card.id + '"]');
    await pb.page.waitForSelector('.device[data-vumo="' + a.id.card.id + '"]');

    // OK dismisses the finished exchange on each side.
    for (const p of [pa, pb]) {
      await p.page.click(".once-overlay [data-once-act=cancel]");
      await until(p.page, () => !S.data.once && !document.querySelector(".once-overlay"));
    }
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems, []);
  });

  test("a code with one wrong digit is refused in the dialog; a code with a wrong secret fails both sides", async () => {
    const code = await sendWithCode(a, pa.page, [files.note]);
    assert.match(code, CODE);
    // One digit off: the dialog says so and stays open; nothing started.
    await typeCode(pb.page, oneWrongDigit(code));
    await until(pb.page, () => document.querySelector(".once-recv .form-error").textContent !== "");
    assert.equal(await pb.page.textContent(".once-recv .form-error"), await tr(pb.page, "err.once_code_typo"));
    assert.equal(await onceOf(b), undefined);
    assert.equal((await onceOf(a)).state, "showing");
    // The same code id with another secret: the keys differ, B says the code
    // is wrong and A that it was used.
    await typeCode(pb.page, otherSecret(code));
    await until(pb.page, () => !document.querySelector(".once-field"));
    await until(pb.page, () => S.data.once && S.data.once.state === "failed");
    await until(pa.page, () => S.data.once && S.data.once.state === "failed");
    assert.equal((await onceOf(b)).error, "once_code_wrong");
    assert.equal((await onceOf(a)).error, "once_code_used");
    assert.equal(await overlay(pb.page), (await tr(pb.page, "err.once_code_wrong")) + " " + (await tr(pb.page, "nearby.ok")));
    assert.equal(await overlay(pa.page), (await tr(pa.page, "err.once_code_used")) + " " + (await tr(pa.page, "nearby.ok")));
    // The refused code's own code id is of no use any more either: no one
    // offers it now.
    for (const p of [pa, pb]) {
      await p.page.click(".once-overlay [data-once-act=cancel]");
      await until(p.page, () => !S.data.once);
    }
    await typeCode(pb.page, code);
    await until(pb.page, () => S.data.once && S.data.once.state === "failed");
    assert.equal((await onceOf(b)).error, "pair_code_unknown");
    assert.equal(await overlay(pb.page), (await tr(pb.page, "err.once.pair_code_unknown")) + " " + (await tr(pb.page, "nearby.ok")));
    await pb.page.click(".once-overlay [data-once-act=cancel]");
    assert.deepEqual(fs.readdirSync(b.downloads).sort(), ["big.bin", "empty.bin"], "nothing more arrived");
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems.filter((p) => !/status of 400/.test(p)), []);
  });
});

describe("a one-time exchange whose relay cuts the pipe in the middle of the file", () => {
  let base, relay, c, d, pc, pd, file;

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-once-cut-"));
    relay = new Relay();
    // The relay's test switch drops both legs of its first pipe once 12 MiB
    // have gone one way: the one-time link is that pipe.
    await relay.start(path.join(base, "relay"), "open", ["--pipe-fault", "cut=" + 12 * MIB, "--pipe-fault", "pipes=1"]);
    [c, d] = await pair(base, relay, ["Cuisine", "Bureau"]);
    file = path.join(base, "film.bin");
    bigFile(file, 40);
    pc = await openPage(c);
    pd = await openPage(d);
  });

  after(() => teardown([pc, pd], [c, d, relay], base));

  test("both pages show the link as interrupted, then the file completes with its SHA-256", async () => {
    const code = await sendWithCode(c, pc.page, [file]);
    await typeCode(pd.page, code);
    await until(pd.page, () => S.data.once && S.data.once.state === "review");
    await pd.page.click(".once-overlay [data-once-act=accept]");
    await until(pd.page, () => S.data.once.state === "succeeded", null, 120000);
    await until(pc.page, () => S.data.once.state === "succeeded");
    assert.equal(await sha256(path.join(d.downloads, "film.bin")), await sha256(file));
    assert.deepEqual(fs.readdirSync(d.downloads), ["film.bin"], "no part file left");
    const reconnecting = await tr(pd.page, "once.reconnecting");
    for (const p of [pc, pd]) {
      const s = await seen(p.page);
      // Cut off and waiting for a new link, then done.
      assert.ok(s.states.includes("transfer+interrupted"), JSON.stringify(s.states));
      assert.equal(s.states[s.states.length - 1], "succeeded", JSON.stringify(s.states));
      assert.ok(s.texts.some((t) => t.includes(reconnecting)), JSON.stringify(s.texts));
    }
    // The page said "interrupted" only while it was.
    assert.ok(!(await overlay(pd.page)).includes(reconnecting));
    assert.deepEqual(pc.problems, []);
    assert.deepEqual(pd.problems, []);
  });
});
