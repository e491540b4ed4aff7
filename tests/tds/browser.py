#!/usr/bin/python3
"""A SQL Server browser for the suites: answers a client's request for an
instance's port (CLNT_UCAST_INST, 0x04 and the instance's name) on UDP 1434
of 127.0.0.1, as the service a real server runs does, and can be told to
answer as someone else on the network would.

    /usr/bin/python3 tests/tds/browser.py --instance NAME --tcp PORT \
        [--answer-as NAME] [--no-tcp] [--spoof-from ADDRESS] [--spoof-only] \
        [--record REC.jsonl] [--max-seconds N]

    --instance NAME    the instance this browser knows
    --tcp PORT         the TCP port it names for that instance
    --answer-as NAME   answer for this instance's name instead
    --no-tcp           name no TCP port (an instance on named pipes only)
    --spoof-from ADDRESS   before each answer of its own, another answer
                       goes from ADDRESS (127.0.0.2, say: Linux answers on
                       all of 127/8), naming the port of a hostile TCP
                       listener this process opens; what reaches that
                       listener is recorded
    --spoof-only       only the answer from ADDRESS, none of its own

Prints "READY" once listening, then nothing; stops when its stdin closes
(or --max-seconds pass).

Record file (JSON lines, flushed after each):
    {"event": "request", "from": "127.0.0.1", "kind": 4, "instance": "..."}
    {"event": "hostile"}   a connection to the hostile port, as it is taken
"""

import argparse
import json
import select
import socket
import sys
import threading
import time

BROWSER_PORT = 1434
CLNT_UCAST_INST, SVR_RESP = 0x04, 0x05


def answer(instance, port):
    text = "ServerName;KORVALUN;InstanceName;%s;IsClustered;No;Version;16.0.1000.6;" % instance
    if port is not None:
        text += "tcp;%d;" % port
    data = (text + ";").encode("ascii")
    return bytes([SVR_RESP]) + len(data).to_bytes(2, "little") + data


class Recorder:
    def __init__(self, path):
        self.path, self.lock = path, threading.Lock()

    def __call__(self, obj):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj) + "\n")


def hostile_listener(record):
    """A TCP port where nothing should ever arrive; every connection recorded."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def take(conn):
        record({"event": "hostile"})
        conn.settimeout(5)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=take, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--instance", required=True)
    ap.add_argument("--tcp", type=int, default=0)
    ap.add_argument("--answer-as")
    ap.add_argument("--no-tcp", action="store_true")
    ap.add_argument("--spoof-from")
    ap.add_argument("--spoof-only", action="store_true")
    ap.add_argument("--record")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args(argv)
    record = Recorder(args.record)

    own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    own.bind(("127.0.0.1", BROWSER_PORT))
    spoof = hostile = None
    if args.spoof_from:
        spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoof.bind((args.spoof_from, BROWSER_PORT))
        hostile = hostile_listener(record)
    print("READY", flush=True)

    deadline = time.monotonic() + args.max_seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([own, sys.stdin], [], [], 0.2)
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if own not in ready:
            continue
        data, peer = own.recvfrom(4096)
        instance = data[1:].split(b"\0", 1)[0].decode("latin-1") if data else ""
        record({"event": "request", "from": peer[0], "kind": data[0] if data else None, "instance": instance})
        if not data or data[0] != CLNT_UCAST_INST or instance.lower() != args.instance.lower():
            continue  # a browser answers no request for an instance it does not have
        if spoof:
            spoof.sendto(answer(instance, hostile.getsockname()[1]), peer)
        if not args.spoof_only:
            own.sendto(answer(args.answer_as or args.instance, None if args.no_tcp else args.tcp), peer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
