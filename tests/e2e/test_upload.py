#!/usr/bin/env python3
"""A gigabyte uploaded through the local API goes to the spool as it arrives:
the program's resident memory stays near its idle figure (both printed)."""

import os
import time
import unittest

import test_api as api
from test_api import fake_card, rss_kib


class UploadTest(api.ApiCase):
    def test_a_gigabyte_upload_is_streamed_to_the_spool(self):
        peer = fake_card("Peer")
        # A small quarantine, so that the sanitizer's own keeping of freed
        # memory does not hide what the upload itself holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        d = self.device(peers=[peer], env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"})
        # Warm up the route with a small upload, then take the idle figure.
        self.assertEqual(self.upload(d, "vumo_id=%s&name=warm.txt" % peer["id"], 1024)[0], 200)
        time.sleep(0.5)
        idle = rss_kib(d.proc.pid)
        peak = [idle]

        def sample():
            peak[0] = max(peak[0], rss_kib(d.proc.pid))

        # The size can be chosen (VUMO_E2E_UPLOAD_MIB) for a slower build.
        size = int(os.environ.get("VUMO_E2E_UPLOAD_MIB", "1024")) << 20
        status, value = self.upload(d, "vumo_id=%s&name=big.bin&group_id=G" % peer["id"], size, sample)
        sample()
        self.assertEqual(status, 200, value)
        print("\nresident memory: idle %.1f MiB, peak during a %d MiB upload %.1f MiB (+%.1f MiB)"
              % (idle / 1024, size >> 20, peak[0] / 1024, (peak[0] - idle) / 1024))
        job = self.jobs(d)[value["id"]]
        self.assertEqual(job["size"], size)
        spool = os.path.join(d.home, "spool")
        self.assertEqual([os.path.getsize(os.path.join(spool, f)) for f in os.listdir(spool)
                          if os.path.getsize(os.path.join(spool, f)) == size], [size])
        # Far below the body's size: it was never held in memory.
        self.assertLess(peak[0] - idle, 64 * 1024, "resident memory grew with the upload")



if __name__ == "__main__":
    unittest.main()
