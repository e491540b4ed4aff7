// Where a connection goes, made once from what is stored and installed for
// it (MakeTarget) and then read by everything after: what the driver is
// given (OdbcConnect), the failure's messages, the TLS probe, the progress
// window. Every value is checked here, once, against one set of limits
// (ValueProblem), which the settings file's reader applies too: a value is
// refused the same way wherever it comes from.
#pragma once

#include "kit/core/dberrors.h"
#include "kit/sqlserver/encryption.h"
#include "kit/sqlserver/freetdsconf.h"

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// The values a connection is made from, by the names the settings give them.
enum class TDatum { Server, Database, File, Driver, FileDriver, CaFile, ApplicationName };
const char* DatumName(TDatum d);

// What is wrong with v as the value of d, as the words after its name
// ("holds ';', which ...", "is 256 characters long; at most 255 are
// taken"); empty when nothing is. A name (server, database, driver,
// application) may hold nothing that could end its value or start another
// key in a connection string, whatever a driver makes of braces: FreeTDS
// ends a braced value at "};", the SQLite driver ignores braces. A path goes
// percent-encoded, or into a file of its own, so only its length is bounded.
// Lengths count UTF-16 units, as the server counts a name's characters.
std::string ValueProblem(TDatum d, std::string_view v);

struct TConnectionTarget {
    // A catalog file read through Driver, or else a server.
    bool IsFile = false;
    std::string Driver; // the ODBC driver's registered name (or its library)
    // Which SQL Server driver Driver is; nullopt when unknown, or on a file.
    std::optional<TSqlServerDriver> ServerDriverKind;
    // The program's own FreeTDS driver's library (OwnFreeTdsDriver), used in
    // place of any FreeTDS that Driver names; empty: there is none.
    std::string FreeTdsDriver;
    std::string Server; // host, host,port or host\instance, as written (servername.h)
    // The port the browser named for Server's instance (FreeTDS on Linux),
    // once it was asked (browser.h); 0 before.
    unsigned InstancePort = 0;
    std::string Database; // on that server
    std::string File;     // the catalog file's absolute path
    bool IntegratedLogin = false;
    TEncryption Encryption;      // for a server
    std::string ApplicationName; // the login's (APP), so that an administrator can tell it; none when empty
    int ConnectionTimeout = 15;  // seconds, for the login
    int CommandTimeout = 30;     // seconds, per query; also a catalog file's lock wait
    // The catalog file is opened immutable: decided as it is opened, from
    // what lies beside it (catalogfile.h).
    bool Immutable = false;
};

// What is stored and installed for a connection, as TADOConnection holds it.
struct TStoredConnection {
    std::string ConnectionString; // OLE-DB style: Provider, Data Source, Initial Catalog, Integrated Security
    std::string Provider;         // used when the string names none
    std::string ServerDriver;     // the ODBC driver for the SQL Server provider
    std::string FileDriver;       // when set, Data Source is a catalog file for this driver
    TEncryption Encryption;
    std::string ApplicationName;
    int ConnectionTimeout = 15;
    int CommandTimeout = 30;
};

// The stored connection string read once, the server's driver known (by the
// library the driver manager loads for it) and every value checked.
// EConnectionString when a provider nothing here serves is named, or a value
// cannot be carried.
TConnectionTarget MakeTarget(const TStoredConnection& stored);

// The ODBC connection string for a target and, for a FreeTDS driver, the
// freetds.conf it must read while it connects (TFreeTdsConfScope). A
// FreeTDS driver is the program's own (FreeTdsDriver), whatever the name it
// was given under; without one only Encrypt=no may use another.
// EConnectionString when the target asks for encryption its driver cannot
// honour.
// An instance whose port FreeTDS is to be given and that is not known yet
// leaves FreeTdsConf without a port and BrowserInstance naming it: no
// connection before the browser is asked (InstancePort).
TOdbcConnect OdbcConnect(const TConnectionTarget& target);
inline std::string OdbcConnectionString(const TConnectionTarget& target)
{
    return OdbcConnect(target).ConnectionString;
}

// Where the target's server is: its value read, with the browser's port in
// place of the instance once it is known. What the TLS probe asks and the
// messages name.
TServerName ServerAt(const TConnectionTarget& target);

} // namespace kit
