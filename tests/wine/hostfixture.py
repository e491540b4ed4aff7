#!/usr/bin/python3
"""The TDS fixture's host side for Windows suites under wine (tests/wine/run.sh
starts it before wine). wine runs a host program for a Windows one but hands
it no pipes, so the Windows fixture (tests/tds/tdsfixture.cpp) asks this helper
over loopback TCP to start the realm and the servers it would start itself.

    hostfixture.py REALM_DIR PORT_FILE

Listens on 127.0.0.1; writes its port into PORT_FILE once it does. The realm
lives in REALM_DIR, where run.sh pointed the Kerberos variables of wine's
Unix side (the driver reads those, never the Windows environment).

Each connection sends one JSON line and gets one back:
    {"do": "realm-start"}  -> {"dir": ..., "certs": ..., "env": {...}}
    {"do": "realm-stop"}   -> {}
    {"do": "ticket", "present": false|true}
                           -> {}; the user's ticket cache moved aside, or back
    {"do": "server", "args": [...]}
                           -> {"port": n} (0: it did not start); the server
                              runs until the client sends a line or
                              the connection closes, then
                              {"stopped": true} once it has gone
    {"do": "relay", "args": [...]}
                           -> the same for tests/tds/relay.py
A failure answers {"error": "..."}. Ends when its stdin closes.
"""
import json
import os
import shlex
import socket
import subprocess
import sys
import threading

TDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tds")
REALM_DIR = sys.argv[1]
CERTS = REALM_DIR + "-certs"
realm_env = {}


def realm_start():
    p = subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "start", REALM_DIR],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        return {"error": "realm.sh start: " + p.stderr.strip()}
    with open(os.path.join(REALM_DIR, "env")) as f:
        for line in f:
            if line.startswith("export "):
                key, _, value = line[7:].strip().partition("=")
                realm_env[key] = shlex.split(value)[0] if value else ""
    p = subprocess.run(["bash", os.path.join(TDS, "testca.sh"), CERTS],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        return {"error": "testca.sh: " + p.stderr.strip()}
    return {"dir": REALM_DIR, "certs": CERTS, "env": realm_env}


def realm_stop():
    subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "stop", REALM_DIR], stdin=subprocess.DEVNULL)
    return {}


def ticket(present):
    # The cache run.sh's KRB5CCNAME names; aside, the driver finds none.
    cache = realm_env.get("KRB5CCNAME", "")[len("FILE:"):]
    if not cache:
        return {"error": "no realm"}
    src, dst = (cache + ".aside", cache) if present else (cache, cache + ".aside")
    if os.path.exists(src):
        os.replace(src, dst)
    return {}


def send(conn, answer):
    conn.sendall((json.dumps(answer) + "\n").encode())


def server(conn, args, script="tds_server.py"):
    # The server's output goes to ours, which is the suite's.
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TDS, script)] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **realm_env))
    try:
        line = proc.stdout.readline().decode().strip()
        port = int(line[5:]) if line.startswith("PORT ") else 0
        if port:
            subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "add-service", REALM_DIR, "localhost", str(port)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        send(conn, {"port": port})
        conn.recv(4096)  # "stop", or the end of the connection
    finally:
        proc.stdin.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(2)
    send(conn, {"stopped": True})


def serve(conn):
    with conn:
        try:
            request = json.loads(conn.makefile("rb").readline())
            what = request.get("do")
            if what == "realm-start":
                send(conn, realm_start())
            elif what == "realm-stop":
                send(conn, realm_stop())
            elif what == "ticket":
                send(conn, ticket(bool(request.get("present"))))
            elif what == "server":
                server(conn, request.get("args", []))
            elif what == "relay":
                server(conn, request.get("args", []), "relay.py")
            else:
                send(conn, {"error": "unknown request %r" % what})
        except (OSError, ValueError) as e:
            try:
                send(conn, {"error": str(e)})
            except OSError:
                pass


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, sys.argv[2])

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    if realm_env:
        realm_stop()


if __name__ == "__main__":
    main()
