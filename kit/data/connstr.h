// Connection strings as text: values quoted or braced so that they read
// back as themselves (an OLE-DB-style string, "Provider=...; Data
// Source=...", is for a program to show: no connection reads it); a
// catalog file's read-only URI.
// Plain values in, a string out; knows nothing of connections or queries.
#pragma once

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

// A file path (UTF-8, absolute) as a read-only SQLite URI:
// file:<percent-encoded path>?mode=ro, with &immutable=1 for a file that
// nothing changes while it is open (no lock is taken, no file created).
std::string ReadOnlyFileUri(std::string_view absolutePath, bool immutable = false);

} // namespace kit
