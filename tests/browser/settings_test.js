// The settings dialog, the family view, the quit and leave-the-relay
// sheets and the server's folder picker: on a fixture server for each rule,
// then against real programs (a relay change that asks first and moves the
// device to the new relay; the folder picker over a real server's folders).
"use strict";

const { test, describe, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { until, watch, baseRecord, waitFor, sharedBrowser, sharedFixture, tr, texts } = require("./harness");
const { Relay, Device } = require("./programs");

let browser;
sharedBrowser((b) => (browser = b));

const modalTitle = (page) => page.evaluate(() => (document.querySelector(".modal h1, .modal h2") || {}).textContent || null);

describe("settings on a fixture", () => {
  let fx;

  sharedFixture((f) => (fx = f));

  async function open(options) {
    const o = options || {};
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    if (o.permissions) await ctx.grantPermissions(o.permissions, { origin: fx.origin });
    const page = await ctx.newPage();
    const problems = await watch(page, o.tolerated);
    if (o.init) await page.addInitScript(o.init);
    await page.goto(fx.origin + "/");
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  async function push(page, over) {
    const rec = baseRecord(over);
    const mark = Math.random();
    rec.__mark = mark;
    fx.state(rec);
    await until(page, (m) => S.data && S.data.__mark === m, mark);
  }

  const bodies = (method, p) => fx.of(method, p).map((r) => (r.body ? JSON.parse(r.body) : null));
  const settingsRecord = (over) =>
    baseRecord(
      Object.assign(
        {
          settings: { language: "en", server_url: "https://relay.example", device_name: "Atelier", download_dir: "/home/a/Downloads", quick_send: true, registered: true },
          me: { id: "abcdefghijklmnop", name: "Atelier" },
          autostart: { supported: true, enabled: false },
        },
        over || {}
      )
    );

  test("the dialog holds what fits the page", async () => {
    const cases = [
      { name: "desktop", over: {}, label: "settings.name_computer", dir: true, choose: true, autostart: true, browser: true, quit: true, unregister: true },
      { name: "server", over: { server: true, autostart: { supported: false, enabled: false } }, label: "settings.name_computer", dir: true, choose: true, autostart: false, browser: false, quit: false, unregister: true },
      { name: "mobile", over: { mobile: true }, label: "setup.device_name", dir: false, choose: false, autostart: true, browser: false, quit: false, unregister: true },
      { name: "unregistered", over: { settings: { server_url: "https://relay.example", device_name: "Atelier", registered: false } }, label: "settings.name_computer", dir: true, choose: true, autostart: true, browser: true, quit: true, unregister: false },
    ];
    for (const c of cases) {
      fx.first = settingsRecord(c.over);
      const { ctx, page, problems } = await open();
      await page.click("#open-settings");
      assert.equal(await page.textContent(".modal-head h1"), await tr(page, "settings.title"));
      const has = (sel) => page.evaluate((s) => !!document.querySelector(".modal " + s), sel);
      assert.equal(await page.textContent(".settings .field-block span"), await tr(page, c.label), c.name);
      assert.equal(await page.inputValue('.settings [name="device_name"]'), "Atelier");
      assert.equal(await has('[name="download_dir"]'), c.dir, c.name);
      assert.equal(await has("[data-choose]"), c.choose, c.name);
      assert.equal(await has('[name="autostart"]'), c.autostart, c.name);
      assert.equal(await has('[name="open_in_browser"]'), c.browser, c.name);
      assert.equal(await has("[data-quit]"), c.quit, c.name);
      assert.equal(await has("[data-unregister]"), c.unregister, c.name);
      assert.equal(await page.inputValue('.settings [name="server_url"]'), "https://relay.example");
      assert.equal(await page.textContent(".setting-id code"), "abcdefghijklmnop");
      assert.match(await page.textContent(".settings .legal"), /^Vumo 1\.0\.0 · /);
      assert.equal(await page.getAttribute("#settings-lang", "data-value"), "auto");
      assert.deepEqual(problems, []);
      await ctx.close();
    }
  });

  test("switches apply at once and turn back when refused", async () => {
    const cases = [
      { name: "autostart", route: "/api/autostart", on: false, body: (v) => ({ enabled: v }) },
      { name: "quick_send", route: "/api/settings", on: true, body: (v) => ({ quick_send: v }) },
      { name: "open_in_browser", route: "/api/settings", on: false, body: (v) => ({ open_in_browser: v }) },
    ];
    fx.first = settingsRecord();
    const { ctx, page } = await open({ tolerated: (u) => u.pathname === "/api/autostart" || u.pathname === "/api/settings" });
    await page.click("#open-settings");
    await page.click(".settings-advanced summary");
    for (const c of cases) {
      const sel = '.settings [name="' + c.name + '"]';
      assert.equal(await page.isChecked(sel), c.on, c.name);
      fx.replies["POST " + c.route] = [200, {}];
      await page.click(sel);
      await waitFor(c.name + " sent", () => fx.of("POST", c.route).length > 0);
      assert.deepEqual(bodies("POST", c.route).pop(), c.body(!c.on));
      assert.equal(await page.isChecked(sel), !c.on);
      fx.replies["POST " + c.route] = [500, { error: "autostart_failed" }];
      const before = await page.$$eval(".toast-err", (t) => t.length);
      await page.click(sel);
      await until(page, (n) => document.querySelectorAll(".toast-err").length > n, before);
      assert.equal(await page.isChecked(sel), !c.on, c.name + " turned back");
      assert.deepEqual(bodies("POST", c.route).pop(), c.body(c.on));
      fx.requests = [];
    }
    await ctx.close();
  });

  test("notifications: turning on asks the browser; turning off only explains", async () => {
    fx.first = settingsRecord();
    const granted = await open({ permissions: ["notifications"] });
    await granted.page.click("#open-settings");
    const sel = '.settings [name="notif"]';
    assert.equal(await granted.page.isChecked(sel), true);
    await granted.page.click(sel);
    await until(granted.page, () => document.querySelector(".toast-info"));
    assert.equal(await granted.page.textContent(".toast-info .toast-body"), await tr(granted.page, "settings.notif_off_body"));
    assert.equal(await granted.page.isChecked(sel), true, "the permission still holds");
    await granted.ctx.close();
    // A browser that refuses (headless answers a request without a user).
    const refused = await open({ init: () => (Notification.requestPermission = () => Promise.resolve("denied")) });
    await refused.page.click("#open-settings");
    assert.equal(await refused.page.isChecked(sel), false);
    await refused.page.click(sel);
    await until(refused.page, () => document.querySelector(".toast-info"));
    assert.equal(await refused.page.textContent(".toast-info .toast-title"), await tr(refused.page, "settings.notif_blocked"));
    assert.equal(await refused.page.isChecked(sel), false);
    await refused.ctx.close();
  });

  test("saving: the body, the relay change asked first, the language, refusals", async () => {
    fx.first = settingsRecord();
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/settings" });
    const dialogs = [];
    let answer = false;
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      answer ? d.accept() : d.dismiss();
    });
    const openIt = async () => {
      await page.evaluate(() => openSettings());
      await page.click(".settings-advanced summary");
    };
    // Unchanged relay address: no "server_url".
    await openIt();
    await page.fill('.settings [name="device_name"]', "Atelier 2");
    await page.fill('.settings [name="server_url"]', "  https://relay.example ");
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.deepEqual(bodies("POST", "/api/settings"), [{ device_name: "Atelier 2", download_dir: "/home/a/Downloads", concurrency: 0 }]);
    assert.equal(await page.textContent(".toast-ok .toast-title"), await tr(page, "settings.saved"));
    // A new relay address, declined: nothing is sent and the dialog stays.
    await openIt();
    await page.fill('.settings [name="server_url"]', "https://other.example");
    await page.click(".settings [data-go]");
    assert.deepEqual(dialogs, [await tr(page, "settings.relay_change_confirm")]);
    assert.equal(fx.of("POST", "/api/settings").length, 1);
    assert.equal(await modalTitle(page), await tr(page, "settings.title"));
    // Accepted: the address goes with the rest.
    answer = true;
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.deepEqual(bodies("POST", "/api/settings")[1], { device_name: "Atelier", download_dir: "/home/a/Downloads", concurrency: 0, server_url: "https://other.example" });
    // A refusal keeps the dialog open with its text.
    fx.replies["POST /api/settings"] = [400, { error: "device_name_invalid" }];
    await openIt();
    await page.click(".settings [data-go]");
    await until(page, () => document.querySelector(".settings .form-error").textContent !== "");
    assert.equal(await page.textContent(".settings .form-error"), await tr(page, "err.device_name_invalid"));
    assert.equal(await page.isDisabled(".settings [data-go]"), false);
    // Only the language changed: saved, stored, and the page loads again without a toast.
    delete fx.replies["POST /api/settings"];
    await page.click("#settings-lang");
    await page.click('.dd-opt[data-value="fr"]');
    const loads = fx.pageLoads;
    await page.click(".settings [data-go]");
    await waitFor("the page to load again", () => fx.pageLoads === loads + 1);
    await until(page, () => window.S && S.data !== null);
    assert.equal(await page.evaluate(() => [localStorage.getItem("vumo.lang"), LANG].join()), "fr,fr");
    // (The page that loads again then tells the program its language.)
    const saved = bodies("POST", "/api/settings").filter((b) => "concurrency" in b);
    assert.deepEqual(saved.pop(), { device_name: "Atelier", download_dir: "/home/a/Downloads", concurrency: 0 });
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("saving a relay address that cannot be reached says why, with the save", async () => {
    fx.first = settingsRecord();
    fx.replies["POST /api/settings"] = () => [200, settingsRecord({ settings: { language: "en", server_url: "https://127.0.0.1:47301", device_name: "Atelier" } })];
    fx.replies["GET /api/relay/info"] = [502, { error: "relay_unreachable", reason: "tls" }];
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/relay/info" });
    page.on("dialog", (d) => d.accept());
    await page.evaluate(() => openSettings());
    await page.click(".settings-advanced summary");
    await page.fill('.settings [name="server_url"]', "127.0.0.1:47301");
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.equal(fx.of("GET", "/api/relay/info").length, 1);
    assert.equal(await page.textContent(".toast-err .toast-title"), "Saved, but the relay can't be reached");
    assert.equal(
      await page.getAttribute(".toast-err .toast-body", "title"),
      "Vumo can't reach its relay at https://127.0.0.1:47301: no secure connection could be made. A relay without TLS needs an address that starts with http://."
    );
    // An unchanged address is not tried.
    await page.evaluate(() => openSettings());
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.equal(fx.of("GET", "/api/relay/info").length, 1);
    assert.ok(problems.every((p) => p.includes("/api/relay/info")), problems.join("\n"));
    await ctx.close();
  });

  test("the download folder: the desktop's chooser, or the folder picker on a server", async () => {
    fx.first = settingsRecord();
    const { ctx, page } = await open({ tolerated: (u) => u.pathname === "/api/pick" });
    await page.click("#open-settings");
    fx.replies["POST /api/pick"] = [200, { paths: ["/home/a/Incoming", "/x"] }];
    await page.click(".settings [data-choose]");
    await until(page, () => document.querySelector('.settings [name="download_dir"]').value === "/home/a/Incoming");
    assert.deepEqual(bodies("POST", "/api/pick"), [{ kind: "download_dir" }]);
    fx.replies["POST /api/pick"] = [503, { error: "picker_unavailable" }];
    await page.click(".settings [data-choose]");
    await until(page, () => document.querySelector(".settings .form-error").textContent !== "");
    assert.equal(await page.textContent(".settings .form-error"), await tr(page, "err.picker_unavailable"));
    await ctx.close();

    fx.reset();
    fx.first = settingsRecord({ server: true });
    fx.replies["GET /api/browse"] = (req) => {
      const p = new URL(req.url, "http://x").searchParams.get("path");
      if (p === "/srv/media") return [200, { path: "/srv/media", parent: "/srv", readable: true, entries: [{ name: "Films", path: "/srv/media/Films", has_children: false, readable: true }], next: 0 }];
      return [200, { path: "/srv/media/Films", parent: "/srv/media", readable: true, entries: [], next: 0 }];
    };
    fx.first.settings.download_dir = "/srv/media";
    const s = await open();
    await s.page.click("#open-settings");
    await s.page.fill('.settings [name="device_name"]', "edited, then lost");
    await s.page.click(".settings [data-choose]");
    await until(s.page, () => document.querySelector(".fp-row"));
    assert.equal(await modalTitle(s.page), await tr(s.page, "settings.download_dir"));
    assert.equal(new URL(fx.of("GET", "/api/browse")[0].url, "http://x").searchParams.get("path"), "/srv/media");
    await s.page.click('.fp-row[data-path="/srv/media/Films"]');
    await until(s.page, () => document.querySelector(".fp-crumb:last-child").textContent === "Films");
    await s.page.click(".modal [data-here]");
    assert.equal(await modalTitle(s.page), await tr(s.page, "settings.title"));
    assert.equal(await s.page.inputValue('.settings [name="download_dir"]'), "/srv/media/Films");
    assert.equal(await s.page.inputValue('.settings [name="device_name"]'), "Atelier");
    // Cancelling returns to the settings as they were stored.
    await s.page.click(".settings [data-choose]");
    await until(s.page, () => document.querySelector(".fp-list") && !document.querySelector(".fp-list").textContent.includes("…"));
    await s.page.click(".modal [data-cancel]");
    assert.equal(await s.page.inputValue('.settings [name="download_dir"]'), "/srv/media");
    await s.ctx.close();
  });

  test("the relay usage block and the family row", async () => {
    fx.first = settingsRecord();
    fx.replies["GET /api/relay/limits"] = [200, { daily_quota_bytes: 1000, used_bytes: 250, resets_at: 1800000000 }];
    const { ctx, page, problems } = await open();
    const limitsAsked = fx.of("GET", "/api/relay/limits").length;
    await page.click("#open-settings");
    await waitFor("the figures refreshed", () => fx.of("GET", "/api/relay/limits").length > limitsAsked);
    await until(page, () => !document.querySelector(".settings-limits").hidden);
    assert.equal(await page.evaluate(() => document.querySelector(".settings-limits").innerHTML === limitsHTML(S.limits)), true);
    assert.equal(await page.getAttribute(".settings-limits", "aria-label"), await tr(page, "settings.limits_label"));
    // The family row follows the records.
    assert.equal(await page.textContent(".settings-family .setting-value"), await tr(page, "family.not_created"));
    const members = [1, 2].map((i) => ({ vumo_id: "m" + i, name: "M" + i, added_at: 1, online: true, photos_share: "" }));
    await push(page, { family: { exists: true, max: 5, members, invites: [] } });
    await until(page, () => document.querySelector(".settings-family .setting-value.on"));
    assert.equal(await page.textContent(".settings-family .setting-value"), await tr(page, "family.count", { n: 2, max: 5 }));
    await page.click(".settings-family [data-family]");
    assert.equal(await modalTitle(page), await tr(page, "family.title"));
    // The family view's own back button returns to the settings.
    assert.equal(await page.$$eval(".modal-head .modal-back", (b) => b.length), 0);
    await page.click(".modal-head [data-back]");
    assert.equal(await modalTitle(page), await tr(page, "settings.title"));
    await page.evaluate(() => closeModal());
    // No family on a phone page: no row.
    await push(page, { mobile: true });
    await page.click("#open-settings");
    assert.equal(await page.innerHTML(".settings-family"), "");
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the family view: create, a full family, remove, invite, revoke, disband", async () => {
    const member = (i, online) => ({ vumo_id: "m" + i, name: "Member " + i, added_at: 1, online, photos_share: "" });
    const invite = (id) => ({ id, link: "https://relay.example/i/vumo-invite-" + id, code: id, created_at: 1, expires_at: Date.now() / 1000 + 7 * 86400, family: true });
    fx.first = settingsRecord();
    const full = { exists: true, max: 5, members: [member(1, true), member(2, false), member(3, true)], invites: [invite("f1"), invite("f2")], folder: "/home/a/Famille" };
    let release;
    fx.replies["POST /api/family"] = () => new Promise((r) => (release = () => r([200, full])));
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname.startsWith("/api/family") });
    const confirms = [];
    page.on("dialog", (d) => {
      confirms.push(d.message());
      d.accept();
    });
    await page.evaluate(() => openFamilyView());
    assert.equal(await page.textContent(".family-body p"), await tr(page, "family.intro", { max: 5 }));
    await page.click('[data-fam="create"]');
    await until(page, () => document.querySelector('[data-fam="create"]').disabled);
    release();
    // The reply replaces the held family at once.
    await until(page, () => document.querySelector(".family-item"));
    assert.deepEqual(await texts(page, ".family-name"), ["Member 1", "Member 2", "Member 3"]);
    assert.deepEqual(
      await page.$$eval("[data-member] .muted", (els) => els.map((e) => e.textContent)),
      [await tr(page, "devices.online"), await tr(page, "devices.offline"), await tr(page, "devices.online")]
    );
    assert.equal(await page.textContent(".family-block h3 .tag"), await tr(page, "family.count", { n: 3, max: 5 }));
    assert.equal(await page.textContent(".family-folder"), await tr(page, "family.folder", { path: "/home/a/Famille" }));
    // Three members and two invitations make five: full.
    assert.equal(await page.textContent(".family-hint"), await tr(page, "family.full", { max: 5 }));
    assert.equal(await page.isDisabled('[data-fam="invite"]'), true);
    assert.equal(await page.$$eval("[data-invite] .invite-when", (els) => els.length), 2);
    fx.replies["POST /api/family/members/m2/remove"] = [200, Object.assign({}, full, { members: [member(1, true), member(3, true)] })];
    await page.click('[data-fam="remove"][data-id="m2"]');
    await until(page, () => document.querySelectorAll(".family-name").length === 2);
    assert.deepEqual(confirms, [await tr(page, "family.remove_confirm", { name: "Member 2" })]);
    assert.equal(await page.textContent(".family-hint"), await tr(page, "family.invite_hint", { max: 5 }));
    await page.click('[data-fam="invite"]');
    await waitFor("the invitation", () => fx.of("POST", "/api/family/invites").length === 1);
    assert.deepEqual(bodies("POST", "/api/family/invites"), [{ ttl_hours: 168 }]);
    await page.click('[data-fam="revoke"][data-id="f1"]');
    await waitFor("the revocation", () => fx.of("POST", "/api/invites/f1/revoke").length === 1);
    // A refusal shows under the view.
    fx.replies["DELETE /api/family"] = [400, { error: "relay_unreachable" }];
    await until(page, () => !document.querySelector('[data-fam="revoke"]').disabled);
    await page.click('[data-fam="disband"]');
    await until(page, () => document.querySelector(".family-body .form-error").textContent !== "");
    assert.equal(await page.textContent(".family-body .form-error"), await tr(page, "err.relay_unreachable"));
    assert.equal(confirms[1], await tr(page, "family.disband_confirm"));
    assert.equal(fx.of("DELETE", "/api/family").length, 1);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("quitting and leaving the relay", async () => {
    fx.first = settingsRecord();
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname === "/api/relay/unregister" });
    await page.click("#open-settings");
    await page.click(".settings-advanced summary");
    await page.click("[data-unregister]");
    assert.equal(await page.evaluate(() => document.querySelector(".modal").classList.contains("sheet")), true);
    assert.equal(await modalTitle(page), await tr(page, "unreg.title"));
    fx.replies["POST /api/relay/unregister"] = [502, { error: "relay_unreachable" }];
    await page.click(".modal [data-go]");
    await until(page, () => document.querySelector(".modal .form-error").textContent !== "");
    assert.equal(await page.textContent(".modal .form-error"), await tr(page, "err.relay_unreachable"));
    assert.equal(await page.isDisabled(".modal [data-go]"), false);
    fx.replies["POST /api/relay/unregister"] = [200, fx.first];
    await page.click(".modal [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    assert.equal(await page.textContent(".toast-ok .toast-title"), await tr(page, "unreg.done"));

    await page.click("#open-settings");
    await page.click(".settings-advanced summary");
    await page.click("[data-quit]");
    assert.equal(await page.evaluate(() => document.querySelector(".modal").classList.contains("sheet")), true);
    await page.click(".modal [data-cancel]");
    assert.equal(fx.of("POST", "/api/quit").length, 0);
    await page.evaluate(() => openQuit());
    await page.click(".modal [data-go]");
    await waitFor("the quit", () => fx.of("POST", "/api/quit").length === 1);
    assert.equal(await page.evaluate(() => document.body.textContent), await tr(page, "quit.closed"));
    // Nothing draws any more, and the stream is closed for good.
    await page.evaluate(() => render());
    assert.equal(await page.evaluate(() => S.data), null);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the folder picker: roots, crumbs, pages, unreadable folders, new folders", async () => {
    fx.first = settingsRecord({ server: true });
    const listing = {
      "": { path: "", parent: "", readable: true, roots: [{ name: "Share", path: "/srv/share" }, { name: "Home", path: "/home/a" }], entries: [], next: 0 },
      "/srv/share": {
        path: "/srv/share",
        parent: "",
        readable: true,
        entries: [
          { name: "Films", path: "/srv/share/Films", has_children: true, readable: true },
          { name: "Private", path: "/srv/share/Private", has_children: false, readable: false },
        ],
        next: 2,
      },
      "/srv/share@2": { path: "/srv/share", parent: "", readable: true, entries: [{ name: "Zoo", path: "/srv/share/Zoo", has_children: false, readable: true }], next: 0 },
      "/srv/share/Films": { path: "/srv/share/Films", parent: "/srv/share", readable: true, entries: [], next: 0 },
      "/srv": { path: "/srv", parent: "/", readable: false, entries: [], next: 0 },
      "C:\\Users": { path: "C:\\Users", parent: "C:\\", readable: true, entries: [], next: 0 },
      "C:\\": { path: "C:\\", parent: "", readable: true, entries: [], next: 0 },
    };
    fx.replies["GET /api/browse"] = (req) => {
      const q = new URL(req.url, "http://x").searchParams;
      const key = (q.get("path") || "") + (q.get("offset") ? "@" + q.get("offset") : "");
      return listing[key] ? [200, listing[key]] : [400, { error: "browse_missing" }];
    };
    const { ctx, page, problems } = await open({ tolerated: (u) => u.pathname.startsWith("/api/browse") });
    await page.evaluate(() => {
      window.__chosen = [];
      openFolderPicker({ start: "/gone/away", onChoose: (p) => window.__chosen.push(p), onCancel: () => window.__chosen.push("cancel") });
    });
    // A start that fails opens the roots instead.
    await until(page, () => document.querySelectorAll(".fp-row").length === 2);
    assert.equal(await modalTitle(page), await tr(page, "fp.title"));
    assert.deepEqual(await texts(page, ".fp-path"), ["/srv/share", "/home/a"]);
    assert.equal(await page.isDisabled(".modal [data-here]"), true);
    assert.equal(await page.isDisabled(".modal [data-fp-new]"), true);
    assert.equal(await page.textContent(".modal .form-error"), "");
    await page.click('.fp-row[data-path="/srv/share"]');
    await until(page, () => document.querySelector(".fp-more"));
    assert.deepEqual(await texts(page, ".fp-crumb"), [await tr(page, "fp.roots"), "srv", "share"]);
    assert.deepEqual(await page.$$eval(".fp-crumb", (c) => c.map((x) => x.getAttribute("data-path"))), ["", "/srv", "/srv/share"]);
    assert.equal(await page.isDisabled(".fp-row:not([data-path])"), true);
    assert.equal(await page.getAttribute(".fp-row:not([data-path])", "title"), await tr(page, "fp.unreadable"));
    await page.click(".fp-more");
    await until(page, () => document.querySelectorAll(".fp-row").length === 3);
    assert.equal(await page.$$eval(".fp-more", (b) => b.length), 0);
    // An unreadable folder says so, and cannot be chosen.
    await page.click('.fp-crumb[data-path="/srv"]');
    await until(page, (want) => document.querySelector(".fp-list").textContent === want, await tr(page, "fp.unreadable"));
    assert.equal(await page.isDisabled(".modal [data-here]"), true);
    // A path with a drive letter and "\".
    await page.evaluate(() => closeModal());
    await page.evaluate(() => openFolderPicker({ start: "C:\\Users", onChoose: (p) => window.__chosen.push(p) }));
    await until(page, () => document.querySelectorAll(".fp-crumb").length === 3);
    assert.deepEqual(await page.$$eval(".fp-crumb", (c) => c.map((x) => [x.textContent, x.getAttribute("data-path")])), [
      [await tr(page, "fp.roots"), ""],
      ["C:", "C:\\"],
      ["Users", "C:\\Users"],
    ]);
    await page.click('.fp-crumb[data-path="C:\\\\"]');
    await until(page, () => document.querySelectorAll(".fp-crumb").length === 2);
    await page.click(".modal [data-here]");
    assert.deepEqual(await page.evaluate(() => window.__chosen), ["C:\\"]);
    // New folders.
    await page.evaluate(() => closeModal());
    await page.evaluate(() => openFolderPicker({ start: "/srv/share", onChoose: (p) => window.__chosen.push(p), onCancel: () => window.__chosen.push("cancel") }));
    await until(page, () => !document.querySelector(".modal [data-fp-new]").disabled);
    assert.equal(await page.isVisible(".fp-newbox"), false);
    await page.click(".modal [data-fp-new]");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector(".fp-newbox input")), true);
    fx.replies["POST /api/browse/mkdir"] = [409, { error: "browse_exists" }];
    await page.fill(".fp-newbox input", "  Films ");
    await page.press(".fp-newbox input", "Enter");
    await until(page, () => document.querySelector(".modal .form-error").textContent !== "");
    assert.equal(await page.textContent(".modal .form-error"), await tr(page, "err.browse_exists"));
    fx.replies["POST /api/browse/mkdir"] = [200, { path: "/srv/share/Films" }];
    await page.click("[data-fp-create]");
    await until(page, () => document.querySelector(".fp-crumb:last-child").textContent === "Films");
    assert.deepEqual(bodies("POST", "/api/browse/mkdir"), [{ path: "/srv/share", name: "Films" }, { path: "/srv/share", name: "Films" }]);
    assert.equal(await page.inputValue(".fp-newbox input"), "");
    assert.equal(await page.isVisible(".fp-newbox"), false);
    await page.click(".modal [data-close]");
    assert.deepEqual(await page.evaluate(() => window.__chosen), ["C:\\", "cancel"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

describe("settings against real programs", () => {
  let base, relay1, relay2, a, nas, share;

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-settings-"));
    relay1 = new Relay();
    relay2 = new Relay();
    await relay1.start(path.join(base, "relay1"), "open");
    await relay2.start(path.join(base, "relay2"), "open");
    a = new Device(base, "Atelier");
    await a.start(relay1.url, []);
    await a.register(relay1.url);
    share = path.join(base, "share");
    fs.mkdirSync(path.join(share, "Films"), { recursive: true });
    nas = new Device(base, "NAS");
    nas.setPassword("nas password 1");
    await nas.start(relay1.url, [], { serve: true, shareRoot: share });
  });

  after(async () => {
    for (const p of [a, nas, relay1, relay2]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  const notYetRouted = (u) => /^\/api\/remote\/[^/]+\/shares$/.test(u.pathname);

  async function openPage(d) {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    const page = await ctx.newPage();
    const problems = await watch(page, notYetRouted);
    await page.goto(d.origin + "/?t=" + d.ui.token);
    await until(page, () => window.S && S.data !== null);
    return { ctx, page, problems };
  }

  test("a new relay address is asked for first, then the device moves to that relay", async () => {
    const { ctx, page, problems } = await openPage(a);
    await until(page, () => S.data.relay.status === "online");
    const asked = [];
    let accept = false;
    page.on("dialog", (d) => {
      asked.push(d.message());
      accept ? d.accept() : d.dismiss();
    });
    await page.click("#open-settings");
    await page.click(".settings-advanced summary");
    await page.fill('.settings [name="server_url"]', relay2.url);
    await page.click(".settings [data-go]");
    assert.equal(asked.length, 1);
    assert.equal((await a.state()).settings.server_url, relay1.url, "declined: nothing changed");
    accept = true;
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    await waitFor("the new address", async () => (await a.state()).settings.server_url === relay2.url);
    // The device leaves the old relay and talks to the new one, where it is
    // not registered yet: the page asks for the setup again.
    await until(page, () => S.data.settings.server_url !== "" && document.body.classList.contains("signing-in"));
    assert.equal((await a.state()).settings.registered, false);
    // Signing in there from the setup card brings the device online at the new relay.
    await page.waitForSelector("#setup #setup-name");
    await page.click("#setup .setup-go");
    await until(page, () => S.data.relay.status === "online" && S.data.settings.registered === true);
    const now = await a.state();
    assert.deepEqual([now.settings.server_url, now.relay.status], [relay2.url, "online"]);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("on a server, the download folder is chosen in the server's own folders", async () => {
    const { ctx, page, problems } = await openPage(nas);
    // The stored folder lies outside the share root, so the picker cannot
    // open it (its refusal is the one console line) and shows the roots.
    const stored = (await nas.state()).settings.download_dir;
    await page.click("#open-settings");
    await page.click(".settings [data-choose]");
    await until(page, () => document.querySelector(".fp-crumb") && document.querySelectorAll(".fp-row").length > 0);
    // The share root is the one root: open it.
    await page.click(".fp-row");
    await until(page, () => !document.querySelector(".modal [data-fp-new]").disabled);
    await page.click(".modal [data-fp-new]");
    await page.fill(".fp-newbox input", "Incoming");
    await page.click("[data-fp-create]");
    await until(page, () => document.querySelector(".fp-crumb:last-child").textContent === "Incoming");
    assert.ok(fs.statSync(path.join(share, "Incoming")).isDirectory());
    await page.click(".modal [data-here]");
    const chosen = await page.inputValue('.settings [name="download_dir"]');
    assert.equal(chosen, fs.realpathSync(path.join(share, "Incoming")));
    await page.click(".settings [data-go]");
    await until(page, () => !document.querySelector(".modal"));
    await waitFor("the new folder saved", async () => (await nas.state()).settings.download_dir === chosen);
    assert.equal(problems.length, 1, problems.join("\n"));
    assert.ok(problems[0].includes("/api/browse?path=" + encodeURIComponent(stored)), problems[0]);
    await ctx.close();
  });
});
