// The Android host bridge and the photo backup panel of the settings
// dialog, on a fixture server whose records say "mobile" and whose backup
// routes answer as the engine would, with a scripted window.VumoAndroid
// playing the host: nothing of it on a desktop page; the panel's state,
// pending changes and save; the folder chooser; the photos view with its
// three marks; the notifications banner.
"use strict";

const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const { until, watch, baseRecord, sharedBrowser, sharedFixture, tr, texts } = require("./harness");

let browser;
sharedBrowser((b) => (browser = b));

const SINCE = 1750000000;

function status(over) {
  return Object.assign(
    {
      enabled: false, vumo_id: "", wifi_only: false, charging_only: false, since: SINCE, last_backup_at: 0, albums_on: true, albums: ["camera"],
      existing: false, dest_share: "", dest_name: "", dest_dir: "", state: "off", vumo_name: "", pending: 0, total: 0, queued: 0, queued_bytes: 0,
      sent: 0, route: "", access: "all", folder: "Photos de Atelier", started: SINCE,
    },
    over || {}
  );
}

// The host: the photo library (two albums, five photos), notifications
// not allowed, every call recorded in window.hostCalls.
function host() {
  window.hostCalls = [];
  const note = (name, args) => window.hostCalls.push([name].concat(Array.from(args)));
  const photos = [
    { key: "p1", id: "1", kind: "i", album: "10", camera: true, added: 1750000100 },
    { key: "p2", id: "2", kind: "v", album: "10", camera: true, added: 1750000200 },
    { key: "p3", id: "3", kind: "i", album: "10", camera: true, added: 1740000000 },
    { key: "p4", id: "4", kind: "i", album: "20", camera: false, added: 1750000300 },
    { key: "p5", id: "5", kind: "i", album: "10", camera: true, added: 1750000400 },
  ];
  window.VumoAndroid = {
    notificationsAllowed: () => false,
    askNotifications: function () { note("askNotifications", arguments); },
    photoAccess: () => window.hostAccess || "all",
    requestPhotoAccess: function () { note("requestPhotoAccess", arguments); },
    photoAlbums: () => JSON.stringify([{ id: "10", name: "Camera", count: 4, camera: true }, { id: "20", name: "Trips", count: 1, camera: false }]),
    photoEstimate: function () { note("photoEstimate", arguments); return JSON.stringify({ count: 12, size: 3 * 1048576 }); },
    photoList: function (offset, count) {
      note("photoList", arguments);
      return JSON.stringify({ items: photos.slice(offset, offset + count), more: false });
    },
    syncPhotoBackup: function () { note("syncPhotoBackup", arguments); },
  };
}

describe("photo backup on a fixture", () => {
  let fx;
  sharedFixture((f) => (fx = f));

  async function open(over, withHost) {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 420, height: 900 } });
    const page = await ctx.newPage();
    const problems = await watch(page, (u) => u.pathname.startsWith("/phone-thumb/"));
    if (withHost) await page.addInitScript(host);
    fx.first = baseRecord(over);
    await page.goto(fx.origin + "/");
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  const bodies = (p) => fx.of("POST", p).map((r) => JSON.parse(r.body || "null"));
  const openSettings = async (page) => {
    await page.evaluate(() => openSettings());
    await until(page, () => !document.querySelector(".settings-backup").hidden);
  };
  const tagText = (page) => page.textContent(".settings-backup .backup-state");

  test("a desktop page shows none of it", async () => {
    fx.replies["GET /api/photobackup"] = [200, status()];
    const family = { common: "c1", photos: "ph1" };
    const { ctx, page, problems } = await open({ vumos: [{ id: "abc", name: "Salon PC", online: true, can_browse: false, receive: true, family }] }, true);
    await page.evaluate(() => openSettings());
    assert.equal(await page.isHidden(".settings-backup"), true);
    assert.equal(await page.innerHTML(".settings-backup"), "");
    assert.equal(await page.isHidden("#notif-banner"), true);
    assert.equal(await page.$$eval('[data-action="family-backup"]', (b) => b.length), 0);
    assert.equal(fx.of("GET", "/api/photobackup").length, 0, "the backup is never asked");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the panel: state, switching on with the one device, saving, albums, discarding", async () => {
    fx.replies["GET /api/photobackup"] = [200, status()];
    fx.replies["POST /api/photobackup"] = (req, entry) => {
      const b = JSON.parse(entry.body);
      return [200, status({ enabled: true, vumo_id: b.vumo_id, vumo_name: "Salon PC", state: "running", pending: 4, total: 10 })];
    };
    const { ctx, page, problems } = await open({ mobile: true }, true);
    // The banner: notifications are not allowed on this phone.
    await until(page, () => !document.querySelector("#notif-banner").hidden);
    // (It sits in the transfers section, shown once there are transfers.)
    await page.evaluate(() => document.querySelector("#notif-banner-btn").click());
    assert.deepEqual(await page.evaluate(() => hostCalls.filter((c) => c[0] === "askNotifications").length), 1);

    await openSettings(page);
    assert.equal(await page.textContent(".settings-backup h3"), await tr(page, "backup.title"));
    assert.equal(await tagText(page), await tr(page, "backup.state.off"));
    assert.equal(await page.textContent(".backup-off"), await tr(page, "backup.off_hint"));
    // On: the only linked device is chosen with it.
    await page.click('.settings-backup [name="backup_enabled"]');
    await until(page, () => document.querySelector("#backup-dest"));
    assert.equal(await page.getAttribute("#backup-dest", "data-value"), "abc");
    assert.equal(await page.textContent(".backup-unsaved"), await tr(page, "backup.unsaved"));
    assert.equal(await page.textContent(".backup-folder-label"), await tr(page, "backup.folder_default", { folder: "Photos de Atelier" }));
    // The camera album is chosen; unchecking the only one keeps it.
    assert.deepEqual(await page.$$eval("[data-album]", (els) => els.map((e) => [e.getAttribute("data-album"), e.checked])), [["10", true], ["20", false]]);
    await page.click('[data-album="10"]');
    assert.equal(await page.isChecked('[data-album="10"]'), true);
    assert.equal(await page.textContent(".backup-error"), await tr(page, "err.backup_albums_invalid"));
    await page.click('[data-album="20"]');
    // Older photos: the host's estimate.
    await page.click('.settings-backup [name="backup_existing"]');
    const estimate = await page.evaluate(() => t("backup.existing_count", { n: 12, total: fmt0(12), size: bytes(3 * 1048576) }));
    assert.equal(await page.textContent(".backup-existing"), estimate);
    // Nothing was sent before the save.
    assert.equal(fx.of("POST", "/api/photobackup").length, 0);
    await page.click("form.settings [data-go]");
    await until(page, () => !S.modal);
    assert.deepEqual(bodies("/api/photobackup"), [{ vumo_id: "abc", existing: true, albums: ["10", "20"], enabled: true }]);
    assert.deepEqual(await page.evaluate(() => hostCalls.filter((c) => c[0] === "syncPhotoBackup").length), 1);

    // The saved state shows in the head, highlighted while running.
    fx.replies["GET /api/photobackup"] = [200, status({ enabled: true, vumo_id: "abc", vumo_name: "Salon PC", state: "running", pending: 4, total: 10, last_backup_at: 0 })];
    await openSettings(page);
    await until(page, () => document.querySelector(".backup-state.on"));
    assert.equal(await tagText(page), await tr(page, "backup.state.running", { name: "Salon PC" }));
    assert.equal(await page.textContent(".backup-line"), (await tr(page, "backup.progress", { done: "6", total: "10", n: "4" })) + " · " + (await tr(page, "backup.never")));
    // A change, then closing: it is gone when the settings open again.
    await page.click('.settings-backup [name="backup_wifi"]');
    assert.equal(await page.isChecked('.settings-backup [name="backup_wifi"]'), true);
    await page.evaluate(() => closeModal());
    await openSettings(page);
    assert.equal(await page.isChecked('.settings-backup [name="backup_wifi"]'), false);
    assert.equal(await page.$$eval(".backup-unsaved", (e) => e.length), 0);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("switching on with two devices and none chosen fails and sends nothing", async () => {
    fx.replies["GET /api/photobackup"] = [200, status()];
    const two = [
      { id: "abc", name: "Salon PC", online: true, can_browse: false, receive: true },
      { id: "def", name: "Bureau", online: true, can_browse: false, receive: true },
    ];
    const { ctx, page, problems } = await open({ mobile: true, vumos: two }, true);
    await openSettings(page);
    await page.click('.settings-backup [name="backup_enabled"]');
    await until(page, () => document.querySelector("#backup-dest"));
    assert.equal(await page.getAttribute("#backup-dest", "data-value"), "");
    await page.click("form.settings [data-go]");
    await until(page, () => document.querySelector("form.settings .form-error:not(.backup-error)").textContent !== "");
    assert.equal(await page.textContent("form.settings > .form-error"), await tr(page, "err.backup_vumo_invalid"));
    assert.equal(fx.of("POST", "/api/photobackup").length, 0);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the folder chooser keeps the pending changes and another device drops the folder", async () => {
    fx.replies["GET /api/photobackup"] = [200, status({ enabled: true, vumo_id: "abc", vumo_name: "Salon PC", state: "idle" })];
    fx.replies["GET /api/remote/abc/shares"] = [200, { shares: [{ id: "s1", name: "Photos", writable: true }, { id: "s2", name: "Films" }] }];
    fx.replies["GET /api/remote/abc/list"] = (req) => {
      const q = new URL(req.url, "http://x").searchParams;
      if (q.get("path") === "") return [200, { entries: [{ name: "2024", dir: true, size: 0, mtime: 0 }, { name: "a.jpg", dir: false, size: 1, mtime: 0 }], total: 2, next: 0 }];
      return [200, { entries: [], total: 0, next: 0 }];
    };
    const two = [
      { id: "abc", name: "Salon PC", online: true, can_browse: true, receive: true, share_write: true },
      { id: "def", name: "Bureau", online: true, can_browse: false, receive: true },
    ];
    const { ctx, page, problems } = await open({ mobile: true, vumos: two }, true);
    await openSettings(page);
    await page.click('.settings-backup [name="backup_charging"]');
    await page.click('[data-bk="folder"]');
    await until(page, () => document.querySelector("[data-share]"));
    assert.deepEqual(await texts(page, "[data-share] span"), ["Photos"], "only the shares this device may write into");
    await page.click('[data-share="s1"]');
    await until(page, () => document.querySelector("[data-dir]"));
    assert.deepEqual(await texts(page, "[data-dir] span"), ["2024"]);
    await page.click('[data-dir="2024"]');
    await until(page, () => document.querySelector(".backup-pick-list p"));
    assert.equal(await page.textContent(".backup-pick-list p"), await tr(page, "backup.pick_empty"));
    await page.click("[data-here]");
    await until(page, () => document.querySelector(".backup-folder-label"));
    assert.equal(await page.textContent(".backup-folder-label"), "Photos / 2024");
    assert.equal(await page.isChecked('.settings-backup [name="backup_charging"]'), true, "the change made before stays");
    // Another device: the default folder again.
    await page.click("#backup-dest");
    await page.click('.dd-list [data-value="def"]');
    await until(page, () => document.querySelector(".backup-folder-label").textContent !== "Photos / 2024");
    assert.equal(await page.textContent(".backup-folder-label"), await tr(page, "backup.folder_default", { folder: "Photos de Atelier" }));
    fx.replies["POST /api/photobackup"] = [200, status({ enabled: true, vumo_id: "def" })];
    await page.click("form.settings [data-go]");
    await until(page, () => !S.modal);
    assert.deepEqual(bodies("/api/photobackup"), [{ vumo_id: "def", charging_only: true }]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the photos view marks each photo done, waiting or left out", async () => {
    fx.replies["GET /api/photobackup"] = [200, status({ enabled: true, vumo_id: "abc", vumo_name: "Salon PC", state: "running", albums: ["camera"] })];
    let marks = { p1: "done", p3: "done", p2: "queued" };
    fx.replies["POST /api/photobackup/marks"] = () => [200, { marks }];
    const { ctx, page, problems } = await open({ mobile: true }, true);
    await openSettings(page);
    await page.click('[data-bk="view"]');
    await until(page, () => document.querySelectorAll(".backup-tile").length === 5);
    const shown = () => page.$$eval(".backup-tile", (els) => els.map((e) => [e.getAttribute("data-key"), e.getAttribute("data-mark")]));
    // p3 was added before "since" but the engine says done; p4's album is not chosen.
    assert.deepEqual(await shown(), [["p1", "done"], ["p2", "queued"], ["p3", "done"], ["p4", "excluded"], ["p5", "queued"]]);
    assert.equal(await page.$$eval(".backup-tile .backup-play", (e) => e.length), 1, "one video");
    assert.equal(await page.getAttribute('[data-key="p2"] img', "src"), "/phone-thumb/v/2");
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/photobackup/marks")[0].body), { keys: ["p1", "p2", "p3", "p4", "p5"] });
    // The engine forgets p3: added before "since", it is left out.
    marks = { p1: "done", p2: "done" };
    await until(page, () => document.querySelector('[data-key="p3"]').getAttribute("data-mark") === "excluded", null, 20000);
    assert.deepEqual(await shown(), [["p1", "done"], ["p2", "done"], ["p3", "excluded"], ["p4", "excluded"], ["p5", "queued"]]);
    assert.deepEqual(await texts(page, ".backup-legend span"), [await tr(page, "backup.mark.done"), await tr(page, "backup.mark.queued"), await tr(page, "backup.mark.excluded")]);
    await page.click("[data-back-settings]");
    await until(page, () => document.querySelector(".settings-backup"));
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});
