// What an ODBC driver is and what it does with text: which drivers are
// installed and the library the driver manager loads for one, which of
// them are SQLite's (a catalog file's) and which one a catalog file takes
// when the settings name none, and, asked of the driver itself once connected, whether
// wide command text reaches it unchanged and whether it hands a catalog
// file's text back as UTF-8 when asked for narrow text.
#pragma once

#include "kit/data/handles.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// The names of the drivers the driver manager lists (SQLDrivers), in its
// order; none when it cannot be asked.
std::vector<std::string> InstalledDrivers();

// A driver taken where the settings name none, and how it was chosen
// (empty when it is no choice).
struct TDriverChoice {
    std::string Driver;
    std::string Why;
};

// The SQLite driver a catalog file is read through when the settings name
// none, among the drivers named installed: "SQLite3 ODBC Driver" (as its
// Windows installer registers it) before "SQLite3" (as Debian does); the
// SQLite 2 drivers cannot read the file. The platform's own name when
// neither is installed.
TDriverChoice ChooseFileDriver(const std::vector<std::string>& installed);
// On Windows, that choice among the drivers the driver manager lists;
// elsewhere "SQLite3", no choice.
TDriverChoice DefaultFileDriverChoice();

// Whether the registered driver `name` is one of SQLite's: by the library
// its registration names, else by its name.
bool IsSqliteDriver(const std::string& name);

// For a driver a connection could not load: "The ODBC driver "X" is not
// installed here; installed: "A", "B"." with the installed drivers that
// ofKind takes. Empty where it is installed, or named by its library's path.
std::string NotInstalled(const std::string& driver, const std::function<bool(const std::string&)>& ofKind);

// The library a connection through the registered driver `name` would
// load, as the driver manager reads its registration, links followed (a
// name that is a path: that library); empty when the registration names
// none, nullopt when it cannot be read whole and so tells nothing.
std::optional<std::string> RegisteredLibrary(const std::string& name);

// What the driver connected on dbc says it is (SQL_DRIVER_NAME): its
// library's file name; empty when it does not say.
std::string DriverAnswer(const THandle& dbc);

// Whether command text sent through the wide call reaches the driver on the
// connection dbc as it was sent. A driver without wide entry
// points gets it through the driver manager's conversion, which in unixODBC
// is UCS-2 and drops every character beyond the first plane; such a driver
// takes narrow text unconverted, so it is sent UTF-8 there instead. Told by
// the driver itself: it hands back a probe text.
bool WideCommandsExact(const THandle& dbc);

// Whether a catalog file's driver hands text back as the UTF-8 the file
// holds when asked for narrow text, as SQLite's drivers do where they
// convert nothing: then values are read so, without a detour through UTF-16
// and back. Told by the driver: it reads back a value of every UTF-8 width,
// made by the engine from its bytes (no command text to convert), under the
// locale the reads see. The statement touches no table and takes no lock.
bool NarrowReadsExact(const THandle& dbc);

} // namespace kit
