#!/usr/bin/python3
"""How long the built program waits, and what it shows meanwhile, against the
loopback TDS server made slow: the login, the first window, and Cancel.

    xvfb-run -a -s "-noreset -screen 0 1280x1024x24" python3 bench/waits.py [BUILD] [--only NAME]

BUILD is the build folder (default build/). For each case it starts a private
Kerberos realm's server (tests/tds) on a small catalog (12 groups of one
module and one entry), the program with a korvalun.ini naming that server
(encrypted, the test CA trusted), and watches the program's windows on the X
display. It prints, in seconds from the program's start: when the login was
done (the server got the first query), each window the program showed as it
came (its size tells them apart: the progress window, an error box, the main
window), when Cancel was given (the progress window closed as a window
manager closes it) and when the filling had then ended (the next window).
The program ends when its main window is closed; error boxes are closed too,
and what the program wrote to its error stream is shown.

The cases: an answer 1 s and 10 s after its request (--latency), and a server
that sends 50 bytes every 10 s (--trickle), each left alone and cancelled,
in the login or in the first query. The login timeout is the program's own
(15 s), as are the query timeout (30 s) and everything else.
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TDS = os.path.join(ROOT, "tests", "tds")

# name, server switches, when to cancel: None, "login" (1 s after the first
# window, before the first query came) or "query" (once the first query came)
CASES = [
    ("latency 1 s", ["--latency", "1000"], None),
    ("latency 1 s, cancelled in the login", ["--latency", "1000"], "login"),
    ("latency 1 s, cancelled in a query", ["--latency", "1000"], "query"),
    ("latency 10 s", ["--latency", "10000"], None),
    ("latency 10 s, cancelled in the login", ["--latency", "10000"], "login"),
    ("trickle 50 B / 10 s", ["--trickle", "50/10"], None),
    ("trickle 50 B / 10 s, cancelled in the login", ["--trickle", "50/10"], "login"),
    ("trickle 50 B / 10 s after a fast login, cancelled in a query",
     ["--trickle", "50/10", "--trickle-after-login"], "query"),
]


def catalog(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE ADMMA (MA001 NVARCHAR(20), MA002 NVARCHAR(80));
        CREATE TABLE FADMMC (MC001 NVARCHAR(20), MC002 NVARCHAR(80));
        CREATE TABLE FADMMB (MB001 NVARCHAR(20), MB002 NVARCHAR(80), MB003 NVARCHAR(20), MB004 NVARCHAR(20));
    """)
    for i in range(1, 13):
        a, c = "A%02d" % i, "C%02d" % i
        db.execute("INSERT INTO ADMMA VALUES (?, ?)", (a, "Group " + a))
        db.execute("INSERT INTO FADMMC VALUES (?, ?)", (c, "Module " + c))
        db.execute("INSERT INTO FADMMB VALUES (?, 'Entry', ?, ?)", ("B" + a[1:], c, a))
    db.commit()
    db.close()


def env_of(realm_dir):
    env = {}
    with open(os.path.join(realm_dir, "env")) as f:
        for line in f:
            line = line.strip()
            if line.startswith("export "):
                key, _, value = line[7:].partition("=")
                env[key] = value.strip("'\"")
    return env


def geometry(xwindow, title="Korvalun"):
    out = subprocess.run([xwindow, "geometry", title, "0"], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    x, y, w, h = map(int, out.stdout.split())
    return (w, h)


def queries(record):
    try:
        with open(record) as f:
            return sum(1 for line in f if json.loads(line).get("n"))
    except (OSError, ValueError):
        return 0


def run_case(name, switches, cancel, build, base, env, certs, db):
    record = os.path.join(base, "record-%d.jsonl" % abs(hash(name)))
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TDS, "tds_server.py"), "--catalog", db, "--record", record,
         "--keytab", env["REALM_SERVER_KEYTAB"], "--max-seconds", "600",
         "--encryption", "off", "--cert", os.path.join(certs, "localhost.pem"),
         "--key", os.path.join(certs, "localhost.key")] + switches,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **env))
    port = int(server.stdout.readline().split()[1])
    subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "add-service", env["REALM_DIR"], "localhost",
                    str(port)], check=True, capture_output=True, env=dict(os.environ, **env))
    config = os.path.join(base, "config")
    os.makedirs(os.path.join(config, "korvalun"), exist_ok=True)
    with open(os.path.join(config, "korvalun", "korvalun.ini"), "w") as f:
        f.write("[Catalog]\nServer=localhost,%d\nDatabase=KORVALUN\n"
                "[Encryption]\nTrust=file\nCAFile=%s\n" % (port, os.path.join(certs, "ca.pem")))
    xwindow = os.path.join(build, "tests", "window", "xwindow")
    program_env = dict(os.environ, **env)
    program_env["XDG_CONFIG_HOME"] = config
    program_env.pop("QT_QPA_PLATFORM", None)
    start = time.monotonic()
    errors = open(os.path.join(base, "stderr.txt"), "w+")
    program = subprocess.Popen([os.path.join(build, "src", "korvalun")], env=program_env,
                               stdout=subprocess.DEVNULL, stderr=errors)
    seen, login, cancelled, last = [], None, None, None
    first = None
    try:
        while program.poll() is None and time.monotonic() - start < 300:
            now = time.monotonic() - start
            if login is None and queries(record) > 0:
                login = now
            box = geometry(xwindow, "korvalun")  # an error box, titled after the program's file
            if box is not None:
                seen.append((round(now, 2), "error box"))
                if os.environ.get("WAITS_GRAB"):
                    subprocess.run([xwindow, "grab", "korvalun", os.environ["WAITS_GRAB"], "1"], capture_output=True)
                subprocess.run([xwindow, "close", "korvalun", "1"], capture_output=True)
                continue
            g = geometry(xwindow)
            if g != last:
                if g is not None:
                    seen.append((round(now, 2), g))
                    first = first or g
                last = g
            if g is not None:
                main = g[0] >= 600
                progress = g == first and not main
                if main:
                    subprocess.run([xwindow, "close", "Korvalun", "1"], capture_output=True)
                elif progress and cancelled is None and (
                        (cancel == "login" and login is None and now >= seen[0][0] + 1) or
                        (cancel == "query" and login is not None)):
                    subprocess.run([xwindow, "close", "Korvalun", "1"], capture_output=True)
                    cancelled = round(time.monotonic() - start, 2)
            time.sleep(0.05)
    finally:
        if program.poll() is None:
            program.kill()
        program.wait()
        server.stdin.close()
        server.wait()
    print("%s:" % name)
    print("  login done (first query at the server): %s" % ("%.2f" % login if login else "never"))
    for t, g in seen:
        if isinstance(g, str):
            print("  %6.2f  %s" % (t, g))
            continue
        kind = "main window" if g[0] >= 600 else ("progress window" if g == first else "another window")
        print("  %6.2f  %s %dx%d" % (t, kind, g[0], g[1]))
    if cancelled is not None:
        after = [t for t, g in seen if t > cancelled]
        print("  Cancel at %.2f; next window %s" % (cancelled, "%.2f s later" % (after[0] - cancelled)
                                                    if after else "never"))
    print("  program ended at %.2f, exit %d" % (time.monotonic() - start, program.returncode))
    with open(record) as f:
        for line in f:
            e = json.loads(line)
            if e.get("event") == "login" and not e.get("accepted"):
                print("  login refused by the server: %s" % e.get("error"))
    errors.seek(0)
    told = [l.rstrip() for l in errors if l.strip() and "propagateSizeHints" not in l]
    errors.close()
    for line in told:
        print("  | " + line)
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", help="the one case to run, by a part of its name")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="korvalun-waits-") as base:
        realm = os.path.join(base, "realm")
        subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "start", realm], check=True,
                       capture_output=True)
        try:
            env = env_of(realm)
            env.setdefault("REALM_DIR", realm)
            certs = os.path.join(base, "certs")
            subprocess.run(["bash", os.path.join(TDS, "testca.sh"), certs], check=True, capture_output=True)
            db = os.path.join(base, "catalog.db")
            catalog(db)
            for name, switches, cancel in CASES:
                if args.only and args.only not in name:
                    continue
                run_case(name, switches, cancel, args.build, base, env, certs, db)
        finally:
            subprocess.run(["bash", os.path.join(TDS, "realm.sh"), "stop", realm], capture_output=True)


if __name__ == "__main__":
    main()
