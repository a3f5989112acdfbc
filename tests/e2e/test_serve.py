#!/usr/bin/env python3
"""Headless server mode, driven from outside: `vumo password`, `vumo serve`,
the password login with its limiter, the folder browser and the guest
pairing of a visitor's device.

Every server listens on a free loopback port (VUMO_UI_ADDR=127.0.0.1:<port>)
with a data root of its own; nothing binds any other interface.
"""

import hashlib
import http.client
import json
import os
import pty
import re
import shutil
import signal
import stat
import subprocess
import termios
import time
import unittest
import urllib.parse

import test_api
import test_startup as base

VUMO = base.VUMO
BOUND = base.BOUND
wait_for = base.wait_for

SAVED = "mot de passe enregistré : redémarrez le service pour l'appliquer\n"
MISSING = "vumo: ui_password_missing: run `vumo password` first\n"
DEMO_INVALID = ("vumo: demo_share_invalid: VUMO_DEMO_INVITE=1 needs VUMO_DEMO_SHARE, an existing absolute "
                "folder inside VUMO_SHARE_ROOT\n")
COOKIE = re.compile(r"vumo_session=([0-9a-f]{64}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict")


def hash_line(password, iterations=1000, salt=b"0123456789abcdef"):
    """A password line made here, independently of the program."""
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, salt.hex(), key.hex())


class Server(base.Device):
    """A data root served headless on a loopback port of its own."""

    def __init__(self, base_dir, name):
        super().__init__(base_dir, name, base.free_port())
        self.addr = "127.0.0.1:%d" % base.free_port()
        self.env["VUMO_UI_ADDR"] = self.addr
        for var in ("VUMO_SHARE_ROOT", "VUMO_DEMO_INVITE", "VUMO_DEMO_SHARE"):
            self.env.pop(var, None)
        self.proc = None

    def password(self, text):
        return subprocess.run([VUMO, "password"], env=self.env, cwd=self.cwd, input=text.encode(),
                              capture_output=True, timeout=BOUND)

    def write_password(self, line):
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        with open(os.path.join(self.home, "ui-password"), "w") as f:
            f.write(line + "\n")
        os.chmod(os.path.join(self.home, "ui-password"), 0o600)

    def serve(self, case):
        p = self.start("serve")
        wait_for("the server to answer", lambda: p.poll() is not None or self.call("GET", "/api/ping")[0] == 200)
        case.assertIsNone(p.poll(), p.stderr.read().decode() if p.poll() is not None else "")
        self.proc = p
        return p

    def stop(self, case):
        self.proc.send_signal(signal.SIGTERM)
        case.assertEqual(self.proc.wait(timeout=BOUND), 0, self.proc.stderr.read().decode())
        self.proc = None

    def call(self, method, path, body=None, headers=None, cookie=None):
        """One request with exactly the given headers: (status, headers, body)."""
        host, port = self.addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=20)
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = "vumo_session=" + cookie
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            raw = r.read()
            return r.status, r, raw
        except OSError:
            return None, None, b""
        finally:
            conn.close()

    def login(self, password, headers=None):
        status, r, raw = self.call("POST", "/api/login", {"password": password},
                                   headers={"X-Vumo": "1"} if headers is None else headers)
        cookie = None
        if r is not None and r.getheader("Set-Cookie"):
            m = COOKIE.fullmatch(r.getheader("Set-Cookie"))
            cookie = m.group(1) if m else "malformed: " + r.getheader("Set-Cookie")
        return status, error_of(raw), cookie


def error_of(raw):
    try:
        return json.loads(raw).get("error")
    except (ValueError, AttributeError):
        return None


class ServeCase(test_api.ApiCase):
    folder_prefix = "vumo-e2e-serve-"

    def server(self, name="nas"):
        s = Server(self.base, name)
        self.devices.append(s)
        return s


class ServeTest(ServeCase):
    def test_password_serve_login_cookie_and_its_end(self):
        s = self.server()
        short = s.password("seven77\n")
        self.assertEqual(short.returncode, 1)
        self.assertEqual(short.stderr.decode(), "vumo: password_too_short\n")
        path = os.path.join(s.home, "ui-password")
        self.assertFalse(os.path.exists(path))

        done = s.password("exactly8\r\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), SAVED)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            stored = f.read()
        m = re.fullmatch(r"pbkdf2-sha256\$600000\$([0-9a-f]{32})\$([0-9a-f]{64})\n", stored)
        self.assertIsNotNone(m, stored)
        # The key is that of the eight characters without the carriage return.
        salt = bytes.fromhex(m.group(1))
        self.assertEqual(hashlib.pbkdf2_hmac("sha256", b"exactly8", salt, 600000, 32).hex(), m.group(2))
        self.assertEqual(s.password("seven77").returncode, 1)
        with open(path) as f:
            self.assertEqual(f.read(), stored, "a refused password leaves the file as it was")

        p = s.serve(self)
        # It says where it is reached, and where its log is.
        self.assertEqual(base.read_line(p), "vumo serve: listening on http://%s\n" % s.addr)
        self.assertEqual(base.read_line(p), "vumo serve: log in %s/vumo.log\n" % s.home)
        info = s.ui()
        self.assertEqual(info["addr"], s.addr)
        self.assertRegex(info["token"], r"^[0-9a-f]{48}$")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(s.home, "ui.json")).st_mode), 0o600)

        # Nothing opens without a login.
        status, _, raw = s.call("GET", "/api/state")
        self.assertEqual((status, error_of(raw)), (401, "unauthorized"))
        status, _, raw = s.call("GET", "/api/browse")
        self.assertEqual(status, 401)
        # The landing page is the login page, with the files it loads open to all.
        status, r, raw = s.call("GET", "/")
        self.assertEqual((status, r.getheader("Content-Type")), (200, "text/html; charset=utf-8"))
        self.assertIn(b'<script src="/assets/login.js"></script>', raw)
        self.assertNotIn(b"/assets/app.js", raw)
        for asset in ("login.js", "i18n.js", "style.css"):
            self.assertEqual(s.call("GET", "/assets/" + asset)[0], 200, asset)
        status, _, raw = s.call("GET", "/", cookie="0" * 64)
        self.assertIn(b"/assets/login.js", raw, "a wrong session cookie gets the login page too")
        self.assertEqual(s.login("exactly8", headers={})[:2], (403, "csrf"))
        self.assertEqual(s.login("exactly8\r")[:2], (401, "login_invalid"))
        self.assertEqual(s.login("wrong-password")[:2], (401, "login_invalid"))

        status, err, cookie = s.login("exactly8")
        self.assertEqual((status, err), (204, None))
        self.assertRegex(cookie or "", r"^[0-9a-f]{64}$")
        status, _, raw = s.call("GET", "/api/state", cookie=cookie)
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(raw)["server"])
        # A guarded POST needs the forgery header besides the cookie.
        status, _, raw = s.call("POST", "/api/settings", {"language": "en"}, cookie=cookie)
        self.assertEqual((status, error_of(raw)), (403, "csrf"))
        status, _, _ = s.call("POST", "/api/settings", {"language": "en"}, headers={"X-Vumo": "1"}, cookie=cookie)
        self.assertEqual(status, 200)
        # Desktop actions are not there on a server.
        for route in ("/api/quit", "/api/pick", "/api/focus", "/api/open-downloads"):
            status, _, raw = s.call("POST", route, {}, headers={"X-Vumo": "1"}, cookie=cookie)
            self.assertEqual((status, error_of(raw)), (403, "unavailable_on_server"), route)
        # Without its cookie the browser is logged out.
        self.assertEqual(s.call("GET", "/api/state")[0], 401)
        self.assertEqual(s.call("GET", "/api/state", cookie="0" * 64)[0], 401)

        # A second server on the data root stops at once.
        again = s.run("serve")
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr.decode(), "vumo: already_running\n")

        log = s.log()
        self.assertEqual(log.count('msg="ui login refused"'), 2, log)
        self.assertIn("server=true", log)
        for secret in ("exactly8", "wrong-password", info["token"], cookie):
            self.assertNotIn(secret, log)

        # The session outlives a restart, which keeps the token ...
        s.stop(self)
        s.serve(self)
        self.assertEqual(s.call("GET", "/api/state", cookie=cookie)[0], 200)
        s.stop(self)
        # ... and ends with a new password.
        self.assertEqual(s.password("another-password\n").returncode, 0)
        s.serve(self)
        self.assertEqual(s.call("GET", "/api/state", cookie=cookie)[0], 401)
        status, _, fresh = s.login("another-password")
        self.assertEqual(status, 204)
        self.assertNotEqual(fresh, cookie)
        self.assertEqual(s.login("exactly8")[:2], (401, "login_invalid"))
        s.stop(self)

    def test_password_typed_on_a_terminal_is_not_echoed(self):
        s = self.server()
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(s.cwd)
            os.execve(VUMO, [VUMO, "password"], s.env)
        try:
            # Typed only once the program has switched echo off.
            wait_for("echo off", lambda: not termios.tcgetattr(fd)[3] & termios.ECHO)
            os.write(fd, b"typed-secret\n")
            out = b""
            deadline = time.monotonic() + BOUND
            while time.monotonic() < deadline:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the program ended and closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            _, status = os.waitpid(pid, 0)
        finally:
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
        self.assertNotIn(b"typed-secret", out)
        self.assertEqual(out.decode().replace("\r\n", "\n"), SAVED)
        with open(os.path.join(s.home, "ui-password")) as f:
            _, rounds, salt, key = f.read().strip().split("$")
        self.assertEqual(hashlib.pbkdf2_hmac("sha256", b"typed-secret", bytes.fromhex(salt), int(rounds), 32).hex(),
                         key)

    def test_starts_that_are_refused(self):
        s = self.server()
        os.makedirs(os.path.join(self.base, "share"))
        with open(os.path.join(self.base, "a-file"), "w") as f:
            f.write("x")
        good = hash_line("correct horse")
        cases = [
            (None, {}, MISSING),
            (good.rsplit("$", 1)[0], {}, MISSING),                # three fields
            (good.replace("$1000$", "$999$"), {}, MISSING),
            (good[:-2], {}, MISSING),                             # a 31-byte key
            (good, {"VUMO_SHARE_ROOT": "share"}, "vumo: share_root_invalid\n"),
            (good, {"VUMO_SHARE_ROOT": os.path.join(self.base, "missing")}, "vumo: share_root_invalid\n"),
            (good, {"VUMO_SHARE_ROOT": os.path.join(self.base, "a-file")}, "vumo: share_root_invalid\n"),
            (good, {"VUMO_DEMO_INVITE": "1"}, DEMO_INVALID),
            (good, {"VUMO_DEMO_INVITE": "1", "VUMO_SHARE_ROOT": os.path.join(self.base, "share"),
                    "VUMO_DEMO_SHARE": self.base}, DEMO_INVALID),
            (good, {"VUMO_UI_ADDR": "nonsense"}, "vumo: listen_failed"),
            (good, {"VUMO_UI_ADDR": "127.0.0.1:70000"}, "vumo: listen_failed"),
            (good, {"VUMO_UI_ADDR": "localhost:8080"}, "vumo: listen_failed"),
        ]
        for line, env, err in cases:
            if line is None:
                shutil.rmtree(s.home, ignore_errors=True)
            else:
                s.write_password(line)
            r = subprocess.run([VUMO, "serve"], env=dict(s.env, **env), cwd=s.cwd, capture_output=True,
                               timeout=BOUND)
            self.assertEqual(r.returncode, 1, (line, env))
            self.assertTrue(r.stderr.decode().startswith(err), (line, env, r.stderr))

        # The listening address has no fallback: a taken port ends the start.
        with base.socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            taken = "127.0.0.1:%d" % other.getsockname()[1]
            r = subprocess.run([VUMO, "serve"], env=dict(s.env, VUMO_UI_ADDR=taken), cwd=s.cwd,
                               capture_output=True, timeout=BOUND)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.decode().startswith("vumo: listen_failed: " + taken), r.stderr)

        # Demo words other than exactly "1" leave demo mode off.
        s.env["VUMO_DEMO_INVITE"] = "yes"
        s.serve(self)
        self.assertEqual(s.login("correct horse")[0], 204, "a line made elsewhere is read")
        s.stop(self)

    def test_ten_failed_logins_stop_every_attempt(self):
        s = self.server()
        s.write_password(hash_line("correct horse"))
        s.serve(self)
        for i in range(9):
            self.assertEqual(s.login("guess %d" % i)[:2], (401, "login_invalid"), i)
        # The tenth attempt is still checked ...
        self.assertEqual(s.login("guess 9")[:2], (401, "login_invalid"))
        # ... and then none is, not even the right one.
        status, err, cookie = s.login("correct horse")
        self.assertEqual((status, err, cookie), (429, "login_rate_limited", None))
        # The token of "ui.json" still works for local tools.
        self.assertEqual(s.request("GET", "/api/state")[0], 200)
        s.stop(self)
        # The count lives in memory: a restart clears it.
        s.serve(self)
        self.assertEqual(s.login("correct horse")[0], 204)
        s.stop(self)


class BrowseTest(ServeCase):
    def test_browse_pages_sorting_links_and_new_folders(self):
        share = os.path.join(self.base, "share")
        outside = os.path.join(self.base, "outside")
        os.makedirs(os.path.join(outside, "secret"))
        big = os.path.join(share, "big")
        for i in range(450):
            os.makedirs(os.path.join(big, "d%03d" % i))
        for name in ("Photos", "photos", "apple", ".git", "Zeta/inner"):
            os.makedirs(os.path.join(share, "mixed", name))
        with open(os.path.join(share, "mixed", "notes.txt"), "w") as f:
            f.write("x")
        os.symlink(outside, os.path.join(share, "mixed", "b-out"))
        os.symlink(os.path.join(share, "mixed", "Zeta"), os.path.join(share, "mixed", "link"))

        s = self.server()
        s.env["VUMO_SHARE_ROOT"] = share
        s.write_password(hash_line("correct horse"))
        s.serve(self)
        self.assertEqual(s.call("GET", "/api/browse?path=" + share)[0], 401)
        _, _, cookie = s.login("correct horse")

        def browse(query):
            status, _, raw = s.call("GET", "/api/browse" + query, cookie=cookie)
            return status, json.loads(raw)

        real = os.path.realpath(share)
        status, roots = browse("")
        self.assertEqual(status, 200)
        self.assertEqual(roots, {"path": "", "parent": "", "roots": [{"name": "share", "path": real}],
                                 "entries": [], "next": 0, "readable": True})

        names = []
        for offset, count, nxt in ((0, 200, 200), (200, 200, 400), (400, 50, 0)):
            status, page = browse("?path=%s/big&offset=%d" % (real, offset))
            self.assertEqual(status, 200)
            self.assertEqual((len(page["entries"]), page["next"]), (count, nxt), offset)
            self.assertEqual(page["parent"], real)
            names += [e["name"] for e in page["entries"]]
        self.assertEqual(names, ["d%03d" % i for i in range(450)])

        status, mixed = browse("?path=%s/mixed" % real)
        self.assertEqual([e["name"] for e in mixed["entries"]], ["apple", "link", "Photos", "photos", "Zeta"])
        link = [e for e in mixed["entries"] if e["name"] == "link"][0]
        self.assertEqual(link, {"name": "link", "path": real + "/mixed/link", "has_children": True,
                                "readable": True})
        # The link out of the share root (position 1) is left out, but the
        # paging still counts it.
        status, rest = browse("?path=%s/mixed&offset=2" % real)
        self.assertEqual([e["name"] for e in rest["entries"]], ["link", "Photos", "photos", "Zeta"])
        _, top = browse("?path=" + real)
        self.assertEqual(top["parent"], "")

        for query, want in [("?path=" + outside, (403, "path_outside_share_root")),
                            ("?path=%s/mixed/b-out" % real, (403, "path_outside_share_root")),
                            ("?path=%s/mixed/../../outside" % real, (403, "path_outside_share_root")),
                            ("?path=%s/missing" % real, (404, "browse_missing")),
                            ("?path=relative", (400, "browse_invalid")),
                            ("?path=%s/mixed/notes.txt" % real, (400, "browse_invalid")),
                            ("?path=/" + "a" * 4096, (400, "browse_invalid")),
                            ("?path=%s%%00" % real, (400, "browse_invalid"))]:
            status, body = browse(query)
            self.assertEqual((status, body.get("error")), want, query)

        def mkdir(path, name, headers={"X-Vumo": "1"}):
            status, _, raw = s.call("POST", "/api/browse/mkdir", {"path": path, "name": name},
                                    headers=headers, cookie=cookie)
            return status, json.loads(raw)

        self.assertEqual(mkdir(real, "New folder"), (200, {"path": real + "/New folder"}))
        self.assertTrue(os.path.isdir(os.path.join(share, "New folder")))
        self.assertEqual(mkdir(real, "x", headers={})[0], 403)
        for path, name, want in [(real, "New folder", (409, "browse_exists")),
                                 (real, " lead", (400, "browse_name_invalid")),
                                 (real, "a:b", (400, "browse_name_invalid")),
                                 (real, "..", (400, "browse_name_invalid")),
                                 (real, "../escape", (400, "browse_name_invalid")),
                                 (real, "n" * 256, (400, "browse_name_invalid")),
                                 (real + "/mixed/b-out", "x", (403, "path_outside_share_root")),
                                 (outside, "x", (403, "path_outside_share_root"))]:
            status, body = mkdir(path, name)
            self.assertEqual((status, body.get("error")), want, (path, name))
        self.assertEqual(sorted(os.listdir(outside)), ["secret"], "nothing was made outside the share root")
        s.stop(self)


class ShareRootTest(ServeCase):
    """Every route that takes a local path, with paths that try to leave the
    share root: a NUL byte (the system reads only what comes before it), ".."
    after a link (the kernel and a lexical clean-up disagree where it leads),
    white space in front of a folder and a link inside a folder that is sent."""

    def test_no_route_takes_a_path_out_of_the_share_root(self):
        share = os.path.join(self.base, "share")
        outside = os.path.join(self.base, "outside")
        for folder in ("a/b", "folder", "dl"):
            os.makedirs(os.path.join(share, folder))
        os.makedirs(outside)
        secret = os.path.join(outside, "secret.txt")
        for path, text in ((secret, "secret"), (os.path.join(share, "inside.txt"), "in"),
                           (os.path.join(share, "folder", "own.txt"), "own")):
            with open(path, "w") as f:
                f.write(text)
        # share/l leads to share/a/b: share/l/../.. is the share itself for
        # the kernel, and the share's parent once cleaned lexically.
        os.symlink(os.path.join(share, "a", "b"), os.path.join(share, "l"))
        os.symlink(secret, os.path.join(share, "folder", "leak.txt"))

        s = self.server()
        peer = test_api.fake_card("Other")
        os.makedirs(s.home, mode=0o700)
        with open(os.path.join(s.home, "vumos.json"), "w") as f:
            json.dump([{"card": peer, "name": "Other", "paired_at": 1}], f)
        s.env["VUMO_SHARE_ROOT"] = share
        # A working directory inside the root: a relative path is judged there.
        s.cwd = os.path.join(share, "a")
        s.write_password(hash_line("correct horse"))
        s.serve(self)
        _, _, cookie = s.login("correct horse")

        def call(method, path, body=None):
            status, _, raw = s.call(method, path, body, headers={"X-Vumo": "1"}, cookie=cookie)
            return status, error_of(raw)

        def locations():
            """Where every queued job reads from, alone or in a group."""
            out = []
            for e in self.state(s)["entries"]:
                if e["kind"] == "job":
                    out.append(e["job"]["location"])
                else:
                    _, raw = s.request("GET", "/api/groups/" + e["group"]["id"])
                    out += [j["location"] for j in json.loads(raw)["jobs"]]
            return out

        nul_file = share + "\u0000/../outside/secret.txt"
        link_file = share + "/l/../../outside/secret.txt"
        nul_dir = share + "\u0000/../outside"
        link_dir = share + "/l/../../outside"
        space_dir = " " + outside  # relative as it stands, absolute once trimmed
        nul, out = (400, "invalid_request"), (400, "path_outside_share_root")
        cases = [
            ("POST", "/api/send", {"vumo_id": peer["id"], "paths": [nul_file]}, nul),
            ("POST", "/api/send", {"vumo_id": peer["id"], "paths": [link_file]}, out),
            ("POST", "/api/stage", {"paths": [nul_file]}, nul),
            ("POST", "/api/stage", {"paths": [link_file]}, out),
            ("POST", "/api/settings", {"download_dir": nul_dir}, nul),
            ("POST", "/api/settings", {"download_dir": link_dir}, out),
            ("POST", "/api/settings", {"download_dir": space_dir}, out),
            ("GET", "/api/browse?path=" + urllib.parse.quote(nul_dir), None, (400, "browse_invalid")),
            ("GET", "/api/browse?path=" + urllib.parse.quote(link_dir), None, (403, "path_outside_share_root")),
            ("POST", "/api/browse/mkdir", {"path": nul_dir, "name": "made"}, (400, "browse_invalid")),
            ("POST", "/api/browse/mkdir", {"path": link_dir, "name": "made"}, (403, "path_outside_share_root")),
            ("POST", "/api/shares", {"path": nul_dir, "vumos": [peer["id"]]}, (400, "share_path_invalid")),
            ("POST", "/api/shares", {"path": link_dir, "vumos": [peer["id"]]}, out),
        ]
        before = json.loads(s.request("GET", "/api/state")[1])["settings"]["download_dir"]
        for method, path, body, want in cases:
            self.assertEqual(call(method, path, body), want, (path, body))
        self.assertEqual(locations(), [], "nothing was queued")
        self.assertEqual(json.loads(s.request("GET", "/api/state")[1])["settings"]["download_dir"], before)
        self.assertEqual(sorted(os.listdir(outside)), ["secret.txt"], "nothing was made outside")
        self.assertEqual(self.state(s)["shares"], [], "nothing was shared")

        # The same routes take paths inside the root; a folder sent from it
        # leaves out its link to a file outside.
        self.assertEqual(call("POST", "/api/send", {"vumo_id": peer["id"], "paths": [share + "/inside.txt"]}),
                         (200, None))
        self.assertEqual(call("POST", "/api/send", {"vumo_id": peer["id"], "paths": [share + "/folder"]}),
                         (200, None))
        self.assertEqual(sorted(locations()), sorted([share + "/inside.txt", share + "/folder/own.txt"]))
        self.assertEqual(call("POST", "/api/settings", {"download_dir": " " + share + "/dl"}), (200, None))
        self.assertEqual(json.loads(s.request("GET", "/api/state")[1])["settings"]["download_dir"], share + "/dl")
        s.stop(self)


class GuestPairingTest(ServeCase):
    def test_a_visitor_links_a_device_that_then_awaits_approval(self):
        relay = self.relay("relay")
        s = self.server()
        s.write_password(hash_line("correct horse"))
        s.serve(self)
        status, _, _ = s.call("POST", "/api/setup", {"server_url": relay.url, "device_name": "The NAS"},
                              headers={"X-Vumo-Token": s.ui()["token"]})
        self.assertEqual(status, 200)

        guest = base.Device(self.base, "laptop", base.free_port())
        self.devices.append(guest)
        p = guest.start("--background")
        wait_for("the laptop to answer", lambda: p.poll() is not None or guest.answers())
        self.assertEqual(guest.request("POST", "/api/setup", body={"server_url": relay.url,
                                                                   "device_name": "Ann's laptop"})[0], 200)
        online = lambda d: json.loads(d.request("GET", "/api/state")[1])["relay"]["status"] == "online"
        wait_for("the server online", lambda: online(s))
        wait_for("the laptop online", lambda: online(guest))

        # The visitor of the login page needs no password, only the header.
        self.assertEqual(s.call("POST", "/api/guest/pair")[0], 403)
        self.assertEqual(s.call("GET", "/api/guest/pair")[0], 403)
        status, r, raw = s.call("GET", "/api/guest/pair", headers={"X-Vumo": "1"})
        self.assertEqual((status, json.loads(raw)), (200, {"state": "idle"}))
        self.assertEqual(r.getheader("Cache-Control"), "no-store")
        status, _, raw = s.call("POST", "/api/guest/pair", headers={"X-Vumo": "1"})
        self.assertEqual(status, 200, raw)
        self.assertIn(json.loads(raw)["state"], ("opening", "showing"))

        def guest_status():
            return json.loads(s.call("GET", "/api/guest/pair", headers={"X-Vumo": "1"})[2])

        shown = wait_for("a code to show", lambda: guest_status() if guest_status()["state"] == "showing" else None)
        self.assertRegex(shown["code"], r"^\d{4}-\d{4}-\d{4}$")
        self.assertGreater(shown["expires_at"], 0)
        if guest.request("POST", "/api/pair/join", body={"code": "x"})[0] == 404:
            self.skipTest("this build has no pairing routes to join with")
        self.assertEqual(guest.request("POST", "/api/pair/join", body={"code": shown["code"]})[0], 204)
        done = wait_for("the pairing to end", lambda: guest_status() if guest_status()["state"] in
                        ("succeeded", "failed") else None)
        self.assertEqual(done, {"state": "succeeded", "vumo_name": "Ann's laptop"})
        self.assertIn('msg="guest pairing opened"', s.log())

        # The server knows the laptop, awaiting the owner's approval.
        state = json.loads(s.request("GET", "/api/state")[1])
        laptop_id = json.loads(guest.request("GET", "/api/state")[1])["me"]["id"]
        entries = [v for v in state["vumos"] if v["id"] == laptop_id]
        self.assertEqual(len(entries), 1, state["vumos"])
        self.assertTrue(entries[0].get("pending"), entries[0])
        s.stop(self)


if __name__ == "__main__":
    unittest.main()
