// Shared by the suites: catalogs built from SQL text into real SQLite files
// (read back through ODBC like production), the tree printed as indented
// text, and the program's data module pointed at a catalog.
#pragma once

#include "UDM.h"
#include "UKorvalun.h"

#include <QString>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace testkit {

// The three tables, as a real catalog has them.
extern const char* const kSchema;

// Writes a SQLite file from SQL text; fails the test (throws) on SQL errors.
std::string MakeCatalog(const QTemporaryDir& dir, const std::string& name, const std::string& sql);

// One line per node in overall order: two blanks per level, then
// "<kind>|<code>|<name>" from its record ("-" when it has none).
QString PrintTree(const kit::TTreeNodes& items);

// The filling's table of cases, for a _data() function: columns "rows"
// (SQL filling the three tables of kSchema), "expected" (the tree printed)
// and "queries" (how many the one-by-one filling runs).
void AddFillingCases();
// Catalogs whose filling fails midway: columns "sql" (the whole catalog),
// "message" (what the failure says on a catalog file) and "kept" (the tree
// printed after it).
void AddFailureCases();

// A loopback TCP port nothing listens on.
int ClosedPort();

// A FIFO at path; false where the platform has none (Windows).
bool MakeFifo(const QString& path);

// Whether this process runs as root, whom no file permission stops.
bool IsRoot();

// The window with its filling exposed, created without running OnCreate.
struct Window : TFTreeView {
    using TFTreeView::FillTree;
    using TFTreeView::FreeNodeData;
    using TFTreeView::TFTreeView;
};

// Runs the filling; the failure's message, empty when it succeeded.
QString FillMessage(Window& w);

// DM for the length of a test, recording every command text sent.
struct DataModule {
    explicit DataModule(const TInstallation& inst);
    ~DataModule();
    std::vector<std::string> commands;
};

TInstallation FileCatalog(const std::string& path);

// The ODBC driver names the suites' installations use (FileCatalog, the TDS
// fixture's Installation); UseHostileText renames them.
struct DriverNames {
    std::string server = "FreeTDS";
    std::string file = "SQLite3";
};
extern DriverNames drivers;

// A set-up where text may rely on nothing: the system's FreeTDS and SQLite
// drivers registered under names that say nothing of them ("SQL Server",
// "Catalog Files") in a private odbcinst.ini (ODBCSYSINI), and LC_CTYPE a
// Latin-1 locale made with localedef into a private folder (LOCPATH), in this
// process's environment and its C library's locale. Asked for by
// KORVALUN_HOSTILE_TEXT=1 in the environment (korvalun_hostile_test in
// tests/CMakeLists.txt runs a suite's functions a second time so). Call it in
// initTestCase: after the application object, which sets the locale from the
// environment, and before any ODBC call, as the driver manager reads
// ODBCSYSINI once. Returns why it could not (for QSKIP), empty when applied.
bool HostileTextRequested();
QString UseHostileText(const QTemporaryDir& dir);

// The driver names the driver manager lists (SQLDrivers), as it sees them now.
QStringList InstalledDrivers();

} // namespace testkit
