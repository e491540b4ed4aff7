// Connection strings: the stored OLE-DB-style string ("Provider=...;
// Data Source=...") read back value by value, and its translation into the
// ODBC string a driver manager takes. Plain values in, a string out; knows
// nothing of connections or queries.
#pragma once

#include "kit/dberrors.h"
#include "kit/encryption.h"

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// Always braced, a closing brace doubled: for driver names.
std::string Braced(std::string_view v);

// One ODBC connection-string value, braced when it could otherwise end the
// value or start a new key.
std::string OdbcValue(std::string_view v);

// One OLE-DB-style connection-string value, quoted when it holds a ";",
// a quote or surrounding blanks, so that it reads back as the same value.
std::string OleDbValue(std::string_view v);

// Value of one key ("Data Source") of an OLE-DB-style connection string;
// keys compare case-insensitively, empty when absent.
std::string ConnectionStringValue(std::string_view connectionString, std::string_view key);

// A file path (UTF-8, absolute) as a read-only SQLite URI:
// file:<percent-encoded path>?mode=ro, with &immutable=1 for a file that
// nothing changes while it is open (no lock is taken, no file created).
std::string ReadOnlyFileUri(std::string_view absolutePath, bool immutable = false);

// What the ODBC connection is made from.
struct TOdbcTarget {
    std::string ConnectionString; // OLE-DB style, as stored
    std::string Provider;         // used when the string names none
    std::string ServerDriver;     // ODBC driver for the SQL Server provider
    std::string EmbeddedDriver;   // when set, Data Source is a catalog file for this driver
    std::string ApplicationName;  // the login's application name (APP), when set
    bool Immutable = false;       // the catalog file is opened immutable
    int LockTimeout = 0;          // seconds a catalog file's lock is waited for; 0: the driver's own
    TEncryption Encryption;       // for a server
    // Which driver ServerDriver is (SqlServerDriverOf); nullopt: unknown.
    std::optional<TSqlServerDriver> ServerDriverKind;
};

// The ODBC connection string for a target and, for a FreeTDS driver told to
// check certificates, the freetds.conf it must read while it connects
// (TFreeTdsConfScope). EConnectionString when the target names a provider
// nothing here serves, or encryption settings its driver cannot honour, or
// when a value could end its own value or start another key whatever a
// driver makes of braces ('{', '}', ';', a control character: FreeTDS ends
// a braced value at "};" and the SQLite driver ignores braces), or is
// longer than any such name is (server, catalog, driver, application: 1024
// bytes; a file path: 32767).
struct TOdbcConnect {
    std::string ConnectionString;
    std::string FreeTdsConf;
    std::string CaFile; // FreeTdsConf's CA file, which TFreeTdsConfScope opens and names
};
TOdbcConnect OdbcConnect(const TOdbcTarget& target);
inline std::string OdbcConnectionString(const TOdbcTarget& target) { return OdbcConnect(target).ConnectionString; }

} // namespace kit
