#!/usr/bin/env python3
"""The local API that runs the device, driven over HTTP as the page does.

Each case runs real vumo-relay and vumo processes on loopback, every vumo
with a data root of its own and the desktop layer's recording double
(VUMO_DESKTOP_RECORD, VUMO_DESKTOP_PICKS), so nothing is ever opened. The
token comes from "ui.json".
"""

import base64
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import test_startup as base

VUMO = base.VUMO
RELAY = os.environ.get("VUMO_RELAY_BIN", "vumo-relay")
BOUND = base.BOUND
wait_for = base.wait_for


class Relay:
    """One vumo-relay process on a free loopback port (open registration unless given a join
    key), its own log in a file of its folder and, when asked, its observation log."""

    def __init__(self, folder, join_key=None, extra=(), observe=False):
        os.makedirs(folder)
        port_file = os.path.join(folder, "port")
        args = [RELAY, "--listen", "127.0.0.1:0", "--db", os.path.join(folder, "relay.db"),
                "--port-file", port_file, *extra]
        if join_key is not None:
            key_file = os.path.join(folder, "join-key")
            with open(key_file, "w") as f:
                f.write(join_key)
            args += ["--registration", "password", "--join-key-file", key_file]
        self.observe = os.path.join(folder, "observe.jsonl") if observe else None
        if observe:
            args += ["--observe", self.observe]
        # A file, not a pipe nobody reads: a talkative relay would block on a full pipe.
        self.log_path = os.path.join(folder, "relay.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log_file)

        def port():
            if self.proc.poll() is not None:
                raise AssertionError("vumo-relay ended: " + self.log())
            try:
                with open(port_file) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0

        self.url = "http://127.0.0.1:%d" % wait_for("the relay's port", port)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def observed(self):
        """Every record of the observation log so far, and its raw text."""
        try:
            with open(self.observe) as f:
                text = f.read()
        except (OSError, TypeError):
            return [], ""
        records = []
        for line in text.splitlines():
            try:
                records.append(json.loads(line))
            except ValueError:
                pass  # a line still being written
        return records, text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()


def fake_card(name):
    """A card the device book accepts: 32-byte keys and the id they give."""
    sign = os.urandom(32)
    kx = os.urandom(32)
    ident = base64.b32encode(hashlib.sha256(sign).digest()[:10]).decode().lower()
    return {"id": ident, "name": name, "sign_pub": base64.b64encode(sign).decode(),
            "kx_pub": base64.b64encode(kx).decode()}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ApiCase(unittest.TestCase):
    """Relays and devices of one case, and the calls the cases make."""

    folder_prefix = "vumo-e2e-api-"

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.devices = []
        self.relays = []

    def tearDown(self):
        for d in self.devices:
            d.stop_all()
        for r in self.relays:
            r.stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def relay(self, name, join_key=None, args=(), observe=False):
        """A relay; args are its test switches."""
        r = Relay(os.path.join(self.base, name), join_key, args, observe)
        self.relays.append(r)
        return r

    def device(self, name="dev", peers=(), env=None, prepare=None):
        """A device whose settings point at a closed port (so it reaches no
        relay before its setup) and whose book holds the given cards;
        prepare(home), if given, adds to its data root before it starts."""
        d = base.Device(self.base, name, base.free_port())
        d.picks = os.path.join(self.base, name + "-picks")
        d.env["VUMO_DESKTOP_PICKS"] = d.picks
        d.env.update(env or {})
        os.makedirs(d.home, mode=0o700)
        d.downloads = os.path.join(self.base, name + "-downloads")
        with open(os.path.join(d.home, "settings.json"), "w") as f:
            json.dump({"server_url": "http://127.0.0.1:%d" % base.free_port(), "download_dir": d.downloads}, f)
        if peers:
            with open(os.path.join(d.home, "vumos.json"), "w") as f:
                json.dump([{"card": c, "name": c["name"], "paired_at": 1} for c in peers], f)
        if prepare:
            prepare(d.home)
        self.devices.append(d)
        p = d.start("--background")
        wait_for("the instance to answer", lambda: p.poll() is not None or d.answers())
        self.assertIsNone(p.poll(), "vumo ended early")
        d.proc = p
        return d

    def call(self, d, method, path, body=None):
        status, raw = d.request(method, path, body=body)
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = raw
        return status, value

    def state(self, d):
        status, value = self.call(d, "GET", "/api/state")
        self.assertEqual(status, 200)
        return value

    def jobs(self, d):
        return {j["id"]: j for j in self.call(d, "GET", "/api/groups/G")[1]["jobs"]}

    def upload(self, d, query, size, sample=None):
        """Streams `size` bytes (a repeated pattern) as the body of an
        upload; `sample` is called between pieces."""
        info = d.ui()
        host, port = info["addr"].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=120)
        conn.putrequest("POST", "/api/upload?" + query)
        conn.putheader("X-Vumo-Token", info["token"])
        conn.putheader("Content-Type", "application/octet-stream")
        conn.putheader("Content-Length", str(size))
        conn.endheaders()
        piece = bytes(range(256)) * 4096  # 1 MiB
        sent = 0
        while sent < size:
            n = min(len(piece), size - sent)
            conn.send(piece[:n])
            sent += n
            if sample and sent % (64 << 20) == 0:
                sample()
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, json.loads(body)


class ApiTest(ApiCase):
    # --- Setup and settings.

    def test_setup_with_open_and_password_registration(self):
        open_relay = self.relay("open")
        locked = self.relay("locked", join_key="right horse battery")
        d = self.device()

        cases = [
            ({"server_url": "ftp://x", "device_name": "Box"}, 400, "server_url_invalid"),
            ({"server_url": locked.url, "device_name": "Box", "join_key": "wrong"}, 400, "join_key_invalid"),
            ({"server_url": locked.url, "device_name": "Box", "join_key": ""}, 400, "join_key_invalid"),
        ]
        before = self.state(d)["settings"]
        for body, status, code in cases:
            got, value = self.call(d, "POST", "/api/setup", body)
            self.assertEqual((got, value), (status, {"error": code}), body)
            self.assertEqual(self.state(d)["settings"], before, "a refused setup changes nothing")

        got, value = self.call(d, "POST", "/api/setup",
                               {"server_url": locked.url + "/", "device_name": " Box ",
                                "join_key": " right horse battery "})
        self.assertEqual(got, 200, value)
        self.assertEqual(value["settings"]["server_url"], locked.url)
        self.assertEqual(value["settings"]["device_name"], "Box")
        wait_for("online at the password relay", lambda: self.state(d)["relay"]["status"] == "online")

        # Another device at the open relay, without a key.
        e = self.device("other")
        got, value = self.call(e, "POST", "/api/setup", {"server_url": open_relay.url, "device_name": "Other"})
        self.assertEqual(got, 200, value)
        wait_for("online at the open relay", lambda: self.state(e)["relay"]["status"] == "online")

    def test_settings_sequence_with_a_relay_change(self):
        first = self.relay("first")
        second = self.relay("second")
        d = self.device()
        got, _ = self.call(d, "POST", "/api/setup", {"server_url": first.url, "device_name": "Box"})
        self.assertEqual(got, 200)
        wait_for("online at the first relay", lambda: self.state(d)["relay"]["status"] == "online")

        steps = [
            ({"language": "en"}, 200, None),
            ({"device_name": "Renamed box"}, 200, None),  # published to the relay, still online
            ({"concurrency": 12}, 400, "concurrency_invalid"),
            ({"direct_port": "80"}, 400, "invalid_request"),
            ({"download_dir": "relative/dir"}, 400, "download_dir_invalid"),
            ({"concurrency": 3, "open_in_browser": True}, 200, None),
        ]
        for body, status, code in steps:
            got, value = self.call(d, "POST", "/api/settings", body)
            self.assertEqual(got, status, (body, value))
            if code:
                self.assertEqual(value, {"error": code}, body)
        s = self.state(d)
        self.assertEqual((s["settings"]["language"], s["settings"]["device_name"], s["settings"]["concurrency"],
                          s["settings"]["open_in_browser"]), ("en", "Renamed box", 3, True))
        self.assertEqual(s["relay"]["status"], "online")

        # A new relay: the old connection is closed and the device, not
        # registered there, asks for its setup; setting it up brings it
        # online at the new relay.
        got, value = self.call(d, "POST", "/api/settings", {"server_url": second.url})
        self.assertEqual(got, 200, value)
        self.assertEqual(value["settings"]["server_url"], second.url)
        wait_for("the old relay left", lambda: self.state(d)["relay"]["status"] != "online")
        got, _ = self.call(d, "POST", "/api/setup", {"server_url": second.url, "device_name": "Renamed box"})
        self.assertEqual(got, 200)
        wait_for("online at the second relay", lambda: self.state(d)["relay"]["status"] == "online")

    # --- Uploads, sends, job and group actions.

    def test_job_and_group_action_tables(self):
        peer = fake_card("Peer")
        d = self.device(peers=[peer])
        ids = []
        for name in ["G/a.txt", "G/b.txt", "G/c.txt"]:
            status, value = self.upload(d, "vumo_id=%s&name=%s&group_id=G&group_name=G" % (peer["id"], name), 10)
            self.assertEqual(status, 200, value)
            ids.append(value["id"])
        a, b, c = ids
        status, value = self.upload(d, "vumo_id=stranger&name=x", 10)
        self.assertEqual((status, value), (400, {"error": "vumo_unknown"}))

        job_steps = [
            ("/api/jobs/%s/frobnicate" % a, 404, "unknown_action"),
            ("/api/jobs/nope/frobnicate", 404, "unknown_action"),
            ("/api/jobs/nope/pause", 400, "job_unknown"),
            ("/api/jobs/%s/open" % a, 400, "job_state_invalid"),  # an upload has no file of the user's
            ("/api/jobs/%s/pause" % a, 204, None),
            ("/api/jobs/%s/pause" % a, 400, "job_state_invalid"),
            ("/api/jobs/%s/remove" % a, 400, "job_state_invalid"),
            ("/api/jobs/%s/resume" % a, 204, None),
            ("/api/jobs/%s/cancel" % a, 204, None),
            ("/api/jobs/%s/cancel" % a, 400, "job_state_invalid"),
        ]
        for path, status, code in job_steps:
            got, value = self.call(d, "POST", path)
            self.assertEqual(got, status, (path, value))
            if code:
                self.assertEqual(value, {"error": code}, path)
        self.assertEqual(self.jobs(d)[a]["state"], "canceled")

        group_steps = [
            ("/api/groups/none/cancel", 404, "job_unknown"),
            ("/api/groups/G/open", 404, "unknown_action"),
            ("/api/groups/G/explode", 404, "unknown_action"),
            ("/api/groups/G/reveal", 204, None),  # no finished incoming member
            ("/api/groups/G/pause", 204, None),
        ]
        for path, status, code in group_steps:
            got, value = self.call(d, "POST", path)
            self.assertEqual(got, status, (path, value))
            if code:
                self.assertEqual(value, {"error": code}, path)
        states = {k: j["state"] for k, j in self.jobs(d).items()}
        self.assertEqual(states, {a: "canceled", b: "paused", c: "paused"})
        self.assertEqual(self.call(d, "POST", "/api/groups/G/cancel")[0], 204)
        self.assertEqual({j["state"] for j in self.jobs(d).values()}, {"canceled"})
        self.assertEqual(d.recorded(), [], "nothing was shown")

        self.assertEqual(self.call(d, "POST", "/api/jobs-clear")[0], 204)
        self.assertEqual(self.jobs(d), {})
        self.assertEqual(os.listdir(os.path.join(d.home, "spool")), [], "the spool copies went with the jobs")

    def test_send_queues_every_path_or_none(self):
        peer = fake_card("Peer")
        d = self.device(peers=[peer])
        files = os.path.join(self.base, "files")
        os.makedirs(os.path.join(files, "folder", "sub"))
        for rel in ["one.txt", "two.txt", "folder/x.txt", "folder/sub/y.txt"]:
            with open(os.path.join(files, rel), "w") as f:
                f.write(rel)
        one, two = os.path.join(files, "one.txt"), os.path.join(files, "two.txt")
        cases = [
            ([one, two, os.path.join(files, "missing")], 400, {"error": "source_invalid"}),
            (["one.txt"], 400, {"error": "source_invalid"}),
            ([], 400, {"error": "nothing_to_send"}),
            ([one, two, os.path.join(files, "folder")], 200, {"queued": 4}),
        ]
        for paths, status, answer in cases:
            got, value = self.call(d, "POST", "/api/send", {"vumo_id": peer["id"], "paths": paths})
            self.assertEqual((got, value), (status, answer), paths)
        got, value = self.call(d, "POST", "/api/send", {"vumo_id": "stranger", "paths": [one]})
        self.assertEqual((got, value), (400, {"error": "vumo_unknown"}))

    # --- Staging.

    def test_launches_join_one_stage_and_a_later_one_starts_another(self):
        peer = fake_card("Peer")
        d = self.device(peers=[peer])
        paths = []
        for name in ["a.txt", "b.txt", "c.txt"]:
            p = os.path.join(self.base, name)
            with open(p, "w") as f:
                f.write(name)
            paths.append(p)

        # Keep a stage collecting (a join every 150 ms, well inside the
        # 500 ms window) while two launches hand their paths over; they
        # answer once it has closed.
        stop = threading.Event()
        ids = []

        def keep_open():
            while not stop.is_set():
                threading.Thread(target=lambda: ids.append(
                    self.call(d, "POST", "/api/stage", {"paths": [paths[0]]})[1]["id"])).start()
                time.sleep(0.15)

        keeper = threading.Thread(target=keep_open)
        keeper.start()
        launches = [d.start("send", paths[0]), d.start("send", paths[1])]
        try:
            # Generous: a launch under a sanitizer starts slowly.
            time.sleep(8.0)
        finally:
            stop.set()
            keeper.join()
        for p in launches:
            self.assertEqual(p.wait(timeout=BOUND), 0, p.stderr.read().decode())
        opened = [l for l in d.recorded() if l.startswith("open ")]
        self.assertEqual(len(opened), 2, d.recorded())
        stage_ids = {l.rsplit("stage=", 1)[1] for l in opened}
        wait_for("every keeper request answered", lambda: len(ids) >= 5)
        self.assertEqual(len(stage_ids), 1, opened)
        stage = stage_ids.pop()
        self.assertEqual(set(ids), {stage})
        got, value = self.call(d, "GET", "/api/stage/" + stage)
        self.assertEqual(got, 200)
        self.assertEqual([i["name"] for i in value["items"]], ["a.txt", "b.txt"], "each path once, in order")

        # After the stage closed, a launch starts a new one.
        p = d.start("send", paths[2])
        self.assertEqual(p.wait(timeout=BOUND), 0, p.stderr.read().decode())
        later = [l for l in d.recorded() if l.startswith("open ")][2].rsplit("stage=", 1)[1]
        self.assertNotEqual(later, stage)
        self.assertEqual([i["name"] for i in self.call(d, "GET", "/api/stage/" + later)[1]["items"]], ["c.txt"])

        # A send to an unknown device keeps the stage; a good one drops it.
        got, value = self.call(d, "POST", "/api/stage/%s/send" % stage, {"vumo_id": "stranger"})
        self.assertEqual((got, value), (400, {"error": "vumo_unknown"}))
        got, value = self.call(d, "POST", "/api/stage/%s/send" % stage, {"vumo_id": peer["id"]})
        self.assertEqual((got, value), (200, {"queued": 2}))
        self.assertEqual(self.call(d, "GET", "/api/stage/" + stage), (404, {"error": "stage_unknown"}))

    # --- Desktop actions.

    def test_desktop_routes_reach_the_recording_double(self):
        d = self.device()
        with open(d.picks, "w") as f:
            f.write("/home/u/a.txt\t/home/u/b.txt\n\n/srv/in\nunavailable\n")
        steps = [
            ("/api/pick", {"kind": "files"}, 200, {"paths": ["/home/u/a.txt", "/home/u/b.txt"]}),
            ("/api/pick", {"kind": "share_dir"}, 200, {"paths": []}),
            ("/api/pick", {"kind": "download_dir"}, 200, {"paths": ["/srv/in"]}),
            ("/api/pick", {"kind": "folders"}, 503, {"error": "picker_unavailable"}),
            ("/api/pick", {"kind": "images"}, 400, {"error": "invalid_request"}),
            ("/api/open-downloads", None, 204, None),
            ("/api/autostart", {"enabled": True}, 204, None),
            ("/api/open-url", {"url": "https://example.org/a b"}, 204, None),
            ("/api/open-url", {"url": "javascript:alert(1)"}, 400, {"error": "url_invalid"}),
            ("/api/open-url", {"url": "file:///etc/passwd"}, 400, {"error": "url_invalid"}),
            ("/api/open-url", {"url": "https:///nohost"}, 400, {"error": "url_invalid"}),
            ("/api/focus", {"query": "stage=x"}, 204, None),
        ]
        for path, body, status, answer in steps:
            got, value = self.call(d, "POST", path, body if body is not None else {})
            self.assertEqual((got, value), (status, answer), path)
        self.assertTrue(os.path.isdir(d.downloads), "the download folder was made")
        # The login item: an autostart entry that starts this program in the
        # background, shown in the state record; off twice is fine.
        entry = os.path.join(d.config_home, "autostart", "app.vumo.Vumo.desktop")
        with open(entry) as f:
            self.assertIn("\nExec=%s --background\n" % os.path.realpath(base.VUMO), f.read())
        self.assertEqual(self.state(d)["autostart"], {"supported": True, "enabled": True})
        for _ in range(2):
            self.assertEqual(self.call(d, "POST", "/api/autostart", {"enabled": False}), (204, None))
            self.assertFalse(os.path.exists(entry))
        self.assertEqual(self.state(d)["autostart"], {"supported": True, "enabled": False})
        lines = d.recorded()
        self.assertEqual(lines[:6], [
            "pick-files Choisir les fichiers à envoyer",
            "pick-folder Dossier à partager",
            "pick-folder Dossier de réception",
            "pick-folders Choisir les dossiers à envoyer",
            "open " + d.downloads,
            "open https://example.org/a%20b",
        ])
        self.assertEqual(len(lines), 7, lines)
        self.assertRegex(lines[6], r"^open http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32}&stage=x$")

        started = time.monotonic()
        self.assertEqual(self.call(d, "POST", "/api/quit")[0], 204)
        self.assertEqual(d.proc.wait(timeout=BOUND), 0)
        print("\nquit answered; the process ended %.2f s later" % (time.monotonic() - started))


if __name__ == "__main__":
    unittest.main()
