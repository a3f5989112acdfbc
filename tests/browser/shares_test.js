// The shares view, the search across devices, the explorer of another
// device's folders and the media viewer, drawn by headless chromium from
// records and replies chosen by a fixture server: late answers, devices that
// cannot search, names with markup, folders of thousands of entries,
// pictures the other device cannot render, gestures at phone width.
"use strict";

const { test, describe, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const { launch, until, watch, waitFor, baseRecord, Fixture } = require("./harness");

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

// A 1×1 PNG: a thumbnail the browser can draw.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

const PEERS = [
  { id: "abc", name: "Salon PC", online: true, can_browse: true, search: true, search_known: true, share_write: true, receive: true },
  { id: "old", name: "Vieux Mac", online: true, can_browse: true, search: false, search_known: true, share_write: false, receive: true },
  { id: "off", name: "Grenier", online: false, can_browse: false, search: true, search_known: true, receive: true },
];

// Failed picture and probe requests the tests provoke are the browser's own
// console lines, and the only ones tolerated.
const mediaRoutes = (u) => /^\/api\/remote\/[^/]+\/(image|video)$/.test(u.pathname);

async function open(options) {
  options = options || {};
  const phone = !!options.phone;
  const ctx = await browser.newContext({
    locale: "en-US",
    viewport: phone ? { width: 390, height: 844 } : { width: 1200, height: 800 },
    hasTouch: phone,
    isMobile: phone,
  });
  const page = await ctx.newPage();
  const problems = await watch(page, options.tolerated || mediaRoutes);
  if (options.init) await page.addInitScript(options.init);
  await page.goto(fx.origin + "/" + (options.hash || ""));
  await until(page, () => window.S && S.data !== null);
  return { ctx, page, problems };
}

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const query = (r) => Object.fromEntries(new URL(r.url, "http://x").searchParams);

// A reply held until the test lets it go.
function held() {
  let release;
  const p = new Promise((r) => (release = r));
  return { reply: () => p, release };
}

describe("shares view", () => {
  test("cards list each device with its switch, writer rows follow the devices switched on, a failure turns the switch back", async () => {
    fx.first = baseRecord({
      vumos: PEERS,
      shares: [{ id: "s1", name: "Photos <b>x</b>", path: "/home/me/Photos", vumos: ["abc", "old"], writers: ["abc"] }],
    });
    fx.replies["POST /api/shares/s1"] = (req, entry) => (JSON.parse(entry.body).writers ? [400, { error: "share_unknown" }] : [204, null]);
    const { ctx, page, problems } = await open({ hash: "#/partages" });
    await page.waitForSelector(".share-card");
    assert.equal(await page.textContent(".share-card .share-name"), "Photos <b>x</b>");
    assert.equal(await page.getAttribute(".share-card .share-name", "title"), "/home/me/Photos");
    assert.deepEqual(await texts(page, ".share-card .share-row:not(.writer) .row-name"), ["Salon PC", "Vieux Mac", "Grenier"]);
    // Writers: under each device switched on; the one without "share_write" is disabled with its note.
    const writer = (id) => page.$eval('[data-writer-switch="' + id + '"]', (x) => ({ on: x.checked, disabled: x.disabled, note: x.closest(".share-row").querySelector(".muted") ? x.closest(".share-row").querySelector(".muted").textContent : "" }));
    assert.deepEqual(await writer("abc"), { on: true, disabled: false, note: "" });
    assert.deepEqual(await writer("old"), { on: false, disabled: true, note: "Needs a newer Vumo to add files" });
    assert.equal(await page.$('[data-writer-switch="off"]'), null);
    // Switching a device on sends every device switched on in that card.
    await page.click('[data-vumo-switch="off"] + .switch-track');
    await waitFor("the share update", () => fx.of("POST", "/api/shares/s1").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/shares/s1")[0].body), { vumos: ["abc", "old", "off"] });
    // A refused writer change turns the switch back and says why.
    await page.click('[data-writer-switch="abc"] + .switch-track');
    await until(page, () => document.querySelector('[data-writer-switch="abc"]').checked && document.querySelector(".toast-err"));
    assert.equal(await page.textContent(".toast-err .toast-body"), await page.evaluate(() => t("err.share_unknown")));
    // Switching a device off (the record then says so) removes its writer row.
    fx.state(Object.assign({}, fx.first, { version: "1.0.0", shares: [{ id: "s1", name: "Photos", path: "/p", vumos: ["old"], writers: [] }] }));
    await until(page, () => !document.querySelector('[data-writer-switch="abc"]'));
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await ctx.close();
  });

  test("adding from a device's menu shares with that device only; without focus the share starts with nobody", async () => {
    fx.first = baseRecord({ vumos: PEERS, shares: [] });
    fx.replies["POST /api/pick"] = [200, { paths: ["/home/me/Vidéos"] }];
    fx.replies["POST /api/shares"] = [200, { id: "n1" }];
    const cases = [
      { hash: "#/partages/abc", vumos: ["abc"], body: "Salon PC can now browse it.", focus: true },
      { hash: "#/partages", vumos: [], body: "Choose below which devices may browse it.", focus: false },
    ];
    for (const c of cases) {
      fx.requests = [];
      const { ctx, page, problems } = await open({ hash: c.hash });
      await page.waitForSelector("#share-add");
      assert.equal(await page.isVisible("#share-focus"), c.focus);
      if (c.focus) assert.equal(await page.innerHTML("#share-focus span"), "Choose a folder to share with <b>Salon PC</b>.");
      assert.equal(await page.textContent(".share-cards, #share-cards"), "No shared folder yet.");
      await page.click("#share-add");
      await until(page, () => document.querySelector(".toast-ok"));
      assert.deepEqual(JSON.parse(fx.of("POST", "/api/pick")[0].body), { kind: "share_dir" });
      assert.deepEqual(JSON.parse(fx.of("POST", "/api/shares")[0].body), { path: "/home/me/Vidéos", vumos: c.vumos });
      assert.equal(await page.textContent(".toast-ok .toast-title"), "Folder shared");
      assert.equal(await page.textContent(".toast-ok .toast-body"), c.body);
      assert.deepEqual(problems, []);
      await ctx.close();
    }
  });

  test("a typed path that is refused shows the reason in the card; the server page opens the typed path with the root", async () => {
    fx.first = baseRecord({ vumos: PEERS, server: true, share_root: "/srv/data" });
    fx.replies["POST /api/shares"] = [400, { error: "path_outside_share_root" }];
    const { ctx, page, problems } = await open({ hash: "#/partages" });
    await page.waitForSelector("#share-path");
    assert.equal(await page.getAttribute("#share-path", "placeholder"), "Path inside /srv/data");
    assert.equal(await page.getAttribute("#share-path", "aria-label"), "Full path of the folder");
    await page.fill("#share-path", "/etc");
    await page.press("#share-path", "Enter");
    await until(page, () => document.getElementById("share-error").textContent !== "");
    assert.equal(await page.textContent("#share-error"), await page.evaluate(() => t("err.path_outside_share_root")));
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await ctx.close();
  });

  test("devices sharing with this one: browse for those that can be browsed, the update note for the others online", async () => {
    fx.first = baseRecord({ vumos: PEERS.concat([{ id: "nb", name: "Nouveau", online: true, can_browse: false, receive: true }, { id: "p", name: "Invité", pending: true, online: true }]) });
    const { ctx, page } = await open({ hash: "#/partages" });
    await page.waitForSelector(".share-device");
    const rows = await page.$$eval(".share-device", (els) =>
      els.map((e) => [e.querySelector(".row-name").textContent, e.querySelector(".row-sub").textContent, e.querySelector("[data-action=browse]") ? "browse" : (e.querySelector(":scope > .muted") || {}).textContent || ""])
    );
    assert.deepEqual(rows, [
      ["Salon PC", "Online", "browse"],
      ["Vieux Mac", "Online", "browse"],
      ["Grenier", "Offline", ""],
      ["Nouveau", "Online", "Needs a newer Vumo to add files"],
    ]);
    await ctx.close();
  });
});

describe("search across devices", () => {
  test("one character sends nothing; two send one request per searchable device; late answers of an older query are dropped", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    const first = held();
    fx.replies["GET /api/remote/abc/search-all"] = (req) => {
      const q = query(req).q;
      if (q === "ca") return first.reply();
      return [200, { groups: [{ share: "s1", name: "Photos", entries: [{ name: "Café Été.jpg", dir: false, size: 2048, mtime: 1, image: true, parent: "2024/été" }], total: 1, next: 0 }] }];
    };
    const { ctx, page, problems } = await open({ hash: "#/partages" });
    await page.waitForSelector("#gs-input");
    await page.type("#gs-input", "c");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(fx.of("GET", "/api/remote/abc/search-all").length, 0);
    assert.equal(await page.isVisible("#gs-hint"), true);
    await page.type("#gs-input", "a");
    await until(page, () => document.querySelector('[data-gs="abc"] .gs-status'));
    // The others: one cannot search (no request), one is offline.
    assert.deepEqual(await texts(page, ".gs-block .gs-status"), ["Searching…", "Can't search there yet (update Vumo on it)", "Offline"]);
    assert.equal(await page.evaluate(() => document.getElementById("view-shares").classList.contains("is-searching")), true);
    assert.equal(await page.isVisible("#shares-mine"), false);
    // A new query while the first is unanswered; then the first answers late.
    await page.type("#gs-input", "fe ete");
    await until(page, () => /1 result/.test(document.querySelector('[data-gs="abc"] .gs-status').textContent));
    first.release([200, { groups: [{ share: "s1", name: "Photos", entries: [{ name: "stale.txt", dir: false, size: 1, mtime: 1 }], total: 1, next: 0 }] }]);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await texts(page, '[data-gs="abc"] .tile-name'), ["Café Été.jpg"]);
    assert.deepEqual(await texts(page, '[data-gs="abc"] .tile-sub'), ["2024/été", "2 KB"]);
    assert.equal(await page.getAttribute('[data-gs="abc"] .tile', "title"), "2024/été/Café Été.jpg");
    assert.deepEqual(fx.of("GET", "/api/remote/abc/search-all").map((r) => [query(r).q, query(r).limit]), [["ca", "12"], ["cafe ete", "12"]]);
    assert.equal(fx.of("GET", "/api/remote/old/search-all").length + fx.of("GET", "/api/remote/off/search-all").length, 0);
    // Escape empties the field and shows the other sections again.
    await page.press("#gs-input", "Escape");
    await until(page, () => !document.getElementById("view-shares").classList.contains("is-searching"));
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("two shares get headings, one does not; 'more' asks for 24 from next; names with markup stay text; a refused search is an error", async () => {
    const ent = (name, extra) => Object.assign({ name, dir: false, size: 10, mtime: 1 }, extra || {});
    fx.first = baseRecord({ vumos: [PEERS[0], { id: "two", name: "NAS", online: true, can_browse: true, search: true, search_known: true }, { id: "bad", name: "Bad", online: true, can_browse: true, search: true, search_known: true }] });
    fx.replies["GET /api/remote/abc/search-all"] = [200, { groups: [{ share: "s1", name: "Docs", entries: [ent('<img src=x onerror="alert(1)">\u202Egpj.exe')], total: 30, next: 12 }] }];
    fx.replies["GET /api/remote/two/search-all"] = [200, { groups: [{ share: "a", name: "A", entries: [ent("x1")], total: 1 }, { share: "b", name: "B", entries: [ent("x2", { dir: true })], total: 1 }] }];
    fx.replies["GET /api/remote/bad/search-all"] = [502, { error: "vumo_offline" }];
    fx.replies["GET /api/remote/abc/search"] = [200, { entries: [ent("more-1"), ent("more-2")], total: 30, next: 0 }];
    const { ctx, page, problems } = await open({ hash: "#/partages" });
    await page.fill("#gs-input", "xy");
    await page.press("#gs-input", "Enter");
    await until(page, () => document.querySelectorAll(".gs-block .spinner").length === 0 && document.querySelectorAll(".gs-block").length === 3);
    assert.deepEqual(await texts(page, '[data-gs="two"] .gs-share'), ["A", "B"]);
    assert.equal(await page.$('[data-gs="abc"] .gs-share'), null);
    assert.equal(await page.textContent('[data-gs="abc"] .tile-name'), '<img src=x onerror="alert(1)">\u202Egpj.exe');
    assert.equal(await page.$('[data-gs="abc"] .tile-name img'), null);
    assert.equal(await page.textContent('[data-gs="bad"] .gs-status'), await page.evaluate(() => t("err.vumo_offline")));
    assert.equal(await page.textContent('[data-gs="abc"] .gs-more'), "Show 29 more");
    await page.click('[data-gs="abc"] .gs-more');
    await until(page, () => document.querySelectorAll('[data-gs="abc"] .tile').length === 3);
    assert.deepEqual(query(fx.of("GET", "/api/remote/abc/search")[0]), { share: "s1", path: "", q: "xy", offset: "12", limit: "24" });
    assert.equal(await page.$('[data-gs="abc"] .gs-more'), null);
    assert.deepEqual(problems.filter((p) => !/status of 502/.test(p)), []);
    await ctx.close();
  });
});

// ---- explorer -----------------------------------------------------------------------

function listing(n, make) {
  const all = [];
  for (let i = 0; i < n; i++) all.push(make(i));
  return (req) => {
    const q = query(req);
    const off = Number(q.offset) || 0;
    const page = all.slice(off, off + 1000);
    const next = off + 1000 < all.length ? off + 1000 : 0;
    return [200, Object.assign({ entries: page, total: all.length }, next ? { next } : {})];
  };
}

describe("explorer", () => {
  test("one share goes straight in without a history entry; scrolling to the end of 2,500 entries loads pages two and three once each", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Files" }] }];
    fx.replies["GET /api/remote/abc/list"] = listing(2500, (i) => ({ name: "f" + String(i).padStart(4, "0") + ".txt", dir: false, size: i, mtime: 1 }));
    const { ctx, page, problems } = await open({ hash: "#/partages" });
    await page.evaluate(() => (location.hash = "#/parcourir/abc"));
    await until(page, () => location.hash === "#/parcourir/abc/s1" && document.querySelectorAll("#ex-entries > *").length === 1000);
    assert.equal(await page.textContent("#ex-more"), "Show 1,500 more");
    for (let i = 0; i < 10 && (await page.$$("#ex-entries > *")).length < 2500; i++) {
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await new Promise((r) => setTimeout(r, 150));
    }
    await until(page, () => document.querySelectorAll("#ex-entries > *").length === 2500 && !document.getElementById("ex-more"));
    assert.deepEqual(fx.of("GET", "/api/remote/abc/list").map((r) => query(r).offset), ["0", "1000", "2000"]);
    await page.goBack();
    await until(page, () => location.hash === "#/partages");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a share the device no longer offers shows its error and a retry; an offline device's listing shows why", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "A" }, { id: "s2", name: "B" }] }];
    fx.replies["GET /api/remote/abc/list"] = [502, { error: "vumo_offline" }];
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/gone" });
    await page.waitForSelector("#ex-body [data-retry]");
    assert.equal(await page.textContent("#ex-body .ex-state span"), await page.evaluate(() => t("err.share_unknown")));
    assert.deepEqual(await texts(page, "#ex-chips .ex-chip"), ["A", "B"]);
    await page.click("#ex-chips [data-open-share=s1]");
    await until(page, () => document.querySelector("#ex-body .ex-state span") && document.querySelector("#ex-body .ex-state span").textContent === t("err.vumo_offline"));
    fx.replies["GET /api/remote/abc/list"] = [200, { entries: [{ name: "ok.txt", dir: false, size: 1, mtime: 1 }], total: 1 }];
    await page.click("#ex-body [data-retry]");
    await until(page, () => document.querySelectorAll("#ex-entries .ex-tile").length === 1);
    assert.deepEqual(problems.filter((p) => !/status of 502/.test(p)), []);
    await ctx.close();
  });

  test("names with markup, quotes, right-to-left marks or 255 bytes are shown as text, in the grid and in the list", async () => {
    const names = ['<img src=x onerror="window.__hit=1">.jpg', "l'été \"cité\".txt", "\u202Etxt.exe", "é".repeat(127) + "x"];
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "<b>Share</b>" }] }];
    fx.replies["GET /api/remote/abc/list"] = [200, { entries: names.map((name, i) => ({ name, dir: false, size: 1, mtime: 1, image: i === 0 })), total: names.length }];
    fx.replies["GET /api/remote/abc/image"] = [502, { error: "image_unsupported" }];
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1" });
    for (const mode of ["grid", "list"]) {
      await page.click('[data-mode="' + mode + '"]');
      const sel = mode === "grid" ? "#ex-entries .tile-name" : "#ex-entries .ex-row .row-name";
      await page.waitForSelector(sel);
      assert.deepEqual(await texts(page, sel), names, mode);
      assert.deepEqual(await page.$$eval("#ex-entries [data-i]", (els) => els.map((e) => e.title)), names, mode);
    }
    assert.equal(await page.textContent("#ex-crumbs .fp-crumb"), "<b>Share</b>");
    assert.equal(await page.$("#ex-entries img:not(.thumb-loaded img)"), null);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the folder search waits for two characters and goes back to the listing; sorting reloads with the order and is kept", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "A" }, { id: "s2", name: "B" }] }];
    fx.replies["GET /api/remote/abc/list"] = [200, { entries: [{ name: "sub", dir: true, size: 0, mtime: 1 }], total: 1 }];
    fx.replies["GET /api/remote/abc/search"] = [200, { entries: [{ name: "hit.jpg", dir: false, size: 5, mtime: 1, image: true, parent: "sub/deep" }], total: 1, partial: true }];
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1" });
    await page.waitForSelector("#ex-entries .ex-tile");
    await page.type("#ex-search", "h");
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(fx.of("GET", "/api/remote/abc/search").length, 0);
    await page.type("#ex-search", "i");
    await until(page, () => document.querySelector("#ex-entries .tile-name") && document.querySelector("#ex-entries .tile-name").textContent === "hit.jpg");
    assert.deepEqual(query(fx.of("GET", "/api/remote/abc/search")[0]), { share: "s1", path: "", q: "hi" });
    assert.deepEqual(await texts(page, "#ex-crumbs .ex-found"), ['1 result for "hi"', "(first results only)"]);
    assert.equal(await page.textContent("#ex-entries .tile-sub"), "sub/deep");
    assert.equal(await page.isVisible("#ex-sort-box"), false);
    await page.press("#ex-search", "Backspace");
    await until(page, () => document.querySelector("#ex-entries .tile-name").textContent === "sub");
    assert.equal(fx.of("GET", "/api/remote/abc/list").length, 2);
    await page.click("#ex-sort");
    await page.click('.dd-opt[data-value="largest"]');
    await until(page, () => localStorage.getItem("vumo.sort") === "largest");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(query(fx.of("GET", "/api/remote/abc/list").pop()).sort, "largest");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("twenty thumbnails in view load at most four at a time, top rows first; one the device cannot render becomes the file icon", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Photos" }] }];
    fx.replies["GET /api/remote/abc/list"] = listing(40, (i) => ({ name: "p" + String(i).padStart(2, "0") + ".jpg", dir: false, size: 100, mtime: 1000 + i, image: true }));
    let inflight = 0;
    let most = 0;
    const order = [];
    fx.replies["GET /api/remote/abc/image"] = async (req) => {
      const q = query(req);
      order.push(q.path);
      inflight++;
      most = Math.max(most, inflight);
      await new Promise((r) => setTimeout(r, 60));
      inflight--;
      if (q.path === "p01.jpg") return [502, { error: "image_unsupported" }];
      return [200, PIXEL];
    };
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1", init: () => localStorage.setItem("vumo.view", "grid") });
    await page.setViewportSize({ width: 1200, height: 700 });
    await until(page, () => document.querySelectorAll("#ex-entries .thumb img").length >= 8);
    await until(page, () => document.querySelector('[data-i="1"] .thumb-failed'));
    assert.ok(most <= 4, "at most four at once, saw " + most);
    assert.deepEqual(order.slice(0, 4), ["p00.jpg", "p01.jpg", "p02.jpg", "p03.jpg"]);
    assert.equal(await page.$('[data-i="1"] img'), null);
    assert.equal(await page.$('[data-i="1"] .thumb-failed .ic-file') !== null, true);
    const kind = query(fx.of("GET", "/api/remote/abc/image")[0]);
    assert.deepEqual(kind, { share: "s1", path: "p00.jpg", kind: "thumb", v: "1000" });
    // Tiles far below the view are not asked for.
    assert.ok(!order.includes("p39.jpg"));
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("selection: check boxes, the bar with count and size, fetch of the selection; a read-only share says so", async () => {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "A", writable: true }, { id: "s2", name: "B" }] }];
    fx.replies["GET /api/remote/abc/list"] = [200, { entries: [{ name: "a.txt", dir: false, size: 1024, mtime: 1 }, { name: "b.txt", dir: false, size: 1024, mtime: 1 }, { name: "d", dir: true, size: 0, mtime: 1 }], total: 3 }];
    fx.replies["POST /api/remote/abc/fetch"] = [200, { queued: 2 }];
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1" });
    await page.waitForSelector("#ex-entries .ex-tile");
    assert.equal(await page.isVisible(".ex-dropzone [data-drop-add=files]"), true);
    await page.click('#ex-entries [data-i="0"] .tile-name');
    await page.check('#ex-entries [data-i="1"] .ex-check');
    await until(page, () => !document.getElementById("ex-selbar").hidden);
    assert.equal(await page.textContent(".ex-selcount"), "2 selected · 2 KB");
    await page.click("#ex-selbar [data-fetch]");
    await until(page, () => document.querySelector(".toast-info"));
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/remote/abc/fetch")[0].body), { share: "s1", paths: ["a.txt", "b.txt"] });
    assert.equal(await page.textContent(".toast-info .toast-body"), "2 files on their way from Salon PC");
    assert.equal(await page.isVisible("#ex-selbar"), false);
    await page.click("#ex-chips [data-open-share=s2]");
    await page.waitForSelector(".ex-readonly");
    assert.equal(await page.textContent(".ex-readonly"), "Read-only");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("at phone width the newest-first grid has day headings; pinching out from three columns gives two and stops there, kept after a reload", async () => {
    const now = Date.now();
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Photos" }] }];
    fx.replies["GET /api/remote/abc/list"] = [200, {
      entries: [
        { name: "Album", dir: true, size: 0, mtime: now },
        { name: "a.jpg", dir: false, size: 1, mtime: now, image: true },
        { name: "b.jpg", dir: false, size: 1, mtime: now - 86400000, image: true },
        { name: "c.jpg", dir: false, size: 1, mtime: now - 86400000, image: true },
      ],
      total: 4,
    }];
    fx.replies["GET /api/remote/abc/image"] = [502, { error: "image_unsupported" }];
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1", phone: true });
    await page.waitForSelector("#ex-entries.photos");
    assert.deepEqual(await texts(page, "#ex-entries .ex-day span"), ["Today", "Yesterday"]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("ex-entries")).getPropertyValue("--cols").trim()), "3");
    // The day's check selects both of its photos.
    await page.locator("#ex-entries .ex-day [data-select-day]").nth(1).click();
    await until(page, () => document.querySelectorAll("#ex-entries .ex-tile.selected").length === 2);
    const pinch = (from, to) =>
      page.evaluate(
        ([a, b]) => {
          const body = document.getElementById("ex-body");
          const r = document.querySelector("#ex-entries .ex-tile").getBoundingClientRect();
          const cx = r.left + r.width / 2;
          const cy = r.top + r.height / 2;
          const ev = (type, id, x) => body.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: "touch", clientX: x, clientY: cy, bubbles: true }));
          ev("pointerdown", 1, cx - a / 2);
          ev("pointerdown", 2, cx + a / 2);
          for (let d = a; d <= b; d += 10) {
            ev("pointermove", 1, cx - d / 2);
            ev("pointermove", 2, cx + d / 2);
          }
          ev("pointerup", 1, cx - b / 2);
          ev("pointerup", 2, cx + b / 2);
        },
        [from, to]
      );
    await pinch(40, 300);
    assert.equal(await page.evaluate(() => document.getElementById("ex-entries").style.getPropertyValue("--cols")), "2");
    assert.equal(await page.evaluate(() => localStorage.getItem("vumo.cols")), "2");
    await page.reload();
    await page.waitForSelector("#ex-entries.photos");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("ex-entries")).getPropertyValue("--cols").trim()), "2");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

describe("media viewer", () => {
  function mediaFolder() {
    fx.first = baseRecord({ vumos: PEERS });
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Photos" }] }];
    fx.replies["GET /api/remote/abc/list"] = [200, {
      entries: [
        { name: "notes.txt", dir: false, size: 1, mtime: 1 },
        { name: "a.jpg", dir: false, size: 1, mtime: 1, image: true },
        { name: "old.mp4", dir: false, size: 1, mtime: 1 },
        { name: "weird.mkv", dir: false, size: 1, mtime: 1 },
        { name: "z.jpg", dir: false, size: 1, mtime: 1, image: true },
      ],
      total: 5,
    }];
    fx.replies["GET /api/remote/abc/image"] = (req) => [200, PIXEL];
    fx.replies["GET /api/remote/abc/video"] = (req) => (query(req).path === "old.mp4" ? [501, { error: "share_range_unsupported" }] : [206, "not a video"]);
  }

  test("keys page through pictures and videos; the ends disable their button; a device without ranges and a format the browser cannot play say so", async () => {
    mediaFolder();
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1" });
    await page.waitForSelector("#ex-entries .ex-tile");
    await page.click('#ex-entries [data-i="4"] .tile-pic');
    await page.waitForSelector(".lb");
    assert.equal(await page.textContent(".lb-name"), "z.jpg · 4/4");
    assert.equal(await page.isDisabled(".lb-next"), true);
    await page.keyboard.press("ArrowRight");
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await page.textContent(".lb-name"), "z.jpg · 4/4");
    await until(page, () => document.querySelector(".lb-slide:nth-child(2) .lb-preview.loaded") || [...document.querySelectorAll(".lb-preview.loaded")].length > 0);
    const previews = fx.of("GET", "/api/remote/abc/image").map((r) => query(r).kind);
    assert.ok(previews.includes("preview"));
    await page.keyboard.press("ArrowLeft");
    await until(page, () => document.querySelector(".lb-name").textContent === "weird.mkv · 3/4" && !document.querySelector(".lb-note").hidden);
    assert.equal(await page.textContent(".lb-note p"), "This browser can't play this video. Fetch it to watch it.");
    await page.keyboard.press("ArrowLeft");
    await until(page, () => document.querySelector(".lb-name").textContent === "old.mp4 · 2/4" && !document.querySelector(".lb-note").hidden);
    assert.equal(await page.textContent(".lb-note p"), "That device needs a newer Vumo to play videos from a distance.");
    const probe = fx.of("GET", "/api/remote/abc/video").find((r) => query(r).path === "old.mp4");
    assert.equal(probe.headers.range, "bytes=0-0");
    fx.replies["POST /api/remote/abc/fetch"] = [200, { queued: 1 }];
    await page.click(".lb-note [data-lb=fetch]");
    await waitFor("the fetch", () => fx.of("POST", "/api/remote/abc/fetch").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/remote/abc/fetch")[0].body), { share: "s1", paths: ["old.mp4"] });
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".lb"));
    // A text file is selected, not opened.
    await page.click('#ex-entries [data-i="0"] .tile-pic');
    assert.equal(await page.$(".lb"), null);
    assert.equal(await page.textContent(".ex-selcount"), "1 selected · 1 B");
    assert.deepEqual(problems.filter((p) => !/status of 501/.test(p)), []);
    await ctx.close();
  });

  test("at phone width a slow swipe of a fifth springs back, a quick flick moves on, a double tap zooms to 2.6 and back, a swipe down closes", async () => {
    mediaFolder();
    const { ctx, page, problems } = await open({ hash: "#/parcourir/abc/s1", phone: true });
    await page.waitForSelector("#ex-entries .ex-tile");
    await page.evaluate(() => openLightbox(1));
    await page.waitForSelector(".lb.touch");
    const drag = (points, gap) =>
      page.evaluate(
        async ([pts, ms]) => {
          const st = document.querySelector(".lb-stage");
          const ev = (type, p) => st.dispatchEvent(new PointerEvent(type, { pointerId: 7, pointerType: "touch", clientX: p[0], clientY: p[1], bubbles: true }));
          ev("pointerdown", pts[0]);
          for (const p of pts.slice(1)) {
            if (ms) await new Promise((r) => setTimeout(r, ms));
            ev("pointermove", p);
          }
          ev("pointerup", pts[pts.length - 1]);
        },
        [points, gap]
      );
    const w = await page.evaluate(() => document.querySelector(".lb-stage").clientWidth);
    const y = 400;
    const line = (x0, x1, n) => Array.from({ length: n + 1 }, (_, i) => [x0 + ((x1 - x0) * i) / n, y]);
    await drag(line(300, 300 - w * 0.2, 10), 60);
    await new Promise((r) => setTimeout(r, 450));
    assert.equal(await page.textContent(".lb-name"), "a.jpg · 1/4");
    await drag(line(300, 300 - w * 0.1, 4), 8);
    await until(page, () => document.querySelector(".lb-name").textContent === "old.mp4 · 2/4");
    await page.evaluate(() => window.closeLightbox());
    await page.evaluate(() => openLightbox(1));
    const tap = (x) =>
      page.evaluate((px) => {
        const st = document.querySelector(".lb-stage");
        const ev = (type) => st.dispatchEvent(new PointerEvent(type, { pointerId: 9, pointerType: "touch", clientX: px, clientY: 400, bubbles: true }));
        ev("pointerdown");
        ev("pointerup");
      }, x);
    await tap(w - 10);
    await tap(w - 10);
    const scale = () => page.evaluate(() => window.S.lightbox.s);
    assert.equal(await scale(), 2.6);
    assert.ok((await page.evaluate(() => window.S.lightbox.x)) < 0, "zoomed towards the right edge");
    await tap(w - 10);
    await tap(w - 10);
    assert.equal(await scale(), 1);
    await drag([[200, 200], [200, 260], [200, 400], [200, 600]], 0);
    await until(page, () => !document.querySelector(".lb"));
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
