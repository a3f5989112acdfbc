#!/usr/bin/env python3
"""Thumbnails and previews between two real vumo processes through a real
vumo-relay, driven through the local API: B asks A's share for the thumbnail
and the preview of a 4000 x 3000 photo whose EXIF orientation is 6 and gets
JPEGs of 240 x 320 and 1200 x 1600, turned the right way (decoded here);
a file named .jpg that holds text, a folder and a missing file give A's
codes. A's cache, started over its limit of 1 MiB, is trimmed at start, and
keeps B's thumbnail: asked again it is only touched, and a touched photo gets
a second picture. ffmpeg makes the photos and decodes the answers (the test
is skipped without it)."""

import json
import os
import shutil
import struct
import subprocess
import time
import unittest

import test_api as api
import test_startup as base
import test_shares as ts
import test_transfer as tt

FFMPEG = shutil.which("ffmpeg")


def with_orientation(jpeg, orientation):
    """The JPEG with an APP1 EXIF block holding only the orientation."""
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHIHH", 274, 3, 1, orientation, 0) + struct.pack("<I", 0)
    seg = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(seg) + 2) + seg + jpeg[2:]


def jpeg_size(data):
    """(width, height) from the JPEG's frame header."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise AssertionError("not a JPEG marker at %d" % i)
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")


def pixels(jpeg, w, h):
    """The picture's RGB bytes, decoded by ffmpeg."""
    raw = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "image2pipe", "-c:v", "mjpeg",
                          "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
                         input=jpeg, capture_output=True, check=True).stdout
    if len(raw) != w * h * 3:
        raise AssertionError("decoded %d bytes for %dx%d" % (len(raw), w, h))
    return lambda x, y: tuple(raw[(y * w + x) * 3:(y * w + x) * 3 + 3])


@unittest.skipIf(FFMPEG is None, "ffmpeg makes and reads the pictures")
class ThumbsTest(tt.LinkedCase):
    call_long = ts.SharesTest.call_long

    def test_thumbnails_and_previews_of_a_turned_photo(self):
        a, b, a_id, b_id = self.linked_pair()
        folder = os.path.join(self.base, "Shared")
        os.makedirs(os.path.join(folder, "Trip"))
        # Taken with the camera turned: the stored top-left corner is red
        # and shows at the top right once turned (orientation 6).
        plain = os.path.join(self.base, "plain.jpg")
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=c=0x1428dc:s=4000x3000", "-vf", "drawbox=x=0:y=0:w=1000:h=1000:color=0xdc141e:t=fill",
                        "-frames:v", "1", "-q:v", "3", plain], check=True)
        with open(plain, "rb") as f:
            photo = with_orientation(f.read(), 6)
        with open(os.path.join(folder, "Trip", "IMG_0001.JPG"), "wb") as f:
            f.write(photo)
        with open(os.path.join(folder, "notes.jpg"), "w") as f:
            f.write("no picture here")
        status, value = self.call(a, "POST", "/api/shares", {"path": folder, "vumos": [b_id]})
        self.assertEqual(status, 200, value)
        share = value["id"]

        image = "/api/remote/%s/image?share=%s&path=%s&kind=%s"
        for kind, w, h in (("thumb", 240, 320), ("preview", 1200, 1600)):
            status, headers, raw = self.call_long(b, "GET", image % (a_id, share, "Trip%2FIMG_0001.JPG", kind))
            self.assertEqual(status, 200, raw[:200])
            self.assertEqual(headers["content-type"], "image/jpeg")
            self.assertEqual(jpeg_size(raw), (w, h), kind)
            at = pixels(raw, w, h)
            red, blue = at(w - 5, 5), at(5, h - 5)
            self.assertTrue(red[0] > 150 and red[2] < 100, (kind, red))
            self.assertTrue(blue[2] > 150 and blue[0] < 100, (kind, blue))

        for path, kind, code in (("notes.jpg", "thumb", "image_unsupported"),
                                 ("Trip", "thumb", "image_unsupported"),
                                 ("Trip%2Fmissing.jpg", "thumb", "share_entry_missing"),
                                 ("Trip%2FIMG_0001.JPG", "large", "share_request_invalid")):
            status, _, raw = self.call_long(b, "GET", image % (a_id, share, path, kind))
            self.assertNotEqual(status, 200, path)
            self.assertEqual(json.loads(raw), {"error": code}, path)

    def test_the_cache_is_trimmed_at_start_and_answers_again(self):
        a, b, a_id, b_id = self.linked_pair(env_of={"Alpha": {"VUMO_THUMB_CACHE_MB": "1"}})
        folder = os.path.join(self.base, "Shared")
        os.makedirs(folder)
        photo = os.path.join(folder, "IMG_0002.JPG")
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x1428dc:s=800x600",
                        "-frames:v", "1", photo], check=True)
        status, value = self.call(a, "POST", "/api/shares", {"path": folder, "vumos": [b_id]})
        self.assertEqual(status, 200, value)
        share = value["id"]

        # 2 MiB of pictures in A's cache, used a day ago and older, and a
        # temporary file left two hours ago; then A starts again.
        self.stop(a)
        thumbs = os.path.join(a.home, "thumbs")
        now = time.time()
        names = []
        for i in range(32):
            key = "%064x" % (0xABC0000 + i)
            os.makedirs(os.path.join(thumbs, key[:4]), exist_ok=True)
            p = os.path.join(thumbs, key[:4], key + ".jpg")
            with open(p, "wb") as f:
                f.write(b"\xff\xd8" + b"x" * 65532 + b"\xff\xd9")
            os.utime(p, (now - 86400 - 3600 * (32 - i),) * 2)  # the first is the oldest
            names.append(p)
        old_tmp = os.path.join(thumbs, "0000", "left.jpg.Ab12Cd.tmp")
        with open(old_tmp, "wb") as f:
            f.write(b"x" * 1000)
        os.utime(old_tmp, (now - 7200,) * 2)
        self.start(a)
        base.wait_for("the trim's line", lambda: "thumbnail cache trimmed" in a.log(), api.BOUND)
        line = [ln for ln in a.log().splitlines() if "thumbnail cache trimmed" in ln][0]
        self.assertIn("removed=20", line)
        self.assertIn("freed_bytes=%d" % (20 * 65536), line)
        self.assertIn("size_bytes=%d" % (12 * 65536), line)

        def cache_files():
            out = {}
            for root, _, files in os.walk(thumbs):
                for n in files:
                    out[os.path.join(root, n)] = os.stat(os.path.join(root, n))
            return out

        left = cache_files()
        self.assertLessEqual(sum(st.st_size for st in left.values()), 838860)
        self.assertEqual(sorted(left), sorted(names[20:]), "the oldest and the old temporary file are gone")

        # B asks for the thumbnail: one new file in A's cache.
        image = "/api/remote/%s/image?share=%s&path=IMG_0002.JPG&kind=thumb" % (a_id, share)

        def ask():
            status, _, raw = self.call_long(b, "GET", image)
            return raw if status == 200 else None

        first = base.wait_for("the thumbnail from A", ask, api.BOUND)
        made = sorted(set(cache_files()) - set(left))
        self.assertEqual(len(made), 1, made)
        with open(made[0], "rb") as f:
            self.assertEqual(f.read(), first)
        # Asked again: the same file, only touched.
        os.utime(made[0], (now - 86400,) * 2)
        status, _, again = self.call_long(b, "GET", image)
        self.assertEqual((status, again), (200, first))
        after = cache_files()
        self.assertEqual(sorted(after), sorted(list(left) + made))
        self.assertGreater(after[made[0]].st_mtime, now - 60)
        # The photo touched: another key, a second file.
        os.utime(photo, (now + 5, now + 5))
        status, _, _ = self.call_long(b, "GET", image)
        self.assertEqual(status, 200)
        self.assertEqual(len(set(cache_files()) - set(left)), 2)


if __name__ == "__main__":
    unittest.main()
