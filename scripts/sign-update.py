#!/usr/bin/env python3
"""Signs release manifests ("version.json") for the updater.

  sign-update.py pubkey KEY.pem
      prints the key's public half in the form VUMO_UPDATE_PUBLIC_KEY takes
      (standard base64 of the 32-byte Ed25519 key)
  sign-update.py sign KEY.pem VERSION PLATFORM=ARCHIVE...
      prints the signed manifest naming each archive by its file name, with
      its SHA-256 and size; publish it as version.json beside the archives

KEY.pem is an Ed25519 private key (openssl genpkey -algorithm ed25519 -out
KEY.pem). The release key is kept away from the source tree; the tests sign
with a key of their own (tests/e2e/testdata/update-test-key.pem), which no
release build trusts. Signing goes through the openssl command.

The signature covers the label "vumo-update-v1", the version and, for every
platform in byte order, the platform, the archive's name, its digest and its
size in decimal, each field preceded by its length in two bytes, big-endian
(app/update/manifest.hpp).
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

LABEL = "vumo-update-v1"


def lp(text):
    data = text.encode("utf-8")
    if len(data) > 65535:
        raise SystemExit("field too long: %r" % text[:40])
    return len(data).to_bytes(2, "big") + data


def signed_bytes(manifest):
    out = lp(LABEL) + lp(manifest["version"])
    files = manifest["files"]
    for platform in sorted(files, key=lambda p: p.encode("utf-8")):
        f = files[platform]
        out += lp(platform) + lp(f["name"]) + lp(f["sha256"]) + lp(str(f["size"]))
    return out


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def public_key(key_path):
    der = openssl("pkey", "-in", key_path, "-pubout", "-outform", "DER")
    return base64.b64encode(der[-32:]).decode()


def sign(key_path, manifest):
    with tempfile.NamedTemporaryFile() as msg:
        msg.write(signed_bytes(manifest))
        msg.flush()
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", key_path, "-in", msg.name)
    if len(sig) != 64:
        raise SystemExit("openssl gave no Ed25519 signature")
    signed = dict(manifest)
    signed["signature"] = base64.b64encode(sig).decode()
    return signed


def describe(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
            size += len(chunk)
    return {"name": os.path.basename(path), "sha256": h.hexdigest(), "size": size}


def main(argv):
    if len(argv) == 3 and argv[1] == "pubkey":
        print(public_key(argv[2]))
        return 0
    if len(argv) >= 5 and argv[1] == "sign":
        files = {}
        for spec in argv[4:]:
            platform, sep, path = spec.partition("=")
            if not sep or not platform or not path:
                raise SystemExit("expected PLATFORM=ARCHIVE, got " + spec)
            files[platform] = describe(path)
        print(json.dumps(sign(argv[2], {"version": argv[3], "files": files}), indent=2))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
