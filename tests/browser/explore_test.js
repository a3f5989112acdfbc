// Browsing another device's shared folder through the pages of real
// programs: a vumo-relay and two vumo devices that link through their pages;
// A shares a folder of photos, a video and 2,500 files with B, and B's page
// lists it, pages and sorts it, finds a photo by a search across devices,
// shows it in the media viewer, plays and seeks the video and fetches three
// files, at desktop and phone widths, with screenshots of each view.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, waitFor, until, watch } = require("./harness");
const { Relay, Device } = require("./programs");

const SHOTS = process.env.VUMO_SHOTS || path.join(os.tmpdir(), "vumo-page-shots");
const FFMPEG = ["/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"].find((p) => fs.existsSync(p));

// Pictures the owner cannot render (yet, or ever) answer an error: the
// browser's line for that failed request is the one console error allowed.
const mediaRoute = (u) => /^\/api\/remote\/[^/]+\/image$/.test(u.pathname);

function ffmpeg(args) {
  const r = spawnSync(FFMPEG, ["-hide_banner", "-loglevel", "error", "-y"].concat(args));
  if (r.status !== 0) throw new Error("ffmpeg: " + r.stderr);
}

// Every regular file under dir, by path relative to it.
function walk(dir, prefix, out) {
  out = out || {};
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? prefix + "/" + e.name : e.name;
    if (e.isDirectory()) walk(path.join(dir, e.name), rel, out);
    else if (e.isFile()) out[rel] = path.join(dir, e.name);
  }
  return out;
}

describe("browsing a real device's shared folder", { skip: FFMPEG ? false : "ffmpeg is needed to make the folder's photos and video" }, () => {
  let browser, base, relay, a, b, folder, aId, bId;
  const photos = ["Café Été.jpg", "Plage.jpg", "Montagne.jpg"];

  before(async () => {
    browser = await launch();
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-explore-"));
    folder = path.join(base, "Vacances");
    fs.mkdirSync(folder);
    // The photos are the newest entries, the video just older, the files oldest.
    const hour = 3600;
    const now = Date.now() / 1000;
    photos.forEach((name, i) => {
      ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1", path.join(folder, name)]);
      fs.utimesSync(path.join(folder, name), now - i * 60, now - i * 60);
    });
    ffmpeg(["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "6", "-c:v", "libvpx", "-b:v", "300k", path.join(folder, "Film.webm")]);
    fs.utimesSync(path.join(folder, "Film.webm"), now - hour, now - hour);
    for (let i = 0; i < 2500; i++) {
      const f = path.join(folder, "note-" + String(i).padStart(4, "0") + ".txt");
      fs.writeFileSync(f, "note " + i + "\n".repeat(i % 5));
      fs.utimesSync(f, now - 86400 * 30 - i, now - 86400 * 30 - i);
    }
    relay = new Relay();
    await relay.start(path.join(base, "relay"), "open");
    a = new Device(base, "Atelier");
    b = new Device(base, "Salon");
    aId = a.id.card.id;
    bId = b.id.card.id;
    await Promise.all([a.start(relay.url, []), b.start(relay.url, [])]);
    await Promise.all([a.register(relay.url), b.register(relay.url)]);
    fs.mkdirSync(SHOTS, { recursive: true });
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of [a, b, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  async function openPage(d, opts) {
    const o = opts || {};
    const phone = !!o.phone;
    const ctx = await browser.newContext({
      locale: "en-US",
      colorScheme: o.scheme || "light",
      viewport: phone ? { width: 390, height: 844 } : { width: 1200, height: 800 },
      hasTouch: phone,
      isMobile: phone,
    });
    const page = await ctx.newPage();
    const problems = await watch(page, mediaRoute);
    await page.goto(d.origin + "/?t=" + d.ui.token + (o.hash || ""));
    await until(page, () => window.S && S.data !== null && S.data.relay.status === "online");
    return { ctx, page, problems };
  }

  const shot = async (page, name) => {
    const file = path.join(SHOTS, name + ".png");
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 1000);
  };

  test("the two pages link by a code, and A shares its folder from the route of B's menu", async () => {
    const pa = await openPage(a);
    const pb = await openPage(b);
    const ADD = '[data-action="add-device"] >> visible=true';
    await pa.page.click(ADD);
    await pa.page.click('[data-add="code"]');
    const code = await until(pa.page, () => {
      const el = document.querySelector(".pair-code");
      return el && /^\d{4}-\d{4}-\d{4}$/.test(el.textContent) ? el.textContent : null;
    });
    await pb.page.click(ADD);
    await pb.page.click('[data-add="code"]');
    await pb.page.click('[data-ptab="enter"]');
    await pb.page.waitForSelector(".pair-field");
    await pb.page.type(".pair-field", code);
    await pb.page.click(".pair-go");
    await until(pa.page, () => document.querySelector(".pair-done"));
    await until(pb.page, () => document.querySelector(".pair-done"));
    await pa.page.click("[data-done]");
    await pb.page.click("[data-done]");
    await waitFor("both to see the other online", async () => {
      const sa = (await a.state()).vumos.find((v) => v.id === bId);
      const sb = (await b.state()).vumos.find((v) => v.id === aId);
      return sa && sb && sa.online && sb.online && sb.can_browse && sb.search;
    });
    // From B's card menu on A's page: "Share a folder" leads to the focused shares view.
    await pa.page.click('.device[data-vumo="' + bId + '"] [data-action="vumo-menu"]');
    await pa.page.click('.menu [data-mi="share-folder"]');
    await until(pa.page, () => location.hash === "#/partages/" + S.data.vumos[0].id && !document.getElementById("share-focus").hidden);
    assert.equal(await pa.page.textContent("#share-focus"), "Choose a folder to share with Salon.");
    await pa.page.click("#share-typed summary");
    await pa.page.fill("#share-path", folder);
    await pa.page.press("#share-path", "Enter");
    const shared = pa.page.locator(".toast-ok", { hasText: "Folder shared" });
    await shared.waitFor();
    assert.equal(await shared.locator(".toast-body").textContent(), "Salon can now browse it.");
    const shares = (await a.state()).shares;
    assert.deepEqual(shares.map((s) => [s.name, s.vumos]), [["Vacances", [bId]]]);
    await until(pa.page, () => document.querySelector('.share-card [data-vumo-switch]:checked'));
    await shot(pa.page, "shares-light-desktop");
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems, []);
    await pa.ctx.close();
    await pb.ctx.close();
  });

  test("B's shares view lists A; the explorer shows the first page with thumbnails asked lazily, pages further and sorts", async () => {
    const { ctx, page, problems } = await openPage(b, { hash: "#/partages" });
    await page.waitForSelector('.share-device [data-action="browse"][data-id="' + aId + '"]');
    assert.equal(await page.textContent(".share-device .row-name"), "Atelier");
    const images = [];
    page.on("request", (r) => {
      if (/\/image\?/.test(r.url())) images.push(new URL(r.url()).searchParams.get("path"));
    });
    await page.evaluate(() => localStorage.setItem("vumo.sort", ""));
    await page.click('.share-device [data-action="browse"]');
    // One share: straight into it.
    await until(page, () => /^#\/parcourir\/[^/]+\/[0-9a-f]{32}$/.test(location.hash) && document.querySelectorAll("#ex-entries > *").length === 1000);
    assert.equal(await page.textContent("#ex-crumbs .fp-crumb"), "Vacances");
    const first = await page.$$eval("#ex-entries .tile-name", (els) => els.slice(0, 5).map((e) => e.textContent));
    assert.deepEqual(first, ["Café Été.jpg", "Film.webm", "Montagne.jpg", "note-0000.txt", "note-0001.txt"]);
    // The pictures on screen are asked for; each tile then shows the picture or, when the owner cannot render it, the file icon.
    await until(page, () => [...document.querySelectorAll("#ex-entries .ex-tile")].slice(0, 3).every((t) => t.querySelector(".thumb-loaded img, .thumb-failed")) );
    assert.ok(images.length >= 3 && images.length <= 4, "only the pictures near the view: " + images.join(", "));
    assert.ok(!images.some((p) => /^note-/.test(p)));
    await shot(page, "explorer-light-desktop");
    for (let i = 0; i < 20 && (await page.$$("#ex-entries > *")).length < 2504; i++) {
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await new Promise((r) => setTimeout(r, 200));
    }
    await until(page, () => document.querySelectorAll("#ex-entries > *").length === 2504 && !document.getElementById("ex-more"));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.click("#ex-sort");
    await page.click('.dd-opt[data-value="newest"]');
    await until(page, () => {
      const n = [...document.querySelectorAll("#ex-entries .tile-name")].slice(0, 4).map((e) => e.textContent).join("|");
      return n === "Café Été.jpg|Plage.jpg|Montagne.jpg|Film.webm";
    });
    await page.click('[data-mode="list"]');
    await page.waitForSelector("#ex-entries.ex-list .ex-row");
    assert.equal(await page.textContent('#ex-entries .ex-row[data-i="3"] .row-name'), "Film.webm");
    await shot(page, "explorer-list-light-desktop");
    await page.click('[data-mode="grid"]');
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("a search across devices finds Café Été.jpg by 'cafe ete' and opens it in the viewer; arrows page, Escape closes", async () => {
    const { ctx, page, problems } = await openPage(b, { hash: "#/partages" });
    await page.waitForSelector("#gs-input");
    await page.type("#gs-input", "cafe ete");
    await until(page, () => document.querySelector('[data-gs] .gs-tile'));
    assert.deepEqual(await page.$$eval("[data-gs] .gs-tile .tile-name", (els) => els.map((e) => e.textContent)), ["Café Été.jpg"]);
    assert.equal(await page.textContent("[data-gs] .gs-status"), "1 result");
    await shot(page, "search-light-desktop");
    await page.click("[data-gs] .gs-tile");
    await page.waitForSelector(".lb");
    // The pictures and videos of the first page: Café Été, Film, Montagne (Plage comes on a later page).
    assert.equal(await page.textContent(".lb-name"), "Café Été.jpg · 1/3");
    // The preview arrives, or the owner says it cannot render it and the viewer says so.
    await until(page, () => document.querySelector(".lb-slide .lb-preview.loaded") || document.querySelector(".toast-err"));
    await shot(page, "viewer-light-desktop");
    await page.keyboard.press("ArrowRight");
    await until(page, () => document.querySelector(".lb-name").textContent === "Film.webm · 2/3");
    await page.keyboard.press("ArrowLeft");
    await until(page, () => document.querySelector(".lb-name").textContent === "Café Été.jpg · 1/3");
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".lb"));
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the video plays and seeks through byte ranges", async () => {
    const { ctx, page, problems } = await openPage(b, { hash: "#/parcourir/" + aId });
    await page.waitForSelector("#ex-entries .ex-tile");
    const ranges = [];
    page.on("request", (r) => {
      if (/\/video\?/.test(r.url())) ranges.push(r.headers().range || "");
    });
    const i = await page.evaluate(() => EX.entries.findIndex((e) => e.name === "Film.webm"));
    await page.click('#ex-entries [data-i="' + i + '"] .tile-pic');
    await page.waitForSelector(".lb.is-video");
    await until(page, () => {
      const v = document.querySelector(".lb-video");
      return v && v.readyState >= 2 && !document.querySelector(".lb").classList.contains("loading");
    });
    assert.equal(ranges[0], "bytes=0-0");
    const played = await page.evaluate(async () => {
      const v = document.querySelector(".lb-video");
      v.muted = true;
      await v.play();
      await new Promise((r) => setTimeout(r, 600));
      v.pause();
      const at = v.currentTime;
      await new Promise((r) => {
        v.addEventListener("seeked", r, { once: true });
        v.currentTime = 4.5;
      });
      return { at, seeked: v.currentTime, duration: v.duration };
    });
    assert.ok(played.at > 0, "it played");
    assert.ok(Math.abs(played.seeked - 4.5) < 0.2, "it seeked: " + played.seeked);
    assert.ok(Math.abs(played.duration - 6) < 0.5);
    await shot(page, "viewer-video-light-desktop");
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("three selected files are fetched byte for byte into B's downloads and appear in B's transfers view", async () => {
    const { ctx, page, problems } = await openPage(b, { hash: "#/parcourir/" + aId });
    await page.waitForSelector("#ex-entries .ex-tile");
    const picks = ["Montagne.jpg", "note-0002.txt", "Film.webm"];
    for (const name of picks) {
      const i = await page.evaluate((n) => EX.entries.findIndex((e) => e.name === n), name);
      await page.check('#ex-entries [data-i="' + i + '"] .ex-check');
    }
    await until(page, () => /^3 selected/.test(document.querySelector(".ex-selcount").textContent));
    await page.click("#ex-selbar [data-fetch]");
    await until(page, () => document.querySelector(".toast-info .toast-body"));
    assert.equal(await page.textContent(".toast-info .toast-body"), "3 files on their way from Atelier");
    const got = await waitFor("the three files in B's downloads", () => {
      const files = walk(b.downloads, "");
      const found = {};
      for (const [rel, full] of Object.entries(files)) if (picks.includes(path.basename(rel))) found[path.basename(rel)] = full;
      return Object.keys(found).length === 3 ? found : null;
    });
    for (const name of picks) assert.ok(fs.readFileSync(got[name]).equals(fs.readFileSync(path.join(folder, name))), name);
    await page.click('#tabs [data-tab="home"]');
    // The three arrive as one lot of received files from A.
    await until(page, () => [...document.querySelectorAll("#transfers-finished .row")].some((r) => /3 files received/.test(r.textContent) && /from Atelier/.test(r.textContent)));
    await shot(page, "transfers-light-desktop");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("at phone width: the photo grid pinches to two columns; the viewer pages by a swipe; screenshots in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      const { ctx, page, problems } = await openPage(b, { hash: "#/parcourir/" + aId, phone: true, scheme });
      await page.evaluate(() => localStorage.setItem("vumo.sort", "newest"));
      await page.reload();
      await page.waitForSelector("#ex-entries.photos .ex-tile");
      assert.deepEqual(await page.$$eval("#ex-entries .ex-day span", (els) => els.slice(0, 1).map((e) => e.textContent)), ["Today"]);
      if (scheme === "light") {
        await page.evaluate(() => {
          const body = document.getElementById("ex-body");
          const r = document.querySelector("#ex-entries .ex-tile").getBoundingClientRect();
          const cy = r.top + r.height / 2;
          const cx = 195;
          const ev = (type, id, x) => body.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: "touch", clientX: x, clientY: cy, bubbles: true }));
          ev("pointerdown", 1, cx - 20);
          ev("pointerdown", 2, cx + 20);
          for (let d = 40; d <= 200; d += 10) {
            ev("pointermove", 1, cx - d / 2);
            ev("pointermove", 2, cx + d / 2);
          }
          ev("pointerup", 1, cx - 100);
          ev("pointerup", 2, cx + 100);
        });
        assert.equal(await page.evaluate(() => localStorage.getItem("vumo.cols")), "2");
      }
      await shot(page, "explorer-" + scheme + "-phone");
      await page.evaluate(() => openLightbox(EX.entries.findIndex((e) => e.name === "Café Été.jpg")));
      await page.waitForSelector(".lb.touch");
      await page.evaluate(async () => {
        const st = document.querySelector(".lb-stage");
        const ev = (type, x) => st.dispatchEvent(new PointerEvent(type, { pointerId: 5, pointerType: "touch", clientX: x, clientY: 400, bubbles: true }));
        ev("pointerdown", 330);
        for (let x = 320; x >= 60; x -= 20) {
          await new Promise((r) => setTimeout(r, 8));
          ev("pointermove", x);
        }
        ev("pointerup", 60);
      });
      await until(page, () => document.querySelector(".lb-name").textContent === "Plage.jpg · 2/4");
      await shot(page, "viewer-" + scheme + "-phone");
      await page.evaluate(() => closeLightbox());
      await page.goto(b.origin + "/#/partages");
      await page.waitForSelector("#gs-input");
      await page.type("#gs-input", "plage");
      await until(page, () => document.querySelector("[data-gs] .gs-tile"));
      await shot(page, "search-" + scheme + "-phone");
      assert.deepEqual(problems, []);
      await ctx.close();
    }
    // The dark desktop views.
    const { ctx, page, problems } = await openPage(b, { hash: "#/parcourir/" + aId, scheme: "dark" });
    await page.waitForSelector("#ex-entries .ex-tile");
    await shot(page, "explorer-dark-desktop");
    await page.evaluate(() => openLightbox(EX.entries.findIndex((e) => e.name === "Montagne.jpg")));
    await page.waitForSelector(".lb");
    await shot(page, "viewer-dark-desktop");
    await page.evaluate(() => closeLightbox());
    await page.goto(b.origin + "/#/partages");
    await page.waitForSelector("#gs-input");
    await shot(page, "shares-dark-desktop");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
