#!/usr/bin/env python3
"""Computes the identity known answers used by identity_test.cpp with Python's
own libraries (hashlib, base64, cryptography), independently of the C++ code."""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

raw = serialization.Encoding.Raw
pub = serialization.PublicFormat.Raw

sign_seed = bytes(range(32))
kx_priv = bytes(range(32, 64))
sk = ed25519.Ed25519PrivateKey.from_private_bytes(sign_seed)
sign_pub = sk.public_key().public_bytes(raw, pub)
kx_pub = x25519.X25519PrivateKey.from_private_bytes(kx_priv).public_key().public_bytes(raw, pub)
device_id = base64.b32encode(hashlib.sha256(sign_pub).digest()[:10]).decode().rstrip("=").lower()
print("sign_pub", sign_pub.hex())
print("kx_pub", kx_pub.hex())
print("id", device_id)

t = 1700000000
text = "vumo-auth-v1\nGET\n/v1/control\n%d" % t
sig = sk.sign(text.encode())
print("auth", "Vumo %s %d %s" % (device_id, t, base64.urlsafe_b64encode(sig).decode().rstrip("=")))

stored = {"sign": base64.b64encode(sign_seed).decode(), "kx": base64.b64encode(kx_priv).decode()}
print("file", json.dumps(json.dumps(stored, indent=2)))
