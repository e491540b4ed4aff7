#!/usr/bin/env python3
"""Writes a catalog file (SQLite) with the tables ADMMA, FADMMC and FADMMB.

ADMMA holds the groups, FADMMC the modules, and FADMMB the entries of each
module per group: an FADMMB row ties module MB003 to group MB004, and lists
entry MB001 with name MB002. The schema carries the indexes a catalog of
this shape needs for the viewer's three queries.

  gencatalog.py OUT.db --sample              the bundled sample catalog
  gencatalog.py OUT.db GROUPS MODULES ENTRIES
      GROUPS ADMMA rows, each tied to MODULES modules with ENTRIES entries
      each: GROUPS*(1+MODULES*(1+ENTRIES)) nodes in the tree.

The output is the same for the same arguments. An existing OUT.db is replaced.
"""
import os
import random
import sqlite3
import sys

SCHEMA = """
CREATE TABLE ADMMA (
  MA001 NVARCHAR(20) NOT NULL PRIMARY KEY,
  MA002 NVARCHAR(80)
);
CREATE TABLE FADMMC (
  MC001 NVARCHAR(20) NOT NULL PRIMARY KEY,
  MC002 NVARCHAR(80)
);
CREATE TABLE FADMMB (
  MB001 NVARCHAR(20) NOT NULL,
  MB002 NVARCHAR(80),
  MB003 NVARCHAR(20) NOT NULL REFERENCES FADMMC (MC001),
  MB004 NVARCHAR(20) NOT NULL REFERENCES ADMMA (MA001)
);
-- Serves the modules of a group (MB004, then MB003) and the entries of one
-- module in one group in MB001 order.
CREATE INDEX FADMMB_GROUP_MODULE ON FADMMB (MB004, MB003, MB001);
"""

GROUPS = [
    "Purchasing", "Sales", "Inventory", "Production", "Quality control",
    "Accounting", "Controlling", "Human resources", "Payroll", "Logistics",
    "Maintenance", "Service desk", "Projects", "Treasury", "Fixed assets",
    "Warehouse Nord", "Überblick", "Einkauf Süd", "倉庫", "生産管理",
    "Café & Kantine", "📦 Versand", "Réclamations", "Import/Export",
    "Engineering", "Planning", "Returns", "Customs", "Fleet", "Facilities",
    "Research", "Compliance", "Reporting", "Archive", "Field service",
]
MODULES = [
    "Orders", "Invoices", "Deliveries", "Stock", "Prices", "Suppliers",
    "Customers", "Contracts", "Budgets", "Journals", "Ledgers", "Staff",
    "Shifts", "Machines", "Routings", "Bills of material", "Inspections",
    "Shipments", "Receipts", "Payments", "Assets", "Tickets", "Timesheets",
    "Forecasts", "Lieferscheine", "Aufträge", "在庫", "見積", "Étiquettes",
]
ACTIONS = [
    "Create", "Change", "Display", "Approve", "Release", "Cancel", "Print",
    "List", "Archive", "Import", "Export", "Check",
]


def write(path, groups, modules, links):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.execute("BEGIN")
    db.executemany("INSERT INTO ADMMA VALUES (?,?)", groups)
    db.executemany("INSERT INTO FADMMC VALUES (?,?)", modules)
    db.executemany("INSERT INTO FADMMB VALUES (?,?,?,?)", links)
    db.commit()
    db.execute("ANALYZE")
    db.commit()
    db.close()


def sample(path):
    rnd = random.Random(7)
    groups = [("G%02d" % (i + 1), name) for i, name in enumerate(GROUPS)]
    groups[6] = ("G'07", groups[6][1])  # a code with a quote
    groups.append(("G99", None))  # a group without a name
    modules = [("M%02d" % (i + 1), name) for i, name in enumerate(MODULES)]
    links = []
    for gcode, _ in groups:
        for mcode, mname in sorted(rnd.sample(modules, rnd.randint(2, 6))):
            for a, action in enumerate(sorted(rnd.sample(ACTIONS, rnd.randint(2, 5)))):
                links.append(("%s-%s-%02d" % (mcode, gcode, a + 1), "%s %s" % (action, (mname or "").lower()),
                              mcode, gcode))
    links[3] = (links[3][0], None, links[3][2], links[3][3])  # an entry without a name
    write(path, groups, modules, links)


def sized(path, ngroups, nmodules, nentries):
    # Groups share a pool of modules; each group takes a window of it.
    pool = max(nmodules * 10, 1)
    groups = [("G%06d" % g, "Group %d" % g) for g in range(ngroups)]
    modules = [("M%05d" % m, "Module %s" % MODULES[m % len(MODULES)]) for m in range(pool)]
    links = []
    for g in range(ngroups):
        gcode = groups[g][0]
        for k in range(nmodules):
            m = (g * 7 + k * 10 + g % 10) % pool if pool > nmodules else k
            mcode = modules[m][0]
            for e in range(nentries):
                links.append(("E%02d" % e, "%s %d.%d" % (ACTIONS[e % len(ACTIONS)], g, k), mcode, gcode))
    # A group may draw one module twice from the window; keep the counts exact.
    seen = set()
    unique = []
    for row in links:
        key = (row[2], row[3], row[0])
        if key not in seen:
            seen.add(key)
            unique.append(row)
    write(path, groups, modules, unique)


def main(argv):
    if argv[1:] in (["-h"], ["--help"]):
        sys.stdout.write(__doc__)
        return 0
    if len(argv) == 3 and argv[2] == "--sample":
        sample(argv[1])
    elif len(argv) == 5:
        sized(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
