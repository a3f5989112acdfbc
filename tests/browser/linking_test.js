// Linking devices from the page: the add-device chooser, the pairing
// dialog, the invitation dialog and the install dialog, first on a fixture
// server for the states that are hard to reach, then with two real devices
// and a relay that link by a code and by an invitation link through their
// pages alone.
"use strict";

const { test, describe, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const jsQR = require("jsqr");
const { until, watch, baseRecord, waitFor, sharedBrowser, sharedFixture, tr, texts, paste } = require("./harness");
const { Relay, Device } = require("./programs");

let browser;
sharedBrowser((b) => (browser = b));

const modalOpen = (page) => page.evaluate(() => !!document.querySelector("#modal-root .modal"));

describe("linking dialogs on a fixture", () => {
  let fx;
  const NOW = Date.parse("2026-12-27T10:00:00Z");
  const SEC = NOW / 1000;

  sharedFixture((f) => (fx = f));

  async function open(options) {
    const o = options || {};
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    if (o.clipboard) await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: fx.origin });
    const page = await ctx.newPage();
    const problems = await watch(page, o.tolerated);
    if (o.clock) await page.clock.install({ time: NOW - 60000 });
    if (o.init) await page.addInitScript(o.init);
    await page.goto(fx.origin + "/");
    await until(page, () => window.S && S.data !== null);
    if (o.clock) await page.clock.pauseAt(NOW);
    return { ctx, page, problems };
  }

  async function push(page, over) {
    const rec = baseRecord(over);
    const mark = Math.random();
    rec.__mark = mark;
    fx.state(rec);
    await until(page, (m) => S.data && S.data.__mark === m, mark);
    // The dialog draws from the record it was handed.
    await page.evaluate(() => S.modal && S.modal.update && S.modal.update(S.data));
  }

  const pairCalls = () => fx.requests.map((r) => r.method + " " + new URL(r.url, "http://x").pathname).filter((p) => p.startsWith("POST /api/pair/"));

  test("the add-device chooser offers the ways that fit the page and leads to each dialog", async () => {
    const cases = [
      { over: { nearby: { available: true, devices: [], targets: [] } }, rows: ["add.code", "devices.invite_short", "nb.recv_title", "once.send_title", "once.recv_title", "add.install"] },
      { over: {}, rows: ["add.code", "devices.invite_short", "once.send_title", "once.recv_title", "add.install"] },
      { over: { server: true, nearby: { available: true, devices: [], targets: [] } }, rows: ["add.code", "devices.invite_short", "add.install"] },
    ];
    for (const c of cases) {
      fx.first = baseRecord(c.over);
      const { ctx, page, problems } = await open();
      await page.click("#add-device");
      assert.equal(await page.textContent(".modal-head h1"), await tr(page, "add.title"));
      const want = [];
      for (const k of c.rows) want.push(await tr(page, k));
      assert.deepEqual(await texts(page, ".choice-title"), want, JSON.stringify(c.over));
      assert.deepEqual(problems, []);
      await ctx.close();
    }
    fx.first = baseRecord({ invites: [{ id: "i1", link: "https://relay.example/i/vumo-invite-a", code: "a", created_at: SEC - 60, expires_at: SEC + 3600 * 24 }] });
    const { ctx, page } = await open();
    const steps = [
      { row: "code", head: "pair.title" },
      { row: "invite", head: "devices.invite" },
      { row: "install", head: "install.title" },
    ];
    for (const s of steps) {
      await page.evaluate(() => closeModal());
      await page.click("#add-device");
      await page.click('[data-add="' + s.row + '"]');
      assert.equal(await page.textContent(".modal-head h1"), await tr(page, s.head), s.row);
    }
    // The install dialog's own back button returns to the chooser.
    await page.click(".modal-head [data-back]");
    assert.equal(await page.textContent(".modal-head h1"), await tr(page, "add.title"));
    assert.equal(await page.$$eval(".modal-back", (b) => b.length), 1, "only the chooser's framework arrow");
    await ctx.close();
  });

  test("the code field keeps digits in groups, and a thirteen-digit code goes to the one-time exchange", async () => {
    const { ctx, page } = await open({ tolerated: (u) => u.pathname === "/api/once/receive" || u.pathname === "/api/pair/join" });
    await page.evaluate(() => openPairing("enter"));
    await page.waitForSelector(".pair-field");
    await until(page, () => document.activeElement && document.activeElement.classList.contains("pair-field"));
    const typed = [
      ["1234 5678 9012", "1234-5678-9012"],
      ["12345", "1234-5"],
      ["1234567890123", "1234-567-890-123"],
      ["12a34-56 78x9012345678", "1234-567-890-123"],
      ["", ""],
    ];
    for (const [input, shown] of typed) {
      await page.fill(".pair-field", "");
      await page.type(".pair-field", input);
      assert.equal(await page.inputValue(".pair-field"), shown, input);
    }
    assert.equal(await page.getAttribute(".pair-field", "inputmode"), "numeric");
    assert.equal(await page.getAttribute(".pair-field", "placeholder"), "0000-0000-0000");
    // Thirteen digits: a one-time code, not a pairing.
    const once = [
      [[400, { error: "once_code_typo" }], "err.once_code_typo"],
      [[400, { error: "pair_code_expired" }], "err.once.pair_code_expired"],
    ];
    for (const [reply, key] of once) {
      fx.replies["POST /api/once/receive"] = reply;
      await page.fill(".pair-field", "1234567890123");
      await page.click(".pair-go");
      await until(page, () => document.querySelector(".pair-enter .form-error").textContent !== "");
      assert.equal(await page.textContent(".pair-enter .form-error"), await tr(page, key));
    }
    const sent = fx.of("POST", "/api/once/receive").map((r) => JSON.parse(r.body));
    assert.deepEqual(sent, [{ code: "1234-567-890-123" }, { code: "1234-567-890-123" }]);
    assert.equal(fx.of("POST", "/api/pair/join").length, 0);
    fx.replies["POST /api/once/receive"] = [204, null];
    await page.press(".pair-field", "Enter");
    await until(page, () => !document.querySelector(".modal"));
    // Twelve digits join a pairing; a refusal shows its text.
    await page.evaluate(() => openPairing("enter"));
    await page.waitForSelector(".pair-field");
    fx.replies["POST /api/pair/join"] = [400, { error: "pair_code_invalid" }];
    await page.fill(".pair-field", "123456789012");
    await page.press(".pair-field", "Enter");
    await until(page, () => document.querySelector(".pair-enter .form-error").textContent !== "");
    assert.equal(await page.textContent(".pair-enter .form-error"), await tr(page, "err.pair_code_invalid"));
    assert.deepEqual(fx.of("POST", "/api/pair/join").map((r) => JSON.parse(r.body)), [{ code: "1234-5678-9012" }]);
    await ctx.close();
    // On a server page thirteen digits are a pairing code like any other.
    fx.reset();
    fx.first = baseRecord({ server: true });
    const s = await open({ tolerated: (u) => u.pathname === "/api/pair/join" });
    await s.page.evaluate(() => openPairing("enter"));
    await s.page.fill(".pair-field", "1234567890123");
    await s.page.click(".pair-go");
    await waitFor("the join", () => fx.of("POST", "/api/pair/join").length === 1);
    assert.equal(fx.of("POST", "/api/once/receive").length, 0);
    await s.ctx.close();
  });

  test("pasting an invitation link into the code field accepts the invitation", async () => {
    const { ctx, page, problems } = await open();
    await page.evaluate(() => openPairing("enter"));
    await page.waitForSelector(".pair-field");
    const link = "https://relay.example/i/vumo-invite-QWERTY";
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData("text/plain", text);
      document.querySelector(".pair-field").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, link);
    await until(page, () => !document.querySelector(".modal"));
    await waitFor("the acceptance", () => fx.of("POST", "/api/invites/accept").length === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/invites/accept")[0].body), { code: link });
    await until(page, () => document.querySelector(".toast-ok .toast-title"));
    assert.equal(await page.textContent(".toast-ok .toast-title"), await tr(page, "invite.accepted"));
    // Other pasted text is typed in as digits.
    await page.evaluate(() => openPairing("enter"));
    await page.waitForSelector(".pair-field");
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "code 1234 5678");
      document.querySelector(".pair-field").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await modalOpen(page), true);
    assert.equal(fx.of("POST", "/api/invites/accept").length, 1);
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the show tab follows the pairing status; closing cancels unless it succeeded", async () => {
    const { ctx, page, problems } = await open({ clock: true });
    await page.evaluate(() => openPairing("show"));
    await waitFor("the code asked for", () => fx.of("POST", "/api/pair/start").length === 1);
    // The tab cancels what was left over, then asks for a code.
    assert.deepEqual(pairCalls(), ["POST /api/pair/cancel", "POST /api/pair/start"]);
    await push(page, { pairing: { state: "opening" } });
    assert.equal(await page.textContent(".pair-body"), await tr(page, "pair.creating"));
    const waits = [
      [90, 2],
      [30, 1],
      [-5, 0],
    ];
    for (const [left, n] of waits) {
      await push(page, { pairing: { state: "showing", code: "1234-5678-9012", expires_at: SEC + left } });
      assert.equal(await page.textContent(".pair-code"), "1234-5678-9012");
      assert.equal(await page.textContent(".pair-wait"), await tr(page, "pair.waiting", { n }), "left " + left);
    }
    await push(page, { pairing: { state: "confirming", vumo_name: "Salon <PC>" } });
    assert.equal(await page.textContent(".pair-wait"), await tr(page, "pair.checking_with", { name: "Salon <PC>" }));
    await push(page, { pairing: { state: "failed", error: "pair_timeout" } });
    assert.equal(await page.textContent(".pair-body .form-error"), await tr(page, "err.pair_timeout"));
    await page.click("[data-new-code]");
    await waitFor("a new code", () => fx.of("POST", "/api/pair/start").length === 2);
    assert.deepEqual(pairCalls().slice(2), ["POST /api/pair/cancel", "POST /api/pair/start"]);
    // Until a record after the cancel arrives, the old failure is not shown again.
    assert.equal(await page.textContent(".pair-body"), await tr(page, "pair.creating"));
    await push(page, { pairing: { state: "showing", code: "2222-3333-4444", expires_at: SEC + 600 } });
    await page.click(".modal [data-close]");
    await waitFor("the cancel", () => fx.of("POST", "/api/pair/cancel").length === 3);
    // After a success, closing leaves the pairing alone.
    await page.evaluate(() => openPairing("show"));
    await waitFor("the code asked for", () => fx.of("POST", "/api/pair/start").length === 3);
    await push(page, { pairing: { state: "succeeded", vumo_name: "Salon" } });
    assert.equal(await page.textContent(".pair-done p"), await tr(page, "pair.linked_to", { name: "Salon" }));
    const cancels = fx.of("POST", "/api/pair/cancel").length;
    await page.click("[data-done]");
    assert.equal(await modalOpen(page), false);
    await page.evaluate(() => fetch("/api/ping"));
    await waitFor("the ping", () => fx.of("GET", "/api/ping").length === 1);
    assert.equal(fx.of("POST", "/api/pair/cancel").length, cancels);
    // A start the program refuses shows its reason instead of the spinner.
    fx.replies["POST /api/pair/start"] = [400, { error: "relay_offline" }];
    await page.evaluate(() => openPairing("show"));
    await until(page, () => document.querySelector(".pair-body .form-error"));
    assert.equal(await page.textContent(".pair-body .form-error"), await tr(page, "err.relay_offline"));
    await push(page, { pairing: { state: "idle" } });
    assert.equal(await page.textContent(".pair-body .form-error"), await tr(page, "err.relay_offline"));
    assert.deepEqual(
      problems.filter((p) => !/status of 400/.test(p)),
      []
    );
    await ctx.close();
  });

  test("the code's instruction names the other device's controls by the texts they show, in both languages", async () => {
    const quoted = { "en-US": /"([^"]+)"/g, "fr-FR": /«\s([^»]+?)\s»/g };
    for (const locale of ["en-US", "fr-FR"]) {
      const ctx = await browser.newContext({ locale, viewport: { width: 1200, height: 800 } });
      const page = await ctx.newPage();
      const problems = await watch(page);
      fx.first = baseRecord({ vumos: [] });
      await page.goto(fx.origin + "/");
      await until(page, () => window.S && S.data !== null);
      await page.evaluate(() => openPairing("show"));
      await push(page, { vumos: [], pairing: { state: "showing", code: "1234-5678-9012", expires_at: SEC + 600 } });
      const said = await page.textContent(".pair-on-other");
      const names = Array.from(said.matchAll(quoted[locale]), (m) => m[1]);
      assert.equal(names.length, 3, said);
      // Followed on the other device: the add button, the chooser's row, the dialog's tab.
      await page.click(".modal [data-close]");
      const add = await page.textContent('#devices [data-action="add-device"]');
      assert.equal(add, names[0], said);
      await page.click('#devices [data-action="add-device"]');
      assert.ok((await texts(page, ".choice-title")).includes(names[1]), said);
      await page.click('.choice:has(.choice-title:text-is("' + names[1] + '"))');
      assert.ok((await texts(page, "[data-ptab]")).includes(names[2]), said);
      await page.click('[data-ptab]:text-is("' + names[2] + '")');
      await page.waitForSelector(".pair-field");
      assert.deepEqual(problems, [], locale);
      await ctx.close();
    }
  });

  test("the enter tab shows the check and the failure of a join", async () => {
    const { ctx, page, problems } = await open();
    await page.evaluate(() => openPairing("enter"));
    await page.fill(".pair-field", "123456789012");
    await page.click(".pair-go");
    await waitFor("the join", () => fx.of("POST", "/api/pair/join").length === 1);
    await push(page, { pairing: { state: "joining" } });
    assert.equal(await page.isDisabled(".pair-go"), true);
    assert.equal(await page.textContent(".pair-go"), await tr(page, "pair.checking"));
    await push(page, { pairing: { state: "failed", error: "pair_code_wrong" } });
    assert.equal(await page.isDisabled(".pair-go"), false);
    assert.equal(await page.textContent(".pair-go"), await tr(page, "pair.go"));
    assert.equal(await page.textContent(".pair-enter .form-error"), await tr(page, "err.pair_code_wrong"));
    // The field keeps what was typed for another try.
    assert.equal(await page.inputValue(".pair-field"), "1234-5678-9012");
    await push(page, { pairing: { state: "succeeded", vumo_name: "Salon" } });
    assert.equal(await page.textContent(".pair-done p"), await tr(page, "pair.linked_to", { name: "Salon" }));
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("the invitation dialog: created at once when none is open, expiry texts, revoking, validities", async () => {
    const inv = (id, createdAgo, left) => ({ id, link: "https://relay.example/i/vumo-invite-" + id, code: id, created_at: SEC - createdAgo, expires_at: SEC + left });
    let created = 0;
    let release;
    fx.replies["POST /api/invites"] = (req, entry) => {
      created++;
      const made = inv("new" + created, 0, JSON.parse(entry.body).ttl_hours * 3600);
      return new Promise((r) => (release = () => r([200, made])));
    };
    const { ctx, page, problems } = await open({ clock: true, clipboard: true, tolerated: (u) => /revoke$/.test(u.pathname) || u.pathname === "/api/invites" });
    await page.evaluate(() => openInvite());
    await waitFor("an invitation asked for", () => created === 1);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/invites")[0].body), { ttl_hours: 24 });
    assert.equal(await page.textContent(".invite-current"), await tr(page, "invite.creating"));
    assert.equal(await page.isDisabled("[data-invite-new]"), true);
    release();
    await until(page, () => document.querySelector(".invite-link input"));
    assert.equal(await page.inputValue(".invite-link input"), "https://relay.example/i/vumo-invite-new1");
    assert.equal(await page.textContent(".invite-expiry"), await tr(page, "invite.expires_h", { n: 24 }));
    assert.equal(await page.getAttribute(".invite-expiry", "title"), await tr(page, "invite.once"));
    // The record that arrives before the new one is listed keeps it current.
    await page.evaluate(() => S.modal.update(S.data));
    assert.equal(await page.inputValue(".invite-link input"), "https://relay.example/i/vumo-invite-new1");

    const open3 = [inv("new1", 0, 90), inv("b", 600, 30), inv("c", 7200, 5 * 3600 + 100), inv("d", 9000, 3 * 86400)];
    await push(page, { invites: open3 });
    assert.equal(await page.textContent(".invite-list h3"), await tr(page, "invite.open_list", { n: 4 }));
    const expiry = await page.$$eval(".invite-when .muted", (els) => els.map((e) => e.textContent.replace(/^ · /, "")));
    const date = await page.evaluate((at) => new Date(at * 1000).toLocaleDateString(LOCALE, { day: "numeric", month: "long" }), SEC + 3 * 86400);
    assert.deepEqual(expiry, [
      await tr(page, "invite.expires_min", { n: 2 }),
      await tr(page, "invite.expires_min", { n: 1 }),
      await tr(page, "invite.expires_h", { n: 5 }),
      await tr(page, "invite.expires_on", { date }),
    ]);
    const created1 = await page.evaluate((at) => new Date(at * 1000).toLocaleString(LOCALE, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }), SEC - 600);
    assert.equal(await page.textContent('[data-invite="b"] .invite-when'), (await tr(page, "invite.created", { date: created1 })) + " · " + expiry[1]);
    assert.deepEqual(await page.$$eval(".invite-item.current", (els) => els.map((e) => e.getAttribute("data-invite"))), ["new1"]);
    // Copying a row's link.
    await page.click('[data-invite="c"] [data-copy]');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://relay.example/i/vumo-invite-c");
    // Revoking the current one: the next newest becomes current with the next record.
    await page.click('[data-invite="new1"] [data-revoke]');
    await waitFor("the revocation", () => fx.of("POST", "/api/invites/new1/revoke").length === 1);
    await push(page, { invites: open3.slice(1) });
    assert.equal(await page.inputValue(".invite-link input"), "https://relay.example/i/vumo-invite-b");
    assert.deepEqual(await page.$$eval(".invite-item.current", (els) => els.map((e) => e.getAttribute("data-invite"))), ["b"]);
    // A refused revocation gives the button back with the reason.
    fx.replies["POST /api/invites/c/revoke"] = [502, { error: "relay_unreachable" }];
    await page.click('[data-invite="c"] [data-revoke]');
    await until(page, () => document.querySelector(".modal .form-error").textContent !== "");
    assert.equal(await page.textContent(".modal .form-error"), await tr(page, "err.relay_unreachable"));
    assert.equal(await page.isDisabled('[data-invite="c"] [data-revoke]'), false);
    // Another validity, and the relay's refusals.
    await page.click("#invite-ttl");
    await page.click('.dd-opt[data-value="168"]');
    await page.click("[data-invite-new]");
    await waitFor("a second invitation", () => created === 2);
    assert.deepEqual(JSON.parse(fx.of("POST", "/api/invites")[1].body), { ttl_hours: 168 });
    release();
    await until(page, () => {
      const field = document.querySelector(".invite-link input");
      return field && field.value.endsWith("new2");
    });
    for (const [code, key] of [["relay_outdated", "invite.relay_outdated"], ["not_registered", "err.not_registered"]]) {
      fx.replies["POST /api/invites"] = [400, { error: code }];
      await page.click("[data-invite-new]");
      await until(page, (want) => document.querySelector(".modal .form-error").textContent === want, await tr(page, key));
      assert.equal(await page.isDisabled("[data-invite-new]"), false);
    }
    assert.deepEqual(problems, []);
    await ctx.close();
    // With open invitations, opening creates nothing.
    fx.reset();
    fx.first = baseRecord({ invites: [inv("x", 60, 3600 * 3)] });
    const again = await open();
    await again.page.evaluate(() => openInvite());
    assert.equal(await again.page.inputValue(".invite-link input"), "https://relay.example/i/vumo-invite-x");
    assert.equal(fx.of("POST", "/api/invites").length, 0);
    await again.ctx.close();
  });

  // Reads the QR code of the install dialog back from its pixels.
  async function decodeQR(page) {
    const img = await page.evaluate(async () => {
      const svg = document.querySelector(".modal .qr svg");
      const url = URL.createObjectURL(new Blob([svg.outerHTML], { type: "image/svg+xml" }));
      const pic = new Image();
      await new Promise((ok, fail) => {
        pic.onload = ok;
        pic.onerror = fail;
        pic.src = url;
      });
      const c = document.createElement("canvas");
      c.width = c.height = 400;
      const g = c.getContext("2d");
      g.drawImage(pic, 0, 0, 400, 400);
      URL.revokeObjectURL(url);
      return Array.from(g.getImageData(0, 0, 400, 400).data);
    });
    return jsQR(Uint8ClampedArray.from(img), 400, 400);
  }

  test("the install dialog's QR code reads back as the install address; sharing falls back to the clipboard", async () => {
    const { ctx, page, problems } = await open({ clipboard: true });
    await page.evaluate(() => openInstall());
    const url = await page.evaluate(() => INSTALL_URL);
    assert.match(url, /^https:\/\//);
    const qr = await decodeQR(page);
    assert.ok(qr, "a QR code is found");
    assert.equal(qr.data, url);
    assert.equal(await page.getAttribute(".modal .qr", "role"), "img");
    assert.equal(await page.getAttribute(".modal .qr", "aria-label"), await tr(page, "intro.qr_label"));
    // Scalable: no fixed size, a view box with the margin around 4-unit cells.
    const box = await page.evaluate(() => {
      const s = document.querySelector(".modal .qr svg");
      return { width: s.getAttribute("width"), view: s.getAttribute("viewBox"), first: s.querySelector("path").getAttribute("d").slice(0, 12) };
    });
    assert.equal(box.width, null);
    const size = Number(box.view.split(" ")[2]);
    assert.equal((size - 32) % 4, 0, box.view);
    assert.ok(box.first.startsWith("M16,16"), box.first);
    assert.equal(await page.textContent(".install-url"), url.replace(/^https:\/\//, ""));
    await page.evaluate(() => {
      delete Navigator.prototype.share;
    });
    await page.click("[data-share]");
    await until(page, () => document.querySelector(".toast-ok"));
    assert.equal(await page.textContent(".toast-ok .toast-title"), await tr(page, "toast.link_copied"));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await tr(page, "install.text", { url }));
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  test("sharing the install text goes to the phone host first, then the browser's share sheet", async () => {
    const init = () => {
      window.__shared = [];
      Navigator.prototype.share = function (data) {
        window.__shared.push(["browser", data.text]);
        return Promise.reject(new Error("AbortError"));
      };
    };
    const { ctx, page, problems } = await open({ init });
    await page.evaluate(() => openInstall());
    await page.click("[data-share]");
    await page.evaluate(() => {
      window.VumoAndroid = { shareText: (text) => window.__shared.push(["host", text]) };
    });
    await page.click("[data-share]");
    const text = await page.evaluate(() => t("install.text", { url: INSTALL_URL }));
    assert.deepEqual(await page.evaluate(() => window.__shared), [["browser", text], ["host", text]]);
    assert.equal(await page.$$eval(".toast", (t) => t.length), 0, "no toast when shared");
    assert.deepEqual(problems, []);
    await ctx.close();
  });
});

describe("two real devices link through their pages", () => {
  let base, relay, a, b, c;

  before(async () => {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "vumo-linking-"));
    relay = new Relay();
    await relay.start(path.join(base, "relay"), "open");
    a = new Device(base, "Atelier");
    b = new Device(base, "Salon");
    c = new Device(base, "Cuisine");
    await Promise.all([a.start(relay.url, []), b.start(relay.url, []), c.start(relay.url, [])]);
    await Promise.all([a.register(relay.url), b.register(relay.url), c.register(relay.url)]);
  });

  after(async () => {
    for (const p of [a, b, c, relay]) if (p) p.stop();
    await new Promise((r) => setTimeout(r, 300));
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  // The add-device button of the section, or of the empty card.
  const ADD = '[data-action="add-device"] >> visible=true';
  const notYetRouted = (u) => /^\/api\/remote\/[^/]+\/shares$/.test(u.pathname);

  async function openPage(d) {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    const page = await ctx.newPage();
    const problems = await watch(page, notYetRouted);
    await page.goto(d.origin + "/?t=" + d.ui.token);
    await until(page, () => window.S && S.data !== null && S.data.relay.status === "online");
    return { ctx, page, problems };
  }

  test("one page shows a code, the other types it, and both devices are linked", async () => {
    const pa = await openPage(a);
    const pb = await openPage(b);
    // Neither knows a device yet: both start from the empty devices card.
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
    await pb.page.type(".pair-field", code.replace(/-/g, " "));
    assert.equal(await pb.page.inputValue(".pair-field"), code);
    await pb.page.click(".pair-go");
    const linked = (name) => () => {
      const el = document.querySelector(".pair-done p");
      return el ? el.textContent : null;
    };
    const shownA = await until(pa.page, linked());
    const shownB = await until(pb.page, linked());
    assert.equal(shownA, await tr(pa.page, "pair.linked_to", { name: "Salon" }));
    assert.equal(shownB, await tr(pb.page, "pair.linked_to", { name: "Atelier" }));
    await pa.page.click("[data-done]");
    await pb.page.click("[data-done]");
    // Each book holds the other, and each page shows its card.
    assert.ok((await a.state()).vumos.some((v) => v.id === b.id.card.id));
    assert.ok((await b.state()).vumos.some((v) => v.id === a.id.card.id));
    await pa.page.waitForSelector('.device[data-vumo="' + b.id.card.id + '"]');
    await pb.page.waitForSelector('.device[data-vumo="' + a.id.card.id + '"]');
    assert.equal((await a.state()).pairing.state, "succeeded", "closing after success left the pairing alone");
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pb.problems, []);
    await pa.ctx.close();
    await pb.ctx.close();
  });

  test("an invitation link made on one page and pasted into the other's code field links them", async () => {
    const pa = await openPage(a);
    const pc = await openPage(c);
    await pa.page.click(ADD);
    await pa.page.click('[data-add="invite"]');
    const link = await until(pa.page, () => {
      const el = document.querySelector(".invite-link input");
      return el && el.value;
    });
    assert.ok(link.includes("vumo-invite-"), link);
    // The new invitation is the program's open one, and the dialog lists it.
    await until(pa.page, () => document.querySelectorAll(".invite-item").length === 1);
    assert.deepEqual((await a.state()).invites.map((i) => i.link), [link]);
    await pc.page.click(ADD);
    await pc.page.click('[data-add="code"]');
    await pc.page.click('[data-ptab="enter"]');
    await pc.page.waitForSelector(".pair-field");
    await paste(pc.page, ".pair-field", link);
    await until(pc.page, () => document.querySelector(".toast-ok"));
    assert.equal(await pc.page.textContent(".toast-ok .toast-title"), await tr(pc.page, "invite.accepted"));
    await waitFor("A to know C", async () => (await a.state()).vumos.some((v) => v.id === c.id.card.id));
    await waitFor("C to know A", async () => (await c.state()).vumos.some((v) => v.id === a.id.card.id));
    // The used invitation leaves A's dialog.
    await until(pa.page, () => document.querySelectorAll(".invite-item").length === 0);
    await pc.page.waitForSelector('.device[data-vumo="' + a.id.card.id + '"]');
    assert.deepEqual(pa.problems, []);
    assert.deepEqual(pc.problems, []);
    await pa.ctx.close();
    await pc.ctx.close();
  });
});
