// Real programs for the browser tests: a vumo-relay and vumo devices (the
// desktop program or a headless server), each with its own data root and
// port on loopback, the desktop layer's recording double, and requests
// made with the device's token as a tool that read "ui.json" would.
"use strict";

const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { freePort, waitFor } = require("./harness");

const VUMO = process.env.VUMO_BIN || "vumo";
const RELAY = process.env.VUMO_RELAY_BIN || "vumo-relay";

// A device identity as "identity.json" stores it, and the card it gives.
function identity(name) {
  const sign = crypto.randomBytes(32);
  const kx = crypto.randomBytes(32);
  const pub = (prefix, seed) =>
    crypto
      .createPublicKey(crypto.createPrivateKey({ key: Buffer.concat([Buffer.from(prefix, "hex"), seed]), format: "der", type: "pkcs8" }))
      .export({ format: "der", type: "spki" })
      .subarray(-32);
  const signPub = pub("302e020100300506032b657004220420", sign);
  const kxPub = pub("302e020100300506032b656e04220420", kx);
  const digest = crypto.createHash("sha256").update(signPub).digest().subarray(0, 10);
  const alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  let bits = "";
  for (const b of digest) bits += b.toString(2).padStart(8, "0");
  let id = "";
  for (let i = 0; i < bits.length; i += 5) id += alphabet[parseInt(bits.slice(i, i + 5), 2)];
  return {
    file: JSON.stringify({ sign: sign.toString("base64"), kx: kx.toString("base64") }, null, 2),
    card: { id, name, sign_pub: signPub.toString("base64"), kx_pub: kxPub.toString("base64") },
  };
}

// A password line as "ui-password" holds it, made here independently of the
// program (few rounds: the program accepts any count from 1,000).
function passwordLine(password) {
  const salt = crypto.randomBytes(16);
  const key = crypto.pbkdf2Sync(password, salt, 1000, 32, "sha256");
  return "pbkdf2-sha256$1000$" + salt.toString("hex") + "$" + key.toString("hex");
}

class Relay {
  // registration: "open", or a password that new devices must give;
  // extra: more arguments (the relay's test switches).
  async start(dir, registration, extra) {
    fs.mkdirSync(dir);
    const portFile = path.join(dir, "port");
    const args = ["--listen", "127.0.0.1:0", "--db", path.join(dir, "relay.db"), "--port-file", portFile];
    if (registration && registration !== "open") {
      const keyFile = path.join(dir, "join-key");
      fs.writeFileSync(keyFile, registration);
      args.push("--registration", "password", "--join-key-file", keyFile);
    } else {
      args.push("--registration", "open");
    }
    if (extra) args.push(...extra);
    this.proc = spawn(RELAY, args, { stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    this.proc.stderr.on("data", (d) => (stderr += d));
    const port = await waitFor("the relay's port", () => {
      if (this.proc.exitCode !== null) throw new Error("vumo-relay ended: " + stderr);
      try {
        return Number(fs.readFileSync(portFile, "utf8").trim()) || 0;
      } catch (e) {
        return 0;
      }
    });
    this.url = "http://127.0.0.1:" + port;
  }

  stop() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill("SIGTERM");
  }
}

class Device {
  constructor(base, name, id) {
    this.name = name;
    this.id = id || identity(name);
    this.home = path.join(base, name + "-home");
    this.downloads = path.join(base, name + "-downloads");
    fs.mkdirSync(this.home, { mode: 0o700 });
    fs.writeFileSync(path.join(this.home, "identity.json"), this.id.file, { mode: 0o600 });
  }

  // Starts the desktop program, or with `serve` the headless server (which
  // needs a password line first: `setPassword`). opts.realDesktop leaves the
  // desktop layer's recording double off (the choosers are then the
  // desktop's own, found on opts.env.PATH); opts.env is added to the
  // program's environment, opts.settings to "settings.json".
  async start(relayURL, peers, opts) {
    const o = opts || {};
    fs.writeFileSync(
      path.join(this.home, "settings.json"),
      JSON.stringify(Object.assign({ server_url: relayURL, device_name: this.name, download_dir: this.downloads, language: "en" }, o.settings || {})),
      { mode: 0o600 }
    );
    if (peers && peers.length) {
      fs.writeFileSync(path.join(this.home, "vumos.json"), JSON.stringify(peers.map((p) => ({ card: p, name: p.name, paired_at: 1 }))), { mode: 0o600 });
    }
    const env = Object.assign({}, process.env, {
      VUMO_HOME: this.home,
      VUMO_DESKTOP_RECORD: path.join(this.home, "..", this.name + "-desktop.log"),
      // The login item and the file manager's action go here, never into
      // this machine's own configuration.
      XDG_CONFIG_HOME: path.join(this.home, "..", this.name + "-config"),
      XDG_DATA_HOME: path.join(this.home, "..", this.name + "-data"),
      // The page's nearby heartbeats open discovery: kept on loopback, so
      // no test broadcasts from this machine's interfaces, on a port of this
      // program's own, so that programs of other tests do not hear it.
      VUMO_NEARBY_LOOPBACK: String(await freePort()),
    });
    for (const v of ["VUMO_SHARE_ROOT", "VUMO_DEMO_INVITE", "VUMO_DEMO_SHARE", "VUMO_UI_ADDR"]) delete env[v];
    if (o.realDesktop) delete env.VUMO_DESKTOP_RECORD;
    Object.assign(env, o.env || {});
    let args = ["--background"];
    if (o.serve) {
      env.VUMO_UI_ADDR = "127.0.0.1:" + (await freePort());
      if (o.shareRoot) env.VUMO_SHARE_ROOT = o.shareRoot;
      args = ["serve"];
    } else {
      env.VUMO_UI_PORT = String(await freePort());
    }
    this.proc = spawn(VUMO, args, { env, cwd: this.home, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    this.proc.stderr.on("data", (d) => (stderr += d));
    this.ui = await waitFor(this.name + " to answer", async () => {
      if (this.proc.exitCode !== null) throw new Error("vumo ended: " + stderr);
      try {
        const ui = JSON.parse(fs.readFileSync(path.join(this.home, "ui.json"), "utf8"));
        const r = await fetch("http://" + ui.addr + "/api/state", { headers: { "X-Vumo-Token": ui.token } });
        return r.status === 200 ? ui : null;
      } catch (e) {
        return null;
      }
    });
    this.origin = "http://" + this.ui.addr;
  }

  setPassword(password) {
    fs.writeFileSync(path.join(this.home, "ui-password"), passwordLine(password) + "\n", { mode: 0o600 });
  }

  async call(method, p, body) {
    const r = await fetch(this.origin + p, {
      method,
      headers: { "X-Vumo-Token": this.ui.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  }

  async state() {
    return (await this.call("GET", "/api/state")).body;
  }

  // Registers at an open relay and waits until the device is online there.
  async register(relayURL) {
    const r = await this.call("POST", "/api/setup", { server_url: relayURL, device_name: this.name });
    if (r.status !== 200) throw new Error(this.name + " setup: " + JSON.stringify(r.body));
    await waitFor(this.name + " online", async () => (await this.state()).relay.status === "online");
  }

  stop() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill("SIGTERM");
  }

  // Stops the program and waits until it has ended.
  async halt() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const ended = new Promise((r) => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    await ended;
  }
}

module.exports = { identity, passwordLine, Relay, Device };
