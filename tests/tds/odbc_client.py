#!/usr/bin/python3
"""A minimal ODBC client over ctypes and unixODBC's libodbc.so.2, used to
check the fixture server through the real FreeTDS driver, the way the viewer
talks to it: SQLDriverConnect with a login timeout, SQLExecDirect, and
SQLGetData as SQL_C_CHAR in a loop with a small buffer so long values come
in several pieces.

    /usr/bin/python3 tests/tds/odbc_client.py [--timeout S] CONNSTR SQL...
    /usr/bin/python3 tests/tds/odbc_client.py [--timeout S] CONNSTR - < statements.json

prints one JSON object (see run()); "-" reads a JSON list of statements.
"""

import ctypes
import json
import sys
import time

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION = 200
SQL_OV_ODBC3 = 3
SQL_ATTR_LOGIN_TIMEOUT = 103
SQL_DRIVER_NOPROMPT = 0
SQL_NTS = -3
SQL_C_CHAR = 1
SQL_NULL_DATA = -1
SQL_NO_TOTAL = -4
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA = 0, 1, 100
SQL_ATTR_QUERY_TIMEOUT = 0
SQL_PARAM_INPUT = 1
SQL_WVARCHAR = -9

SQLHANDLE = ctypes.c_void_p
SQLLEN = ctypes.c_long
SQLSMALLINT = ctypes.c_short
SQLINTEGER = ctypes.c_int

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL("libodbc.so.2")
        _lib.SQLAllocHandle.argtypes = [SQLSMALLINT, SQLHANDLE, ctypes.POINTER(SQLHANDLE)]
        _lib.SQLSetEnvAttr.argtypes = [SQLHANDLE, SQLINTEGER, ctypes.c_void_p, SQLINTEGER]
        _lib.SQLSetConnectAttr.argtypes = [SQLHANDLE, SQLINTEGER, ctypes.c_void_p, SQLINTEGER]
        _lib.SQLDriverConnect.argtypes = [SQLHANDLE, ctypes.c_void_p, ctypes.c_char_p, SQLSMALLINT,
                                          ctypes.c_char_p, SQLSMALLINT,
                                          ctypes.POINTER(SQLSMALLINT), ctypes.c_ushort]
        _lib.SQLExecDirect.argtypes = [SQLHANDLE, ctypes.c_char_p, SQLINTEGER]
        _lib.SQLPrepare.argtypes = [SQLHANDLE, ctypes.c_char_p, SQLINTEGER]
        _lib.SQLExecute.argtypes = [SQLHANDLE]
        _lib.SQLBindParameter.argtypes = [SQLHANDLE, ctypes.c_ushort, SQLSMALLINT, SQLSMALLINT,
                                          SQLSMALLINT, ctypes.c_ulong, SQLSMALLINT,
                                          ctypes.c_void_p, SQLLEN, ctypes.POINTER(SQLLEN)]
        _lib.SQLSetStmtAttr.argtypes = [SQLHANDLE, SQLINTEGER, ctypes.c_void_p, SQLINTEGER]
        _lib.SQLNumResultCols.argtypes = [SQLHANDLE, ctypes.POINTER(SQLSMALLINT)]
        _lib.SQLDescribeCol.argtypes = [SQLHANDLE, ctypes.c_ushort, ctypes.c_char_p, SQLSMALLINT,
                                        ctypes.POINTER(SQLSMALLINT), ctypes.POINTER(SQLSMALLINT),
                                        ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(SQLSMALLINT), ctypes.POINTER(SQLSMALLINT)]
        _lib.SQLFetch.argtypes = [SQLHANDLE]
        _lib.SQLGetData.argtypes = [SQLHANDLE, ctypes.c_ushort, SQLSMALLINT, ctypes.c_void_p,
                                    SQLLEN, ctypes.POINTER(SQLLEN)]
        _lib.SQLMoreResults.argtypes = [SQLHANDLE]
        _lib.SQLGetDiagRec.argtypes = [SQLSMALLINT, SQLHANDLE, SQLSMALLINT, ctypes.c_char_p,
                                       ctypes.POINTER(SQLINTEGER), ctypes.c_char_p, SQLSMALLINT,
                                       ctypes.POINTER(SQLSMALLINT)]
        _lib.SQLFreeHandle.argtypes = [SQLSMALLINT, SQLHANDLE]
        _lib.SQLDisconnect.argtypes = [SQLHANDLE]
    return _lib


def ok(rc):
    return rc in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO)


def diagnostics(kind, handle):
    """[(sqlstate, native error, message)] of the handle's last call."""
    out = []
    for i in range(1, 20):
        state = ctypes.create_string_buffer(6)
        native = SQLINTEGER()
        msg = ctypes.create_string_buffer(4096)
        n = SQLSMALLINT()
        if not ok(lib().SQLGetDiagRec(kind, handle, i, state, ctypes.byref(native),
                                      msg, len(msg), ctypes.byref(n))):
            break
        out.append((state.value.decode(), native.value, msg.value.decode("utf-8", "replace")))
    return out


class OdbcError(Exception):
    def __init__(self, where, diags):
        super().__init__("%s: %s" % (where, diags))
        self.where = where
        self.diags = diags


class Connection:
    def __init__(self, connstr, login_timeout=10):
        L = lib()
        self.env = SQLHANDLE()
        self.dbc = SQLHANDLE()
        L.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env))
        L.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(SQL_OV_ODBC3), 0)
        L.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc))
        L.SQLSetConnectAttr(self.dbc, SQL_ATTR_LOGIN_TIMEOUT, ctypes.c_void_p(login_timeout), 0)
        out = ctypes.create_string_buffer(2048)
        n = SQLSMALLINT()
        rc = L.SQLDriverConnect(self.dbc, None, connstr.encode(), SQL_NTS, out, len(out),
                                ctypes.byref(n), SQL_DRIVER_NOPROMPT)
        self.connect_diags = diagnostics(SQL_HANDLE_DBC, self.dbc)
        self.connected = ok(rc)
        if not self.connected:
            self.free()
            raise OdbcError("connect", self.connect_diags)

    def query(self, sql, params=None, timeout=0, piece=64):
        """(columns, rows, diagnostics); a column is {name, type, size} as
        SQLDescribeCol tells them, values are str or None.  With params (a
        list of str) the statement is prepared and its ? markers bound."""
        L = lib()
        stmt = SQLHANDLE()
        L.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt))
        try:
            if timeout:
                L.SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, ctypes.c_void_p(timeout), 0)
            if params is None:
                rc = L.SQLExecDirect(stmt, sql.encode("utf-8"), SQL_NTS)
            else:
                rc = L.SQLPrepare(stmt, sql.encode("utf-8"), SQL_NTS)
                if not ok(rc):
                    raise OdbcError("prepare", diagnostics(SQL_HANDLE_STMT, stmt))
                keep = []
                for i, value in enumerate(params, 1):
                    data = ctypes.create_string_buffer(value.encode("utf-8"))
                    length = SQLLEN(len(data.value))
                    keep += [data, length]
                    L.SQLBindParameter(stmt, i, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR,
                                       max(len(value), 1), 0, data, len(data),
                                       ctypes.byref(length))
                rc = L.SQLExecute(stmt)
            diags = diagnostics(SQL_HANDLE_STMT, stmt)
            if not ok(rc) and rc != SQL_NO_DATA:
                raise OdbcError("execute", diags)
            ncols = SQLSMALLINT()
            L.SQLNumResultCols(stmt, ctypes.byref(ncols))
            names, columns = [], []
            for c in range(1, ncols.value + 1):
                name = ctypes.create_string_buffer(256)
                nl, dt, dd, nu = SQLSMALLINT(), SQLSMALLINT(), SQLSMALLINT(), SQLSMALLINT()
                size = ctypes.c_ulong()
                L.SQLDescribeCol(stmt, c, name, len(name), ctypes.byref(nl), ctypes.byref(dt),
                                 ctypes.byref(size), ctypes.byref(dd), ctypes.byref(nu))
                names.append(name.value.decode("utf-8"))
                columns.append({"name": names[-1], "type": dt.value, "size": size.value})
            rows = []
            while ncols.value:
                rc = L.SQLFetch(stmt)
                if rc == SQL_NO_DATA:
                    break
                if not ok(rc):
                    raise OdbcError("fetch", diagnostics(SQL_HANDLE_STMT, stmt))
                rows.append([self._get(stmt, c, piece) for c in range(1, ncols.value + 1)])
            return columns, rows, diags
        finally:
            L.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    @staticmethod
    def _get(stmt, col, piece):
        buf = ctypes.create_string_buffer(piece)
        ind = SQLLEN()
        data = bytearray()
        while True:
            rc = lib().SQLGetData(stmt, col, SQL_C_CHAR, buf, piece, ctypes.byref(ind))
            if rc == SQL_NO_DATA:
                break
            if not ok(rc):
                raise OdbcError("getdata", diagnostics(SQL_HANDLE_STMT, stmt))
            if ind.value == SQL_NULL_DATA:
                return None
            if rc == SQL_SUCCESS:
                data += buf.raw[:ind.value]
                break
            # Truncated: the buffer is full but for its terminating NUL.
            data += buf.raw[:piece - 1]
        return data.decode("utf-8")

    def free(self):
        L = lib()
        if self.dbc:
            if getattr(self, "connected", False):
                L.SQLDisconnect(self.dbc)
            L.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
            self.dbc = None
        if self.env:
            L.SQLFreeHandle(SQL_HANDLE_ENV, self.env)
            self.env = None

    close = free


def run(connstr, statements, login_timeout=10):
    """Connects, runs the statements in turn, and describes it all as one
    JSON-ready dict: {"connect": diags} or {"connect_error": diags}, the
    seconds the connect took, and per statement {"columns", "rows", "diags"}
    or {"error", "diags"}.  A statement is SQL text or {"sql", "params",
    "timeout"} (see Connection.query)."""
    start = time.monotonic()
    try:
        conn = Connection(connstr, login_timeout)
    except OdbcError as e:
        return {"connect_error": e.diags, "connect_seconds": time.monotonic() - start}
    out = {"connect": conn.connect_diags, "connect_seconds": time.monotonic() - start,
           "results": []}
    for st in statements:
        if isinstance(st, str):
            st = {"sql": st}
        began = time.monotonic()
        try:
            columns, rows, diags = conn.query(st["sql"], st.get("params"), st.get("timeout", 0))
            result = {"columns": columns, "rows": rows, "diags": diags}
        except OdbcError as e:
            result = {"error": e.where, "diags": e.diags}
        result["seconds"] = time.monotonic() - began
        out["results"].append(result)
    conn.close()
    return out


def main(argv):
    timeout = 10
    if argv[:1] == ["--timeout"]:
        timeout, argv = int(argv[1]), argv[2:]
    if not argv:
        sys.exit(__doc__)
    statements = argv[1:]
    if statements == ["-"]:
        statements = json.load(sys.stdin)
    json.dump(run(argv[0], statements, timeout), sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
