#!/usr/bin/python3
"""Fixture database server for Korvalun's tests: it speaks enough TDS 7.4 for
the FreeTDS ODBC driver to log in with Kerberos and run SELECTs, answers them
from a read-only SQLite file, records what the client sent, and can be told to
misbehave in the ways a real server or network does.

Starting and stopping
    . DIR/env        # from `tests/tds/realm.sh start DIR`
    /usr/bin/python3 tests/tds/tds_server.py --catalog CAT.sqlite \
        --record REC.jsonl --keytab "$REALM_SERVER_KEYTAB" [--port 0] [faults]
    tests/tds/realm.sh add-service DIR localhost <port from the PORT line>

    It listens on 127.0.0.1 only.  The first line on stdout is "PORT <n>"
    (flushed); nothing else is ever written to stdout, so a parent may stop
    reading after it.  The server exits by itself when
      * its stdin reaches end of file: start it with stdin a pipe and keep the
        write end; closing it, or the parent dying, stops the server.  This is
        the normal way to stop it (--ignore-stdin turns it off for manual use).
        Do not let other children inherit the write end, or EOF never comes;
      * --max-seconds (default 300) have passed since start;
      * it gets SIGTERM or SIGINT.
    Give it the Kerberos variables from realm.sh (KRB5_CONFIG, KRB5RCACHEDIR).
    The service key is read from the keytab at each login, so the principal
    only has to be added (realm.sh add-service) before a client connects.
    The client asks for MSSQLSvc/<host as in Server=>:<port>; use "localhost".

Record file (--record): JSON lines, flushed after each, in arrival order.
Every line is an object with "event" and "conn" (connection number, from 1):
    {"event": "login", "conn": 1, "integrated": true, "sspi": true,
     "principal": "tester@KORVALUN.TEST", "service": "MSSQLSvc/...@REALM",
     "user_name": "", "password_given": false, "database": "...",
     "app_name": "...", "host_name": "...", "server_name": "...",
     "language": "...", "tds_version": "7.4", "packet_size": 4096,
     "encryption": 0, "accepted": true, "error": null,
     "encrypted": true, "login_encrypted": true, "tls_version": "TLSv1.2"}
        integrated is fIntSecurity; sspi, whether a token came; error is the
        number refused with (18456, 18452, 4060) or a gssapi message.
        encryption is what the client's PRELOGIN asked for (0 off, 1 on,
        2 not supported, 3 required; null if it sent none); login_encrypted,
        whether the LOGIN7 came over TLS; encrypted, whether everything after
        it does too; tls_version, the version agreed (null without TLS).
        A login that never got as far as LOGIN7 leaves no line.
    {"event": "strict", "conn": 1, "tls_first": true, "alpn": "tds/8.0",
     "first": "TLS"}
        with --encryption strict, how the client began: "TLS" (a TLS
        handshake record), "PRELOGIN in clear", or the first byte in hex;
        alpn, what the client's TLS asked for (null: nothing, or no TLS).
    {"event": "handshake", "conn": 1, "accepted": false, "error": "..."}
        a TLS handshake that failed: the reason OpenSSL gives for the
        client's alert, or "the client hung up" when it just closed, as
        FreeTDS does when it rejects the certificate.
    {"event": "batch", "conn": 1, "n": 1, "housekeeping": false,
     "sql": "<text exactly as sent, CR LF and all>",
     "statements": ["<first>", "<second>", ...]}
        statements only for a batch of several: its text cut at each ";"
        outside literals, quoted names and comments.  Each runs and answers
        in turn; one failing does not stop the others.  The answer leaves
        in whole packets as the statements run (--latency holds back its
        first), as a server streams a batch's results.
    {"event": "rpc", "conn": 1, "n": 2, "housekeeping": false,
     "proc": "sp_prepexec", "sql": "<its statement>", "params": [...]}
    {"event": "attention", "conn": 1}
Every batch and RPC is recorded.  A batch is housekeeping when it starts with
SET, USE, BEGIN, COMMIT, ROLLBACK, SAVE, IF, EXEC, EXECUTE, DECLARE, DBCC,
PRINT, RAISERROR or a bare sp_/xp_ procedure name: these are answered with a
plain DONE.  An RPC is housekeeping unless it is sp_executesql, sp_prepexec or
sp_execute running a statement that is not.  "n" numbers the others, the
queries, over the server's whole life from 1; housekeeping gets null.
--fail-batch and --drop-after count with this "n", so what a driver or Qt
sends on its own (e.g. Qt's "sp_datatype_info_100 11" at open) shifts nothing.

Answers
    Queries run on SQLite as they are (but N'...' written '...', as SQLite
    has no N prefix; see also --narrow-literals), in batches or, with @P1-style
    parameters, through sp_executesql / sp_prepexec / sp_execute.  A column
    is found by its name in the catalog's schema (a name declared with two
    different types in two tables counts as not found).  Text goes out as
    NVARCHAR unless declared narrow: a column declared N(VAR)CHAR(n) in the
    catalog is sent as NVARCHAR(n) while its values fit, NVARCHAR(4000) when
    they are longer but fit that, and NVARCHAR(MAX) (PLP chunks) beyond it; a
    column declared "NVARCHAR(MAX)" (quoted: SQLite takes no MAX otherwise),
    NVARCHAR MAX or NVARCHAR(-1) is always NVARCHAR(MAX); TEXT, a bare
    (N)(VAR)CHAR or a name not found in the schema gets NVARCHAR(4000) or
    NVARCHAR(MAX) by the same length rule.  Lengths count UTF-16 code units,
    so an emoji counts 2.
    Columns declared VARCHAR(n), CHAR(n) or "VARCHAR(MAX)" (or VARCHAR MAX,
    VARCHAR(-1)) go out as a real server sends them: BIGVARCHAR(n),
    BIGCHAR(n) (values padded with blanks to n bytes) or varchar(max) (PLP
    chunks of 8000 bytes, which may split a double-byte character), each with
    its collation, the values encoded in that collation's code page.  n
    counts bytes of the encoded value; values longer than n bytes widen the
    column as for NVARCHAR: VARCHAR(8000), then varchar(max).  The collation
    is the column's own when its type names one, the whole type quoted:
        MA002 "VARCHAR(40) COLLATE Chinese_PRC_CI_AS"
    (unquoted, SQLite would take COLLATE as its own and fail at the query);
    otherwise the database's, --collation (default
    SQL_Latin1_General_CP1_CI_AS, CP1252).  The database's collation also
    goes to the client at login and tags NVARCHAR columns, as on a real
    server; NVARCHAR data does not depend on it.  Known collations: the SQL
    collations SQL_Latin1_General_CP1_CI_AS and _CS_AS, and Windows
    collations <designator>[_90|_100|_140]_<CI|CS>_<AI|AS>[_KS][_WS] or
    _BIN/_BIN2 for the designators Latin1_General (CP1252, LCID 0x0409),
    Chinese_PRC (CP936, 0x0804), Chinese_Taiwan_Stroke (CP950), Japanese
    (CP932), Korean_Wansung (CP949), Cyrillic_General (CP1251), Greek
    (CP1253), Polish (CP1250), Turkish (CP1254); names in any case.  An
    unknown name, on the command line or in the catalog, stops the server at
    start with a message.  A character the code page cannot hold is sent as
    '?', one per UTF-16 code unit (an emoji as "??"), with no error or
    warning: what a real server stored when such text went into the column
    (it may map a few characters to a look-alike instead; this one never
    does).  CP936 is Python's GBK plus the euro sign at 0x80.
    Integers are INT (BIGINT if too big), reals FLOAT, NULL is NULL.  SQLite's
    errors come back as 207 / 208 / 102 errors.  Other RPCs get RETURNSTATUS 0
    and DONEPROC, except server cursors (sp_cursoropen of a query), which get
    an error rather than an empty answer.  ATTENTION gets DONE with the
    attention flag, and stops a query SQLite is still running.

Login: only an integrated login is let in: fIntSecurity set, empty user name
and password, and a Kerberos token in the SSPI field that gssapi accepts
against --keytab (the AP-REP goes back in an SSPI token, before LOGINACK).
Anything else gets error 18456 (18452 for a token that does not verify) and
the connection is closed.

Encryption (PRELOGIN and TLS, as a TDS 7 server does it)
    --encryption unsupported   (default) no TLS at all: PRELOGIN answers
                        "not supported"
    --encryption off    TLS for the login only, or for everything when the
                        client asks for encryption; a client that cannot do
                        TLS gets none
    --encryption on     TLS for everything; a client that cannot is hung up on
    --encryption required   the same, answered as "required"
    --cert PEM --key PEM    the certificate the server presents (needed for all
                        but unsupported); tests/tds/testca.sh DIR makes a test
                        CA with a certificate for localhost, one for another
                        host and a self-signed one.
    --encryption strict TDS 8: TLS from the first byte, the server offering
                        ALPN "tds/8.0", then PRELOGIN, the login and everything
                        after inside TLS.  A client that starts otherwise (a
                        PRELOGIN in clear, as a TDS 7 client does) is hung up
                        on; the record's "strict" line says which it was
    --tls-version 1.2   (default but for strict) TLS 1.2 only, as a TDS 7 server
    --tls-version 1.2-1.3   (default for strict) TLS 1.2 and 1.3
    --tls-version 1.3   TLS 1.3 only
    --tls-version old   TLS 1.0 and 1.1 only, as an old server that was never
                        updated (OpenSSL's security level 0, which these need)
    --ciphers LIST      the TLS 1.2 suites the server takes, in OpenSSL's
                        words ("AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256",
                        "...:@SECLEVEL=0" for NULL ones); OpenSSL's default
                        otherwise.  TLS 1.3's suites are left as they are
    --dh PEM            finite-field DH parameters, for the DHE suites
    Without strict, the handshake's records travel inside PRELOGIN packets;
    then TLS records carry whole TDS packets, for the LOGIN7 only or for the
    whole connection.  A key too weak for OpenSSL's default security level
    (RSA-1024, say) is presented all the same, at level 0, as a badly kept
    server would.

Faults
    --refuse-login      verify the ticket, then refuse with 18456
    --missing-catalog   4060 "Cannot open database ..." then 18456
    --database NAME     the same, for a login asking for any other database
    --login-errors N[xLEN]  verify the ticket, then refuse with N error
                        records 18456, "Login failed (record I of N)." each
                        padded with x to LEN characters when LEN is given
                        (at most 32,000: a token holds 64 KB)
    --fail-batch N      query N gets error 207 "Invalid column name 'MB004'."
    --fail-batch-errors FILE   instead, an error 50000 for each text of the
                        JSON list in FILE, in order (a server's own words of
                        any kind, as many as it likes)
    --drop-after N      close the connection as soon as query N has arrived
    --reset-after N     the same, but reset (RST) rather than closed, as a
                        firewall or a server's crash ends it
    --close-after-login answer the login, then reset the connection as the
                        client's next request arrives, before any answer
    --fail-after-rows N query N's rows go out whole, then error 8115
                        "Arithmetic overflow ..." as from a later statement
    --silent            accept and read, never answer anything
Not faults but settings:
    --collation NAME    the database's collation (see Answers)
    --narrow-literals   a string literal without N ('...', not N'...') is read
                        in the database's code page before the query runs, as
                        a real server reads it: what the code page lacks
                        becomes '?', so WHERE MA001='倉' matches nothing in a
                        Latin1 database, even in an NVARCHAR column.  Off by
                        default: the client's literals then reach SQLite as
                        sent.  Comments, [names] and "names" are left alone.
    --latency MS        every answer leaves MS milliseconds (a fraction is
                        fine) after its request arrived, as from a server
                        that far away; 0 by default
    --trickle B/S       everything the server sends (PRELOGIN, TLS, answers)
                        leaves B bytes at a time, a piece every S seconds (a
                        fraction is fine), as over a link that barely moves:
                        each read gets something well within any timeout,
                        yet a login or an answer takes long as a whole.  An
                        ATTENTION is answered after what was already on its
                        way, as on such a link
    --trickle-after-login   the login goes at full speed, then --trickle
"""

import argparse
import codecs
import contextlib
import functools
import json
import os
import re
import select
import signal
import socket
import sqlite3
import ssl
import stat
import struct
import sys
import threading
import time

try:
    import gssapi
except ImportError:  # reported at login, so a SQL-login test still runs
    gssapi = None

PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12
CLIENT_PACKETS = {PKT_SQL_BATCH, 0x02, PKT_RPC, PKT_ATTENTION, 0x07, 0x0E, PKT_LOGIN7, PKT_SSPI,
                  PKT_PRELOGIN}

TOK_RETURNSTATUS = 0x79
TOK_RETURNVALUE = 0xAC
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_LOGINACK = 0xAD
TOK_FEATUREEXTACK = 0xAE
TOK_ROW = 0xD1
TOK_ENVCHANGE = 0xE3
TOK_SSPI = 0xED
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

CMD_SELECT = 0xC1

# PRELOGIN ENCRYPTION values
ENCRYPT_OFF = 0x00        # can, but only the login goes encrypted
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUP = 0x02
ENCRYPT_REQ = 0x03
FINT_SECURITY = 0x80      # OptionFlags2
FEXTENSION = 0x10         # OptionFlags3

TDS74 = 0x74000004
SERVER_NAME = "KORVALUN-FIXTURE"
PROG_NAME = "Microsoft SQL Server"
PROG_VERSION = bytes([16, 0, 0x07, 0xD0])
NVARCHAR_MAX_UNITS = 4000
VARCHAR_MAX_BYTES = 8000
PLP_CHUNK = 8000
STREAMED_PACKETS = 4  # a batch's answer leaves this many packets at a time
WELL_KNOWN_PROCS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare",
                    4: "sp_cursorexecute", 5: "sp_cursorprepexec",
                    6: "sp_cursorunprepare", 7: "sp_cursorfetch",
                    8: "sp_cursoroption", 9: "sp_cursorclose",
                    10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute",
                    13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}


class Dropped(Exception):
    """The peer went away, or we were told to hang up."""


class Cancelled(Exception):
    """The client sent ATTENTION while SQLite was still running its query."""


class Refused(Exception):
    def __init__(self, tokens):
        super().__init__("login refused")
        self.tokens = tokens


def log(args, msg):
    if args.verbose:
        sys.stderr.write("tds_server: %s\n" % msg)
        sys.stderr.flush()


# ---------------------------------------------------------------- tokens

def b_varchar(s):
    data = s.encode("utf-16-le", "surrogatepass")[:510]
    return bytes([len(data) // 2]) + data


def us_varchar(s):
    data = s.encode("utf-16-le", "surrogatepass")
    return struct.pack("<H", len(data) // 2) + data


def tok_envchange(kind, new, old):
    body = bytes([kind]) + new + old
    return struct.pack("<BH", TOK_ENVCHANGE, len(body)) + body


def tok_message(token, number, state, severity, text, line=1):
    body = (struct.pack("<iBB", number, state, severity) + us_varchar(text) +
            b_varchar(SERVER_NAME) + b_varchar("") + struct.pack("<i", line))
    return struct.pack("<BH", token, len(body)) + body


def tok_error(number, state, severity, text, line=1):
    return tok_message(TOK_ERROR, number, state, severity, text, line)


def tok_info(number, state, text):
    return tok_message(TOK_INFO, number, state, 0, text)


def tok_done(status=0, curcmd=0, count=0, token=TOK_DONE):
    return struct.pack("<BHHQ", token, status, curcmd, count)


def tok_loginack(tds_version):
    body = (b"\x01" + struct.pack(">I", tds_version) + b_varchar(PROG_NAME) +
            PROG_VERSION)
    return struct.pack("<BH", TOK_LOGINACK, len(body)) + body


def tok_sspi(data):
    return struct.pack("<BH", TOK_SSPI, len(data)) + data


def tok_returnvalue(ordinal, name, value):
    """An INT output parameter."""
    return (struct.pack("<BH", TOK_RETURNVALUE, ordinal) + b_varchar(name) +
            struct.pack("<BIH", 0x01, 0, 0x0001) + b"\x26\x04" + struct.pack("<Bi", 4, value))


def login_failed(user):
    return [tok_error(18456, 1, 14, "Login failed for user '%s'." % user),
            tok_done(DONE_ERROR)]


def login_errors(flood):
    """The refusal of --login-errors N[xLEN]."""
    n, length = flood
    texts = ("Login failed (record %d of %d)." % (i, n) for i in range(1, n + 1))
    return [tok_error(18456, 1, 14, t.ljust(length, "x")) for t in texts] + [tok_done(DONE_ERROR)]


# ---------------------------------------------------------------- collations

# Windows collation designators: LCID and the code page of VARCHAR data.
DESIGNATORS = {
    "LATIN1_GENERAL": (0x0409, "cp1252"),
    "CHINESE_PRC": (0x0804, "cp936"),
    "CHINESE_TAIWAN_STROKE": (0x0404, "cp950"),
    "JAPANESE": (0x0411, "cp932"),
    "KOREAN_WANSUNG": (0x0412, "cp949"),
    "CYRILLIC_GENERAL": (0x0419, "cp1251"),
    "GREEK": (0x0408, "cp1253"),
    "POLISH": (0x0415, "cp1250"),
    "TURKISH": (0x041F, "cp1254"),
}
# SQL collations: name -> sort order id, LCID, code page, comparison style.
SQL_COLLATIONS = {
    "SQL_LATIN1_GENERAL_CP1_CI_AS": (52, 0x0409, "cp1252", "CI_AS"),
    "SQL_LATIN1_GENERAL_CP1_CS_AS": (51, 0x0409, "cp1252", "CS_AS"),
}
COLLATION_VERSIONS = {"90": 1, "100": 2, "140": 3}
F_IGNORE_CASE, F_IGNORE_ACCENT, F_IGNORE_KANA, F_IGNORE_WIDTH = 0x01, 0x02, 0x04, 0x08
F_BINARY, F_BINARY2 = 0x10, 0x20
STYLE_RE = re.compile(r"^(?:(BIN2?)|C([IS])_A([IS])(_KS)?(_WS)?)$")
DEFAULT_COLLATION = "SQL_Latin1_General_CP1_CI_AS"


class Collation:
    """A collation as a real server sends it: the 5 bytes of [MS-TDS] 2.2.5.1.2
    and the code page its VARCHAR values are encoded in."""

    def __init__(self, name):
        key = name.upper()
        if key in SQL_COLLATIONS:
            sort_id, lcid, self.codepage, style = SQL_COLLATIONS[key]
            version = 0
        else:
            sort_id, style = 0, None
            for designator in sorted(DESIGNATORS, key=len, reverse=True):
                if key.startswith(designator + "_"):
                    lcid, self.codepage = DESIGNATORS[designator]
                    style = key[len(designator) + 1:]
                    number, _, after = style.partition("_")
                    version = COLLATION_VERSIONS.get(number, 0)
                    if number in COLLATION_VERSIONS:
                        style = after
                    break
        m = STYLE_RE.match(style or "")
        if not m:
            raise ValueError("unknown collation %s" % name)
        if m.group(1):
            flags = F_BINARY if m.group(1) == "BIN" else F_BINARY2
        else:
            flags = ((F_IGNORE_CASE if m.group(2) == "I" else 0) |
                     (F_IGNORE_ACCENT if m.group(3) == "I" else 0) |
                     (0 if m.group(4) else F_IGNORE_KANA) | (0 if m.group(5) else F_IGNORE_WIDTH))
        self.name = name
        self.wire = struct.pack("<IB", lcid | flags << 20 | version << 28, sort_id)

    def held(self, text):
        """text as it reads back from this code page: '?' for what it lacks."""
        return "".join(ch if ch == "?" or b"?" not in self.encode(ch) else "?" * utf16_units(ch)
                       for ch in text)

    def encode(self, text):
        # The codec of cp936 lacks the euro sign that code page 936 has at 0x80.
        codec = "gbk" if self.codepage == "cp936" else self.codepage
        return text.encode(codec, "tds-substitute")


def _substitute(exc):
    """What a real server stores for characters the code page lacks: '?' for
    each UTF-16 code unit (an emoji becomes '??'), with no error."""
    out = b""
    for ch in exc.object[exc.start:exc.end]:
        if ch == "\u20ac" and exc.encoding == "gbk":
            out += b"\x80"
        else:
            out += b"?" * utf16_units(ch)
    return out, exc.end


codecs.register_error("tds-substitute", _substitute)


@functools.lru_cache(maxsize=None)
def named_collation(name):
    return Collation(name)


def codepage_of(wire):
    """Code page of 5 collation bytes a client sent, cp1252 if unknown."""
    info, sort_id = struct.unpack("<IB", wire)
    for s, lcid, codepage, _ in SQL_COLLATIONS.values():
        if s == sort_id:
            return codepage
    for lcid, codepage in DESIGNATORS.values():
        if lcid == info & 0xFFFFF:
            return codepage
    return "cp1252"


# ---------------------------------------------------------------- results

class Column:
    """How one result column goes on the wire."""

    def __init__(self, name, kind, size=0, collation=None):
        self.name = name
        self.kind = kind      # "int", "bigint", "float", "nvarchar", "max",
        #                       "varchar", "char", "varmax"
        self.size = size      # NVARCHAR(n): units; VARCHAR(n), CHAR(n): bytes
        self.collation = collation
        if kind == "nvarchar":
            self.values = self._nvarchar_values

    def metadata(self):
        return column_metadata(self.name, self.kind, self.size,
                               self.collation.wire if self.collation else None)

    def value(self, v):
        if self.kind in ("int", "bigint", "float"):
            if v is None:
                return b"\x00"
            fmt = {"int": "<Bi", "bigint": "<Bq", "float": "<Bd"}[self.kind]
            return struct.pack(fmt, struct.calcsize(fmt) - 1, v)
        if v is None:
            return b"\xff" * (8 if self.kind in ("max", "varmax") else 2)
        if self.kind in ("nvarchar", "max"):
            data = as_text(v).encode("utf-16-le", "surrogatepass")
        else:
            data = self.collation.encode(as_text(v))
        if self.kind == "char":
            data = data.ljust(self.size, b" ")
        if self.kind not in ("max", "varmax"):
            return struct.pack("<H", len(data)) + data
        out = [struct.pack("<Q", len(data))]
        for i in range(0, len(data), PLP_CHUNK):
            chunk = data[i:i + PLP_CHUNK]
            out.append(struct.pack("<I", len(chunk)) + chunk)
        out.append(b"\x00\x00\x00\x00")
        return b"".join(out)

    def values(self, vs):
        """value() of each of vs, in order."""
        return [self.value(v) for v in vs]

    @staticmethod
    def _nvarchar_values(vs):
        # The common case, without value()'s dispatch for every value.
        if only_text(vs):
            data = [UTF16LE(v, "surrogatepass")[0] for v in vs]
            return [USHORT(len(d)) + d for d in data]
        out = []
        for v in vs:
            if v is None:
                out.append(b"\xff\xff")
            else:
                data = as_text(v).encode("utf-16-le", "surrogatepass")
                out.append(USHORT(len(data)) + data)
        return out


@functools.lru_cache(maxsize=4096)
def column_metadata(name, kind, size, collation):
    """A column's COLMETADATA entry; collation: its 5 bytes, for text."""
    head = struct.pack("<IH", 0, 0x0001)  # user type, nullable
    if kind == "int":
        ti = b"\x26\x04"
    elif kind == "bigint":
        ti = b"\x26\x08"
    elif kind == "float":
        ti = b"\x6d\x08"
    elif kind == "max":
        ti = b"\xe7\xff\xff" + collation
    elif kind == "nvarchar":
        ti = b"\xe7" + struct.pack("<H", 2 * size) + collation
    elif kind == "varmax":
        ti = b"\xa7\xff\xff" + collation
    else:
        ti = (b"\xa7" if kind == "varchar" else b"\xaf") + struct.pack("<H", size) + collation
    return head + ti + b_varchar(name)


def as_text(v):
    if isinstance(v, bytes):
        return v.hex().upper()
    return v if isinstance(v, str) else str(v)


def utf16_units(s):
    if s.isascii():
        return len(s)
    return len(s.encode("utf-16-le", "surrogatepass")) // 2


USHORT = struct.Struct("<H").pack
UTF16LE = codecs.utf_16_le_encode  # str.encode's codec lookup costs more than the encoding
STR_ONLY = {str}


def only_text(values):
    """Whether values, one or more, are all str."""
    return set(map(type, values)) == STR_ONLY


def longest_units(values):
    """The most UTF-16 code units any of values takes as text, 0 for none."""
    if only_text(values):
        if "".join(values).isascii():
            return max(map(len, values), default=0)
        return max(map(utf16_units, values), default=0)
    return max((utf16_units(as_text(v)) for v in values), default=0)


# SQLite takes no MAX in a type's parentheses: "NVARCHAR(MAX)" quoted,
# NVARCHAR MAX and NVARCHAR(-1) all mean it.  A narrow type may name its
# collation, the whole type quoted: "VARCHAR(40) COLLATE Chinese_PRC_CI_AS".
DECL_RE = re.compile(r"^\s*(N?)(VAR)?CHAR\s*(?:\(\s*(-1|\d+|MAX)\s*\)|\s+(MAX)\b)"
                     r"(?:\s+COLLATE\s+(\w+))?", re.I)


@functools.lru_cache(maxsize=None)
def declared_text(typ):
    """(wide, varying, size, collation name) of a declared (N)(VAR)CHAR(n),
    size 0 for MAX; None if not declared so."""
    m = DECL_RE.match(typ)
    if not m:
        return None
    size = (m.group(3) or m.group(4)).upper()
    return (bool(m.group(1)), bool(m.group(2)), 0 if size in ("MAX", "-1") else int(size),
            m.group(5))


def declared_collations(db):
    """Collation names the catalog's column types give; ValueError if one is unknown."""
    names = set()
    for _, typ in column_types(db):
        decl = declared_text(typ)
        if decl and decl[3]:
            Collation(decl[3])
            names.add(decl[3])
    return names


def column_types(db):
    """(name, declared type) of every column of every table and view."""
    tables = [r[0] for r in db.execute(
        "select name from sqlite_master where type in ('table','view')")]
    for t in tables:
        for row in db.execute("pragma table_info(%s)" % quote_ident(t)):
            yield row[1].upper(), (row[2] or "").upper()


def declared_columns(db):
    """Column name -> declared type, for names that mean one thing only."""
    decl, clash = {}, set()
    for name, typ in column_types(db):
        if name in decl and decl[name] != typ:
            clash.add(name)
        decl[name] = typ
    for name in clash:
        del decl[name]
    return decl


def quote_ident(name):
    return '"%s"' % name.replace('"', '""')


def choose_column(name, values, decl, collation):
    """collation: the database's, for columns that name none."""
    present = [v for v in values if v is not None] if None in values else values
    typ = decl.get(name.upper(), "")
    texty = "TEXT" in typ or "CHAR" in typ or "CLOB" in typ
    if present and not texty and all(type(v) is int for v in present):
        small = all(-2**31 <= v < 2**31 for v in present)
        return Column(name, "int" if small else "bigint")
    if present and not texty and all(type(v) in (int, float) for v in present):
        return Column(name, "float")
    text = declared_text(typ)
    if text and not text[0]:
        _, varying, size, own = text
        coll = named_collation(own) if own else collation
        if size == 0:
            return Column(name, "varmax", 0, coll)
        longest = max([len(coll.encode(as_text(v))) for v in present] or [0])
        if longest <= size:
            return Column(name, "varchar" if varying else "char", size, coll)
        if longest <= VARCHAR_MAX_BYTES:
            return Column(name, "varchar", VARCHAR_MAX_BYTES, coll)
        return Column(name, "varmax", 0, coll)
    longest = longest_units(present)
    units = text[2] if text else None
    if units == 0:
        return Column(name, "max", 0, collation)
    if units and units <= NVARCHAR_MAX_UNITS and longest <= units:
        return Column(name, "nvarchar", units, collation)
    if longest <= NVARCHAR_MAX_UNITS:
        return Column(name, "nvarchar", NVARCHAR_MAX_UNITS, collation)
    return Column(name, "max", 0, collation)


# Statements a real server would answer without a result set and that SQLite
# either cannot parse or would treat differently.
HOUSEKEEPING_RE = re.compile(
    r"^\s*(?:(?:set|use|begin|commit|rollback|save|if|exec|execute|declare|dbcc|print"
    r"|raiserror)\b|[sx]p_\w+)",
    re.I)


SELECT_RE = re.compile(r"\s*select\b", re.I)


def is_housekeeping(sql):
    return bool(HOUSEKEEPING_RE.match(sql))


# What may hold a ";" without ending a statement, or the ";" that does.
STATEMENT_END_RE = re.compile(r"--[^\n]*|/\*.*?\*/|\[[^\]]*\]|\"(?:[^\"]|\"\")*\"|'(?:[^']|'')*'|;", re.S)


def split_statements(sql):
    """A batch's statements: its text cut at every ";" outside literals,
    quoted names and comments, blank pieces left out."""
    out, start = [], 0
    for m in STATEMENT_END_RE.finditer(sql):
        if m.group(0) == ";":
            out.append(sql[start:m.start()])
            start = m.end()
    out.append(sql[start:])
    return [piece for piece in out if piece.strip()]


# A string literal, N or not, and what may hold a quote without being one.
LITERAL_RE = re.compile(r"--[^\n]*|/\*.*?\*/|\[[^\]]*\]|\"(?:[^\"]|\"\")*\"|(\b[Nn])?'((?:[^']|'')*)'",
                        re.S)


N_QUOTE_RE = re.compile(r"[Nn]'")


def sqlite_literals(sql, collation=None):
    """sql with N'...' as SQLite writes it ('...') and, given a collation,
    its '...' literals in that code page, as a real server reads them."""
    if collation is None and not N_QUOTE_RE.search(sql):
        return sql  # no N'...' anywhere, so nothing to write differently
    def one(m):
        if m.group(2) is None:
            return m.group(0)
        if m.group(1) or collation is None:
            return "'%s'" % m.group(2)
        return "'%s'" % collation.held(m.group(2))
    return LITERAL_RE.sub(one, sql)


USE_RE = re.compile(r"^\s*use\s+\[?([^\]\s;]+)\]?", re.I)


def sqlite_error_tokens(exc):
    msg = str(exc)
    m = re.match(r"no such column: (?:\w+\.)?(.+)", msg)
    if m:
        return tok_error(207, 1, 16, "Invalid column name '%s'." % m.group(1))
    m = re.match(r"no such table: (?:\w+\.)?(.+)", msg)
    if m:
        return tok_error(208, 1, 16, "Invalid object name '%s'." % m.group(1))
    return tok_error(102, 1, 15, "Incorrect syntax: %s" % msg)


# ---------------------------------------------------------------- RPC requests

FIXED_TYPES = {0x1F: 0, 0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x3B: 4, 0x3E: 8, 0x7A: 4,
               0x3A: 4, 0x3C: 8, 0x3D: 8, 0x7F: 8}
BYTELEN_TYPES = {0x24, 0x26, 0x68, 0x6D, 0x6E, 0x6F}
CHAR_TYPES = {0xE7, 0xEF, 0xA7, 0xAF, 0x63, 0x23}
WIDE_TYPES = {0xE7, 0xEF, 0x63}


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short RPC")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def plp(self):
        if self.unpack("<Q") == 0xFFFFFFFFFFFFFFFF:
            return None
        parts = []
        while True:
            n = self.unpack("<I")
            if n == 0:
                return b"".join(parts)
            parts.append(self.take(n))


def read_param_value(r):
    """One RPC parameter's TYPE_INFO and value, as a Python value."""
    t = r.unpack("<B")
    if t in FIXED_TYPES:
        raw = r.take(FIXED_TYPES[t])
        return int.from_bytes(raw, "little", signed=t != 0x30) if t in (
            0x30, 0x32, 0x34, 0x38, 0x7F) else raw
    if t in BYTELEN_TYPES:
        r.unpack("<B")
        raw = r.take(r.unpack("<B"))
        if not raw:
            return None
        if t in (0x26, 0x68):
            return int.from_bytes(raw, "little", signed=t == 0x26)
        if t == 0x6D:
            return struct.unpack("<d" if len(raw) == 8 else "<f", raw)[0]
        return raw
    if t in (0x6A, 0x6C):  # DECIMALN, NUMERICN
        r.take(2)
        scale = r.unpack("<B")
        raw = r.take(r.unpack("<B"))
        if not raw:
            return None
        n = int.from_bytes(raw[1:], "little") * (1 if raw[0] else -1)
        return n if scale == 0 else n / 10 ** scale
    collation = None
    if t in (0xE7, 0xEF, 0xA7, 0xAF, 0xA5, 0xAD):
        maxlen = r.unpack("<H")
        if t in CHAR_TYPES:
            collation = r.take(5)
        if maxlen == 0xFFFF:
            raw = r.plp()
        else:
            n = r.unpack("<H")
            raw = None if n == 0xFFFF else r.take(n)
    elif t in (0x63, 0x23, 0x22):  # NTEXT, TEXT, IMAGE
        r.unpack("<I")
        if t in CHAR_TYPES:
            collation = r.take(5)
        n = r.unpack("<i")
        raw = None if n < 0 else r.take(n)
    else:
        raise ValueError("RPC parameter type 0x%02x not understood" % t)
    if raw is None or t in (0xA5, 0xAD, 0x22):
        return raw
    if t in WIDE_TYPES:
        return raw.decode("utf-16-le", "surrogatepass")
    codepage = codepage_of(collation)
    return raw.decode("gbk" if codepage == "cp936" else codepage, "replace")


def parse_rpc(body):
    """(procedure name, [(parameter name, value)]) of the first call."""
    r = Reader(body)
    n = r.unpack("<H")
    if n == 0xFFFF:
        pid = r.unpack("<H")
        proc = WELL_KNOWN_PROCS.get(pid, "proc#%d" % pid)
    else:
        proc = r.take(2 * n).decode("utf-16-le", "replace")
    r.take(2)
    params = []
    try:
        while r.pos < len(body) and body[r.pos] not in (0x80, 0xFF, 0xFE):
            name = r.take(2 * r.unpack("<B")).decode("utf-16-le", "replace")
            r.take(1)
            params.append((name, read_param_value(r)))
    except ValueError as exc:
        params.append(("", "<%s>" % exc))
    return proc, params


# ---------------------------------------------------------------- encryption

OFFERS = {"unsupported": ENCRYPT_NOT_SUP, "off": ENCRYPT_OFF, "on": ENCRYPT_ON,
          "required": ENCRYPT_REQ, "strict": ENCRYPT_REQ}
TLS_VERSIONS = {"old": (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1),
                "1.2": (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2),
                "1.2-1.3": (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3),
                "1.3": (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)}
TLS_RECORD_HANDSHAKE = 0x16


def negotiate(offer, client):
    """(PRELOGIN answer, scope) for what the server offers and the client said
    (None if it said nothing), as a TDS 7 server decides it: a server that can
    encrypt always encrypts at least the login, and everything when either
    side asks for it; it hangs up on a client that cannot when it must."""
    if offer == "unsupported":
        return ENCRYPT_NOT_SUP, None
    if client in (None, ENCRYPT_NOT_SUP):
        if offer == "off":
            return ENCRYPT_NOT_SUP, None
        return OFFERS[offer], "refused"
    if offer == "off" and client == ENCRYPT_OFF:
        return ENCRYPT_OFF, "login"
    return (ENCRYPT_REQ if offer == "required" else ENCRYPT_ON), "all"


def tls_context(args):
    """The server side of TLS: as a TDS 7 server has it, TLS 1.2 only (TLS 1.3
    comes with TDS 8) unless told otherwise; with strict, 1.2 and 1.3 and the
    ALPN of TDS 8."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    version = args.tls_version or ("1.2-1.3" if args.encryption == "strict" else "1.2")
    if version == "old":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version, ctx.maximum_version = TLS_VERSIONS[version]
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    if args.dh:
        ctx.load_dh_params(args.dh)
    if args.encryption == "strict":
        ctx.set_alpn_protocols(["tds/8.0"])
    try:
        ctx.load_cert_chain(args.cert, args.key)
    except ssl.SSLError:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.load_cert_chain(args.cert, args.key)
    return ctx


# ---------------------------------------------------------------- connection

class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.args = server.args
        self.sock = sock
        self.conn_id = number
        self.packet_size = 4096
        self.packet_id = 1
        self.tds_version = TDS74
        self.encryption = None
        self.tls = None           # SSLObject once the handshake is done
        self.tls_in = self.tls_out = None
        self.plain = bytearray()  # bytes read (and deciphered) but not used yet
        self.tls_facts = {"encrypted": False, "login_encrypted": False, "tls_version": None}
        self.database = "master"
        self.db = None
        self.decl = {}
        self.prepared = {}
        self.next_handle = 0
        self.interrupted = False
        self.arrived = 0.0  # when the request being answered came in
        self.trickled = None  # when the last --trickle piece left
        self.logged_in = False

    # -- packets

    def recv_more(self):
        """Adds what the peer sends next to self.plain, deciphered if TLS is on."""
        while True:
            if self.tls is not None:
                try:
                    self.plain += self.tls.read(65536)
                    return
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLZeroReturnError, ssl.SSLError):
                    raise Dropped()
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Dropped()
            if self.tls is None:
                self.plain += chunk
                return
            self.tls_in.write(chunk)

    def recv_exact(self, n):
        while len(self.plain) < n:
            self.recv_more()
        data = bytes(self.plain[:n])
        del self.plain[:n]
        return data

    def send_raw(self, data):
        if self.tls is not None:
            self.tls.write(data)
            data = self.tls_out.read()
        if not self.args.trickle or (self.args.trickle_after_login and not self.logged_in):
            self.sock.sendall(data)
            return
        size, every = self.args.trickle
        for i in range(0, len(data), size):
            if self.trickled is not None:
                wait = self.trickled + every - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            self.sock.sendall(data[i:i + size])
            self.trickled = time.monotonic()

    def read_message(self):
        """(type, payload) of the next whole message, however it was split."""
        parts = []
        while True:
            header = self.recv_exact(8)
            ptype, status, length = struct.unpack(">BBH", header[:4])
            # Not a client's packet (a TLS record, say, from a client that
            # speaks TDS 8): hung up on at once, as a TDS 7 server does.
            if length < 8 or ptype not in CLIENT_PACKETS:
                raise Dropped()
            body = self.recv_exact(length - 8)
            self.arrived = time.monotonic()
            if ptype == PKT_ATTENTION:
                return PKT_ATTENTION, b""
            parts.append(body)
            if status & 0x01:
                return ptype, b"".join(parts)

    def send_message(self, tokens, ptype=PKT_REPLY):
        payload = b"".join(tokens) if isinstance(tokens, list) else tokens
        self.send_packets(payload, ptype, True)

    def send_packets(self, payload, ptype, last):
        """payload in packets, the last of them ending the message when last
        (else payload fills its packets); the first packet of an answer
        leaves no sooner than --latency after its request."""
        room = self.packet_size - 8
        pieces = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
        out = []
        for i, piece in enumerate(pieces):
            status = 0x01 if last and i == len(pieces) - 1 else 0x00
            out.append(struct.pack(">BBHHBB", ptype, status, len(piece) + 8, 51,
                                   self.packet_id, 0) + piece)
            self.packet_id = (self.packet_id + 1) % 256
        if self.args.latency > 0:
            wait = self.arrived + self.args.latency / 1000.0 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        self.send_raw(b"".join(out))

    # -- life cycle

    def reset(self):
        """Ends the connection with a reset: no linger, so close sends RST."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        raise Dropped()

    def run(self):
        try:
            if self.args.silent:
                while self.sock.recv(65536):
                    pass
                return
            self.serve()
        except (Dropped, OSError):
            pass
        except Exception as exc:  # a fixture bug must show, not hang the client
            sys.stderr.write("tds_server: connection %d: %r\n" % (self.conn_id, exc))
            import traceback
            traceback.print_exc()
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            if self.db is not None:
                self.db.close()

    def serve(self):
        if self.args.encryption == "strict":
            self.strict_start()
        ptype, payload = self.read_message()
        scope = None
        if self.args.encryption == "strict":
            if ptype != PKT_PRELOGIN:
                raise Dropped()
            self.send_message(self.prelogin_reply(payload)[0])
            ptype, payload = self.read_message()
        elif ptype == PKT_PRELOGIN:
            reply, scope = self.prelogin_reply(payload)
            self.send_message(reply)
            if scope == "refused":
                raise Dropped()
            if scope:
                self.handshake()
            ptype, payload = self.read_message()
        if scope == "login":
            self.tls = None  # as agreed: only the login went encrypted
        if ptype != PKT_LOGIN7:
            raise Dropped()
        try:
            self.send_message(self.login(payload))
        except Refused as r:
            self.send_message(r.tokens)
            return
        self.logged_in = True
        if self.args.close_after_login:
            # Once the client has taken the answer: a reset sooner would
            # throw away what it had not read yet, and fail the login.
            self.read_message()
            self.reset()
        while True:
            ptype, payload = self.read_message()
            try:
                if ptype == PKT_SQL_BATCH:
                    self.batch(payload)
                elif ptype == PKT_RPC:
                    self.rpc(payload)
            except Cancelled:
                ptype, _ = self.read_message()
            if ptype == PKT_ATTENTION:
                self.server.record({"event": "attention", "conn": self.conn_id})
                self.send_message([tok_done(DONE_ATTN)])
            elif ptype not in (PKT_SQL_BATCH, PKT_RPC):
                self.send_message([tok_error(16, 1, 16, "Unsupported request type 0x%02x." % ptype),
                                   tok_done(DONE_ERROR)])

    # -- prelogin and login

    def prelogin_reply(self, payload):
        """The answer to the client's PRELOGIN, and what was agreed: None (no
        TLS), "login" (TLS for the login only), "all" or "refused"."""
        i = 0
        while i + 5 <= len(payload) and payload[i] != 0xFF:
            opt, off, ln = struct.unpack(">BHH", payload[i:i + 5])
            if opt == 0x01 and ln >= 1:
                self.encryption = payload[off]
            i += 5
        answer, scope = negotiate(self.args.encryption, self.encryption)
        options = [(0x00, PROG_VERSION + b"\x00\x00"),
                   (0x01, bytes([answer])),
                   (0x02, b"\x00"),
                   (0x04, b"\x00")]
        offset = 5 * len(options) + 1
        head, data = b"", b""
        for opt, value in options:
            head += struct.pack(">BHH", opt, offset + len(data), len(value))
            data += value
        return head + b"\xff" + data, scope

    def strict_start(self):
        """TDS 8: the client's first byte starts a TLS handshake, which runs
        on the connection itself; anything else is hung up on."""
        first = self.sock.recv(1, socket.MSG_PEEK)
        fact = {"event": "strict", "conn": self.conn_id, "tls_first": first == bytes([TLS_RECORD_HANDSHAKE]),
                "alpn": None}
        if not fact["tls_first"]:
            fact["first"] = ("PRELOGIN in clear" if first == bytes([PKT_PRELOGIN])
                             else first.hex() or "nothing")
            self.server.record(fact)
            raise Dropped()
        fact["first"] = "TLS"
        tls_in, tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.tls_context.wrap_bio(tls_in, tls_out, server_side=True)
        while not self.handshake_step(tls, tls_out, lambda data: self.sock.sendall(data)):
            chunk = self.sock.recv(65536)
            if not chunk:
                self.handshake_failed("the client hung up")
            tls_in.write(chunk)
        fact["alpn"] = tls.selected_alpn_protocol()
        self.server.record(fact)
        self.tls, self.tls_in, self.tls_out = tls, tls_in, tls_out
        self.tls_facts["login_encrypted"] = True
        self.tls_facts["tls_version"] = tls.version()

    def handshake_step(self, tls, tls_out, send):
        """One step of a server handshake: True once it is done; what it has
        to say goes out through send, a failure ends the connection."""
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        except ssl.SSLError as exc:
            alert = tls_out.read()
            if alert:
                send(alert)
            self.handshake_failed(getattr(exc, "reason", None) or str(exc))
        out = tls_out.read()
        if out:
            send(out)
        return done

    def handshake_failed(self, why):
        self.server.record({"event": "handshake", "conn": self.conn_id, "accepted": False,
                            "error": why})
        raise Dropped()

    def handshake(self):
        """TLS as a TDS 7 server runs it: the handshake's records travel inside
        PRELOGIN packets; once it is done, TLS records carry whole TDS packets."""
        tls_in, tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.tls_context.wrap_bio(tls_in, tls_out, server_side=True)
        while not self.handshake_step(tls, tls_out, lambda data: self.send_message(data, PKT_PRELOGIN)):
            try:
                ptype, payload = self.read_message()
            except Dropped:
                self.handshake_failed("the client hung up")
            if ptype != PKT_PRELOGIN:
                raise Dropped()
            tls_in.write(payload)
        # What came after the client's last handshake packet is already TLS.
        tls_in.write(bytes(self.plain))
        self.plain.clear()
        self.tls, self.tls_in, self.tls_out = tls, tls_in, tls_out
        self.tls_facts["login_encrypted"] = True
        self.tls_facts["tls_version"] = tls.version()

    def login(self, p):
        (_, version, packet_size, _, _, _, _, flags2, _, flags3, _, _) = \
            struct.unpack_from("<IIIIIIBBBBiI", p, 0)
        fields = struct.unpack_from("<18H", p, 36)

        def text(k):
            off, cch = fields[2 * k], fields[2 * k + 1]
            return p[off:off + 2 * cch].decode("utf-16-le", "replace")

        host, user, app, server_name, language, database = (
            text(0), text(1), text(3), text(4), text(7), text(8))
        password_given = fields[5] > 0
        ib_sspi, cb_sspi = struct.unpack_from("<HH", p, 78)
        if cb_sspi == 0xFFFF and len(p) >= 94:
            cb_sspi = struct.unpack_from("<I", p, 90)[0]
        token = p[ib_sspi:ib_sspi + cb_sspi]
        integrated = bool(flags2 & FINT_SECURITY)
        if 512 <= packet_size <= 32767:
            self.packet_size = packet_size
        self.tds_version = min(version, TDS74)
        fact = {"event": "login", "conn": self.conn_id, "integrated": integrated,
                "sspi": bool(token), "principal": None, "service": None,
                "user_name": user, "password_given": password_given,
                "database": database, "app_name": app, "host_name": host,
                "server_name": server_name, "language": language,
                "tds_version": "%d.%d" % (version >> 28 & 0xF, version & 0xF),
                "packet_size": packet_size, "encryption": self.encryption,
                "accepted": False, "error": None}
        self.tls_facts["encrypted"] = self.tls is not None
        fact.update(self.tls_facts)
        try:
            if not integrated or user or password_given or not token:
                self.refuse(fact, 18456, login_failed(user))
            sspi_out = self.kerberos(token, fact)
            if self.args.refuse_login:
                self.refuse(fact, 18456, login_failed(fact["principal"]))
            if self.args.login_errors:
                self.refuse(fact, 18456, login_errors(self.args.login_errors))
            wanted = database or "master"
            if self.args.missing_catalog or (self.args.database and
                                             database and database != self.args.database):
                self.refuse(fact, 4060, [
                    tok_error(4060, 1, 11, 'Cannot open database "%s" requested by the '
                              'login. The login failed.' % wanted),
                    tok_error(18456, 1, 14, "Login failed for user '%s'." % fact["principal"]),
                    tok_done(DONE_ERROR)])
        except Refused:
            self.server.record(fact)
            raise
        self.database = wanted
        self.open_catalog()
        fact["accepted"] = True
        self.server.record(fact)
        tokens = []
        if sspi_out:
            tokens.append(tok_sspi(sspi_out))
        tokens += [
            tok_envchange(1, b_varchar(wanted), b_varchar("master")),
            tok_info(5701, 2, "Changed database context to '%s'." % wanted),
            tok_envchange(7, bytes([5]) + self.server.collation.wire, b"\x00"),
            tok_envchange(2, b_varchar("us_english"), b_varchar("")),
            tok_info(5703, 1, "Changed language setting to us_english."),
            tok_loginack(self.tds_version),
            tok_envchange(4, b_varchar(str(self.packet_size)), b_varchar("4096")),
        ]
        if flags3 & FEXTENSION:
            tokens.append(bytes([TOK_FEATUREEXTACK, 0xFF]))
        tokens.append(tok_done())
        return tokens

    def refuse(self, fact, number, tokens):
        fact["error"] = number
        raise Refused(tokens)

    def kerberos(self, token, fact):
        """Runs the GSSAPI exchange; returns a last token to send, if any."""
        if gssapi is None:
            fact["error"] = "python3-gssapi missing"
            raise Refused(login_failed(""))
        untrusted = [tok_error(18452, 1, 14, "Login failed. The login is from an untrusted "
                               "domain and cannot be used with Integrated authentication."),
                     tok_done(DONE_ERROR)]
        try:
            store = {"keytab": self.args.keytab} if self.args.keytab else None
            creds = gssapi.Credentials(usage="accept", store=store)
            ctx = gssapi.SecurityContext(creds=creds, usage="accept")
            out = ctx.step(token)
            while not ctx.complete:
                self.send_message([tok_sspi(out or b"")])
                ptype, token = self.read_message()
                if ptype != PKT_SSPI:
                    raise Dropped()
                out = ctx.step(token)
        except gssapi.exceptions.GSSError as exc:
            fact["error"] = "gssapi: %s" % exc.gen_message()
            log(self.args, fact["error"])
            raise Refused(untrusted)
        fact["principal"] = str(ctx.initiator_name)
        fact["service"] = str(ctx.target_name) if ctx.target_name else None
        return out

    def open_catalog(self):
        uri = "file:%s?mode=ro" % self.args.catalog
        self.db = sqlite3.connect(uri, uri=True, check_same_thread=False)
        self.db.execute("pragma query_only = on")
        self.decl = declared_columns(self.db)
        self.db.set_progress_handler(self.attention_pending, 20000)

    def attention_pending(self):
        """Lets a query timeout or cancel stop a long SQLite query, as a real
        server stops its statement."""
        if not self.plain:
            if not select.select([self.sock], [], [], 0)[0]:
                return 0
            try:
                self.recv_more()
            except (Dropped, OSError):
                pass
        head = bytes(self.plain[:1])
        self.interrupted = head in (b"", bytes([PKT_ATTENTION]))
        return 1 if self.interrupted else 0

    # -- requests

    def skip_all_headers(self, payload):
        if len(payload) >= 4:
            total = struct.unpack_from("<I", payload, 0)[0]
            if 4 <= total <= len(payload) and self.tds_version >= 0x72090002:
                return payload[total:]
        return payload

    def batch(self, payload):
        sql = self.skip_all_headers(payload).decode("utf-16-le", "surrogatepass")
        statements = split_statements(sql)
        event = {"event": "batch", "conn": self.conn_id, "housekeeping": is_housekeeping(sql),
                 "sql": sql}
        if len(statements) > 1:
            event["statements"] = statements
        n = self.server.record_request(event)
        if self.fault(n, [tok_done(DONE_ERROR)]):
            return
        if len(statements) > 1:
            # Several statements answer one after the other, each with its
            # own DONE, and one failing does not stop the next (as a
            # statement's run-time error does not on a real server).
            # The answer leaves in whole packets as it is made, as a server's
            # does, so that the client reads while the rest runs.
            pending, sent = bytearray(), False
            room = self.packet_size - 8
            try:
                with self.read_transaction():
                    for i, statement in enumerate(statements):
                        tokens, status, count = self.execute(statement)
                        more = DONE_MORE if i < len(statements) - 1 else 0
                        pending += b"".join(tokens)
                        pending += tok_done(status | more, CMD_SELECT if count is not None else 0,
                                            count or 0)
                        if len(pending) > STREAMED_PACKETS * room:
                            whole = (len(pending) - 1) // room * room
                            self.send_packets(bytes(pending[:whole]), PKT_REPLY, False)
                            del pending[:whole]
                            sent = True
            except Cancelled:
                if sent:  # the message begun ends, whole tokens, before the attention's answer
                    self.send_packets(bytes(pending), PKT_REPLY, True)
                raise
            self.send_packets(bytes(pending), PKT_REPLY, True)
            return
        tokens, status, count = self.execute(sql)
        if n is not None and n == self.args.fail_after_rows and count is not None:
            # The rows are whole and done; the failure belongs to what follows.
            self.send_message(tokens + [tok_done(status | DONE_MORE, CMD_SELECT, count),
                                        tok_error(8115, 2, 16, "Arithmetic overflow error converting "
                                                  "expression to data type int."),
                                        tok_done(DONE_ERROR)])
            return
        self.send_message(tokens + [tok_done(status, CMD_SELECT if count is not None else 0,
                                             count or 0)])

    @contextlib.contextmanager
    def read_transaction(self):
        """A batch's statements in one read transaction: SQLite then locks
        and checks the file once for all of them, not once for each."""
        self.db.execute("begin")
        try:
            yield
        finally:
            if self.db.in_transaction:
                self.db.execute("commit")

    def fault(self, n, done):
        """Applies --drop-after / --fail-batch to request n; True if it failed."""
        if n is None:
            return False
        if self.args.drop_after == n:
            self.sock.shutdown(socket.SHUT_RDWR)
            raise Dropped()
        if self.args.reset_after == n:
            self.reset()
        if self.args.fail_batch == n:
            texts = self.args.fail_batch_errors or ["Invalid column name 'MB004'."]
            number = 50000 if self.args.fail_batch_errors else 207
            self.send_message([tok_error(number, 1, 16, t) for t in texts] + done)
            return True
        return False

    def execute(self, sql, params=None):
        """Tokens of one statement, and the status and row count for its DONE."""
        if not SELECT_RE.match(sql):
            use = USE_RE.match(sql)
            if use:
                self.database = use.group(1)
                return ([tok_envchange(1, b_varchar(self.database), b_varchar("master")),
                         tok_info(5701, 1, "Changed database context to '%s'." % self.database)],
                        0, None)
            if is_housekeeping(sql):
                return [], 0, None
        self.interrupted = False
        sql = sqlite_literals(sql, self.server.collation if self.args.narrow_literals else None)
        try:
            cur = self.db.execute(sql, params or {})
            rows = cur.fetchall() if cur.description else []
        except sqlite3.Error as exc:
            if self.interrupted:
                raise Cancelled()
            return [sqlite_error_tokens(exc)], DONE_ERROR, None
        if not cur.description:
            return [], 0, None
        names = [d[0] for d in cur.description]
        columns = list(zip(*rows)) if rows else [()] * len(names)
        cols = [choose_column(name, columns[i], self.decl, self.server.collation)
                for i, name in enumerate(names)]
        out = [struct.pack("<BH", TOK_COLMETADATA, len(cols))]
        out += [c.metadata() for c in cols]
        row = bytes([TOK_ROW])
        out += [row + b"".join(r) for r in zip(*[c.values(v) for c, v in zip(cols, columns)])]
        return out, DONE_COUNT, len(rows)

    def rpc(self, payload):
        proc, params = parse_rpc(self.skip_all_headers(payload))
        proc_l = proc.lower()
        values = [v for _, v in params]
        runs = {"sp_executesql": 0, "sp_prepexec": 2}.get(proc_l)
        sql = values[runs] if runs is not None and len(values) > runs else None
        if proc_l == "sp_execute" and values:
            sql = self.prepared.get(values[0])
        texts = [v for v in values if isinstance(v, str)]
        n = self.server.record_request({
            "event": "rpc", "conn": self.conn_id, "proc": proc,
            "housekeeping": not isinstance(sql, str) or is_housekeeping(sql),
            "sql": sql if isinstance(sql, str) else max(texts, key=len) if texts else None,
            "params": [v if isinstance(v, (str, int, float)) or v is None else repr(v)
                       for v in values]})
        done = [struct.pack("<Bi", TOK_RETURNSTATUS, 1), tok_done(DONE_ERROR, 0xE0, 0, TOK_DONEPROC)]
        if not self.fault(n, done):
            self.send_message(self.run_rpc(proc_l, params))

    def run_rpc(self, proc, params):
        """sp_executesql and the prepared-statement calls run their statement;
        server cursors are refused loudly rather than answered empty."""
        values = [v for _, v in params]
        out, handle = [], None
        sql, binds = None, {}
        if proc == "sp_executesql" and values:
            sql, binds = values[0], self.binds(params[2:])
        elif proc == "sp_prepexec" and len(values) >= 3:
            handle = self.prepare(values[2])
            sql, binds = values[2], self.binds(params[3:])
        elif proc == "sp_prepare" and len(values) >= 3:
            handle = self.prepare(values[2])
        elif proc == "sp_execute" and values:
            sql = self.prepared.get(values[0])
            binds = self.binds(params[1:])
            if sql is None:
                out.append(tok_error(8179, 2, 16, "Could not find prepared statement with "
                                     "handle %s." % values[0]))
        elif proc == "sp_unprepare" and values:
            self.prepared.pop(values[0], None)
        elif proc.startswith("sp_cursor"):
            stmt = next((v for v in values if isinstance(v, str)), None)
            if stmt is not None and not is_housekeeping(stmt):
                out.append(tok_error(16999, 1, 16, "The test server has no server cursors: "
                                     "run queries forward-only and read-only."))
        if isinstance(sql, str):
            tokens, status, count = self.execute(sql, binds)
            out += tokens + [tok_done(status | DONE_MORE, CMD_SELECT if count is not None else 0,
                                      count or 0, TOK_DONEINPROC)]
        failed = any(t[0] == TOK_ERROR for t in out)
        out.append(struct.pack("<Bi", TOK_RETURNSTATUS, 1 if failed else 0))
        if handle is not None:
            out.append(tok_returnvalue(0, params[0][0], handle))
        out.append(tok_done(DONE_ERROR if failed else 0, 0xE0, 0, TOK_DONEPROC))
        return out

    def binds(self, params):
        # FreeTDS names its parameters @P1, @P2 ...; unnamed ones go by position.
        if all(name for name, _ in params):
            return {name.lstrip("@"): v for name, v in params}
        return {"P%d" % (i + 1): v for i, (_, v) in enumerate(params)}

    def prepare(self, sql):
        self.next_handle += 1
        self.prepared[self.next_handle] = sql
        return self.next_handle


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.queries = 0
        self.connections = 0
        self.record_file = open(args.record, "a", encoding="utf-8") if args.record else None
        self.collation = Collation(args.collation)
        self.tls_context = tls_context(args) if args.encryption != "unsupported" else None

    def record(self, obj):
        with self.lock:
            self._write(obj)

    def _write(self, obj):
        if self.record_file:
            self.record_file.write(json.dumps(obj, ensure_ascii=False) + "\n")
            self.record_file.flush()

    def record_request(self, obj):
        """Records a batch or RPC, numbering those that run a catalog query;
        returns that number, or None for housekeeping."""
        with self.lock:
            obj["n"] = None
            if not obj["housekeeping"]:
                self.queries += 1
                obj["n"] = self.queries
            self._write(obj)
            return obj["n"]

    def serve_forever(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(16)
        sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
        sys.stdout.flush()
        deadline = time.monotonic() + self.args.max_seconds
        mode = os.fstat(sys.stdin.fileno()).st_mode
        if not (self.args.ignore_stdin or sys.stdin.isatty() or
                stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
            # /dev/null or a file: we stop at once, which puzzles whoever did it.
            sys.stderr.write("tds_server: stdin is not a pipe; stopping at its end "
                             "(--ignore-stdin keeps the server running)\n")
        watch = [listener] + ([] if self.args.ignore_stdin else [sys.stdin.fileno()])
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                log(self.args, "time is up")
                return
            ready, _, _ = select.select(watch, [], [], min(left, 1.0))
            if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 4096):
                log(self.args, "stdin closed")
                return
            if listener in ready:
                sock, _ = listener.accept()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.connections += 1
                log(self.args, "connection %d" % self.connections)
                threading.Thread(target=Connection(self, sock, self.connections).run,
                                 daemon=True).start()

    def close(self):
        with self.lock:
            if self.record_file:
                self.record_file.close()
                self.record_file = None


def error_texts(path):
    try:
        with open(path, encoding="utf-8") as f:
            texts = json.load(f)
    except (OSError, ValueError) as exc:
        raise argparse.ArgumentTypeError("%s: %s" % (path, exc))
    if not isinstance(texts, list) or not texts or not all(isinstance(t, str) for t in texts):
        raise argparse.ArgumentTypeError("%s does not hold a list of texts" % path)
    return texts


def trickle_rate(text):
    size, _, every = text.partition("/")
    try:
        rate = (int(size), float(every))
    except ValueError:
        rate = (0, 0.0)
    if rate[0] < 1 or rate[1] <= 0:
        raise argparse.ArgumentTypeError("%r is not BYTES/SECONDS, e.g. 50/10" % text)
    return rate


def login_errors_flood(text):
    count, _, length = text.partition("x")
    try:
        flood = (int(count), int(length or 0))
    except ValueError:
        flood = (0, -1)
    if flood[0] < 1 or not 0 <= flood[1] <= 32000:
        raise argparse.ArgumentTypeError("%r is not N[xLEN], e.g. 1x32000 or 10000" % text)
    return flood


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--catalog", required=True, help="SQLite file, opened read-only")
    ap.add_argument("--record", help="JSON-lines file of logins and batches")
    ap.add_argument("--keytab", help="keytab holding MSSQLSvc/<host>:<port>")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--max-seconds", type=float, default=300)
    ap.add_argument("--ignore-stdin", action="store_true",
                    help="do not exit when stdin closes")
    ap.add_argument("--collation", default=DEFAULT_COLLATION,
                    help="the database's collation, for VARCHAR/CHAR columns naming none")
    ap.add_argument("--narrow-literals", action="store_true",
                    help="read '...' literals in the database's code page")
    ap.add_argument("--refuse-login", action="store_true")
    ap.add_argument("--missing-catalog", action="store_true")
    ap.add_argument("--login-errors", type=login_errors_flood, metavar="N[xLEN]",
                    help="refuse the login with N error records of LEN characters")
    ap.add_argument("--database", help="the only database name a login may ask for")
    ap.add_argument("--fail-batch", type=int, metavar="N")
    ap.add_argument("--fail-after-rows", type=int, metavar="N")
    ap.add_argument("--drop-after", type=int, metavar="N")
    ap.add_argument("--reset-after", type=int, metavar="N")
    ap.add_argument("--close-after-login", action="store_true")
    ap.add_argument("--fail-batch-errors", type=error_texts, metavar="FILE")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--encryption", choices=list(OFFERS), default="unsupported",
                    help="what PRELOGIN offers (needs --cert and --key unless unsupported)")
    ap.add_argument("--cert", help="PEM certificate (chain) the server presents")
    ap.add_argument("--key", help="PEM private key of --cert")
    ap.add_argument("--tls-version", choices=list(TLS_VERSIONS),
                    help="the TLS versions the server speaks (1.2; with strict, 1.2-1.3)")
    ap.add_argument("--ciphers", help="the TLS 1.2 suites taken, in OpenSSL's words")
    ap.add_argument("--dh", help="PEM DH parameters, for the DHE suites")
    ap.add_argument("--latency", type=float, default=0.0, metavar="MS",
                    help="delay of every answer after its request, in milliseconds")
    ap.add_argument("--trickle", type=trickle_rate, metavar="BYTES/SECONDS",
                    help="everything sent leaves BYTES at a time, one piece every SECONDS")
    ap.add_argument("--trickle-after-login", action="store_true",
                    help="--trickle only once the login is answered")
    ap.add_argument("--verbose", action="store_true", help="log to stderr")
    return ap.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if not os.path.isfile(args.catalog):
        sys.exit("tds_server: no catalog file %s" % args.catalog)
    if args.encryption != "unsupported" and not (args.cert and args.key):
        sys.exit("tds_server: --encryption %s needs --cert and --key" % args.encryption)
    try:
        Collation(args.collation)
        db = sqlite3.connect("file:%s?mode=ro" % args.catalog, uri=True)
        try:
            declared_collations(db)
        finally:
            db.close()
    except ValueError as exc:
        sys.exit("tds_server: %s" % exc)
    server = Server(args)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever()
    finally:
        server.close()
        sys.stdout.flush()
        # Connection threads may be blocked in recv; they must not keep us alive.
        os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
