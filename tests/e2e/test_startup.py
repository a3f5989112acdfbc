#!/usr/bin/env python3
"""Start-up, hand-off and shutdown of the vumo program, driven from outside.

Every case runs vumo processes with a data root of their own (VUMO_HOME), a
free loopback port for the interface (VUMO_UI_PORT) and the desktop layer's
recording double (VUMO_DESKTOP_RECORD), so nothing is ever opened and port
47321 is never needed.
"""

import json
import os
import random
import select
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

VUMO = os.environ.get("VUMO_BIN", "vumo")
VERSION = os.environ.get("VUMO_VERSION", "dev")
BOUND = 30.0  # seconds; generous so that slow (sanitizer) builds pass

HELP = (
    "Vumo : échange de fichiers entre vos ordinateurs.\n"
    "\n"
    "  vumo                ouvrir Vumo\n"
    "  vumo send <chemins> envoyer des fichiers ou des dossiers\n"
    "  vumo install        installer pour cet utilisateur\n"
    "  vumo quit           arrêter Vumo\n"
    "  vumo serve          lancer en service sans écran (NAS, serveur)\n"
    "  vumo password       définir le mot de passe de l'interface du service (lu sur l'entrée standard)\n"
    "  vumo unregister     retirer cet appareil du relais (avant d'effacer ses données)\n"
    "  vumo uninstall      désinstaller\n"
    "  vumo version        afficher la version\n"
)


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback port free to listen on, from below the system's ephemeral range: a port the
    kernel hands out for port 0 lies in that range, where any outgoing connection on the machine
    (other tests run at once) may take it as its source port before the program listens on it."""
    low = _ephemeral_low()
    if low > 12000:
        for _ in range(500):
            p = random.randint(10000, low - 1)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    continue
                return p
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(proc, bound=BOUND):
    """The next line of a running process's standard output, as text."""
    deadline = time.monotonic() + bound
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            break
        buf += chunk
        if chunk == b"\n":
            return buf.decode()
    raise AssertionError("no whole line came, only %r" % buf)


def wait_for(what, predicate, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Device:
    """One data root and the processes started on it."""

    def __init__(self, base, name, port):
        self.home = os.path.join(base, name)
        self.record = os.path.join(base, name + "-desktop.log")
        self.cwd = os.path.join(base, name + "-cwd")
        os.makedirs(self.cwd)
        self.env = dict(os.environ)
        self.env.update(VUMO_HOME=self.home, VUMO_UI_PORT=str(port), VUMO_DESKTOP_RECORD=self.record)
        # The login item and the file manager's action are written here, never
        # in this machine's own configuration.
        self.config_home = os.path.join(base, name + "-config")
        self.data_home = os.path.join(base, name + "-data")
        self.env.update(XDG_CONFIG_HOME=self.config_home, XDG_DATA_HOME=self.data_home)
        self.procs = []

    def start(self, *args):
        p = subprocess.Popen([VUMO, *args], env=self.env, cwd=self.cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def run(self, *args, timeout=BOUND):
        return subprocess.run([VUMO, *args], env=self.env, cwd=self.cwd, capture_output=True,
                              timeout=timeout)

    def ui(self):
        try:
            with open(os.path.join(self.home, "ui.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def request(self, method, path, token=None, body=None):
        info = self.ui()
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://" + info["addr"] + path, data=data, method=method)
        req.add_header("X-Vumo-Token", info["token"] if token is None else token)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except OSError:
            return None, b""

    def answers(self):
        return self.ui() is not None and self.request("GET", "/api/state")[0] == 200

    def log(self):
        try:
            with open(os.path.join(self.home, "vumo.log")) as f:
                return f.read()
        except OSError:
            return ""

    def recorded(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vumo-e2e-")
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.stop_all()
        shutil.rmtree(self.base, ignore_errors=True)

    def device(self, name="dev", port=None):
        d = Device(self.base, name, port or free_port())
        self.devices.append(d)
        return d

    def serve(self, d, *args):
        p = d.start("--background", *args)
        wait_for("the instance to answer", lambda: p.poll() is not None or d.answers())
        self.assertIsNone(p.poll(), p.stderr.read().decode() if p.poll() is not None else "")
        return p

    def quit(self, d, p):
        r = d.run("quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(p.wait(timeout=BOUND), 0, p.stderr.read().decode())
        self.assertFalse(d.answers())

    @staticmethod
    def landing(addr, code):
        """The status of the landing page opened with a launch code."""

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open("http://" + addr + "/?t=" + code, timeout=5) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_help_and_version_print_exactly_and_touch_nothing(self):
        d = self.device()
        for args, out in [(["help"], HELP), (["-h"], HELP), (["--help"], HELP),
                          (["version"], "vumo " + VERSION + "\n"), (["--version"], "vumo " + VERSION + "\n")]:
            r = d.run(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stdout.decode(), out, args)
            self.assertEqual(r.stderr, b"", args)
        self.assertFalse(os.path.exists(d.home), "the data root is not even created")

    def test_background_start_hand_off_quit_and_restart(self):
        d = self.device()
        port = int(d.env["VUMO_UI_PORT"])
        p = self.serve(d)

        path = os.path.join(d.home, "ui.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(d.home).st_mode), 0o700)
        info = d.ui()
        self.assertEqual(set(info), {"addr", "token"})
        self.assertRegex(info["token"], r"^[0-9a-f]{48}$")
        self.assertEqual(info["addr"], "127.0.0.1:%d" % port)
        with open(path) as f:
            self.assertEqual(f.read(), json.dumps(info, separators=(",", ":")))
        self.assertEqual(d.request("GET", "/api/state", token="0" * 48)[0], 401)
        status, body = d.request("GET", "/api/state")
        self.assertEqual(status, 200)
        state = json.loads(body)
        self.assertEqual(state["version"], VERSION)
        self.assertRegex(state["me"]["id"], r"^[a-z2-7]{16}$")
        self.assertEqual(d.recorded(), [], "a background start opens no window")
        self.assertIn('msg="vumo starting"', d.log())

        # A second launch hands its two paths over, made absolute.
        for name, size in [("a", 3), ("b", 5)]:
            with open(os.path.join(d.cwd, name), "w") as f:
                f.write("x" * size)
        r = d.run("send", "a", "b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        lines = d.recorded()
        self.assertEqual(len(lines), 1, lines)
        # The address carries a single-use launch code, never the token.
        m = re.fullmatch(r"open http://(\S+)/\?t=([0-9a-f]{32})&stage=([0-9a-f]{32})", lines[0])
        self.assertIsNotNone(m, lines[0])
        self.assertEqual(m.group(1), info["addr"])
        self.assertNotIn(info["token"], lines[0])
        self.assertEqual(self.landing(info["addr"], m.group(2)), 303)
        self.assertEqual(self.landing(info["addr"], m.group(2)), 401, "a code opens the page once")
        status, body = d.request("GET", "/api/stage/" + m.group(3))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"items": [{"name": "a", "is_dir": False, "size": 3},
                                                      {"name": "b", "is_dir": False, "size": 5}]})

        # "vumo quit" stops it cleanly.
        self.quit(d, p)
        self.assertIn('msg="vumo stopped"', d.log())
        self.assertNotIn("level=ERROR", d.log())

        # A restart reuses the token.
        p2 = self.serve(d)
        self.assertEqual(d.ui()["token"], info["token"])
        self.quit(d, p2)

        # Without "ui.json" a new token is drawn.
        os.remove(path)
        p3 = self.serve(d)
        self.assertNotEqual(d.ui()["token"], info["token"])
        self.quit(d, p3)

    def test_without_a_browser_the_terminal_gets_an_address_to_open(self):
        d = self.device()
        d.env["VUMO_DESKTOP_NO_BROWSER"] = "1"
        p = d.start()
        line = read_line(p)
        wait_for("the instance to answer", d.answers)
        addr = d.ui()["addr"]
        log = os.path.join(d.home, "vumo.log")
        m = re.search(r"Open http://(\S+)/\?t=([0-9a-f]{32}) in a browser", line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m.group(1), addr)
        self.assertIn("Log: " + log, line)
        self.assertNotIn(d.ui()["token"], line)
        # The opener was tried first, with another code.
        tried = d.recorded()
        self.assertEqual(len(tried), 1, tried)
        self.assertNotIn(m.group(2), tried[0])
        self.assertEqual(self.landing(addr, m.group(2)), 303)

        # A second launch prints a fresh address in its own terminal.
        r = d.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        m2 = re.search(r"Open http://(\S+)/\?t=([0-9a-f]{32}) in a browser", r.stdout.decode())
        self.assertIsNotNone(m2, r.stdout)
        self.assertNotEqual(m2.group(2), m.group(2))
        self.assertEqual(self.landing(addr, m2.group(2)), 303)
        self.quit(d, p)

    def test_taken_port_falls_back_and_is_found(self):
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            taken = other.getsockname()[1]
            d = self.device(port=taken)
            p = self.serve(d)
            addr = d.ui()["addr"]
            self.assertTrue(addr.startswith("127.0.0.1:"), addr)
            self.assertNotEqual(int(addr.split(":")[1]), taken)
            self.assertIn("ui=" + addr, d.log())
            # A second launch finds it through the file.
            with open(os.path.join(d.cwd, "f"), "w") as f:
                f.write("f")
            r = d.run("send", "f")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(d.recorded()), 1)
            self.assertIn("open http://" + addr + "/?t=", d.recorded()[0])
            self.quit(d, p)

    def test_two_launches_at_once_never_both_run(self):
        for attempt in range(3):
            d = self.device("dev%d" % attempt)
            first = d.start("--background")
            second = d.start("--background")
            wait_for("one of them to answer", d.answers)
            # The one that could not take the data root hands over and ends.
            wait_for("one launch to end", lambda: first.poll() is not None or second.poll() is not None)
            ended, serving = (first, second) if first.poll() is not None else (second, first)
            self.assertEqual(ended.returncode, 0, ended.stderr.read().decode())
            self.assertIsNone(serving.poll())
            self.assertEqual(d.log().count('msg="vumo starting"'), 1, d.log())
            self.quit(d, serving)

    def test_sigterm_and_sigint_stop_with_status_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            d = self.device("dev%d" % sig)
            p = self.serve(d)
            p.send_signal(sig)
            self.assertEqual(p.wait(timeout=BOUND), 0, p.stderr.read().decode())
            self.assertIn('msg="vumo stopped"', d.log())
            self.assertFalse(d.answers())

    def test_quit_without_an_instance_succeeds(self):
        d = self.device()
        r = d.run("quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")

    def test_a_failing_command_fails_with_its_error(self):
        # Finishing an update from outside any bundle: nothing is swapped and
        # the bundle named cannot be started.
        d = self.device()
        r = d.run("--finish-update=" + os.path.join(d.cwd, "none", "Vumo.app"), "--update-pid=0")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("vumo: update_mac_not_bundle"), r.stderr)
        self.assertIn("launch_failed", r.stderr.decode())
        self.assertIn('msg="failed to replace app bundle"', d.log())
        self.assertIn('msg="vumo stopped"', d.log())
        self.assertFalse(os.path.exists(os.path.join(d.cwd, "none")))

    def test_uninstall_removes_the_login_item_and_the_file_manager_action(self):
        d = self.device()
        made = [os.path.join(d.config_home, "autostart", "app.vumo.Vumo.desktop"),
                os.path.join(d.data_home, "nautilus", "scripts", "Send with Vumo"),
                os.path.join(d.data_home, "nautilus", "scripts", "Envoyer avec Vumo"),
                os.path.join(d.data_home, "kio", "servicemenus", "app.vumo.Vumo.desktop")]
        mine = os.path.join(d.data_home, "nautilus", "scripts", "mine")
        for path in made + [mine]:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("x")
        r = d.run("uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([p for p in made if os.path.exists(p)], [])
        self.assertTrue(os.path.exists(mine))
        self.assertEqual(sorted(os.listdir(d.home)), ["vumo.log"], "no identity is made")

    def test_unregister_of_a_device_that_never_registered_does_nothing(self):
        d = self.device()
        r = d.run("unregister")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(sorted(os.listdir(d.home)), ["vumo.log"], "no identity is made")

if __name__ == "__main__":
    unittest.main(verbosity=2)
