#!/usr/bin/env python3
"""Computes the known-answer vectors of the code agreement, pairing and
one-time codes, invitations, nearby seals and direct-link signatures, from
their definitions alone, independently of the C++ code. Its output is kept
beside it as vectors.txt, which the C++ tests read; they never run this.

Run from this folder: python3 vectors.py > vectors.txt
Needs the `cryptography` package (Ed25519, X25519, HKDF, AES-GCM) and the
pure-Python ristretto255 in src/crypto/testdata."""
import base64
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "crypto", "testdata"))
import ristretto255 as r255  # noqa: E402

OUT = []


def emit(name, value):
    if isinstance(value, (bytes, bytearray)):
        value = value.hex()
    assert " " not in str(value) and "\n" not in str(value), name
    OUT.append("%s %s" % (name, value))


def sha256(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def seed(label):
    return sha256(b"vumo vector " + label.encode())


def lp(b):
    assert len(b) <= 0xFFFF
    return struct.pack(">H", len(b)) + b


def hkdf(ikm, salt, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def raw_pub(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# ---- cards (canonical form: lp of id, name, sign_pub, kx_pub) ----
def make_card(who, name):
    sign = ed25519.Ed25519PrivateKey.from_private_bytes(seed(who + " sign"))
    kx = x25519.X25519PrivateKey.from_private_bytes(seed(who + " kx"))
    sign_pub = raw_pub(sign)
    dev_id = base64.b32encode(sha256(sign_pub)[:10]).decode().lower()
    assert len(dev_id) == 16 and "=" not in dev_id
    canonical = lp(dev_id.encode()) + lp(name.encode("utf-8")) + lp(sign_pub) + lp(raw_pub(kx))
    emit("card.%s.id" % who, dev_id)
    emit("card.%s.name" % who, name.encode("utf-8"))
    emit("card.%s.sign_pub" % who, sign_pub)
    emit("card.%s.kx_pub" % who, raw_pub(kx))
    return sign, dev_id, canonical


owner_sign, owner_id, owner_card = make_card("owner", "Mac de Léa")
joiner_sign, joiner_id, joiner_card = make_card("joiner", "Pixel 8")
emit("card.owner", owner_card)
emit("card.joiner", joiner_card)

# ---- code-based key agreement and pairing tags ----


def generator(label, code_id, secret):
    h = hashlib.sha512(label + b"\0" + code_id + b"\0" + secret).digest()
    return r255.from_uniform(h)


def pake(prefix, label, code_id, secret):
    g_enc = generator(label, code_id, secret)
    g = r255.decode(g_enc)
    emit(prefix + ".label", label.decode())
    emit(prefix + ".code_id", code_id.decode())
    emit(prefix + ".secret", secret.decode())
    emit(prefix + ".generator", g_enc)
    rand_owner = hashlib.sha512(b"vumo vector " + prefix.encode() + b" owner scalar").digest()
    rand_joiner = hashlib.sha512(b"vumo vector " + prefix.encode() + b" joiner scalar").digest()
    y_owner = int.from_bytes(rand_owner, "little") % r255.L
    y_joiner = int.from_bytes(rand_joiner, "little") % r255.L
    share_owner = r255.encode(r255.mul(y_owner, g))
    share_joiner = r255.encode(r255.mul(y_joiner, g))
    k_owner = r255.encode(r255.mul(y_owner, r255.decode(share_joiner)))
    k_joiner = r255.encode(r255.mul(y_joiner, r255.decode(share_owner)))
    assert k_owner == k_joiner
    key = sha256(b"vumo-cpace-session-v1", k_owner, share_owner, share_joiner)
    emit(prefix + ".owner_random", rand_owner)
    emit(prefix + ".joiner_random", rand_joiner)
    emit(prefix + ".owner_share", share_owner)
    emit(prefix + ".joiner_share", share_joiner)
    emit(prefix + ".session_key", key)
    return key


def pair_tag(key, role, first, second):
    return hmac.new(key, b"vumo-pair-tag-v1\0" + role + b"\0" + first + second, hashlib.sha256).digest()


pair_key = pake("pake", b"vumo-cpace-v1", b"0427", b"09381264")
emit("pake.tag_initiator", pair_tag(pair_key, b"initiator", owner_card, joiner_card))
emit("pake.tag_responder", pair_tag(pair_key, b"responder", owner_card, joiner_card))

# ---- one-time codes and channel ----
DAMM = [
    [0, 3, 1, 7, 5, 9, 8, 6, 4, 2],
    [7, 0, 9, 2, 1, 5, 4, 8, 6, 3],
    [4, 2, 0, 6, 8, 7, 1, 3, 5, 9],
    [1, 7, 5, 0, 9, 8, 3, 4, 2, 6],
    [6, 1, 2, 3, 0, 4, 5, 9, 7, 8],
    [3, 6, 7, 4, 2, 0, 9, 5, 8, 1],
    [5, 8, 6, 9, 7, 2, 0, 1, 3, 4],
    [8, 9, 4, 5, 3, 6, 2, 0, 1, 7],
    [9, 4, 3, 8, 6, 1, 7, 2, 0, 5],
    [2, 5, 8, 1, 4, 3, 6, 7, 9, 0],
]
# The table is a quasigroup with a zero diagonal and weakly totally
# anti-symmetric, the properties the check relies on.
for i in range(10):
    assert sorted(DAMM[i]) == list(range(10)) and sorted(r[i] for r in DAMM) == list(range(10))
    assert DAMM[i][i] == 0
for c in range(10):
    for x in range(10):
        for y in range(10):
            if x != y:
                assert DAMM[DAMM[c][x]][y] != DAMM[DAMM[c][y]][x]


def damm(digits):
    interim = 0
    for ch in digits:
        interim = DAMM[interim][int(ch)]
    return interim


assert damm("572") == 4  # the usual worked example


def format_once(code_id, secret):
    d = code_id + secret
    d += str(damm(d))
    return "-".join([d[0:4], d[4:7], d[7:10], d[10:13]])


for i, (cid, sec) in enumerate([("0427", "09381264"), ("0000", "00000000"), ("9999", "99999999"),
                                 ("1234", "56789012"), ("5310", "00720458")]):
    emit("once_code.%d.code_id" % i, cid)
    emit("once_code.%d.secret" % i, sec)
    emit("once_code.%d.text" % i, format_once(cid, sec))

once_key = pake("once_pake", b"vumo-once-cpace-v1", b"5310", b"00720458")
emit("once.pipe_id", hkdf(once_key, None, b"vumo-once-pipe-v1", 16).hex())
sender_nonce = seed("once sender nonce")
receiver_nonce = seed("once receiver nonce")
emit("once.sender_nonce", sender_nonce)
emit("once.receiver_nonce", receiver_nonce)
salt = sender_nonce + receiver_nonce
from_sender = hkdf(once_key, salt, b"amlf-hbkr-iifo-zoowxi-c4", 32)
from_receiver = hkdf(once_key, salt, b"drdy-gifn-tycc-ycbmdbzm-r4", 32)


def once_frame(key, n, kind, plain):
    nonce = b"\0" * 4 + struct.pack(">Q", n)
    return bytes([kind]) + AESGCM(key).encrypt(nonce, plain, bytes([kind]))


frames = [
    ("sender", 0, 0, b"first chunk of the file"),
    ("sender", 1, 0, b""),
    ("sender", 2, 1, b'{"t":"done","index":0}'),
    ("receiver", 0, 1, b'{"t":"ok"}'),
]
for i, (who, n, kind, plain) in enumerate(frames):
    key = from_sender if who == "sender" else from_receiver
    emit("once.frame.%d.from" % i, who)
    emit("once.frame.%d.kind" % i, kind)
    emit("once.frame.%d.plain" % i, plain.hex() if plain else "-")
    emit("once.frame.%d.sealed" % i, once_frame(key, n, kind, plain))

# ---- invitations ----
invite_secret = seed("invite secret")
emit("invite.secret", invite_secret)
code = "vumo-invite-" + base64.urlsafe_b64encode(invite_secret).decode().rstrip("=")
assert len(code) == 55
emit("invite.code", code)
emit("invite.base_url", "https://relay.example.org//")
emit("invite.link", "https://relay.example.org" + "/i#" + code)
token = hmac.new(invite_secret, b"vumo-invite-token-v1", hashlib.sha256).digest()
tag_key = hmac.new(invite_secret, b"vumo-invite-mac-v1", hashlib.sha256).digest()
emit("invite.token", token)
emit("invite.token_hash", hashlib.sha256(token).hexdigest())
emit("invite.tag_key", tag_key)
invite_id = b"inv_5f2c9a71"
emit("invite.id", invite_id.decode())


def invite_tag(role, cards):
    return hmac.new(tag_key, b"vumo-invite-tag-v1\0" + role + b"\0" + invite_id + b"\0" + b"".join(cards),
                    hashlib.sha256).digest()


# The owner's card stands for the inviting device, the joiner's for the joining one.
emit("invite.join_tag", invite_tag(b"responder", [joiner_card]))
emit("invite.confirm_tag", invite_tag(b"initiator", [owner_card, joiner_card]))

# ---- nearby ----
ini_key = x25519.X25519PrivateKey.from_private_bytes(seed("nearby initiator"))
res_key = x25519.X25519PrivateKey.from_private_bytes(seed("nearby responder"))
ini_share, res_share = raw_pub(ini_key), raw_pub(res_key)
ini_nonce, res_nonce = seed("nearby initiator nonce")[:16], seed("nearby responder nonce")[:16]
exporter = seed("exporter")
emit("nearby.initiator_private", seed("nearby initiator"))
emit("nearby.responder_private", seed("nearby responder"))
emit("nearby.initiator_share", ini_share)
emit("nearby.responder_share", res_share)
emit("nearby.initiator_nonce", ini_nonce)
emit("nearby.responder_nonce", res_nonce)
emit("nearby.exporter", exporter)
emit("nearby.commit", sha256(b"vumo-nearby-commit-v1", lp(ini_share), lp(ini_nonce)))

files = [("photo.jpg", 123456), ("Résumé.pdf", 0), ("notes.txt", 9007199254740993)]


def send_purpose(files):
    h = b"vumo-nearby-files-v1" + struct.pack(">I", len(files))
    for name, size in files:
        h += lp(name.encode("utf-8")) + struct.pack(">q", size)
    return "send:" + hashlib.sha256(h).hexdigest()


for i, (name, size) in enumerate(files):
    emit("nearby.file.%d.name" % i, name.encode("utf-8").hex())
    emit("nearby.file.%d.size" % i, size)
emit("nearby.send_purpose", send_purpose(files))
emit("nearby.empty_purpose", send_purpose([]))


def transcript_hash(purpose, exp):
    fields = [purpose.encode(), owner_card, joiner_card, ini_share, res_share, ini_nonce, res_nonce, exp]
    return sha256(b"vumo-nearby-transcript-v1", *[lp(f) for f in fields])


def nearby_code(th):
    return "%04d" % (struct.unpack(">I", sha256(b"vumo-nearby-code-v1", th)[:4])[0] % 10000)


# The initiator is the owner's card, the responder the joiner's.
for purpose, tag in [("link", "link"), (send_purpose(files), "send")]:
    th = transcript_hash(purpose, exporter)
    emit("nearby.%s.transcript_hash" % tag, th)
    emit("nearby.%s.code" % tag, nearby_code(th))
    s1 = ini_key.exchange(x25519.X25519PublicKey.from_public_bytes(res_share))
    s2 = res_key.exchange(x25519.X25519PublicKey.from_public_bytes(ini_share))
    assert s1 == s2
    emit("nearby.%s.session_key" % tag, sha256(b"vumo-nearby-session-v1", lp(s1), lp(th)))

# An exporter value whose link code is below 1000, to show the zero padding.
for i in range(1000):
    exp = seed("exporter %d" % i)
    c = nearby_code(transcript_hash("link", exp))
    if int(c) < 1000:
        emit("nearby.padded.exporter", exp)
        emit("nearby.padded.code", c)
        break

# ---- direct-link handshake signatures ----
challenge = seed("direct challenge")
claim_nonce = seed("direct claim nonce")
pipe, role = "t_8c1f2e9d4b7a", "send"
emit("direct.dialer_seed", seed("owner sign"))
emit("direct.acceptor_seed", seed("joiner sign"))
emit("direct.from", owner_id)
emit("direct.to", joiner_id)
emit("direct.pipe", pipe)
emit("direct.role", role)
emit("direct.challenge", challenge)
emit("direct.claim_nonce", claim_nonce)
emit("direct.exporter", exporter)


def direct_bytes(label):
    return b"".join(lp(f) for f in [label, owner_id.encode(), joiner_id.encode(), pipe.encode(), role.encode(),
                                    challenge, claim_nonce, exporter])


emit("direct.dialer_bytes", direct_bytes(b"vumo-direct-v1 dialer"))
emit("direct.claim_sig", owner_sign.sign(direct_bytes(b"vumo-direct-v1 dialer")))
emit("direct.proof_sig", joiner_sign.sign(direct_bytes(b"vumo-direct-v1 acceptor")))

print("\n".join(OUT))
