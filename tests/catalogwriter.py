#!/usr/bin/python3
"""A writer of a catalog file, as another program would be one, for the
catalog-file tests:

    catalogwriter.py MODE FILE

wal-live     WAL mode, one row committed into the log, then it waits
             (the log and its index stay, held open) until stdin closes
wal-crash    the same, then stops without closing: its files stay behind
hot-journal  rollback mode, a transaction spilled into the file, then it
             stops without closing: a hot journal stays behind
lock         rollback mode, an exclusive lock held until stdin closes

Prints READY once the state is in place.
"""
import os
import sqlite3
import sys

mode, path = sys.argv[1], sys.argv[2]
c = sqlite3.connect(path, isolation_level=None)
if mode in ("wal-live", "wal-crash"):
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA wal_autocheckpoint=0")
    c.execute("INSERT INTO ADMMA VALUES ('W1','Written')")
elif mode == "hot-journal":
    c.execute("PRAGMA cache_size=1")
    c.execute("BEGIN")
    c.execute("CREATE TABLE spill (x)")
    for _ in range(2000):
        c.execute("INSERT INTO spill VALUES (?)", ("x" * 500,))
elif mode == "lock":
    c.execute("BEGIN EXCLUSIVE")
    c.execute("INSERT INTO ADMMA VALUES ('W1','Written')")
else:
    sys.exit("unknown mode " + mode)
print("READY", flush=True)
if mode in ("wal-crash", "hot-journal"):
    os._exit(0)
sys.stdin.read()
c.close()
