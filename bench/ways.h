// The ways the benchmark fills the same tree, each run in a child process
// of its own (harness.h), each a report of its figures:
//
//   engine.cpp  floor: the engine's own C API, copying every row
//   loops.cpp   odbc, odbcw: a bare ODBC loop, narrow or wide calls
//   ours.cpp    base (the empty window), ours (DM + FillTree into the tree
//               control, batched or not), find (the find box's answers)
//   naive.cpp   naive: Qt SQL's ODBC driver + QTreeWidget items
#pragma once

#include "harness.h"

#include "UDM.h"

namespace bench {

Report RunFloor(const TInstallation& inst, bool verify, bool oneTransaction);
Report RunOdbc(const TInstallation& inst, bool verify, bool oneTransaction, bool wide);
Report RunBase();
Report RunOurs(const TInstallation& inst, bool verify);
Report RunFind(const TInstallation& inst);
Report RunNaive(const TInstallation& inst, bool verify, bool oneTransaction);

} // namespace bench
