#!/usr/bin/env python3
"""The network anchor of the shell benches: one file over one TLS connection
(TLS 1.3, AES-GCM, OpenSSL through Python's ssl module), written by the
receiver and synced before it answers. It stands for what the machine does
for an encrypted copy with one layer of sealing and no protocol of its own.

  tls_copy.py serve ADDR PORT DIR OUT   one connection: its size (8 bytes,
                                         big-endian), then as many bytes into
                                         OUT, fsync, then one byte back; a
                                         certificate of its own in DIR, and
                                         DIR/tls.ready while it listens
  tls_copy.py send ADDR PORT FILE       the file, then waits for that byte
"""
import os
import socket
import ssl
import subprocess
import sys

BLOCK = 1 << 20


def serve(addr, port, folder, out):
    cert, key = os.path.join(folder, "tls.crt"), os.path.join(folder, "tls.key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=bench", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ready = os.path.join(folder, "tls.ready")
    with socket.create_server((addr, int(port))) as listener:
        open(ready, "w").close()
        conn, _ = listener.accept()
        os.unlink(ready)
        with ctx.wrap_socket(conn, server_side=True) as tls:
            buf = bytearray(BLOCK)
            view = memoryview(buf)
            fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                head = b""
                while len(head) < 8:
                    more = tls.recv(8 - len(head))
                    if not more:
                        sys.exit("the sender left before its size")
                    head += more
                left = int.from_bytes(head, "big")
                while left > 0:
                    n = tls.recv_into(buf, min(left, BLOCK))
                    if n == 0:
                        sys.exit("the sender left early")
                    os.write(fd, view[:n])
                    left -= n
                os.fsync(fd)
            finally:
                os.close(fd)
            tls.sendall(b"k")


def send(addr, port, path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    # A bench on a private link: the server's certificate is made per run.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((addr, int(port))) as raw, ctx.wrap_socket(raw) as tls:
        tls.sendall(os.path.getsize(path).to_bytes(8, "big"))
        with open(path, "rb") as f:
            while True:
                block = f.read(BLOCK)
                if not block:
                    break
                tls.sendall(block)
        if tls.recv(1) != b"k":
            sys.exit("no answer from the receiver")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "send":
        send(*sys.argv[2:])
    else:
        sys.exit(__doc__)
