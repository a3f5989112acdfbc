#!/usr/bin/env python3
"""Known answers for the transfer keys, sealed frames, control seals, sealed
hellos, sealed acknowledgements and session frames, computed from their
definitions with the Python `cryptography` package, independently of the C++
code. Run once; the output, frames_vectors.inc, is checked in and included by
the C++ tests:

    python3 frames_vectors.py > frames_vectors.inc
"""

import base64
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

OUT = []


def emit(name, value):
    if isinstance(value, (bytes, bytearray)):
        value = value.hex()
    OUT.append('V("%s", "%s")' % (name, value))


def lp(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">H", len(b)) + b


def ctr(n):
    return b"\0" * 4 + struct.pack(">Q", n)


def x25519(priv):
    k = X25519PrivateKey.from_private_bytes(priv)
    return k, k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def transfer_keys(own_priv, other_pub, salt, sender, receiver):
    shared = X25519PrivateKey.from_private_bytes(own_priv).exchange(X25519PublicKey.from_public_bytes(other_pub))
    suffix = ("|" + sender + "|" + receiver).encode()
    return {label: hkdf(shared, salt, ("vumo-%s-v1" % label).encode() + suffix) for label in ("meta", "data", "ctrl")}


def seal_frame(data_key, seq, kind, plain):
    return bytes([kind]) + AESGCM(data_key).encrypt(ctr(seq), plain, bytes([kind]))


def seal_control(ctrl_key, nonce, kind, ref, plain):
    aad = lp("vumo-ctrl-v1") + lp(kind) + lp(ref)
    return nonce + AESGCM(ctrl_key).encrypt(nonce, plain, aad)


A_PRIV = bytes(range(0x01, 0x21))
B_PRIV = bytes(range(0x21, 0x41))
_, A_PUB = x25519(A_PRIV)
_, B_PUB = x25519(B_PRIV)
A_ID = "k7m2q4xw9p3r5t6y"
B_ID = "b3n8v2c6z4l9h7j5"
SALT = bytes(range(0x40, 0x60))

emit("a.priv", A_PRIV)
emit("a.pub", A_PUB)
emit("b.priv", B_PRIV)
emit("b.pub", B_PUB)
emit("salt", SALT)

# Keys of the direction a -> b, and of b -> a (the ids swapped).
ab = transfer_keys(A_PRIV, B_PUB, SALT, A_ID, B_ID)
assert ab == transfer_keys(B_PRIV, A_PUB, SALT, A_ID, B_ID)
ba = transfer_keys(A_PRIV, B_PUB, SALT, B_ID, A_ID)
for label in ("meta", "data", "ctrl"):
    emit("ab.%s" % label, ab[label])
    emit("ba.%s" % label, ba[label])

# Meta seal: all-zero nonce, additional data "meta".
META = b'{"name":"photo.jpg","size":1234,"mtime":1700000000000,"seal_ack":true}'
emit("meta.plain", META)
emit("meta.sealed", AESGCM(ab["meta"]).encrypt(b"\0" * 12, META, b"meta"))

# Control seals with a fixed nonce.
CTRL_NONCE = bytes(range(0xA0, 0xAC))
REF = "0123456789abcdef0123456789abcdef"
ACK_INNER = b'{"ok":true,"sha256":"' + hashlib.sha256(b"file").hexdigest().encode() + b'","saved_as":"photo.jpg"}'
emit("ctrl.nonce", CTRL_NONCE)
emit("ctrl.ref", REF.encode())
emit("ctrl.ack.plain", ACK_INNER)
ack_seal = seal_control(ab["ctrl"], CTRL_NONCE, "ack", REF, ACK_INNER)
emit("ctrl.ack.sealed", ack_seal)
emit("ctrl.hello.plain", b"{}")
emit("ctrl.hello.sealed", seal_control(ab["ctrl"], CTRL_NONCE, "hello", "", b"{}"))

# The sealed acknowledgement as it travels: only "ok" (always written) and "sealed".
emit("ack.wire", ('{"ok":false,"sealed":"%s"}' % base64.b64encode(ack_seal).decode()).encode())

# Data frames.
emit("frame.chunk0", seal_frame(ab["data"], 0, 0, b"hello frames"))
emit("frame.chunk3.empty", seal_frame(ab["data"], 3, 0, b""))
FILE_SHA = hashlib.sha256(b"file").digest()
emit("frame.trailer4", seal_frame(ab["data"], 4, 1, struct.pack(">Q", 262145) + FILE_SHA))

# Sealed hello between two whole identities (device id from the signing
# key): keys from a fresh salt, control seal of the HelloSealed JSON with
# kind "hello" and an empty ref.
def device_id(sign_seed):
    pub = Ed25519PrivateKey.from_private_bytes(sign_seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b32encode(hashlib.sha256(pub).digest()[:10]).decode().lower().rstrip("=")


A_SIGN = bytes(range(0xE0, 0x100))
B_SIGN = bytes(range(0xC0, 0xE0))
HELLO_A_ID = device_id(A_SIGN)
HELLO_B_ID = device_id(B_SIGN)
HELLO_SALT = bytes(range(0x60, 0x80))
HELLO_PLAIN = b'{"direct":{"addrs":["192.168.1.20"],"port":40001},"family":{"common":"c1"}}'
hk = transfer_keys(A_PRIV, B_PUB, HELLO_SALT, HELLO_A_ID, HELLO_B_ID)
emit("hello.a.sign", A_SIGN)
emit("hello.b.sign", B_SIGN)
emit("hello.a.id", HELLO_A_ID.encode())
emit("hello.b.id", HELLO_B_ID.encode())
emit("hello.salt", HELLO_SALT)
emit("hello.plain", HELLO_PLAIN)
hello_sealed = seal_control(hk["ctrl"], CTRL_NONCE, "hello", "", HELLO_PLAIN)
emit("hello.sealed", hello_sealed)
# The whole hello as it travels: features, then the salt and the seal; no
# plain "direct".
emit("hello.wire", ('{"features":["batch","sealed_ctrl"],"salt":"%s","sealed":"%s"}' % (
    base64.b64encode(HELLO_SALT).decode(), base64.b64encode(hello_sealed).decode())).encode())

# Session: the salt is the opener's 32 bytes then the owner's; each end's
# send keys use (own id, other id). The opener is a.
SESSION_SALT = bytes(range(0x80, 0xA0)) + bytes(range(0xC0, 0xE0))
a_send = transfer_keys(A_PRIV, B_PUB, SESSION_SALT, A_ID, B_ID)
b_send = transfer_keys(B_PRIV, A_PUB, SESSION_SALT, B_ID, A_ID)
emit("session.salt", SESSION_SALT)
emit("session.a_send.data", a_send["data"])
emit("session.b_send.data", b_send["data"])
HEAD = b'{"op":"list","path":"/"}'
TAIL = b"tail bytes"
message = struct.pack(">I", len(HEAD)) + HEAD + TAIL
emit("session.msg1", message)
emit("session.msg1.frame0", seal_frame(a_send["data"], 0, 0, b"\x00" + message))
# A second message from a, cut in two pieces, the second being "xyz".
message2 = struct.pack(">I", 2) + b"{}" + b"\x5a" * (262143 - 6) + b"xyz"
assert len(message2) == 262146
emit("session.msg2.frame1.sha256", hashlib.sha256(seal_frame(a_send["data"], 1, 0, b"\x01" + message2[:262143])).digest())
emit("session.msg2.frame2", seal_frame(a_send["data"], 2, 0, b"\x00" + message2[262143:]))
emit("session.b.frame0", seal_frame(b_send["data"], 0, 0, b"\x00" + message))

print("// Generated by frames_vectors.py; do not edit.")
print("\n".join(OUT))
