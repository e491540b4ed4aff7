#!/usr/bin/python3
"""Checks the TDS fixture server and the private Kerberos realm with the real
client stack: unixODBC, the FreeTDS ODBC driver (Driver={FreeTDS} from
/etc/odbcinst.ini) and a Kerberos ticket from realm.sh.  Every connection is
made by odbc_client.py in a child process, so each gets a clean driver and
its own Kerberos environment.

    /usr/bin/python3 tests/tds/selftest.py [-v]

Ends with "N passed, M failed"; exits non-zero if anything failed.
"""

import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
VERBOSE = "-v" in sys.argv[1:]

DB = "KV"
Q_KINDS = "select MA001,MA002 from ADMMA\r\n order by MA001\r\n"
Q_CODES = ("SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\n"
           "WHERE MB004='A''1'\r\nGROUP BY MB003) \r\nORDER BY MC001\r\n")
KINDS = [["A'1", "Kind A one"], ["A1", "日本語の種類"], ["B2", None]]
CODES = [["C1", "One 😀"], ["C3", "Three"]]  # C4's MB004 is A''1 and must not match
SLOW = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 2000000000) "
        "SELECT count(*) FROM c")

SQL_CHAR, SQL_INTEGER, SQL_VARCHAR, SQL_WVARCHAR = 1, 4, 12, -9


def text_of(n):
    """n code points of ASCII, accented Latin, CJK and emoji."""
    unit = "aé日本😀語"
    return (unit * (n // len(unit) + 1))[:n]


# Values for a column declared NVARCHAR(40) and one declared NVARCHAR(MAX),
# and the size the driver must then describe for the narrow one; FreeTDS
# describes NVARCHAR(MAX) as SQL_WVARCHAR of size 0.
LONG_VALUES = [(1, "a", 40), (2, "😀", 40), (257, text_of(257), 4000),
               (511, text_of(511), 4000), (4001, text_of(4001), 0),
               (70000, text_of(70000), 0)]


def code_page_text(codec, skip=()):
    """Every character a code page holds, from 0x20 on, in byte order."""
    single = [bytes([b]) for b in range(0x20, 0x100) if b != 0x7F]
    double = [bytes([a, b]) for a in range(0x81, 0xFF)
              for b in list(range(0x40, 0x7F)) + list(range(0x80, 0xFF))]
    out = []
    for seq in single + (double if codec == "gbk" else []):
        try:
            ch = seq.decode(codec)
        except UnicodeDecodeError:
            continue
        if len(ch) == 1 and ch not in skip:
            out.append(ch)
    return "".join(out)


CP1252_ALL = code_page_text("cp1252")
# Python's GBK is CP936 without the euro sign at 0x80, which the driver
# decodes as GB18030 and so turns into '?'; not the server's to fix.
CP936_ALL = code_page_text("gbk")

# Narrow columns: (declared type, value, type and size the driver must
# describe, value it must return).  The server's collation is Latin1_General;
# Z* columns name Chinese_PRC.  Every table gets one value per column.
CHINESE = " COLLATE Chinese_PRC_CI_AS"
CODE_PAGE_CASES = [
    ("VARCHAR(255)", CP1252_ALL, (SQL_VARCHAR, 255), CP1252_ALL),
    ('"VARCHAR(MAX)"', CP1252_ALL * 40, (SQL_VARCHAR, 0), CP1252_ALL * 40),
    ("CHAR(8)", "Äß'", (SQL_CHAR, 8), "Äß'     "),
    ("VARCHAR(4)", "Überblick", (SQL_VARCHAR, 8000), "Überblick"),
    ("VARCHAR(20)", "倉 😀 Ā.", (SQL_VARCHAR, 20), "? ?? ?."),
    ('"VARCHAR(20)%s"' % CHINESE, "倉庫 é ü €", (SQL_VARCHAR, 20), "倉庫 é ü ?"),
    ('"CHAR(6)%s"' % CHINESE, "倉a", (SQL_CHAR, 6), "倉a   "),
    ('"VARCHAR(MAX)%s"' % CHINESE, CP936_ALL, (SQL_VARCHAR, 0), CP936_ALL),
    ('"VARCHAR(30)%s"' % CHINESE, "Ä😀", (SQL_VARCHAR, 30), "???"),
    ("NVARCHAR(20)", "倉 😀 Ā", (SQL_WVARCHAR, 20), "倉 😀 Ā"),
]


class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, cond, detail=""):
        if cond:
            self.passed += 1
            if VERBOSE:
                print("ok   %s" % name)
        else:
            self.failed += 1
            print("FAIL %s%s" % (name, ": " + str(detail)[:2000] if detail else ""))
        return cond

    def equal(self, name, got, want):
        return self.check(name, got == want, "got %r, want %r" % (shorten(got), shorten(want)))


def shorten(v):
    s = repr(v)
    return s if len(s) < 400 else s[:400] + "...(%d chars)" % len(s)


def make_catalog(path):
    db = sqlite3.connect(path)
    db.executescript("""
        create table ADMMA (MA001 NVARCHAR(10), MA002 NVARCHAR(40));
        create table FADMMC (MC001 NVARCHAR(10), MC002 NVARCHAR(40));
        create table FADMMB (MB001 INTEGER, MB002 NVARCHAR(20), MB003 NVARCHAR(10),
                             MB004 NVARCHAR(10));
        create table LONGTEXT (ID INTEGER, NARROW NVARCHAR(40), WIDE "NVARCHAR(MAX)");
    """)
    db.executemany("insert into ADMMA values (?, ?)", KINDS)
    db.executemany("insert into FADMMC values (?, ?)",
                   [["C1", "One 😀"], ["C2", "Two"], ["C3", "Three"], ["C4", "Four"],
                    ["C5", ""]])
    db.executemany("insert into FADMMB values (?, ?, ?, ?)",
                   [[1, "x", "C3", "A'1"], [2, "y", "C1", "A'1"], [3, "z", "C1", "A'1"],
                    [4, "w", "C2", "A1"], [5, "v", "C4", "A''1"]])
    db.executemany("insert into LONGTEXT values (?, ?, ?)",
                   [[n, v, v] for n, v, _ in LONG_VALUES])
    db.commit()
    db.close()


class Realm:
    def __init__(self, base, name="realm"):
        self.dir = os.path.join(base, name)
        self.env = {}

    def start(self, max_seconds=None):
        env = dict(os.environ)
        if max_seconds:
            env["REALM_MAX_SECONDS"] = str(max_seconds)
        subprocess.run(["bash", os.path.join(HERE, "realm.sh"), "start", self.dir],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                       timeout=60, env=env)
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                if line.startswith("export "):
                    k, v = line[7:].strip().split("=", 1)
                    self.env[k] = v.strip("'")
        return self

    def add_service(self, port):
        subprocess.run(["bash", os.path.join(HERE, "realm.sh"), "add-service", self.dir,
                        "localhost", str(port)], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=30)

    def kdc_pid(self):
        with open(os.path.join(self.dir, "kdc.pid")) as f:
            return int(f.read())

    def stop(self):
        subprocess.run(["bash", os.path.join(HERE, "realm.sh"), "stop", self.dir],
                       stdin=subprocess.DEVNULL, timeout=30)


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


class Server:
    serial = 0

    def __init__(self, realm, base, catalog, flags=(), keytab=None):
        Server.serial += 1
        self.record = os.path.join(base, "record-%d.jsonl" % Server.serial)
        env = dict(os.environ, **realm.env)
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "tds_server.py"), "--catalog", catalog,
             "--record", self.record, "--keytab", keytab or realm.env["REALM_SERVER_KEYTAB"],
             "--max-seconds", "120"] + list(flags),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        self.first_line = line
        self.port = int(line.split()[1]) if line.startswith("PORT ") else 0
        if self.port:
            realm.add_service(self.port)

    def events(self, kind=None):
        try:
            with open(self.record, encoding="utf-8") as f:
                evs = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in evs if kind is None or e["event"] == kind]

    def events_after(self, kind, timeout=10):
        """The events of a kind once at least one is recorded: the server may
        note a failed handshake after the client that broke it has gone."""
        end = time.monotonic() + timeout
        while not self.events(kind) and time.monotonic() < end:
            time.sleep(0.05)
        return self.events(kind)

    def stop(self):
        """Closes stdin; the seconds it took the server to go, or None."""
        began = time.monotonic()
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
            return time.monotonic() - began
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def connstr(port, extra="Trusted_Connection=yes;"):
    return ("Driver={FreeTDS};Server=localhost,%d;Database=%s;%sTDS_Version=7.4;"
            "ClientCharset=UTF-8;" % (port, DB, extra))


def client(realm, cs, statements, login_timeout=5, env=None):
    e = dict(os.environ, **realm.env)
    e.update(env or {})
    p = subprocess.run([PYTHON, os.path.join(HERE, "odbc_client.py"), "--timeout",
                        str(login_timeout), cs, "-"],
                       input=json.dumps(statements).encode(), stdout=subprocess.PIPE,
                       env=e, timeout=login_timeout + 60)
    return json.loads(p.stdout.decode())


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def diags_of(outcome):
    return sorted(tuple(d) for d in outcome)


# ---------------------------------------------------------------- checks

def check_queries(r, realm, base, catalog):
    """Results, metadata and the record of one ordinary session."""
    srv = Server(realm, base, catalog)
    r.check("server prints its port first", srv.port > 0, srv.first_line)
    statements = [
        Q_KINDS,
        Q_CODES,
        "select MB001, MB003 from FADMMB where MB001 <= 2 order by MB001",
        "select MC002 from FADMMC where MC001 = 'C5'",
        "select '" + text_of(3000) + "' as T",
    ]
    statements += ["select NARROW, WIDE from LONGTEXT where ID = %d" % n
                   for n, _, _ in LONG_VALUES]
    prepared = {"sql": "select MC002 from FADMMC where MC001 = ?", "params": ["C3"]}
    statements += [prepared, {"sql": SLOW, "timeout": 1}, Q_CODES, "select * from NOSUCH"]
    out = client(realm, connstr(srv.port), statements)
    if not r.check("integrated login succeeds", "connect" in out, out):
        srv.stop()
        return
    res = out["results"]
    expected_rows = [KINDS, CODES, [["1", "C3"], ["2", "C1"]], [[""]], [[text_of(3000)]]]
    expected_rows += [[[v, v]] for _, v, _ in LONG_VALUES]
    for i, want in enumerate(expected_rows):
        r.equal("rows of statement %d come back exactly" % (i + 1), res[i].get("rows"), want)
    r.equal("an integer column is described as INT", res[2]["columns"][0]["type"], SQL_INTEGER)
    for i, (n, _, size) in enumerate(LONG_VALUES):
        narrow, wide = res[5 + i]["columns"]
        r.equal("NVARCHAR(40) column holding %d characters is described" % n,
                (narrow["type"], narrow["size"]), (SQL_WVARCHAR, size))
        r.equal("NVARCHAR(MAX) column holding %d characters is described as MAX" % n,
                (wide["type"], wide["size"]), (SQL_WVARCHAR, 0))
    k = 5 + len(LONG_VALUES)
    r.equal("a prepared statement runs with its parameter", res[k].get("rows"), [["Three"]])
    slow = res[k + 1]
    r.check("a query timeout stops a long query", "error" in slow and slow["seconds"] < 5 and
            ("HYT00", 0, "[FreeTDS][SQL Server]Timeout expired") in diags_of(slow["diags"]),
            slow)
    r.equal("the connection is usable after the timeout", res[k + 2].get("rows"), CODES)
    r.equal("SQLite's errors come back as the server's",
            (res[k + 3].get("error"), diags_of(res[k + 3]["diags"])),
            ("execute", [("42S02", 208, "[FreeTDS][SQL Server]Invalid object name 'NOSUCH'.")]))

    got = [e["sql"] for e in srv.events("batch")]
    want = [s if isinstance(s, str) else s["sql"] for s in statements
            if isinstance(s, str) or "params" not in s]  # prepared ones go as RPCs
    r.check("batches are recorded exactly and in order", got == want,
            "first difference at %r" % (next(((i, shorten(g), shorten(w)) for i, (g, w) in
                                              enumerate(zip(got, want)) if g != w),
                                             (len(got), len(want))),))
    queries = [e for e in srv.events() if e["event"] in ("batch", "rpc") and not e["housekeeping"]]
    r.equal("queries are numbered from 1 in arrival order", [e["n"] for e in queries],
            list(range(1, len(statements) + 1)))
    rpc = [e for e in srv.events("rpc") if not e["housekeeping"]]
    r.check("the prepared statement is recorded with its parameter",
            len(rpc) == 1 and rpc[0]["proc"] == "sp_prepexec" and
            rpc[0]["sql"] == "select MC002 from FADMMC where MC001 = @P1" and
            rpc[0]["params"][-1] == "C3", rpc)
    r.equal("the timeout reached the server as an attention", len(srv.events("attention")), 1)

    logins = srv.events("login")
    fact = logins[0] if len(logins) == 1 else {}
    got = {k: fact.get(k) for k in ("integrated", "sspi", "principal", "service", "user_name",
                                    "password_given", "database", "tds_version", "accepted")}
    r.equal("login facts are recorded", got, {
        "integrated": True, "sspi": True, "principal": realm.env["REALM_USER"],
        "service": "MSSQLSvc/localhost:%d@%s" % (srv.port, realm.env["REALM"]),
        "user_name": "", "password_given": False, "database": DB, "tds_version": "7.4",
        "accepted": True})

    try:
        socket.create_connection(("127.0.0.2", srv.port), 2).close()
        other = True
    except OSError:
        other = False
    r.check("the server listens on 127.0.0.1 only", not other)
    took = srv.stop()
    r.check("the server exits when its stdin closes", took is not None and took < 3, took)


def check_code_pages(r, realm, base, catalog):
    """VARCHAR and CHAR columns in a code page, as a real server sends them."""
    path = os.path.join(base, "narrow.sqlite")
    db = sqlite3.connect(path)
    cols = ", ".join("C%d %s" % (i, c[0]) for i, c in enumerate(CODE_PAGE_CASES))
    db.execute("create table NARROW (%s)" % cols)
    db.execute("insert into NARROW values (%s)" % ",".join("?" * len(CODE_PAGE_CASES)),
               [c[1] for c in CODE_PAGE_CASES])
    db.execute("create table EMPTY (E1 VARCHAR(5), E2 \"VARCHAR(MAX)\")")
    db.execute("insert into EMPTY values (NULL, NULL)")
    db.commit()
    db.close()
    srv = Server(realm, base, path, ["--collation", "Latin1_General_CI_AS"])
    out = client(realm, connstr(srv.port), ["select * from NARROW", "select * from EMPTY"])
    srv.stop()
    if not r.check("code pages: the queries run", "results" in out, out):
        return
    narrow, empty = out["results"]
    for i, (decl, _, described, want) in enumerate(CODE_PAGE_CASES):
        col = narrow["columns"][i] if "columns" in narrow else {}
        r.equal("%s is described as the driver sees it" % decl,
                (col.get("type"), col.get("size")), described)
        got = narrow["rows"][0][i] if narrow.get("rows") else None
        r.equal("%s: the value arrives in its code page (%d characters)" % (decl, len(want)),
                got, want)
    r.equal("NULL in VARCHAR(n) and VARCHAR(MAX)", empty.get("rows"), [[None, None]])

    srv = Server(realm, base, catalog, ["--collation", "Chinese_PRC_CI_AS"])
    out = client(realm, connstr(srv.port), [Q_KINDS, Q_CODES])
    srv.stop()
    r.equal("NVARCHAR under a double-byte database collation",
            [x.get("rows") for x in out.get("results", [])], [KINDS, CODES])

    lookups = ["select MA001 from ADMMA where MA002='日本語の種類'",
               "select MA001 from ADMMA where MA002=N'日本語の種類'",
               "select MA001 from ADMMA where MA002='Kind A one' -- '日本'"]
    for flags, want in [([], [[["A1"]], [["A1"]], [["A'1"]]]),
                        (["--narrow-literals"], [[], [["A1"]], [["A'1"]]])]:
        srv = Server(realm, base, catalog, ["--collation", "Latin1_General_CI_AS"] + flags)
        out = client(realm, connstr(srv.port), lookups)
        srv.stop()
        r.equal("literals %s the database's code page" % ("in" if flags else "not in"),
                [x.get("rows") for x in out.get("results", [])], want)

    for where, flags, ddl in [("--collation", ["--collation", "Latin1_Gen_CI_AS"], None),
                              ("the catalog", [], 'create table T (A "VARCHAR(4) COLLATE X_CI")')]:
        cat = catalog
        if ddl:
            cat = os.path.join(base, "badcollation.sqlite")
            db = sqlite3.connect(cat)
            db.execute(ddl)
            db.commit()
            db.close()
        bad = Server(realm, base, cat, flags)
        err = bad.proc.wait(10)
        r.check("an unknown collation in %s stops the server at start" % where,
                bad.port == 0 and err != 0, (bad.first_line, err))
        bad.stop()


LOGIN_FAILED = "[FreeTDS][SQL Server]Login failed for user 'tester@KORVALUN.TEST'."
NO_SOURCE = ("08001", 0, "[FreeTDS][SQL Server]Unable to connect to data source")

# name, server flags (None: nothing listens), connection keywords, what else
# is wrong, login timeout, expected connect diagnostics (in any order)
NO_TICKET, WRONG_KEYTAB = "client has no ticket", "server has the user's keytab"
LOGIN_FAULTS = [
    ("closed port", None, "Trusted_Connection=yes;", None, 5,
     [("08S01", 20009, "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is "
       "unavailable or does not exist"), NO_SOURCE]),
    ("silent server", ["--silent"], "Trusted_Connection=yes;", None, 2,
     [("HYT00", 0, "[FreeTDS][SQL Server]Timeout expired"), NO_SOURCE]),
    ("refused login", ["--refuse-login"], "Trusted_Connection=yes;", None, 5,
     [("42000", 18456, LOGIN_FAILED), NO_SOURCE]),
    ("missing catalog", ["--missing-catalog"], "Trusted_Connection=yes;", None, 5,
     [("42000", 4060, '[FreeTDS][SQL Server]Cannot open database "KV" requested by the '
       'login. The login failed.'), ("42000", 18456, LOGIN_FAILED), NO_SOURCE]),
    ("other catalog", ["--database", "ELSEWHERE"], "Trusted_Connection=yes;", None, 5,
     [("42000", 4060, '[FreeTDS][SQL Server]Cannot open database "KV" requested by the '
       'login. The login failed.'), ("42000", 18456, LOGIN_FAILED), NO_SOURCE]),
    ("SQL login", [], "UID=sa;PWD=secret;", None, 5,
     [("42000", 18456, "[FreeTDS][SQL Server]Login failed for user 'sa'."), NO_SOURCE]),
    ("no Kerberos ticket", [], "Trusted_Connection=yes;", NO_TICKET, 5,
     [("01000", 20002, "[FreeTDS][SQL Server]Adaptive Server connection failed"), NO_SOURCE]),
    ("ticket the server cannot verify", [], "Trusted_Connection=yes;", WRONG_KEYTAB, 5,
     [("42000", 18452, "[FreeTDS][SQL Server]Login failed. The login is from an untrusted "
       "domain and cannot be used with Integrated authentication."), NO_SOURCE]),
]

# What the record must say of each login attempt that reached the server.
LOGIN_RECORDS = {
    "silent server": [],
    "no Kerberos ticket": [],
    "refused login": [{"accepted": False, "error": 18456, "principal": "tester@KORVALUN.TEST"}],
    "missing catalog": [{"accepted": False, "error": 4060, "database": DB}],
    "other catalog": [{"accepted": False, "error": 4060, "database": DB}],
    "SQL login": [{"accepted": False, "error": 18456, "integrated": False, "sspi": False,
                   "user_name": "sa", "password_given": True}],
    "ticket the server cannot verify": [{"accepted": False, "principal": None}],
}


def check_login_faults(r, realm, base, catalog):
    for name, flags, keywords, twist, timeout, want in LOGIN_FAULTS:
        srv = None
        if flags is None:
            port = closed_port()
        else:
            keytab = realm.env["REALM_USER_KEYTAB"] if twist == WRONG_KEYTAB else None
            srv = Server(realm, base, catalog, flags, keytab)
            port = srv.port
        env = {"KRB5CCNAME": "FILE:" + os.path.join(base, "no-such-ccache")} \
            if twist == NO_TICKET else {}
        out = client(realm, connstr(port, keywords), ["select 1"], timeout, env)
        r.equal("%s: connect fails with the driver's diagnostics" % name,
                diags_of(out.get("connect_error") or []), sorted(want))
        if name == "silent server":
            took = out["connect_seconds"]
            r.check("silent server: the login times out on time",
                    timeout - 0.5 <= took <= timeout + 2.5, took)
        if srv:
            logins = srv.events("login")
            if name in LOGIN_RECORDS:
                want_rec = LOGIN_RECORDS[name]
                got = [{k: e.get(k) for k in w} for e, w in zip(logins, want_rec)]
                r.equal("%s: the record tells the login" % name,
                        (len(logins), got), (len(want_rec), want_rec))
            r.check("%s: no batch reached the server" % name, not srv.events("batch"))
            srv.stop()


def check_request_faults(r, realm, base, catalog):
    """--fail-batch and --drop-after count catalog queries, not housekeeping."""
    statements = ["set textsize 2147483647", Q_KINDS, Q_CODES, Q_KINDS]
    cases = [
        ("failed batch", ["--fail-batch", "2"],
         [KINDS, ("42S22", 207, "[FreeTDS][SQL Server]Invalid column name 'MB004'."), KINDS]),
        ("dropped connection", ["--drop-after", "2"],
         [KINDS, ("01000", 20017, "[FreeTDS][SQL Server]Unexpected EOF from the server"),
          ("08S01", 0, "[FreeTDS][SQL Server]Communication link failure")]),
    ]
    for name, flags, want in cases:
        srv = Server(realm, base, catalog, flags)
        out = client(realm, connstr(srv.port), statements)
        res = out.get("results", [])[1:]
        got = [x["rows"] if "rows" in x else (tuple(x["diags"][0]) if x["diags"] else None)
               for x in res]
        r.equal("%s: what the driver reports, statement by statement" % name, got, want)
        r.equal("%s: the failing query was recorded as the second" % name,
                [(e["n"], e["sql"]) for e in srv.events("batch")][:3],
                [(None, statements[0]), (1, Q_KINDS), (2, Q_CODES)])
        srv.stop()


def check_latency(r, realm, base, catalog):
    """--latency holds every answer back from its request, and only that;
    --trickle lets everything out a few bytes at a time."""
    seconds = {}
    for ms in (0, 150):
        srv = Server(realm, base, catalog, ["--latency", str(ms)])
        out = client(realm, connstr(srv.port), [Q_KINDS] * 3)
        res = out.get("results", [])
        r.equal("latency %d: the rows are the same" % ms, [x.get("rows") for x in res], [KINDS] * 3)
        seconds[ms] = [x["seconds"] for x in res]
        srv.stop()
    r.check("latency 150: each answer comes at least 150 ms after its query",
            min(seconds[150]) >= 0.15, seconds[150])
    r.check("latency 0: answers come at once", max(seconds[0]) < 0.1, seconds[0])
    # An answer of well over 40 bytes, 20 bytes every 50 ms: more than 100 ms,
    # though no single wait is longer than 50 ms.
    srv = Server(realm, base, catalog, ["--trickle", "20/0.05"])
    out = client(realm, connstr(srv.port), [Q_KINDS])
    res = out.get("results", [])
    r.equal("trickle: the rows are the same", [x.get("rows") for x in res], [KINDS])
    r.check("trickle 20/0.05: the answer takes its pieces' time",
            bool(res) and res[0]["seconds"] >= 0.1, [x.get("seconds") for x in res])
    srv.stop()


def make_certs(base):
    certs = os.path.join(base, "certs")
    subprocess.run(["bash", os.path.join(HERE, "testca.sh"), certs], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    return certs


def tls_flags(certs, offer, cert="localhost"):
    return ["--encryption", offer, "--cert", os.path.join(certs, cert + ".pem"),
            "--key", os.path.join(certs, cert + ".key")]


TLS_FACTS = ("encryption", "login_encrypted", "encrypted", "tls_version")

# name, what the server offers (None: no TLS), client keywords, the login's
# TLS facts (None: no login may reach the server)
NEGOTIATIONS = [
    ("server can, client does not ask", "off", "",
     {"encryption": 0, "login_encrypted": True, "encrypted": False, "tls_version": "TLSv1.2"}),
    ("server forces it", "on", "",
     {"encryption": 0, "login_encrypted": True, "encrypted": True, "tls_version": "TLSv1.2"}),
    ("server requires it", "required", "",
     {"encryption": 0, "login_encrypted": True, "encrypted": True, "tls_version": "TLSv1.2"}),
    ("client requires it", "off", "Encryption=require;",
     {"encryption": 1, "login_encrypted": True, "encrypted": True, "tls_version": "TLSv1.2"}),
    ("client will not", "off", "Encryption=off;",
     {"encryption": 2, "login_encrypted": False, "encrypted": False, "tls_version": None}),
    ("server requires it, client will not", "required", "Encryption=off;", None),
    ("client requires it, server cannot", None, "Encryption=require;", None),
]


def check_encryption(r, realm, base, catalog):
    """PRELOGIN negotiation, TLS inside PRELOGIN packets, then TLS for the
    login only or for everything, and the driver's certificate checks."""
    certs = make_certs(base)
    for name, offer, keywords, facts in NEGOTIATIONS:
        srv = Server(realm, base, catalog, tls_flags(certs, offer) if offer else [])
        statements = [Q_KINDS, "select NARROW, WIDE from LONGTEXT where ID = 70000",
                      {"sql": SLOW, "timeout": 1}, Q_CODES]
        out = client(realm, connstr(srv.port, "Trusted_Connection=yes;" + keywords), statements)
        logins = srv.events("login")
        if facts is None:
            r.check("%s: no connection" % name, "connect_error" in out, out)
            r.equal("%s: no login reached the server" % name, logins, [])
            srv.stop()
            continue
        res = out.get("results", [])
        r.equal("%s: rows come back, long ones too" % name,
                [x.get("rows") for x in res[:2]], [KINDS, [[text_of(70000)] * 2]])
        r.check("%s: a query timeout still stops a query" % name,
                len(res) == 4 and res[2].get("error") and res[3].get("rows") == CODES, res[2:])
        r.equal("%s: the record tells how the connection was encrypted" % name,
                [{k: e.get(k) for k in TLS_FACTS + ("accepted",)} for e in logins],
                [dict(facts, accepted=True)])
        srv.stop()

    # FreeTDS checks the certificate only where freetds.conf names a CA for
    # the server's section; host names are checked against its "host".
    cases = [("CA trusted", "localhost", True), ("self-signed certificate", "selfsigned", False),
             ("certificate for another host", "otherhost", False)]
    for name, cert, good in cases:
        srv = Server(realm, base, catalog, tls_flags(certs, "required", cert))
        conf = os.path.join(base, "freetds-%d.conf" % srv.port)
        with open(conf, "w") as f:
            f.write("[kv]\n\thost = localhost\n\tport = %d\n\tencryption = require\n"
                    "\tca file = %s\n" % (srv.port, os.path.join(certs, "ca.pem")))
        cs = ("Driver={FreeTDS};Servername=kv;Database=%s;Trusted_Connection=yes;"
              "TDS_Version=7.4;ClientCharset=UTF-8;" % DB)
        out = client(realm, cs, [Q_KINDS], env={"FREETDSCONF": conf})
        if good:
            r.equal("%s: connects and reads" % name, out.get("results", [{}])[0].get("rows"), KINDS)
            r.equal("%s: encrypted" % name, [e.get("encrypted") for e in srv.events("login")],
                    [True])
        else:
            r.check("%s: the driver refuses to connect" % name, "connect_error" in out, out)
            r.equal("%s: the handshake failed, no login reached the server" % name,
                    ([e["accepted"] for e in srv.events_after("handshake")], srv.events("login")),
                    ([False], []))
        srv.stop()


def check_time_bound(r, realm, base, catalog):
    srv = Server(realm, base, catalog, ["--max-seconds", "1"])  # the later flag wins
    try:
        srv.proc.wait(6)
        r.check("the server exits after --max-seconds with stdin still open",
                srv.proc.returncode == 0, srv.proc.returncode)
    except subprocess.TimeoutExpired:
        r.check("the server exits after --max-seconds with stdin still open", False,
                "still running after 6 s")
    srv.stop()


def main():
    r = Results()
    if "[FreeTDS]" not in open("/etc/odbcinst.ini").read():
        print("FAIL the FreeTDS driver is not registered in /etc/odbcinst.ini")
        print("0 passed, 1 failed")
        return 1
    with tempfile.TemporaryDirectory(prefix="tds-selftest-") as base:
        catalog = os.path.join(base, "catalog.sqlite")
        make_catalog(catalog)
        realm = Realm(base)
        # A second realm nobody stops: its time bound must end its KDC.
        bounded = Realm(base, "bounded")
        bounded_until = time.monotonic() + 3
        bounded.start(max_seconds=3)
        kdc = None
        try:
            realm.start()
            kdc = realm.kdc_pid()
            r.check("the realm's KDC runs", running(kdc))
            for check in (check_queries, check_code_pages, check_login_faults,
                          check_request_faults, check_encryption, check_latency,
                          check_time_bound):
                try:
                    check(r, realm, base, catalog)
                except Exception as exc:  # one broken group must not hide the others
                    r.check(check.__name__, False, repr(exc))
        finally:
            realm.stop()
        r.check("realm.sh stop ends the KDC", kdc is not None and not running(kdc))
        pid = bounded.kdc_pid()
        while running(pid) and time.monotonic() < bounded_until + 5:
            time.sleep(0.2)
        r.check("an unstopped KDC ends after REALM_MAX_SECONDS", not running(pid))
        if running(pid):
            bounded.stop()
    print("%d passed, %d failed" % (r.passed, r.failed))
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
