#!/usr/bin/env python3
"""The search-index keeper of a running device, seen from outside: soon after
start (its first wait shortened by VUMO_SEARCH_INDEX_DELAY_MS) the snapshot
"search-index/<share id>.idx" of a share granted to a device is there, a gzip
stream of the index's record; after a restart the index is made again from
the snapshot and refreshed, and the snapshot saved again holds what changed
while the device was stopped. A stray snapshot of a share that is gone is
removed, and a share granted to nobody gets none.

Between two linked devices through a real relay, driven through the local
API: B's searches of A's share find a file made in it by a search made more
than 3 s later, and keep answering after A restarts, from the snapshot its
keeper saved."""

import gzip
import json
import os
import time
import unittest

import test_api as api
import test_transfer as tt
from test_api import fake_card

wait_for = api.wait_for
SHARE_ID = "0123456789abcdef0123456789abcdef"
ALONE_ID = "fedcba9876543210fedcba9876543210"
GONE_ID = "ffffffffffffffffffffffffffffffff"


def uvarint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, at
        shift += 7


def string(data, at):
    n, at = uvarint(data, at)
    return data[at:at + n], at + n


def names_in(snapshot):
    """The magic, the share folder and every name the snapshot holds."""
    with open(snapshot, "rb") as f:
        raw = f.read()
    record = gzip.decompress(raw)
    magic, at = string(record, 0)
    _, at = uvarint(record, at)  # version
    folder, at = string(record, at)
    _, at = uvarint(record, at)  # built at
    folders, at = uvarint(record, at)
    names = set()
    for _ in range(folders):
        _, at = string(record, at)  # the folder's path
        _, at = uvarint(record, at)
        _, at = uvarint(record, at)
        count, at = uvarint(record, at)
        for _ in range(count):
            name, at = string(record, at)
            names.add(name.decode())
        subs, at = uvarint(record, at)
        for _ in range(subs):
            _, at = uvarint(record, at)
    return raw[:2], magic, folder.decode(), names


class SearchIndexTest(api.ApiCase):
    def test_the_keeper_saves_snapshots_that_survive_a_restart(self):
        peer = fake_card("Peer")
        folder = os.path.join(self.base, "Shared")
        alone = os.path.join(self.base, "Alone")
        os.makedirs(os.path.join(folder, "Photos"))
        os.makedirs(alone)
        with open(os.path.join(folder, "Photos", "Café Été.jpg"), "wb") as f:
            f.write(b"jpeg")
        home = os.path.join(self.base, "dev")
        stray = os.path.join(home, "search-index", GONE_ID + ".idx")

        def prepare(root):
            with open(os.path.join(root, "shares.json"), "w") as f:
                json.dump([{"id": SHARE_ID, "name": "Shared", "path": folder, "vumos": [peer["id"]],
                            "writers": [], "created_at": 1},
                           {"id": ALONE_ID, "name": "Alone", "path": alone, "vumos": [], "writers": [],
                            "created_at": 1}], f)
            os.makedirs(os.path.join(root, "search-index"), mode=0o700)
            with open(stray, "wb") as f:
                f.write(b"old")

        d = self.device(peers=[peer], env={"VUMO_SEARCH_INDEX_DELAY_MS": "300"}, prepare=prepare)
        snapshot = os.path.join(home, "search-index", SHARE_ID + ".idx")
        wait_for("the first snapshot", lambda: os.path.exists(snapshot))
        head, magic, path, names = wait_for("a complete snapshot", lambda: self.read(snapshot))
        self.assertEqual(head, b"\x1f\x8b")
        self.assertEqual(magic, b"vumo-search-index")
        self.assertEqual(path, folder)
        self.assertEqual(names, {"Photos", "Café Été.jpg"})
        self.assertFalse(os.path.exists(stray), "the snapshot of a share that is gone")
        self.assertFalse(os.path.exists(os.path.join(home, "search-index", ALONE_ID + ".idx")))

        # Stopped, a file added, started again: the snapshot is loaded,
        # refreshed and saved with the new file.
        d.stop_all()
        time.sleep(0.01)
        with open(os.path.join(folder, "Photos", "beach.jpg"), "wb") as f:
            f.write(b"jpeg")
        p = d.start("--background")
        wait_for("the instance to answer", lambda: p.poll() is not None or d.answers())
        self.assertIsNone(p.poll(), "vumo ended early")
        got = wait_for("the snapshot saved again",
                       lambda: (lambda r: r if r and "beach.jpg" in r[3] else None)(self.read(snapshot)))
        self.assertEqual(got[3], {"Photos", "Café Été.jpg", "beach.jpg"})
        self.assertEqual([n for n in os.listdir(os.path.join(home, "search-index")) if n.endswith(".tmp")], [])

    @staticmethod
    def read(snapshot):
        try:
            return names_in(snapshot)
        except (OSError, EOFError, gzip.BadGzipFile, IndexError):
            return None


class TwoDevicesTest(tt.LinkedCase):
    def names_found(self, b, a_id, share, query):
        """The names B's search of A's share finds, or None while A cannot
        be reached."""
        status, value = self.call(b, "GET", "/api/remote/%s/search?share=%s&q=%s" % (a_id, share, query))
        if status != 200:
            return None
        return sorted(e["name"] for e in value["entries"])

    def restart(self, d):
        self.stop(d)
        self.start(d)

    def test_searches_find_new_files_and_answer_after_a_restart(self):
        a, b, a_id, b_id = self.linked_pair(env_of={"Alpha": {"VUMO_SEARCH_INDEX_DELAY_MS": "500"}})
        folder = os.path.join(self.base, "Shared")
        os.makedirs(os.path.join(folder, "Photos"))
        with open(os.path.join(folder, "Photos", "old cafe.txt"), "w") as f:
            f.write("old")
        status, value = self.call(a, "POST", "/api/shares", {"path": folder, "vumos": [b_id]})
        self.assertEqual(status, 200, value)
        share = value["id"]
        self.assertEqual(self.names_found(b, a_id, share, "cafe"), ["old cafe.txt"])

        with open(os.path.join(folder, "Photos", "new cafe.txt"), "w") as f:
            f.write("new")
        time.sleep(3.2)  # past the 3 s after which a search checks the index again
        self.assertEqual(self.names_found(b, a_id, share, "cafe"), ["new cafe.txt", "old cafe.txt"])

        # Restarted without its snapshot, A's keeper builds and saves the
        # index soon after start (a snapshot left by the first run may be
        # older than the new file: the keeper saves at most every 2 min).
        snapshot = os.path.join(a.home, "search-index", share + ".idx")
        self.stop(a)
        if os.path.exists(snapshot):
            os.remove(snapshot)
        self.start(a)
        got = wait_for("A's snapshot", lambda: SearchIndexTest.read(snapshot), tt.LONG)
        self.assertEqual(got[0], b"\x1f\x8b")
        self.assertEqual(got[3], {"Photos", "old cafe.txt", "new cafe.txt"})

        # Restarted again: B's searches are answered, the snapshot stays.
        self.restart(a)
        found = wait_for("B's search of A's share", lambda: self.names_found(b, a_id, share, "cafe"), tt.LONG)
        self.assertEqual(found, ["new cafe.txt", "old cafe.txt"])
        self.assertTrue(os.path.exists(snapshot))


if __name__ == "__main__":
    unittest.main()
