// A video in another device's share, played in headless chromium through
// the local media route: two real vumo devices linked through a real
// vumo-relay, A sharing a folder with B, and on B's page a <video> element
// (made by the test, not by the page) pointed at B's route for A's file. It
// must become playable, a seek to the middle must be answered with a 206
// from the route, and the bytes the route serves must be the file's. ffmpeg
// makes the video (VP8 in WebM, which Debian's chromium plays); the test is
// skipped without it.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, waitFor, until } = require("./harness");
const { identity, Relay, Device } = require("./programs");

function which(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}
const FFMPEG = which("ffmpeg");

describe("remote video through the media route", { skip: FFMPEG ? false : "ffmpeg makes the video" }, () => {
  let browser, base, relay, a, b, share, video, route;

  before(async () => {
    browser = await launch();
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-media-"));
    const folder = path.join(base, "Films");
    fs.mkdirSync(folder);
    video = path.join(folder, "clip.webm");
    // Eight seconds at a high rate (noise does not compress), a key frame
    // every half second: several 2 MiB chunks, and a middle the browser can
    // seek to.
    execFileSync(FFMPEG, ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=15", "-t", "8",
      "-vf", "noise=alls=40:allf=t", "-c:v", "libvpx", "-b:v", "8M", "-minrate", "8M", "-maxrate", "8M", "-g", "8",
      "-deadline", "realtime", "-cpu-used", "8", "-an", video]);
    relay = new Relay();
    await relay.start(path.join(base, "relay"), "open");
    const ia = identity("Atelier");
    const ib = identity("Salon");
    a = new Device(base, "Atelier", ia);
    b = new Device(base, "Salon", ib);
    await a.start(relay.url, [ib.card]);
    await b.start(relay.url, [ia.card]);
    await Promise.all([a.register(relay.url), b.register(relay.url)]);
    // Ranges of a video need the owner's features, which its hello tells.
    await waitFor("A's hello at B", async () => (await b.state()).vumos.some((v) => v.id === ia.card.id && v.online && v.search_known));
    const made = await a.call("POST", "/api/shares", { path: folder, vumos: [ib.card.id] });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    share = made.body.id;
    route = "/api/remote/" + ia.card.id + "/video?share=" + share + "&path=clip.webm";
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of [a, b, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  test("a <video> on the route becomes playable, a seek to the middle gets a 206, and the bytes are the file's", async () => {
    const source = fs.readFileSync(video);
    assert.ok(source.length > 3 * 2097152, "the video spans several chunks: " + source.length);

    const ctx = await browser.newContext({ locale: "en-US" });
    const page = await ctx.newPage();
    // Every answer of the route, with the range it was asked for. Its
    // headers come in after the event, so an answer is noted only once they
    // are: the checks below wait for notes, never take them as already there.
    const answers = [];
    page.on("response", (r) => {
      if (!r.url().includes("/video?")) return;
      Promise.all([r.request().allHeaders(), r.allHeaders()]).then(
        ([asked, got]) => answers.push({ status: r.status(), range: asked.range || "", contentRange: got["content-range"] || "" }),
        () => {},
      );
    });
    // The launch link leaves the session cookie that media elements send.
    await page.goto(b.origin + "/?t=" + b.ui.token);
    await until(page, () => window.S && S.data !== null);

    const ready = await page.evaluate(async (src) => {
      const v = document.createElement("video");
      v.id = "probe";
      v.muted = true;
      // Little is read ahead, so a seek to the middle has to ask the route.
      v.preload = "metadata";
      document.body.appendChild(v);
      const playable = new Promise((resolve, reject) => {
        v.addEventListener("canplay", () => resolve(true), { once: true });
        v.addEventListener("error", () => reject(new Error("media error " + (v.error && v.error.code))), { once: true });
      });
      v.src = src;
      await playable;
      return { duration: v.duration, width: v.videoWidth, height: v.videoHeight };
    }, route);
    assert.deepEqual([ready.width, ready.height], [640, 360]);
    assert.ok(Math.abs(ready.duration - 8) < 0.5, "duration " + ready.duration);
    await waitFor("an answer of the route", async () => answers.length > 0);
    assert.ok(answers.every((x) => x.status === 206 || x.status === 200), JSON.stringify(answers));

    // The seek goes past what the browser holds, so that it has to ask the
    // route: how far it read ahead before playing differs from run to run.
    const asked = await page.evaluate(async () => {
      const v = document.getElementById("probe");
      let held = 0;
      for (let i = 0; i < v.buffered.length; i++) held = Math.max(held, v.buffered.end(i));
      const to = Math.max(v.duration / 2, held + 0.5);
      if (to > v.duration - 0.5) return null;
      const seeked = new Promise((resolve) => v.addEventListener("seeked", resolve, { once: true }));
      v.currentTime = to;
      await seeked;
      return to;
    });
    // The seek reads from the middle of the file: a partial answer that
    // starts neither near the front nor at the index near the end (which
    // the browser may read before it plays). A browser that held nearly all
    // of the video at once has read the middle already, with a range.
    const start = (cr) => Number((/^bytes (\d+)-/.exec(cr) || [])[1]);
    const middle = (x) => x.status === 206 && start(x.contentRange) > source.length / 4 && start(x.contentRange) < (source.length * 3) / 4;
    await waitFor("a 206 for the middle" + (asked === null ? " (read ahead)" : " after the seek to " + asked), async () => answers.some(middle));
    const mid = answers.find(middle);
    assert.match(mid.range, /^bytes=\d+-/);
    assert.equal(mid.contentRange.endsWith("/" + source.length), true, mid.contentRange);
    await ctx.close();

    // What the route serves is the file: whole, and from the middle.
    const whole = await fetch(b.origin + route, { headers: { "X-Vumo-Token": b.ui.token } });
    assert.equal(whole.status, 200);
    assert.equal(whole.headers.get("content-type"), "video/webm");
    assert.equal(Buffer.compare(Buffer.from(await whole.arrayBuffer()), source), 0);
    const from = Math.floor(source.length / 2) + 12345;
    const part = await fetch(b.origin + route, { headers: { "X-Vumo-Token": b.ui.token, Range: "bytes=" + from + "-" + (from + 2097152) } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get("content-range"), "bytes " + from + "-" + (from + 2097152) + "/" + source.length);
    assert.equal(Buffer.compare(Buffer.from(await part.arrayBuffer()), source.subarray(from, from + 2097153)), 0);
  });
});
