// Where a connection goes: made by the program from what is installed for
// it, checked once as the connection takes it (MakeTarget), and then
// read by everything after: what the driver is given (OdbcConnect), the
// failure's messages, the TLS probe, the progress window. Every value is
// checked against one set of limits (ValueProblem), which the settings
// file's reader applies too: a value is refused the same way wherever it
// comes from. What a server's own drivers need beyond plain ODBC (their
// keys, their settings files, the browser, the hints) the target's hook
// gives (serverhook.h).
#pragma once

#include "kit/core/dberrors.h"
#include "kit/data/servername.h"

#include <optional>
#include <string>
#include <string_view>

namespace kit {

class TServerHook;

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

enum class TEncrypt {
    No,     // encrypt what the server wants encrypted, no more
    Yes,    // the whole connection, or no connection
    Strict, // TLS before any TDS (TDS 8), where the driver has it
};

enum class TServerTrust {
    SystemCAs, // the certificate authorities the system trusts
    CaFile,    // the CA certificates in one PEM file the installation names
    Unchecked, // any certificate, as it is: encrypted, but nobody vouches for the server
};

// How a connection to a server is encrypted and whose word vouches for the
// server's certificate; what each driver is told for it is the hook's.
struct TEncryption {
    TEncrypt Encrypt = TEncrypt::Yes;
    TServerTrust Trust = TServerTrust::SystemCAs;
    std::string CaFile; // absolute path, for TServerTrust::CaFile

    bool operator==(const TEncryption&) const = default;
    // Whether anything beyond the server's own wish is asked.
    bool Asked() const { return Encrypt != TEncrypt::No || Trust != TServerTrust::Unchecked; }
};

// The settings' words for the values ("no", "yes", "strict"; "system",
// "file", "unchecked"), case-insensitively; nullopt for anything else.
std::optional<TEncrypt> ParseEncrypt(std::string_view word);
std::optional<TServerTrust> ParseServerTrust(std::string_view word);
const char* EncryptWord(TEncrypt e);
const char* ServerTrustWord(TServerTrust t);

struct TConnectionTarget {
    // A catalog file read through Driver, or else a server.
    bool IsFile = false;
    std::string Driver; // the ODBC driver's registered name (or its library)
    // What the server's drivers need beyond plain ODBC, wired by the
    // program; none: Driver gets plain keys, and no encryption can be asked.
    const TServerHook* Hook = nullptr;
    // Which of the hook's drivers Driver is, in the hook's own numbers; -1:
    // none it knows, or a file. Told as the target is checked.
    int DriverKind = -1;
    // The library used in place of Driver where the hook has its own build
    // of it (the program's own FreeTDS); empty: Driver itself.
    std::string DriverLibrary;
    std::string Server; // host, host,port or host\instance, as written (servername.h)
    // The port the browser named for Server's instance, once it was asked
    // (the hook's); 0 before.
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

// What a connection attempt hands the driver: the ODBC connection string
// and the text of a settings file the hook has the driver read meanwhile,
// with a CA file that file names (for FreeTDS, its freetds.conf).
// BrowserInstance names an instance whose port is to be asked before any
// connection (InstancePort).
struct TOdbcConnect {
    std::string ConnectionString;
    std::string DriverConf;
    std::string CaFile;
    std::string BrowserInstance;
};

// The target as a connection takes it: every value checked, a catalog
// file's path made absolute, and the server's driver told by its hook (by
// the library the driver manager loads for it). EConnectionString when a
// value cannot be carried.
TConnectionTarget MakeTarget(TConnectionTarget wanted);

// The keys after a server's: its catalog, the integrated login, the
// application's name.
std::string LoginKeys(const TConnectionTarget& target);

// The ODBC connection string for a checked target. A catalog file's is
// made here; a server's keys are its hook's (TServerHook::DriverKeys), and
// without a hook only a connection that asks no encryption is made.
// EConnectionString when the target asks for what its driver cannot honour.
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
