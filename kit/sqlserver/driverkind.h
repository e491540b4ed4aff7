// Which SQL Server driver an ODBC driver is, by the library it loads or, where
// nothing else says, the name it is registered under, and how a person knows
// it; the driver a server target takes when the settings name none. What
// each is told for encryption is encryption.h's; a registration is read by
// the data layer's drivers.h.
#pragma once

#include "kit/data/drivers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The ODBC drivers for SQL Server whose keys are known.
enum class TSqlServerDriver {
    FreeTds,   // FreeTDS (tdsodbc); the program's own is 1.5.5
    Odbc17,    // "ODBC Driver 17 for SQL Server"
    Odbc18,    // "ODBC Driver 18 for SQL Server" and later
    LegacySql, // Windows' own "SQL Server" (SQLSRV32)
};

// Which of those a driver is: told by its library's file name alone where
// the driver manager gives one (a driver may be registered under any name,
// even another's, and in any folder), else by the name it is registered
// under; nullopt when that does not say.
std::optional<TSqlServerDriver> SqlServerDriverOf(std::string_view library, std::string_view name);
// By the library's file name only ("libtdsodbc.so", "libtdsodbc.so.0",
// "msodbcsql18.dll", a path ending in one): also what a driver answers when
// asked its name (SQL_DRIVER_NAME).
std::optional<TSqlServerDriver> SqlServerDriverOfLibrary(std::string_view library);
// Which SQL Server driver a connection through the registered driver
// `name` would use, by the library its registration names as the driver
// manager reads it (SqlServerDriverOf); nullopt when neither its library
// nor its name says, or when the registration cannot be read whole.
std::optional<TSqlServerDriver> ServerDriverKind(const std::string& name);
// Whether a driver takes FreeTDS's own keys (TDS_Version, ClientCharset):
// FreeTDS by its kind, or by a name or library that says so.
bool TakesFreeTdsKeys(std::optional<TSqlServerDriver> kind, std::string_view driver);
// The driver as a person knows it: "FreeTDS", "ODBC Driver 18 for SQL Server", ...
const char* SqlServerDriverName(TSqlServerDriver d);

// The SQL Server driver of an installation that names none, and how it was
// chosen (empty when it is no choice): on Windows the newest installed of
// "ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server" and
// "SQL Server", which every Windows has (Trusted_Connection=yes is SSPI
// there), as the driver manager lists them; elsewhere FreeTDS.
TDriverChoice DefaultServerDriverChoice();
std::string DefaultServerDriver();
// The Windows rule, among the drivers named installed; "SQL Server" when
// none of the three is.
TDriverChoice ChooseServerDriver(const std::vector<std::string>& installed);

} // namespace kit
