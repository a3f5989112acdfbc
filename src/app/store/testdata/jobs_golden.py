#!/usr/bin/env python3
"""Writes the expected "jobs.json" files for the job store tests from the
file rules alone: "[", each job's compact object (keys in field order, keys
that may be omitted left out when empty) followed by a line feed, "," before
every job but the first, and "]"; "<", ">", "&", U+2028 and U+2029 escaped;
floats in the shortest form, plain between 1e-6 and 1e21, else as 1e-7.

Run once; its output files are kept beside it."""
import base64
import json

NOW = 1767000000000  # the test clock when the three jobs are added


def fmt_float(x):
    a = abs(x)
    if a != 0 and (a < 1e-6 or a >= 1e21):
        s = repr(float(x))  # shortest round trip, e.g. 2.5e-07
        mant, exp = s.split("e")
        sign = exp[0]
        digits = exp[1:].lstrip("0") or "0"
        return mant + "e" + sign + digits
    if float(x).is_integer():
        return str(int(x))
    return repr(float(x))


def line(fields):
    parts = []
    for k, v in fields:
        if isinstance(v, float):
            val = fmt_float(v)
        else:
            val = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
        parts.append(json.dumps(k) + ":" + val)
    s = "{" + ",".join(parts) + "}"
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(ch, esc)
    return s


def jobs_file(lines):
    if not lines:
        return "[]"
    return "[" + "".join(("," if i else "") + l + "\n" for i, l in enumerate(lines)) + "]"


a = [
    ("id", "0123456789abcdef0123456789abcdef"), ("direction", "out"),
    ("vumo_id", "abcdefghijklmnop"), ("name", "Photos/été <2026> & co.jpg"),
    ("size", 1048576), ("mtime", 1766000000123),
    ("source_path", "/home/u/Photos/été <2026> & co.jpg"),
    ("group_id", "g1"), ("group_name", "Photos"),
    ("state", "running"), ("transferred", 524288), ("rate", 1536.25),
    ("attempts", 0), ("created_at", NOW), ("updated_at", NOW),
    ("started_at", 1767000000500),
    ("checkpoints", [{"offset": 262144,
                      "state": base64.b64encode(bytes(range(10))).decode()}]),
    ("solo", True), ("direct_only", True), ("backup_key", "photo:42"),
]
b = [
    ("id", "fedcba9876543210fedcba9876543210"), ("direction", "in"),
    ("vumo_id", "qrstuvwxyz234567"), ("name", "line\u2028sep\u2029para.txt"),
    ("size", 0), ("mtime", 0),
    ("part_path", "/dl/x.1234abcd.vumopart"), ("saved_as", "/dl/x"),
    ("share_id", "s1"), ("share_dir", "sub/dir"),
    ("state", "done"), ("transferred", 0), ("rate", 0.0), ("attempts", 0),
    ("created_at", NOW + 1), ("updated_at", NOW), ("finished_at", 1767000009000),
    ("sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    ("notify_vumo", "resume"),
]
c = [
    ("id", "c"), ("direction", "out"), ("vumo_id", "v"), ("name", ""),
    ("size", 5), ("mtime", -1), ("spooled", True), ("group_dir", "/dl/g"),
    ("state", "retrying"), ("transferred", 0), ("rate", 2.5e-7),
    ("error", "timeout"), ("attempts", 3), ("next_attempt_at", 1767000060000),
    ("created_at", NOW + 2), ("updated_at", NOW),
]

with open("jobs_three.json", "w", encoding="utf-8", newline="") as f:
    f.write(jobs_file([line(a), line(b), line(c)]))
with open("jobs_empty.json", "w", encoding="utf-8", newline="") as f:
    f.write(jobs_file([]))
