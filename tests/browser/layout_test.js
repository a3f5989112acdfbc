// The page at phone width (390 px) with names as long as they may be (64
// characters without a space): no view, dialog or menu may be wider than the
// screen, so nothing on a card (its menu, Keep and Forget) is pushed out of
// reach and the page never scrolls sideways.
"use strict";

const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const { until, watch, baseRecord, sharedBrowser, sharedFixture } = require("./harness");

let browser;
sharedBrowser((b) => (browser = b));

const LONG = "Ordinateur_de_la_grande_salle_de_reunion_du_troisieme_etage_0123".slice(0, 64);
const LONG2 = "Telephone-portable-de-Marie-Claire-avec-un-nom-vraiment-trop-long".slice(0, 64);
const FILE = "rapport_annuel_des_activites_de_l_association_version_finale_2.pdf".slice(0, 64);
const NOW = Date.now();

function record(over) {
  const job = (o) => Object.assign({ direction: "out", vumo_id: "aaaaaaaaaaaaaaaa", name: FILE, size: 5000000, transferred: 1000000, rate: 0, attempts: 0, created_at: NOW - 5000 }, o);
  const group = (o) =>
    Object.assign(
      { name: LONG, direction: "in", vumo_id: "bbbbbbbbbbbbbbbb", total: 3, counts: [1, 1, 0, 0, 1, 0, 0, 0], size: 3000, transferred: 1000, rate: 0, created_at: NOW - 4000, highlights: [job({ id: "h1", name: LONG + "/" + FILE, state: "failed", error: "vumo_disk_full" })] },
      o
    );
  return baseRecord(
    Object.assign(
      {
        me: { id: "cccccccccccccccc", name: LONG },
        settings: { language: "en", server_url: "https://" + LONG + ".example", device_name: LONG, download_dir: "/home/" + LONG + "/Downloads", quick_send: true, registered: true },
        vumos: [
          { id: "aaaaaaaaaaaaaaaa", name: LONG, online: true, can_browse: false, receive: false, invited: true, path: "relay", path_reason: "busy", family_member: false },
          { id: "bbbbbbbbbbbbbbbb", name: LONG2, online: false, can_browse: false, receive: true, server: true },
          { id: "dddddddddddddddd", name: LONG2 + "x", online: false, can_browse: false, receive: true, pending: true },
        ],
        entries: [
          { kind: "job", job: job({ id: "j1", state: "running", rate: 100000 }) },
          { kind: "job", job: job({ id: "j2", state: "failed", error: "vumo_receive_off", finished_at: NOW - 1000 }) },
          { kind: "job", job: job({ id: "j3", state: "queued" }) },
          { kind: "group", group: group({ id: "g1", state: "running" }) },
          { kind: "group", group: group({ id: "auto-x", name: "", lot: true, state: "running" }) },
        ],
        totals: { active: 3, waiting: 1, failed: 1, rate_out: 100000, rate_in: 0, pending_bytes: 4000000, finished: 0 },
        invites: [{ id: "i1", link: "https://" + LONG + ".example/i#vumo-invite-" + "A".repeat(43), code: "vumo-invite-" + "A".repeat(43), created_at: NOW / 1000 - 60, expires_at: NOW / 1000 + 3600 * 20 }],
        notice_seq: 0,
      },
      over || {}
    )
  );
}

describe("at 390 px with 64-character names", () => {
  let fx;
  sharedFixture((f) => (fx = f));

  async function open(rec) {
    fx.first = rec || record();
    fx.replies["GET /api/stage/s1"] = [200, { items: [{ name: FILE, is_dir: false, size: 10 }, { name: LONG, is_dir: true, size: 0 }] }];
    fx.replies["GET /api/groups/g1"] = [200, { jobs: [{ id: "m1", direction: "in", vumo_id: "bbbbbbbbbbbbbbbb", name: LONG + "/" + FILE, size: 10, transferred: 0, rate: 0, state: "queued", attempts: 0, created_at: NOW }] }];
    fx.replies["GET /api/relay/info"] = [200, { registration: "password" }];
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 390, height: 844 }, hasTouch: true });
    const page = await ctx.newPage();
    const problems = await watch(page);
    await page.goto(fx.origin + "/");
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  // Whether anything shown reaches past the screen's edge: the page itself,
  // and the outermost visible elements that do (named in the failure).
  async function overflow(page) {
    return page.evaluate(() => {
      const w = window.innerWidth;
      const out = [];
      if (document.documentElement.scrollWidth > w) out.push("page scrolls to " + document.documentElement.scrollWidth);
      const beyond = (el) => {
        if (!el.getClientRects().length) return false;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) return false;
        // Clipped inside a box that hides its overflow: not out of reach.
        for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
          if (getComputedStyle(p).overflowX !== "visible" && p.getBoundingClientRect().right <= w + 0.5) return false;
        }
        return r.right > w + 0.5 || r.left < -0.5;
      };
      for (const el of document.querySelectorAll("body *")) {
        if (!beyond(el) || (el.parentElement && el.parentElement !== document.body && beyond(el.parentElement))) continue;
        const r = el.getBoundingClientRect();
        const name = el.id ? "#" + el.id : el.tagName.toLowerCase() + "." + String(el.getAttribute("class") || "").replace(/ /g, ".");
        out.push(name + " " + Math.round(r.left) + ".." + Math.round(r.right) + " " + (el.textContent || "").slice(0, 40));
      }
      return out.slice(0, 8);
    });
  }

  async function check(page, what) {
    await page.waitForTimeout(50);
    assert.deepEqual(await overflow(page), [], what);
  }

  test("every view, dialog and menu stays within the screen", async () => {
    const { ctx, page, problems } = await open();
    await page.waitForSelector('.device[data-vumo="aaaaaaaaaaaaaaaa"]');
    await check(page, "devices");
    // The card's own controls are on screen and usable.
    for (const sel of ['.device[data-vumo="aaaaaaaaaaaaaaaa"] .device-more', '.device[data-vumo="aaaaaaaaaaaaaaaa"] [data-action="vumo-ack"]', '.device[data-vumo="aaaaaaaaaaaaaaaa"] [data-action="vumo-forget-invited"]']) {
      const r = await page.locator(sel).boundingBox();
      assert.ok(r && r.x >= 0 && r.x + r.width <= 390, sel + " " + JSON.stringify(r));
    }
    await page.click('[data-nav="transfers"]');
    await page.waitForSelector('[data-key="job:j1"]');
    await page.evaluate(() => {
      S.expanded.g1 = true;
      render();
    });
    await check(page, "transfers");
    await page.click('[data-nav="shares"]');
    await check(page, "shares");
    await page.click('[data-nav="devices"]');

    const dialogs = [
      ["settings", () => openSettings()],
      ["add device", () => openAddDevice()],
      ["pairing, code shown", () => openPairing("show")],
      ["pairing, code typed", () => openPairing("enter")],
      ["invitation", () => openInvite()],
      ["install", () => openInstall()],
      ["report", () => openReport("aaaaaaaaaaaaaaaa", S.data.vumos[0].name)],
      ["forget", () => confirmForget("aaaaaaaaaaaaaaaa", S.data.vumos[0].name)],
      ["staged send", () => openStage("s1")],
    ];
    for (const [name, fn] of dialogs) {
      await page.evaluate(fn);
      await page.waitForSelector("#modal-root .modal");
      if (name === "settings") await page.click(".settings-advanced summary");
      if (name === "staged send") await page.waitForSelector(".modal .stage-items");
      if (name === "pairing, code shown") {
        fx.state(Object.assign(record(), { pairing: { state: "showing", code: "1234-5678-9012", expires_at: NOW / 1000 + 600 } }));
        await page.waitForSelector(".pair-code");
      }
      await check(page, name);
      await page.evaluate(() => closeModal());
    }
    // The device menu and its rename dialog.
    await page.click('.device[data-vumo="aaaaaaaaaaaaaaaa"] .device-more');
    await page.waitForSelector(".menu");
    await check(page, "device menu");
    await page.click(".menu >> text=Rename");
    await page.waitForSelector(".modal form.rename");
    await check(page, "rename");
    await page.evaluate(() => closeModal());
    // The full list of a group.
    await page.click('[data-nav="transfers"]');
    await page.click('[data-see-all="g1"]');
    await page.waitForSelector(".modal .member");
    await check(page, "group listing");
    await page.evaluate(() => closeModal());
    // Toasts with long texts.
    await page.evaluate((n) => toast("err", t("upload.add_failed", { name: n }), n + " " + n), FILE);
    await check(page, "toast");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the nearby and one-time screens stay within the screen", async () => {
    const files = [{ name: FILE, size: 5000000 }, { name: LONG, size: 10 }];
    const nearby = { available: true, visible: true, devices: [{ id: "n1", name: LONG }], receiving: true, receiving_until: NOW + 600000, targets: [{ id: "t1", name: LONG2 }] };
    const { ctx, page, problems } = await open(record({ nearby }));
    await page.waitForSelector("#nearby-home .nb-live");
    await check(page, "home block");
    await page.evaluate(() => openPairing("show"));
    await page.waitForSelector(".pair-nearby .nb-row");
    await check(page, "nearby panel");
    await page.evaluate(() => closeModal());
    await page.evaluate(() => openOnceReceive());
    await page.waitForSelector(".once-field");
    await check(page, "one-time receive dialog");
    await page.evaluate(() => closeModal());
    const steps = [
      ["nearby request", { nearby: Object.assign({}, nearby, { session: { purpose: "send", role: "responder", state: "verify", vumo_name: LONG2, code: "4821", files, total: 5000010 } }) }, ".nb-overlay .nb-code"],
      ["nearby transfer", { nearby: Object.assign({}, nearby, { session: { purpose: "send", role: "initiator", state: "transfer", vumo_name: LONG2, files, total: 5000010, done: 10 } }) }, ".nb-overlay .bar"],
      ["one-time code", { once: { state: "showing", role: "sender", code: "1234567890123", expires_at: NOW / 1000 + 600, files } }, ".once-overlay .once-code"],
      ["one-time success", { once: { state: "succeeded", role: "receiver", vumo_name: LONG2, files, received: files.map((f) => f.name), can_link: true, link: "offered" } }, ".once-overlay .pair-done"],
    ];
    for (const [name, over, sel] of steps) {
      fx.state(record(Object.assign({ nearby }, over)));
      await page.waitForSelector(sel);
      await check(page, name);
    }
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the setup card, the banners and a join that waits stay within the screen", async () => {
    const { ctx, page, problems } = await open(record({ relay: { status: "setup", since: 0 }, vumos: [], entries: [] }));
    await page.waitForSelector('#setup input[type="password"]');
    await check(page, "setup card");
    const rec = record({ relay: { status: "offline", error: "relay_unreachable", reason: "tls", since: 0 }, vumos: [], entries: [], invite_queued: true, update: { state: "failed", version: "2.1", error: "update_checksum", manual: false } });
    fx.state(rec);
    await page.waitForSelector("#devices .card.linking");
    await until(page, () => !document.getElementById("relay-banner").hidden);
    await check(page, "banners and the waiting join");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
