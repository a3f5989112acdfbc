// The two dictionaries of the page, read as files: both hold exactly the keys
// the page is written against (keys.txt), with the same placeholders, both
// plural forms, the texts fixed by design word for word, and every key that a
// page script or document looks up.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const STATIC = process.env.VUMO_STATIC || path.join(__dirname, "../../src/ui/static");

function load(lang) {
  const VUMO_LANGS = {};
  new Function("VUMO_LANGS", fs.readFileSync(path.join(STATIC, "lang-" + lang + ".js"), "utf8"))(VUMO_LANGS);
  return VUMO_LANGS[lang];
}

// keys.txt: "## namespace count" headings, each followed by its keys.
function expectedKeys() {
  const spaces = [];
  for (const line of fs.readFileSync(path.join(__dirname, "keys.txt"), "utf8").split("\n")) {
    const h = line.match(/^## ([a-z]+) (\d+)$/);
    if (h) spaces.push({ name: h[1], count: Number(h[2]), keys: [] });
    else if (line && !line.startsWith("#")) spaces[spaces.length - 1].keys.push(line.trim());
  }
  return spaces;
}

// Texts whose wording is fixed: key, English, French.
const FIXED = [
  ["err.unknown", "Something went wrong. Try again in a moment.", "Une erreur est survenue. Réessayez dans un instant."],
  ["err.network", "The Vumo app isn't responding.", "L'application Vumo ne répond pas."],
  ["err.unauthorized", "Session expired: reopen Vumo from its icon.", "Session expirée : rouvrez Vumo depuis son icône."],
  ["err.vumo_receive_off", "{name} doesn't accept your files.", "{name} n'accepte pas vos fichiers."],
  ["err.vumo_receive_off_default", "The receiving device", "L'appareil destinataire"],
  ["err.relay_offline", "Relay unreachable.", "Relais injoignable."],
  ["err.hash_mismatch", "The integrity check failed. Try again: the file will restart from the beginning.", "Le contrôle d'intégrité a échoué. Réessayez : le fichier repartira du début."],
  ["err.too_many_files", "Too many files at once (100,000 at most).", "Trop de fichiers d'un coup (100 000 au plus)."],
  ["err.device_name_invalid", "Invalid name (1 to 64 characters).", "Nom invalide (1 à 64 caractères)."],
  ["err.pair_code_wrong", "Wrong code. Check the 12 digits and try again.", "Code incorrect. Vérifiez les 12 chiffres et recommencez."],
  ["err.once_code_typo", "There is a mistake in the code. Check the digits.", "Il y a une erreur dans le code. Vérifiez les chiffres."],
  ["relay.online", "Connected", "Connecté"],
  ["relay.connecting", "Connecting…", "Connexion…"],
  ["relay.offline", "Offline", "Hors ligne"],
  ["relay.setup", "Not set up", "À configurer"],
  ["relay.forgotten", "Reconnect needed", "À reconnecter"],
  ["relay.clock_skew", "Clock is off", "Horloge décalée"],
  ["relay.title", "Relay: {url}", "Relais : {url}"],
  ["relay.retry", "Retrying automatically. Click to retry now.", "Nouvelle tentative automatique. Cliquez pour réessayer maintenant."],
  ["path.label.relay", "through the relay, end-to-end encrypted", "par le relais, chiffré de bout en bout"],
  ["path.short.relay", "relay", "relais"],
  ["path.reason.generic", "The direct link is not available right now.", "La liaison directe n'est pas disponible pour le moment."],
  ["unit.b", "B", "o"],
  ["unit.kb", "KB", "Ko"],
  ["unit.mb", "MB", "Mo"],
  ["unit.gb", "GB", "Go"],
  ["unit.tb", "TB", "To"],
  ["dur.s", "{n} s", "{n} s"],
  ["dur.min", "{n} min {s}", "{n} min {s}"],
  ["dur.h", "{n} h {m}", "{n} h {m}"],
  ["dur.d", "{n} d", "{n} j"],
  ["when.today", "today at {time}", "aujourd'hui à {time}"],
  ["when.yesterday", "yesterday at {time}", "hier à {time}"],
  ["when.date", "{date} at {time}", "{date} à {time}"],
  ["chip.waiting_out", "Device offline", "Appareil hors ligne"],
  ["notice.received.one", "File received", "Fichier reçu"],
  ["notice.received.other", "{n} files received", "{n} fichiers reçus"],
  ["notice.last", "Last: {text}", "Dernier : {text}"],
  ["group.files.one", "{done} of {total} file", "{done} sur {total} fichier"],
  ["group.files.other", "{done} of {total} files", "{done} sur {total} fichiers"],
  ["title.failed.one", "({n} failed) Vumo", "({n} échec) Vumo"],
  ["title.failed.other", "({n} failed) Vumo", "({n} échecs) Vumo"],
  ["lot.partial.one", "{done} of {total} · 1 failed", "{done} sur {total} · 1 échec"],
  ["lot.partial.other", "{done} of {total} · {n} failed", "{done} sur {total} · {n} échecs"],
  ["upload.local_copy", "local copy {pct}%", "copie locale {pct} %"],
  ["devices.add", "+ Link a device", "+ Ajouter un appareil"],
  ["lang.auto", "Automatic", "Automatique"],
  ["lang.fr", "Français", "Français"],
  ["lang.en", "English", "English"],
  ["sub.sha", "integrity verified (SHA-256: {hash})", "intégrité vérifiée (SHA-256 : {hash})"],
  ["pair.waiting", "Waiting · expires in {n} min", "En attente · expire dans {n} min"],
];

const en = load("en");
const fr = load("fr");

test("the key list is consistent: each namespace holds as many keys as its heading says, none twice", () => {
  const spaces = expectedKeys();
  assert.equal(spaces.length, 55);
  const all = [];
  for (const s of spaces) {
    assert.equal(s.keys.length, s.count, "keys of " + s.name);
    for (const k of s.keys) assert.ok(k.startsWith(s.name + "."), k + " outside " + s.name);
    all.push(...s.keys);
  }
  assert.equal(new Set(all).size, all.length);
  // The 792 texts of the first design and 14 more: why the relay cannot be
  // reached, a join waiting for the relay, what a queued file waits for.
  assert.equal(all.length, 806);
});

test("both dictionaries hold exactly the listed keys", () => {
  const want = expectedKeys()
    .flatMap((s) => s.keys)
    .sort();
  assert.deepEqual(Object.keys(en).sort(), want);
  assert.deepEqual(Object.keys(fr).sort(), want);
});

test("texts are filled in, share their placeholders, and counted keys have both plural forms", () => {
  const ph = (s) => (s.match(/\{[A-Za-z0-9_]+\}/g) || []).sort().join();
  for (const k of Object.keys(en)) {
    assert.ok(typeof en[k] === "string" && en[k].trim() !== "", "English " + k);
    assert.ok(typeof fr[k] === "string" && fr[k].trim() !== "", "French " + k);
    assert.equal(ph(fr[k]), ph(en[k]), "placeholders of " + k);
    if (k.endsWith(".one")) assert.ok(k.slice(0, -4) + ".other" in en, k);
    if (k.endsWith(".other")) assert.ok(k.slice(0, -6) + ".one" in en, k);
  }
});

test("fixed texts are used word for word", () => {
  for (const [k, e, f] of FIXED) {
    assert.equal(en[k], e, "English " + k);
    assert.equal(fr[k], f, "French " + k);
  }
});

test("French typography: a space before : ? ! % and inside « », English with straight apostrophes", () => {
  for (const [k, v] of Object.entries(fr)) {
    const plain = v.replace(/<[^>]*>/g, "").replace(/[a-z]+:\/\//g, "");
    assert.doesNotMatch(plain, /[^ \u00a0\u202f][:?!%]/, k + ": " + v);
    assert.doesNotMatch(plain, /«[^ \u00a0\u202f]|[^ \u00a0\u202f]»/, k + ": " + v);
  }
  for (const [k, v] of Object.entries(en)) assert.doesNotMatch(v, /[\u2018\u2019\u201c\u201d]/, k);
  // The one-time code's instruction keeps its quoted words together.
  assert.match(fr["once.show_text"], /«\u00a0[^»]+\u00a0»/);
  assert.ok(fr["report.danger"].endsWith(" ") && en["report.danger"].endsWith(" "));
});

test("every key a page document or script looks up exists", () => {
  const files = fs.readdirSync(STATIC);
  const html = files.filter((f) => f.endsWith(".html")).map((f) => fs.readFileSync(path.join(STATIC, f), "utf8"));
  const js = files
    .filter((f) => f.endsWith(".js") && !f.startsWith("lang-"))
    .map((f) => fs.readFileSync(path.join(STATIC, f), "utf8"))
    .join("\n");
  const used = new Set();
  for (const h of html) for (const m of h.matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g)) used.add(m[1]);
  for (const m of js.matchAll(/\bth?\("([a-z_0-9.]+)"\s*[,)]/g)) used.add(m[1]);
  for (const k of used) assert.ok(k in en || k + ".other" in en, "missing key " + k);
  assert.ok(used.size > 100, "only " + used.size + " keys found in use");
});
