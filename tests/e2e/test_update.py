#!/usr/bin/env python3
"""The self-update, end to end, in the bundle layout on this machine.

Two builds of the program that differ only in their version (1.0.1 and
1.0.2, both trusting the test release key of testdata/) stand in for a
release and its successor. The old one is installed as
<tmp>/Applications/Vumo.app/Contents/MacOS/vumo and started in the
background; a loopback HTTP server plays the update service, serving a
manifest signed with scripts/sign-update.py and a zip of the new bundle.
Everything lives in temporary folders: the data root (VUMO_HOME), HOME and
XDG_CONFIG_HOME, and the desktop layer's recording double stands in for the
desktop, so nothing is opened and no file of this machine's user is touched.
"""

import functools
import http.server
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zipfile

import test_startup as base

OLD = os.environ.get("VUMO_UPDATE_OLD", "")
NEW = os.environ.get("VUMO_UPDATE_NEW", "")
SOURCE = os.environ.get("VUMO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SIGN = os.path.join(SOURCE, "scripts", "sign-update.py")
KEY = os.path.join(SOURCE, "tests", "e2e", "testdata", "update-test-key.pem")
BOUND = 120.0  # seconds: a sanitizer build unpacks hundreds of megabytes
wait_for = base.wait_for


def zip_bundle(path, program, extra=()):
    """A zip of a bundle holding `program` as its executable, plus (name, data, mode) entries."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for d in ("Vumo.app/", "Vumo.app/Contents/", "Vumo.app/Contents/MacOS/"):
            info = zipfile.ZipInfo(d)
            info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
            z.writestr(info, b"")
        info = zipfile.ZipInfo("Vumo.app/Contents/MacOS/vumo")
        info.external_attr = (stat.S_IFREG | 0o755) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(program, "rb") as src, z.open(info, "w") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        for name, data, mode in extra:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            z.writestr(info, data)


class ReleaseServer:
    """A loopback HTTP server over a folder, counting the requests of each path."""

    def __init__(self, folder):
        self.folder = folder
        self.seen = []
        seen = self.seen

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append(self.path)
                super().do_GET()

        handler = functools.partial(Handler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, archive, version="1.0.2", change=None):
        """Copies the archive into the folder and signs a manifest for it; `change` may alter the
        signed manifest (a dict) before it is written."""
        name = os.path.basename(archive)
        target = os.path.join(self.folder, name)
        if os.path.abspath(archive) != os.path.abspath(target):
            shutil.copyfile(archive, target)
        out = subprocess.run([sys.executable, SIGN, "sign", KEY, version, "linux-amd64=" + target],
                             capture_output=True, check=True, text=True).stdout
        manifest = json.loads(out)
        if change:
            change(manifest)
        with open(os.path.join(self.folder, "version.json"), "w") as f:
            json.dump(manifest, f)
        return manifest

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Install:
    """The old build installed in a bundle of a temporary Applications folder, with its own data
    root, home and configuration folders."""

    def __init__(self, base_dir, server_url):
        self.base = base_dir
        self.apps = os.path.join(base_dir, "Applications")
        self.bundle = os.path.join(self.apps, "Vumo.app")
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "vumo")
        os.makedirs(os.path.dirname(self.exe))
        try:
            os.link(OLD, self.exe)  # the same bytes without a copy of hundreds of megabytes
        except OSError:
            shutil.copy2(OLD, self.exe)
        self.home = os.path.join(base_dir, "data")
        os.makedirs(self.home, mode=0o700)
        with open(os.path.join(self.home, "settings.json"), "w") as f:
            json.dump({"server_url": server_url}, f)
        self.env = dict(os.environ)
        for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            os.makedirs(os.path.join(base_dir, k.lower()))
            self.env[k] = os.path.join(base_dir, k.lower())
        self.env.update(VUMO_HOME=self.home, VUMO_UI_PORT=str(base.free_port()),
                        VUMO_DESKTOP_RECORD=os.path.join(base_dir, "desktop.log"), LANGUAGE="", LC_ALL="",
                        LANG="en_US.UTF-8")
        self.action = os.path.join(self.env["XDG_DATA_HOME"], "nautilus", "scripts", "Send with Vumo")
        self.proc = None

    def start(self, wrapper=()):
        self.proc = subprocess.Popen([*wrapper, self.exe, "--background"], env=self.env, cwd=self.base,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the old instance", lambda: self.ui() and self.state(), BOUND)

    def ui(self):
        try:
            with open(os.path.join(self.home, "ui.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def call(self, method, path):
        info = self.ui()
        req = urllib.request.Request("http://%s%s" % (info["addr"], path), method=method,
                                     headers={"X-Vumo-Token": info["token"], "X-Vumo": "1"},
                                     data=b"" if method == "POST" else None)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def state(self):
        try:
            status, body = self.call("GET", "/api/state")
        except (OSError, TypeError, KeyError):
            return None
        return json.loads(body) if status == 200 else None

    def update(self):
        s = self.state()
        return (s or {}).get("update") or {}

    def log(self):
        try:
            with open(os.path.join(self.home, "vumo.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def leftovers(self):
        return sorted(n for n in os.listdir(self.apps) if n != "Vumo.app")

    def pids(self):
        """The processes running this bundle's program on this data root."""
        out = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % p) != self.exe:
                    continue
                with open("/proc/%s/environ" % p, "rb") as f:
                    if ("VUMO_HOME=" + self.home).encode() not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            out.append(int(p))
        return out

    def stop(self):
        if self.ui() and self.state():
            try:
                self.call("POST", "/api/quit")
            except OSError:
                pass
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Instances started detached by an update are not children of the test.
        deadline = time.monotonic() + 15
        while self.pids() and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in self.pids():
            os.kill(pid, signal.SIGKILL)


@unittest.skipUnless(OLD and NEW, "the two update builds are not given")
class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="vumo-update-zip-")
        cls.good_zip = os.path.join(cls.shared, "vumo-1.0.2.zip")
        zip_bundle(cls.good_zip, NEW)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vumo-update-")
        self.site = os.path.join(self.base, "site")
        os.makedirs(self.site)
        self.server = ReleaseServer(self.site)
        self.app = Install(os.path.join(self.base, "install"), self.server.url)
        self.cleanups = []

    def tearDown(self):
        self.app.stop()
        self.server.stop()
        for c in self.cleanups:
            c()
        shutil.rmtree(self.base, ignore_errors=True)

    def offered(self):
        """Asks for a check and waits for the offer."""
        self.assertEqual(self.app.call("POST", "/api/update/check")[0], 204)
        return wait_for("the offer", lambda: self.app.update().get("state") == "available" and self.app.update(),
                        BOUND)

    def start_update(self, large=False):
        status, body = self.app.call("POST", "/api/update")
        self.assertEqual(status, 202, body)
        # The answer is the state record right after the start; a small
        # archive may already be through by then.
        states = ("downloading",) if large else ("downloading", "restarting", "failed")
        self.assertIn(json.loads(body)["update"]["state"], states)

    def failed(self):
        return wait_for("the failure", lambda: self.app.update().get("state") == "failed" and self.app.update(),
                        BOUND)

    def test_update_replaces_the_bundle_and_restarts_into_the_new_version(self):
        self.server.publish(self.good_zip)
        self.app.start()
        old_pid = self.app.proc.pid
        self.assertEqual(self.app.state()["version"], "1.0.1")
        # Started from its bundle, it offers the file manager's action.
        with open(self.app.action) as f:
            self.assertIn("exec '%s' send \"$@\"" % self.app.exe, f.read())
        u = self.offered()
        self.assertEqual((u["version"], u["manual"]), ("1.0.2", False))
        self.start_update(large=True)
        # The old process is asked to quit by the finishing one and exits.
        self.assertEqual(self.app.proc.wait(timeout=BOUND), 0)
        self.assertIn("update downloaded, restarting", self.app.log())
        # The new one runs from the same path.
        new = wait_for("the new instance", lambda: (self.app.state() or {}).get("version") == "1.0.2"
                       and self.app.state(), BOUND)
        self.assertEqual(new["update"]["state"], "none")
        pids = wait_for("the new process", self.app.pids, BOUND)
        self.assertNotIn(old_pid, pids)
        version = subprocess.run([self.app.exe, "version"], capture_output=True, text=True, env=self.app.env)
        self.assertEqual(version.stdout, "vumo 1.0.2\n")
        wait_for("no left-overs", lambda: self.app.leftovers() == [], BOUND)
        wait_for("an empty updates folder",
                 lambda: not os.path.exists(os.path.join(self.app.home, "updates")), BOUND)
        self.assertEqual(self.server.seen.count("/vumo-1.0.2.zip"), 1)

    def test_a_wrong_digest_is_refused_and_nothing_is_kept(self):
        small = os.path.join(self.base, "vumo-1.0.2.zip")
        with open(small, "wb") as f:
            f.write(b"the signed archive")
        self.server.publish(small)
        with open(os.path.join(self.site, "vumo-1.0.2.zip"), "wb") as f:
            f.write(b"another archive!!!")  # as long as the signed one, other bytes
        self.app.start()
        self.offered()
        self.start_update()
        self.assertEqual(self.failed()["error"], "update_checksum")
        self.assertEqual(os.listdir(os.path.join(self.app.home, "updates")), [])
        self.assertEqual(self.app.leftovers(), [])
        self.assertIsNone(self.app.proc.poll())

    def test_a_manifest_without_a_valid_signature_is_never_used(self):
        small = os.path.join(self.base, "vumo-1.0.2.zip")
        with open(small, "wb") as f:
            f.write(b"an archive")
        cases = [
            ("unsigned", lambda m: m.pop("signature")),
            ("changed after signing", lambda m: m.update(version="1.0.3")),
            ("a signature of another manifest",
             lambda m: m["files"]["linux-amd64"].update(sha256="0" * 64)),
        ]
        for what, change in cases:
            with self.subTest(what):
                self.server.publish(small, change=change)
                self.app.start()
                self.assertEqual(self.app.call("POST", "/api/update/check")[0], 204)
                wait_for("the refusal", lambda: "update_manifest_invalid" in self.app.log(), BOUND)
                self.assertEqual(self.app.update().get("state"), "none")
                status, body = self.app.call("POST", "/api/update")
                self.assertEqual((status, json.loads(body)["error"]), (409, "update_unavailable"))
                self.app.stop()
                os.remove(os.path.join(self.app.home, "vumo.log"))
        self.assertNotIn("/vumo-1.0.2.zip", self.server.seen)

    def test_a_hostile_archive_is_refused_and_its_staging_removed(self):
        cases = [
            ("a name that climbs out", ("Vumo.app/../x", b"evil", stat.S_IFREG | 0o644)),
            ("a symbolic link", ("Vumo.app/Contents/link", b"/etc/passwd", stat.S_IFLNK | 0o777)),
        ]
        for what, entry in cases:
            with self.subTest(what):
                bad = os.path.join(self.base, "vumo-1.0.2.zip")
                with open(os.path.join(self.base, "tiny"), "w") as f:
                    f.write("#!/bin/sh\n")
                zip_bundle(bad, os.path.join(self.base, "tiny"), extra=[entry])
                self.server.publish(bad)
                self.app.start()
                self.offered()
                self.start_update()
                self.assertEqual(self.failed()["error"], "update_bundle_invalid")
                self.assertEqual(self.app.leftovers(), [])
                self.assertFalse(os.path.exists(os.path.join(self.app.apps, "x")))
                self.assertIsNone(self.app.proc.poll())
                self.app.stop()

    def test_a_read_only_bundle_folder_only_shows_updates(self):
        self.server.publish(self.good_zip)
        if os.geteuid() == 0:
            # Root writes anywhere: the folder is made read-only in a mount
            # namespace of the program's own.
            script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
            wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, self.app.apps]
            if not shutil.which("unshare"):
                self.skipTest("no unshare here")
            probe = subprocess.run([*wrapper, "true"], capture_output=True)
            if probe.returncode != 0:
                self.skipTest("no mount namespace here: " + probe.stderr.decode(errors="replace"))
        else:
            wrapper = []
            os.chmod(self.app.apps, 0o555)
            self.cleanups.append(lambda: os.chmod(self.app.apps, 0o755))
        self.app.start(wrapper)
        u = self.offered()
        self.assertEqual((u["version"], u["manual"], u.get("manual_reason")), ("1.0.2", True, "update_mac_read_only"))
        status, body = self.app.call("POST", "/api/update")
        self.assertEqual((status, json.loads(body)["error"]), (409, "update_manual"))
        self.assertNotIn("/vumo-1.0.2.zip", self.server.seen)

    def test_a_failed_swap_restarts_the_old_version_marked(self):
        # An old copy that cannot be removed: moving the bundle aside fails.
        old = self.app.bundle + ".old"
        os.makedirs(os.path.join(old, "Contents"))
        keep = os.path.join(old, "Contents", "keep")
        with open(keep, "w") as f:
            f.write("stays")
        if os.geteuid() == 0:
            if not shutil.which("chattr") or subprocess.run(["chattr", "+i", keep], capture_output=True).returncode:
                self.skipTest("no immutable files on this file system")
            self.cleanups.insert(0, lambda: subprocess.run(["chattr", "-i", keep]))
        else:
            os.chmod(os.path.join(old, "Contents"), 0o555)
            self.cleanups.insert(0, lambda: os.chmod(os.path.join(old, "Contents"), 0o755))
        self.server.publish(self.good_zip)
        self.app.start()
        old_pid = self.app.proc.pid
        self.offered()
        self.start_update(large=True)
        self.assertEqual(self.app.proc.wait(timeout=BOUND), 0)
        again = wait_for("the relaunched old version", lambda: self.app.pids() and self.app.pids() != [old_pid]
                         and (self.app.state() or {}).get("update"), BOUND)
        state = self.app.state()
        self.assertEqual(state["version"], "1.0.1")
        self.assertEqual((state["update"]["manual"], state["update"].get("manual_reason")),
                         (True, "update_mac_replace_failed"))
        self.assertIn("failed to replace app bundle", self.app.log())
        version = subprocess.run([self.app.exe, "version"], capture_output=True, text=True, env=self.app.env)
        self.assertEqual(version.stdout, "vumo 1.0.1\n")
        self.assertEqual(self.app.leftovers(), ["Vumo.app.old"])
        self.assertTrue(again)


if __name__ == "__main__":
    unittest.main()
