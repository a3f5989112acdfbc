#!/usr/bin/env python3
"""Files sent between two real vumo processes through a real vumo-relay,
driven through the local API: every size arrives byte for byte with its
modification time and no part file left, the relay never sees a name or a
byte of content, a receiver killed in the middle of a file resumes from
its part file once it is back, a folder of small files travels in batches
into one group folder, and a batch cut in the middle leaves its later files
waiting until they arrive."""

import base64
import hashlib
import json
import os
import signal
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

import test_api as api

wait_for = api.wait_for
LONG = 240.0  # seconds: sanitizer builds on a loaded machine


def card_of(home, name):
    """The device's card, from the keys in its identity file."""
    with open(os.path.join(home, "identity.json")) as f:
        seeds = json.load(f)
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    sign = ed25519.Ed25519PrivateKey.from_private_bytes(base64.b64decode(seeds["sign"])).public_key()
    kx = x25519.X25519PrivateKey.from_private_bytes(base64.b64decode(seeds["kx"])).public_key()
    sign_pub, kx_pub = sign.public_bytes(*raw), kx.public_bytes(*raw)
    ident = base64.b32encode(hashlib.sha256(sign_pub).digest()[:10]).decode().lower()
    return {"id": ident, "name": name, "sign_pub": base64.b64encode(sign_pub).decode(),
            "kx_pub": base64.b64encode(kx_pub).decode()}


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1000000


def part_files(folder):
    return [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files if f.endswith(".vumopart")]


class LinkedCase(api.ApiCase):
    """Two devices registered at one relay and linked, as the transfer and
    share cases start them."""

    def start(self, d):
        p = d.start("--background")
        wait_for("the instance to answer", lambda: p.poll() is not None or d.answers())
        self.assertIsNone(p.poll(), "vumo ended early")
        d.proc = p
        wait_for("online at the relay", lambda: self.state(d)["relay"]["status"] == "online", LONG)

    def linked_pair(self, relay_args=(), env_of=None):
        """Two devices registered at one relay, each in the other's book.
        Faults asked of the relay only act on relay pipes: with any, the
        devices keep direct links off so their pipes go through it. env_of
        gives a device's further environment by its name."""
        self.relay_ = self.relay("relay", args=relay_args)
        env = {"VUMO_LOG_LEVEL": "debug"}
        if relay_args:
            env["VUMO_DIRECT_PORT"] = "-1"
        pair = []
        for name in ("Alpha", "Beta"):
            d = self.device(name, env=dict(env, **((env_of or {}).get(name) or {})))
            got, value = self.call(d, "POST", "/api/setup", {"server_url": self.relay_.url, "device_name": name})
            self.assertEqual(got, 200, value)
            wait_for("online at the relay", lambda: self.state(d)["relay"]["status"] == "online", LONG)
            pair.append(d)
        # The books are read at start: stop both, write them, start again.
        cards = [card_of(d.home, n) for d, n in zip(pair, ("Alpha", "Beta"))]
        for d in pair:
            self.stop(d)
        for d, other in ((pair[0], cards[1]), (pair[1], cards[0])):
            with open(os.path.join(d.home, "vumos.json"), "w") as f:
                json.dump([{"card": other, "name": other["name"], "paired_at": 1}], f)
        for d in pair:
            self.start(d)
        # Batches (and every other feature) wait for the other device's hello:
        # a file queued before it goes alone.
        for d, other in ((pair[0], cards[1]["id"]), (pair[1], cards[0]["id"])):
            wait_for("the other device's hello",
                     lambda d=d, other=other: any(v["id"] == other and v["search_known"]
                                                  for v in self.state(d)["vumos"]), LONG)
        return pair[0], pair[1], cards[0]["id"], cards[1]["id"]

    def stop(self, d):
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=api.BOUND), 0)


class TransferTest(LinkedCase):

    def job(self, d, job_id):
        """The job, alone or inside a group or lot of the state record."""
        for e in self.state(d)["entries"]:
            if e["kind"] == "job":
                if e["job"]["id"] == job_id:
                    return e["job"]
                continue
            status, value = self.call(d, "GET", "/api/groups/" + e["group"]["id"])
            for j in (value or {}).get("jobs") or [] if status == 200 else []:
                if j["id"] == job_id:
                    return j
        return None

    def send(self, d, to, path):
        before = {j for j in self.all_jobs(d)}
        got, value = self.call(d, "POST", "/api/send", {"vumo_id": to, "paths": [path]})
        self.assertEqual((got, value), (200, {"queued": 1}))
        new = [j for j in self.all_jobs(d) if j not in before]
        self.assertEqual(len(new), 1)
        return new[0]

    def all_jobs(self, d):
        return [e["job"]["id"] for e in self.state(d)["entries"] if e["kind"] == "job"]

    def ends_done(self, d, job_id):
        def done():
            j = self.job(d, job_id)
            self.assertFalse(j is not None and j["state"] == "failed", j)
            return j is not None and j["state"] == "done"
        wait_for("job %s done" % job_id, done, LONG)
        return self.job(d, job_id)

    def source(self, name, size, mtime_ns, marker=b"MARKER-z8q1"):
        folder = os.path.join(self.base, "src")
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            block = (marker + os.urandom(1 << 16))
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
        os.utime(path, ns=(mtime_ns, mtime_ns))
        return path

    def all_of(self, d):
        """Every job of the state record, alone or inside a group or lot, by id."""
        out = {}
        for e in self.state(d)["entries"]:
            if e["kind"] == "job":
                out[e["job"]["id"]] = e["job"]
                continue
            status, value = self.call(d, "GET", "/api/groups/" + e["group"]["id"])
            for j in (value or {}).get("jobs") or [] if status == 200 else []:
                out[j["id"]] = j
        return out

    def send_folder(self, d, to, folder, count):
        """Queues the folder; the ids of its jobs."""
        before = set(self.all_of(d))
        got, value = self.call(d, "POST", "/api/send", {"vumo_id": to, "paths": [folder]})
        self.assertEqual((got, value), (200, {"queued": count}))
        new = [i for i in self.all_of(d) if i not in before]
        self.assertEqual(len(new), count)
        return new

    def all_done(self, d, ids):
        def done():
            jobs = self.all_of(d)
            failed = [j for i, j in jobs.items() if i in ids and j["state"] == "failed"]
            self.assertEqual(failed, [])
            return all(i in jobs and jobs[i]["state"] == "done" for i in ids)
        wait_for("%d jobs done" % len(ids), done, LONG)
        return {i: j for i, j in self.all_of(d).items() if i in ids}

    def tree(self, top, count, size, marker=b"MARKER-z8q1"):
        """count files of the size in subfolders of a folder named top; their paths."""
        paths = []
        for i in range(count):
            rel = os.path.join(top, "day%d" % (i % 7), "photo-%d.bin" % i)
            paths.append(self.source(rel, size, 1700000000000000000 + i * 1000000, marker))
        return paths

    def test_files_of_every_size_arrive_intact(self):
        observe = os.path.join(self.base, "observed.log")
        a, b, a_id, b_id = self.linked_pair(["--observe", observe])
        sizes = [0, 1, 262144, 262145, 20 << 20]
        sent = []
        for i, size in enumerate(sizes):
            path = self.source("file-%d-qpx7.bin" % size, size, 1700000000123456789 + i * 1000000)
            sent.append((self.send(a, b_id, path), path))
        for job_id, path in sent:
            out = self.ends_done(a, job_id)
            got = self.ends_done(b, job_id)
            self.assertEqual(out["sha256"], sha256_of(path), path)
            self.assertEqual(got["sha256"], out["sha256"])
            self.assertEqual(sha256_of(got["saved_as"]), sha256_of(path))
            self.assertEqual(mtime_ms(got["saved_as"]), mtime_ms(path))
            self.assertEqual(out["transferred"], os.path.getsize(path))
        self.assertEqual(part_files(b.downloads), [])
        with open(observe, "rb") as f:
            seen = f.read()
        self.assertTrue(seen)
        self.assertNotIn(b"qpx7", seen)
        self.assertNotIn(b"MARKER-z8q1", seen)

    def test_a_receiver_killed_mid_file_resumes_from_its_part_file(self):
        # Frames are held back a little on the relay, so the kill lands mid-file.
        a, b, a_id, b_id = self.linked_pair(["--pipe-fault", "delay=20"])
        size = 48 << 20
        path = self.source("big.bin", size, 1700000000000000000)
        job_id = self.send(a, b_id, path)

        def halfway():
            j = self.job(b, job_id)
            return j is not None and j["transferred"] >= 4 << 20
        wait_for("the receiver past 4 MiB", halfway, LONG)
        b.proc.kill()
        b.proc.wait()
        parts = part_files(b.downloads)
        self.assertEqual(len(parts), 1)
        self.start(b)
        out = self.ends_done(a, job_id)
        got = self.ends_done(b, job_id)
        self.assertEqual(got["sha256"], sha256_of(path))
        self.assertEqual(out["sha256"], got["sha256"])
        self.assertEqual(part_files(b.downloads), [])
        offsets = [int(line.split("offset=")[1].split()[0]) for line in b.log().splitlines()
                   if "offer accepted" in line and job_id in line]
        self.assertGreaterEqual(len(offsets), 2, offsets)
        self.assertGreater(offsets[-1], 0)
        self.assertEqual(offsets[-1] % 262144, 0)


    def test_a_folder_of_small_files_travels_in_two_batches_into_one_group_folder(self):
        a, b, a_id, b_id = self.linked_pair(["--observe", os.path.join(self.base, "observed.log")])
        observe = os.path.join(self.base, "observed.log")
        paths = self.tree("Trip-r5k2", 70, 1024)
        top = os.path.join(self.base, "src", "Trip-r5k2")
        ids = self.send_folder(a, b_id, top, 70)
        out = self.all_done(a, ids)
        got = self.all_done(b, ids)
        by_path = {os.path.relpath(p, top): p for p in paths}
        for i in ids:
            saved = got[i]["saved_as"]
            rel = os.path.relpath(saved, os.path.join(b.downloads, "Trip-r5k2"))
            self.assertIn(rel, by_path, saved)
            self.assertEqual(sha256_of(saved), sha256_of(by_path[rel]))
            self.assertEqual(out[i]["sha256"], got[i]["sha256"])
            self.assertEqual(mtime_ms(saved), mtime_ms(by_path[rel]))
        self.assertEqual(part_files(b.downloads), [])
        records = [json.loads(line) for line in open(observe) if line.strip()]
        offers = [r for r in records if r.get("ev") == "envelope" and r.get("from") == a_id]
        self.assertEqual(sum(1 for r in offers if r["type"] == "batch_offer"), 2)
        self.assertEqual(sum(1 for r in offers if r["type"] == "offer"), 0)
        sent = [line for line in a.log().splitlines() if "batch sent" in line]
        self.assertEqual(sorted(int(line.split("files=")[1].split()[0]) for line in sent), [6, 64], sent)
        with open(observe, "rb") as f:
            seen = f.read()
        self.assertNotIn(b"r5k2", seen)
        self.assertNotIn(b"MARKER-z8q1", seen)

        # A folder of the same name sent later lands beside the first one.
        other = os.path.join(self.base, "other")
        for n in ("a.txt", "b.txt"):
            path = os.path.join(other, "Trip-r5k2", n)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("second " + n)
        again = self.send_folder(a, b_id, os.path.join(other, "Trip-r5k2"), 2)
        self.all_done(a, again)
        got = self.all_done(b, again)
        self.assertEqual(sorted(os.path.dirname(j["saved_as"]) for j in got.values()),
                         [os.path.join(b.downloads, "Trip-r5k2 (1)")] * 2)

    def test_a_batch_cut_in_the_middle_leaves_later_files_waiting_until_they_arrive(self):
        # The first pipe is cut after 6 MiB from the sender, in the second file.
        a, b, a_id, b_id = self.linked_pair(["--pipe-fault", "cut=6291456", "--pipe-fault", "pipes=1"])
        paths = [self.source(os.path.join("Cut", "part-%d.bin" % i), 4 << 20, 1700000000000000000 + i)
                 for i in range(8)]
        ids = self.send_folder(a, b_id, os.path.join(self.base, "src", "Cut"), 8)
        self.all_done(a, ids)
        got = self.all_done(b, ids)
        for path in paths:
            saved = os.path.join(b.downloads, "Cut", os.path.basename(path))
            self.assertEqual(sha256_of(saved), sha256_of(path))
        self.assertEqual(sorted(j["saved_as"] for j in got.values()),
                         sorted(os.path.join(b.downloads, "Cut", os.path.basename(p)) for p in paths))
        self.assertEqual(part_files(b.downloads), [])
        ended = [line for line in b.log().splitlines() if "batch ended early" in line]
        self.assertEqual(len(ended), 1, ended)
        self.assertIn("waiting=6", ended[0])


if __name__ == "__main__":
    unittest.main()
