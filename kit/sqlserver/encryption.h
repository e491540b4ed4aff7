// What each SQL Server ODBC driver is told for how its connection is
// encrypted and whose word vouches for the server's certificate (the
// target's TEncryption).
//
// Each driver gets its own keys only; a value never becomes a key. Where a
// driver cannot do what the settings ask, the translation says so rather
// than connecting with less.
#pragma once

#include "kit/sqlserver/driverkind.h"
#include "kit/data/servername.h"
#include "kit/data/target.h"

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// The keys one driver gets. FreeTDS takes certificate checks only from a
// freetds.conf section, and FreeTDS is always given one: FreeTdsConf holds
// that file's text, whose only section, FreeTdsSection, describes the
// server and is named after its host (the name the driver sends in the
// login), and the connection string names the section (Servername=)
// instead of giving Server=. With a CA
// file, the section's "ca file" line is left to TFreeTdsConfScope, which
// opens CaFile, checks the opened file and names that one to the driver.
// For an instance whose port is not known yet, the section names no port
// and BrowserInstance the instance: its port is the browser's to say
// (browser.h) before FreeTDS may read the section, which then gets it.
struct TDriverEncryption {
    std::string Keys; // ";Key=value" pairs to append
    std::string FreeTdsConf;
    std::string FreeTdsSection;
    std::string CaFile;
    std::string BrowserInstance;
};

// Throws EConnectionString with the reason when the driver cannot honour the
// settings, or when a value could not be given to it safely: every value of
// the freetds.conf is one FreeTDS reads back whole (FreeTdsConfLine). `server` is the
// installation's server value as read, with the browser's port for an
// instance once it is known.
TDriverEncryption DriverEncryption(TSqlServerDriver driver, const TServerName& server, const TEncryption& e);

// One "name = value" line of a freetds.conf section, as FreeTDS reads it
// back: a line is read into 256 bytes (longer ones are cut, and the rest
// read as a line of its own), a value ends at ';' or '#', loses its
// surrounding blanks and has every run of blanks made one. A value that
// would not come back whole, or holds a control or non-ASCII byte (what
// counts as a blank there depends on the locale), throws EConnectionString
// naming `what`.
std::string FreeTdsConfLine(std::string_view name, std::string_view what, std::string_view value);

} // namespace kit
