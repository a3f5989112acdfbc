#!/usr/bin/env python3
"""Shared folders between two real vumo processes through a real vumo-relay,
driven through the local API: a folder of 2,500 entries comes to the other
device in pages of 1,000, 1,000 and 500 without what is never shown; a share
the device is not granted is denied; a picture is read back byte for byte
in 2 MiB ranges while a text file's range is refused; searches of one share
and across shares find what a listing shows; and a clipboard item
from the other device reaches this device's clipboard tool (a recording
stand-in on its PATH) byte for byte with a notice, and is refused once the
device's switch is off. The clipboard item is sent by vumo_e2e_clip_peer on
the other device's data root, since the program itself never sends its
clipboard."""

import hashlib
import http.client
import json
import os
import stat
import subprocess
import unittest
import urllib.parse

import test_api as api
import test_transfer as tt

wait_for = api.wait_for
LONG = tt.LONG
CLIP_PEER = os.environ.get("VUMO_CLIP_PEER", "vumo_e2e_clip_peer")

# A stand-in of xclip: each run writes its arguments and what it read on
# standard input to files of its own in the folder it is given.
FAKE_XCLIP = """#!/bin/sh
dir='%s'
n=$(ls "$dir" | grep -c '\\.args$')
printf '%%s\\n' "$*" > "$dir/$n.args.tmp"
cat > "$dir/$n.in"
mv "$dir/$n.args.tmp" "$dir/$n.args"
"""


class SharesTest(tt.LinkedCase):
    def call_long(self, d, method, path, body=None, headers=None):
        """A call that may wait for the other device: the status, the headers
        and the raw body."""
        info = d.ui()
        host, port = info["addr"].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=LONG)
        h = {"X-Vumo-Token": info["token"], "Content-Type": "application/json"}
        h.update(headers or {})
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=h)
        r = conn.getresponse()
        raw = r.read()
        got = r.status, {k.lower(): v for k, v in r.getheaders()}, raw
        conn.close()
        return got

    def remote(self, d, method, path, body=None):
        status, _, raw = self.call_long(d, method, path, body)
        return status, json.loads(raw) if raw else None

    def recorded_items(self):
        """What the clipboard tool got, in order: (arguments, bytes)."""
        out = []
        for n in range(100):
            args = os.path.join(self.clip_dir, "%d.args" % n)
            if not os.path.exists(args):
                break
            with open(args) as f, open(os.path.join(self.clip_dir, "%d.in" % n), "rb") as g:
                out.append((f.read().strip(), g.read()))
        return out

    def clip_peer(self, b, a_id):
        """B's data root as the sending side of clipboard items (B stopped)."""
        self.stop(b)
        p = subprocess.Popen([CLIP_PEER, "--root", b.home, "--to", a_id], env=b.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=open(os.path.join(self.base, "clip-peer.log"), "wb"))
        self.peers.append(p)
        self.assertEqual(api.base.read_line(p, LONG), "ready\n")
        return p

    def clip(self, peer, kind, data, mime=""):
        """Sends one item; the code the device answered ("" when taken)."""
        self.items += 1
        item = os.path.join(self.base, "item-%d" % self.items)
        with open(item, "wb") as f:
            f.write(data)
        peer.stdin.write(("%s\t%s\t%s\n" % (kind, mime, item)).encode())
        peer.stdin.flush()
        return json.loads(api.base.read_line(peer, LONG))["error"]

    def tearDown(self):
        for p in getattr(self, "peers", []):
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
        super().tearDown()

    def test_listing_ranges_and_the_clipboard(self):
        self.clip_dir = os.path.join(self.base, "clipboard")
        tools = os.path.join(self.base, "tools")
        os.makedirs(self.clip_dir)
        os.makedirs(tools)
        with open(os.path.join(tools, "xclip"), "w") as f:
            f.write(FAKE_XCLIP % self.clip_dir)
        os.chmod(os.path.join(tools, "xclip"), stat.S_IRWXU)
        env_a = {"PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "WAYLAND_DISPLAY": ""}
        a, b, a_id, b_id = self.linked_pair(env_of={"Alpha": env_a})

        # A's folder: 2,500 entries to list, and what is never shown.
        folder = os.path.join(self.base, "Shared")
        os.makedirs(os.path.join(folder, "Sub"))
        visible = {"Sub", "photo.jpg", "notes.txt"}
        for i in range(2497):
            name = "file-%04d.bin" % i
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"x" * (i % 7))
            visible.add(name)
        picture = os.urandom(5 * 1024 * 1024 + 12345)
        with open(os.path.join(folder, "photo.jpg"), "wb") as f:
            f.write(picture)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a picture")
        for hidden in (".DS_Store", "Thumbs.db", "desktop.ini", "._photo.jpg", ".a.bin.0123abcd.vumopart"):
            with open(os.path.join(folder, hidden), "w") as f:
                f.write("hidden")
        os.symlink("photo.jpg", os.path.join(folder, "link.jpg"))
        os.symlink("Sub", os.path.join(folder, "sublink"))
        os.mkfifo(os.path.join(folder, "fifo"))
        private = os.path.join(self.base, "Private")
        os.makedirs(private)

        status, value = self.call(a, "POST", "/api/shares", {"path": folder, "vumos": [b_id]})
        self.assertEqual(status, 200, value)
        share = value["id"]
        status, value = self.call(a, "POST", "/api/shares", {"path": private, "vumos": []})
        self.assertEqual(status, 200, value)
        private_share = value["id"]

        status, value = self.remote(b, "GET", "/api/remote/%s/shares" % a_id)
        self.assertEqual((status, value), (200, {"shares": [{"id": share, "name": "Shared"}]}))

        seen = []
        for offset, count, nxt in ((0, 1000, 1000), (1000, 1000, 2000), (2000, 500, 0)):
            status, page = self.remote(b, "GET", "/api/remote/%s/list?share=%s&path=&offset=%d" % (a_id, share, offset))
            self.assertEqual(status, 200, page)
            self.assertEqual((len(page["entries"]), page["total"], page["next"]), (count, 2500, nxt))
            seen += page["entries"]
        names = [e["name"] for e in seen]
        self.assertEqual(len(names), len(set(names)))
        self.assertEqual(set(names), visible)
        self.assertEqual(names[0], "Sub", "folders first")
        by_name = {e["name"]: e for e in seen}
        self.assertEqual(by_name["photo.jpg"]["size"], len(picture))
        self.assertTrue(by_name["photo.jpg"]["image"])
        self.assertNotIn("image", by_name["notes.txt"])
        self.assertEqual(by_name["Sub"], {"name": "Sub", "dir": True, "size": 0,
                                          "mtime": os.stat(os.path.join(folder, "Sub")).st_mtime_ns // 1000000})

        for target, code in (
                ("list?share=%s" % private_share, "share_denied"),  # not granted to B
                ("list?share=%s" % ("0" * 32), "share_denied"),     # no such share
                ("list?share=%s&path=sublink" % share, "share_entry_missing"),
                ("list?share=%s&path=notes.txt" % share, "share_entry_missing"),
                ("list?share=%s&path=..%%2Fx" % share, "share_request_invalid"),
                ("list?share=%s&sort=biggest" % share, "share_request_invalid")):
            status, value = self.remote(b, "GET", "/api/remote/%s/%s" % (a_id, target))
            self.assertEqual((status, value), (502, {"error": code}), target)

        # The picture in 2 MiB ranges, as the media viewer reads it.
        original = "/api/remote/%s/original?share=%s&path=photo.jpg" % (a_id, share)
        got = b""
        chunk = 2 * 1024 * 1024
        while len(got) < len(picture):
            last = min(len(got) + chunk, len(picture)) - 1
            status, headers, raw = self.call_long(b, "GET", original, headers={"Range": "bytes=%d-%d" % (len(got), last)})
            self.assertEqual(status, 206)
            self.assertEqual(headers["content-range"], "bytes %d-%d/%d" % (len(got), last, len(picture)))
            self.assertEqual(headers["content-type"], "image/jpeg")
            got += raw
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(picture).hexdigest())
        status, headers, raw = self.call_long(b, "GET", original)
        self.assertEqual((status, len(raw)), (200, len(picture)))
        self.assertEqual(raw, picture)
        status, _, raw = self.call_long(b, "GET", original, headers={"Range": "bytes=%d-" % len(picture)})
        self.assertEqual((status, json.loads(raw)), (416, {"error": "range_invalid"}))
        status, _, raw = self.call_long(b, "GET", "/api/remote/%s/original?share=%s&path=notes.txt" % (a_id, share))
        self.assertEqual((status, json.loads(raw)), (400, {"error": "share_request_invalid"}))

        # Searches, answered by the owner's index or walk search: what is never
        # listed ("._photo.jpg") is never found, and a query too short is
        # refused as a request.
        photo = dict(by_name["photo.jpg"], parent="")  # every hit says where it is
        status, value = self.remote(b, "GET", "/api/remote/%s/search?share=%s&q=PHOTO" % (a_id, share))
        self.assertEqual((status, value), (200, {"entries": [photo], "total": 1, "next": 0}))
        status, value = self.remote(b, "GET", "/api/remote/%s/search-all?q=photo&limit=0" % a_id)
        self.assertEqual((status, value), (200, {"groups": [{"share": share, "name": "Shared", "entries": [photo],
                                                             "total": 1, "next": 0}]}))
        for target in ("search?share=%s&q=f" % share, "search-all?q=f"):
            status, value = self.remote(b, "GET", "/api/remote/%s/%s" % (a_id, target))
            self.assertEqual((status, value), (400, {"error": "share_request_invalid"}), target)

        # Taken off the share, B is denied.
        status, _ = self.call(a, "POST", "/api/shares/%s" % share, {"vumos": []})
        self.assertEqual(status, 204)
        status, value = self.remote(b, "GET", "/api/remote/%s/list?share=%s" % (a_id, share))
        self.assertEqual((status, value), (502, {"error": "share_denied"}))
        status, value = self.remote(b, "GET", "/api/remote/%s/shares" % a_id)
        self.assertEqual((status, value), (200, {"shares": []}))

        # The clipboard: off by default, then on for B.
        self.peers, self.items = [], 0
        peer = self.clip_peer(b, a_id)
        self.assertEqual(self.clip(peer, "text", b"hello"), "clipboard_off")
        status, _ = self.call(a, "POST", "/api/vumos/%s/clipboard" % b_id, {"enabled": True})
        self.assertEqual(status, 204)
        notices = self.state(a)["notice_seq"]
        text = "Caf\u00e9 \u20ac\nligne deux".encode()
        self.assertEqual(self.clip(peer, "text", text), "")
        png = b"\x89PNG\r\n\x1a\n" + os.urandom(3000)
        self.assertEqual(self.clip(peer, "image", png, "image/png"), "")
        self.assertEqual(self.recorded_items(), [("-selection clipboard", text),
                                                 ("-selection clipboard -t image/png", png)])
        state = self.state(a)
        self.assertEqual(state["notice_seq"], notices + 2)
        self.assertEqual(state["notices"][-1], {"kind": "clipboard", "text": "Beta", "ref": b_id})
        self.assertIn("clipboard received", a.log())
        self.assertIn("notify Presse-papiers partag\u00e9\tCopi\u00e9 depuis Beta", a.recorded())

        # Bad items and the switch off: nothing reaches the tool.
        for kind, data, mime, code in (("text", b"a\x00b", "", "clipboard_item_invalid"),
                                       ("text", b"", "", "clipboard_item_invalid"),
                                       ("text", b"x" * (10 * 1024 * 1024 + 1), "", "clipboard_item_invalid"),
                                       ("image", b"not a picture", "image/png", "clipboard_item_invalid"),
                                       ("image", b"GIF89a" + os.urandom(100), "image/gif", "clipboard_write_failed")):
            self.assertEqual(self.clip(peer, kind, data, mime), code, kind)
        self.assertEqual(self.clip(peer, "text", b"x" * (10 * 1024 * 1024)), "")
        status, _ = self.call(a, "POST", "/api/vumos/%s/clipboard" % b_id, {"enabled": False})
        self.assertEqual(status, 204)
        self.assertEqual(self.clip(peer, "text", b"hello again"), "clipboard_off")
        self.assertEqual(len(self.recorded_items()), 3)
        self.assertEqual(self.state(a)["notice_seq"], notices + 3)
        peer.stdin.close()
        self.assertEqual(peer.wait(timeout=LONG), 0)


if __name__ == "__main__":
    unittest.main()
