#!/usr/bin/env python3
"""Photo backup between two real vumo processes through a real vumo-relay,
with this test playing the phone's host application on A's local API: the
backup is switched on towards B, a plan asks for a photo, its upload lands on
B under "Photos de Alpha" and is marked done; the same bytes under another
key are not sent again; bad keys and a read-only share of B are refused with
their codes; and after the destination changed, a late failure of a job
from before the change leaves the new entry of the same photo alone; a
photo whose job the user cancels is not offered again."""

import http.client
import json
import os
import time
import unittest
import urllib.parse

import test_api as api
import test_transfer as tt

wait_for = api.wait_for
LONG = tt.LONG


class PhotoBackupTest(tt.LinkedCase):
    def call_long(self, d, method, path, body=None, raw=None):
        """A call that may wait for the other device: the status and the
        decoded answer. raw, when given, is sent as the body as it is."""
        info = d.ui()
        host, port = info["addr"].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=LONG)
        headers = {"X-Vumo-Token": info["token"]}
        if raw is not None:
            headers["Content-Type"] = "application/octet-stream"
            data = raw
        else:
            headers["Content-Type"] = "application/json"
            data = None if body is None else json.dumps(body)
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        got = r.read()
        conn.close()
        return r.status, json.loads(got) if got else None

    def upload(self, d, key, name, data):
        query = urllib.parse.urlencode({"key": key, "name": name})
        return self.call_long(d, "POST", "/api/photobackup/upload?" + query, raw=data)

    def status(self, d):
        got, value = self.call_long(d, "GET", "/api/photobackup")
        self.assertEqual(got, 200, value)
        return value

    def marks(self, d, keys):
        got, value = self.call_long(d, "POST", "/api/photobackup/marks", {"keys": keys})
        self.assertEqual(got, 200, value)
        return value["marks"]

    def plan(self, d, items):
        body = {"device": {"access": "all", "wifi": True, "charging": True}, "items": items,
                "counted": False, "total": 0, "todo": 0}
        got, value = self.call_long(d, "POST", "/api/photobackup/plan", body)
        self.assertEqual(got, 200, value)
        return value

    def files_under(self, folder):
        out = []
        for root, _, files in os.walk(folder):
            out += [os.path.relpath(os.path.join(root, f), folder) for f in files]
        return sorted(out)

    def test_backup_through_the_host_api(self):
        a, b, a_id, b_id = self.linked_pair()
        self.assertEqual(self.status(a)["state"], "off")

        # Switched on towards B: the camera album by default.
        got, st = self.call_long(a, "POST", "/api/photobackup", {"vumo_id": b_id, "enabled": True})
        self.assertEqual(got, 200, st)
        self.assertEqual((st["enabled"], st["albums"], st["vumo_name"]), (True, ["camera"], "Beta"))
        self.assertEqual(st["folder"], "Photos de Alpha")
        after = st["started"] + 1

        plan = self.plan(a, [{"key": "k1", "size": 4, "added": after}, {"key": "old", "size": 4, "added": 1}])
        self.assertEqual((plan["state"], plan["upload"]), ("running", ["k1"]))

        photo = os.urandom(300 * 1024)
        got, value = self.upload(a, "k1", "DCIM/IMG_1.jpg", photo)
        self.assertEqual(got, 200, value)
        self.assertTrue(value["id"])
        self.assertEqual(value["queued"], 1)
        self.assertEqual(value["queued_bytes"], len(photo))
        saved = os.path.join(b.downloads, "Photos de Alpha", "IMG_1.jpg")
        wait_for("the photo on B", lambda: os.path.exists(saved) and self.status(a)["sent"] == 1, LONG)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), photo)
        self.assertEqual(self.marks(a, ["k1", "k2"]), {"k1": "done"})
        self.assertGreater(self.status(a)["last_backup_at"], 0)

        # The same bytes under another key: nothing new on B.
        before = self.files_under(b.downloads)
        got, value = self.upload(a, "k2", "DCIM/IMG_1 copy.jpg", photo)
        self.assertEqual((got, value["id"]), (200, ""))
        self.assertEqual(self.marks(a, ["k2"]), {"k2": "done"})
        time.sleep(1.5)  # a lot would have gone by now
        self.assertEqual(self.files_under(b.downloads), before)

        # Refusals with their codes; nothing stored for them.
        for query, code in (("key=&name=a.jpg", "backup_key_invalid"),
                            ("key=" + "k" * 201 + "&name=a.jpg", "backup_key_invalid"),
                            ("key=k1&name=a.jpg", "backup_not_allowed")):
            got, value = self.call_long(a, "POST", "/api/photobackup/upload?" + query, raw=b"x")
            self.assertEqual((got, value), (400, {"error": code}), query)
        got, value = self.call_long(a, "POST", "/api/photobackup", {"albums": ["camera", "holidays"]})
        self.assertEqual((got, value), (400, {"error": "backup_albums_invalid"}))

        # B's shares: one A may only read, two A may write into.
        shares = {}
        for name, writable in (("ReadOnly", False), ("First", True), ("Second", True)):
            folder = os.path.join(self.base, "B-" + name)
            os.makedirs(folder)
            got, value = self.call(b, "POST", "/api/shares", {"path": folder, "vumos": [a_id]})
            self.assertEqual(got, 200, value)
            shares[name] = (value["id"], folder)
            if writable:
                got, value = self.call(b, "POST", "/api/shares/" + value["id"], {"writers": [a_id]})
                self.assertIn(got, (200, 204), value)
        got, value = self.call_long(a, "POST", "/api/photobackup",
                                    {"dest": {"share": shares["ReadOnly"][0], "dir": ""}})
        self.assertEqual((got, value), (400, {"error": "backup_dest_invalid"}))
        got, st = self.call_long(a, "POST", "/api/photobackup", {"dest": {"share": shares["First"][0], "dir": ""}})
        self.assertEqual(got, 200, st)
        self.assertEqual(st["dest_name"], "B-First")
        self.assertEqual(st["sent"], 0, "a new destination starts a new ledger")

        # A job into First that will fail late: B drops the share, and the
        # job is held back until the destination has changed.
        got, value = self.call(b, "POST", "/api/shares/%s/remove" % shares["First"][0])
        self.assertIn(got, (200, 204), value)
        photo3 = os.urandom(200 * 1024)
        got, value = self.upload(a, "k3", "DCIM/IMG_3.jpg", photo3)
        self.assertEqual(got, 200, value)
        old_job = value["id"]
        got, value = self.call(a, "POST", "/api/jobs/%s/pause" % old_job)
        self.assertEqual(got, 204, value)
        got, st = self.call_long(a, "POST", "/api/photobackup", {"dest": {"share": shares["Second"][0], "dir": ""}})
        self.assertEqual(got, 200, st)
        self.assertEqual(self.marks(a, ["k3"]), {}, "the old entry went with the old ledger")
        got, value = self.upload(a, "k3", "DCIM/IMG_3.jpg", photo3)
        self.assertEqual(got, 200, value)
        new_job = value["id"]
        self.assertNotEqual(new_job, old_job)

        # The old job goes now and fails: B has no such share.
        got, value = self.call(a, "POST", "/api/jobs/%s/resume" % old_job)
        self.assertEqual(got, 204, value)
        # A failed backup job is removed from the queue: gone means failed.
        wait_for("the old job to fail", lambda: not any(j["id"] == old_job for j in self.jobs_of(a)), LONG)
        wait_for("the new photo on B", lambda: os.path.exists(os.path.join(shares["Second"][1], "IMG_3.jpg")), LONG)
        wait_for("the new entry done", lambda: self.marks(a, ["k3"]) == {"k3": "done"}, LONG)
        st = self.status(a)
        self.assertNotIn("dest_error", st)
        self.assertNotEqual(st["state"], "dest_refused")

        # A photo whose job the user cancels is not offered again.
        got, value = self.upload(a, "k4", "DCIM/IMG_4.jpg", os.urandom(1000))
        self.assertEqual(got, 200, value)
        got, _ = self.call(a, "POST", "/api/jobs/%s/pause" % value["id"])
        self.assertEqual(got, 204)
        self.assertEqual(self.marks(a, ["k4"]), {"k4": "queued"})
        got, _ = self.call(a, "POST", "/api/jobs/%s/cancel" % value["id"])
        self.assertEqual(got, 204)
        self.assertEqual(self.marks(a, ["k4"]), {"k4": "done"})
        plan = self.plan(a, [{"key": "k4", "size": 1000, "added": after}])
        self.assertEqual(plan["upload"], [])

        # Resend: everything may go again.
        got, st = self.call_long(a, "POST", "/api/photobackup/resend")
        self.assertEqual(got, 200, st)
        self.assertEqual((st["sent"], st["queued"]), (0, 0))
        self.assertEqual(self.marks(a, ["k1", "k2", "k3", "k4"]), {})

    def jobs_of(self, d):
        """Every job of the state record, loose or inside a group or lot."""
        out = []
        for e in self.state(d)["entries"]:
            if e["kind"] == "job":
                out.append(e["job"])
                continue
            key = e.get("group", {}).get("id")
            if key:
                got, value = self.call(d, "GET", "/api/groups/" + key)
                out += (value or {}).get("jobs") or [] if got == 200 else []
        return out


if __name__ == "__main__":
    unittest.main()
