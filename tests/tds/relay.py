#!/usr/bin/python3
"""A man in the middle for the encryption suites: relays loopback TCP to a
fixture server and tampers with the PRELOGIN exchange, relaying everything
else (the TLS handshake included) byte for byte.

    /usr/bin/python3 tests/tds/relay.py --to PORT --mode MODE

    client-off     the client's PRELOGIN asks for no encryption (OFF)
    server-off     the server's answer says it encrypts the login only (OFF)
    server-notsup  the server's answer says it cannot encrypt (NOT_SUP)
    strip          the client's PRELOGIN never reaches the server: the relay
                   answers it (NOT_SUP) and relays the rest, so the server
                   gets the login with no PRELOGIN before it
    watch          nothing: it only relays, and records

--record FILE: a JSON line for each connection once it ends, saying what
crossed from the client: {"conn": 1, "client_bytes": 517, "client_first":
"TLS", "client_tls_only": true}; client_first is "TLS" (a TLS handshake
record), "PRELOGIN" or the first byte in hex; client_tls_only, whether all
the client sent was TLS records, so nothing of TDS in clear.

Listens on 127.0.0.1; prints "PORT <n>" first, then nothing; serves any
number of connections until its stdin closes (or --max-seconds pass).
"""

import argparse
import json
import socket
import struct
import sys
import threading
import time

PRELOGIN, REPLY = 0x12, 0x04
OFF, NOT_SUP = 0x00, 0x02


def read_message(sock):
    """(raw bytes, type, payload) of one whole TDS message, or None at EOF."""
    raw, payload, ptype = b"", b"", None
    while True:
        head = recv_exact(sock, 8)
        if head is None:
            return None
        ptype, status, length = struct.unpack(">BBH", head[:4])
        body = recv_exact(sock, length - 8)
        if body is None:
            return None
        raw += head + body
        payload += body
        if status & 0x01:
            return raw, ptype, payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def with_encryption(payload, value):
    """The PRELOGIN payload with its ENCRYPTION option set to value."""
    out, i = bytearray(payload), 0
    while i + 5 <= len(out) and out[i] != 0xFF:
        opt, off, ln = struct.unpack(">BHH", out[i:i + 5])
        if opt == 0x01 and ln >= 1:
            out[off] = value
        i += 5
    return bytes(out)


def packet(ptype, payload):
    return struct.pack(">BBHHBB", ptype, 0x01, len(payload) + 8, 0, 1, 0) + payload


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Tap:
    """The client's socket, keeping what it sends for the record."""

    def __init__(self, sock):
        self.sock, self.seen = sock, bytearray()

    def recv(self, n):
        data = self.sock.recv(n)
        self.seen += data
        return data

    def __getattr__(self, name):
        return getattr(self.sock, name)


def tls_records_only(data):
    i = 0
    while i + 5 <= len(data):
        if data[i] not in (20, 21, 22, 23) or data[i + 1] != 3:
            return False
        i += 5 + struct.unpack(">H", data[i + 3:i + 5])[0]
    return len(data) > 0 and i >= len(data)


def crossed(number, seen):
    first = ("TLS" if seen[:1] == b"\x16" else "PRELOGIN" if seen[:1] == bytes([PRELOGIN])
             else seen[:1].hex() or "nothing")
    return {"conn": number, "client_bytes": len(seen), "client_first": first,
            "client_tls_only": tls_records_only(bytes(seen))}


def serve(client, args, number=0):
    client = Tap(client)
    server = None
    try:
        # Only a PRELOGIN is read as TDS; anything else (TLS from the first
        # byte, as TDS 8 starts) is relayed as it comes.
        if args.mode == "watch" or client.sock.recv(1, socket.MSG_PEEK) != bytes([PRELOGIN]):
            first = (b"", None, b"")
        else:
            first = read_message(client)
        if first is None:
            return
        raw, ptype, payload = first
        server = socket.create_connection(("127.0.0.1", args.to))
        if ptype == PRELOGIN and args.mode == "strip":
            answer = b"".join([struct.pack(">BHH", 0x00, 11, 6), struct.pack(">BHH", 0x01, 17, 1),
                               b"\xff", b"\x10\x00\x00\x00\x00\x00", bytes([NOT_SUP])])
            client.sendall(packet(REPLY, answer))
        elif ptype == PRELOGIN:
            if args.mode == "client-off":
                raw = packet(PRELOGIN, with_encryption(payload, OFF))
            server.sendall(raw)
            reply = read_message(server)
            if reply is None:
                return
            raw, _, payload = reply
            if args.mode in ("server-off", "server-notsup"):
                raw = packet(REPLY, with_encryption(payload, OFF if args.mode == "server-off" else NOT_SUP))
            client.sendall(raw)
        else:
            server.sendall(raw)
        t = threading.Thread(target=pipe, args=(server, client), daemon=True)
        t.start()
        pipe(client, server)
        t.join(5)
    except OSError:
        pass
    finally:
        for s in (client, server):
            if s is not None:
                s.close()
        if args.record:
            with RECORD_LOCK, open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(crossed(number, client.seen)) + "\n")


RECORD_LOCK = threading.Lock()


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--mode", required=True,
                    choices=["client-off", "server-off", "server-notsup", "strip", "watch"])
    ap.add_argument("--record", help="JSON lines of what crossed from each client")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args(argv)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept():
        number = 0
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            number += 1
            threading.Thread(target=serve, args=(client, args, number), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    deadline = time.monotonic() + args.max_seconds
    stdin_done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stdin_done.set()), daemon=True).start()
    while not stdin_done.is_set() and time.monotonic() < deadline:
        stdin_done.wait(0.2)
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
