/*
 * Turns one set of encryption and trust choices into what a given SQL Server driver understands.
 * The driver's kind is told from its library or name, and DriverEncryption then takes one of two
 * ways: connection string keys for the vendor's drivers, or keys plus the text of a freetds.conf
 * section for FreeTDS. A choice the driver cannot honour throws EConnectionString rather than
 * being weakened silently. The word functions translate the same choices to and from their written
 * form.
 */
#include "kit/encryption.h"

#include "kit/dberrors.h"
#include "kit/utf.h"

#include <algorithm>
#include <cctype>

namespace kit {

namespace {

bool IEquals(std::string_view a, std::string_view b) { return AsciiIEquals(a, b); }

std::optional<TSqlServerDriver> DriverOf(std::string_view s)
{
    // Matched anywhere in the text, since s may be a full path such as /usr/lib/libtdsodbc.so as
    // well as a registered name.
    if (AsciiIContains(s, "tdsodbc") || AsciiIContains(s, "freetds"))
        return TSqlServerDriver::FreeTds;
    for (const char* v : {"msodbcsql18", "ODBC Driver 18", "msodbcsql19", "ODBC Driver 19"})
        if (AsciiIContains(s, v))
            return TSqlServerDriver::Odbc18;
    for (const char* v : {"msodbcsql17", "ODBC Driver 17", "sqlncli", "SQL Server Native Client"})
        if (AsciiIContains(s, v))
            return TSqlServerDriver::Odbc17;
    // "SQL Server" must be the whole name: other drivers' names contain it too, such as "ODBC
    // Driver 13 for SQL Server", which ends as nullopt.
    if (AsciiIContains(s, "sqlsrv32") || AsciiIEquals(s, "SQL Server"))
        return TSqlServerDriver::LegacySql;
    return std::nullopt;
}

// freetds.conf has one "name = value" a line and comments from ';' or '#';
// a value that could end its line, start a comment or lose blanks at its
// ends is refused rather than written.
std::string ConfValue(std::string_view what, std::string_view v)
{
    const bool bad = v.empty() || std::isspace(static_cast<unsigned char>(v.front())) ||
                     std::isspace(static_cast<unsigned char>(v.back())) ||
                     std::any_of(v.begin(), v.end(), [](char c) {
                         // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up
                         // would be negative, count as below 0x20 and be refused.
                         return c == ';' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
    if (bad)
        throw EConnectionString("The " + std::string(what) + " \"" + std::string(v) +
                             "\" cannot be given to the FreeTDS driver: it is empty, has blanks at its ends, "
                             "or holds ';', '#' or a control character.");
    return std::string(v);
}

// host, host,port, host\instance, each optionally after "tcp:".
std::string ServerLines(std::string_view server)
{
    if (server.size() > 4 && IEquals(server.substr(0, 4), "tcp:"))
        server.remove_prefix(4);
    std::string lines;
    const size_t comma = server.rfind(',');
    const size_t slash = server.find('\\');
    // npos is the largest size_t, so the minimum is whichever separator comes first, or the whole
    // text when there is none. "tcp:db1,1433" gives host db1 and port 1433.
    std::string_view host = server.substr(0, std::min(comma, slash));
    lines += "\thost = " + ConfValue("server name", host) + "\n";
    // A port wins over an instance: "db1\\sales,1433" writes host db1 and port 1433, and the
    // instance is left out, as the port already says where to connect.
    if (comma != std::string_view::npos) {
        const std::string_view port = server.substr(comma + 1);
        // Digits alone get through, so the port needs no ConfValue to keep it from breaking its
        // line.
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            throw EConnectionString("The server's port \"" + std::string(port) + "\" is not a number.");
        lines += "\tport = " + std::string(port) + "\n";
    } else if (slash != std::string_view::npos) {
        lines += "\tinstance = " + ConfValue("instance name", server.substr(slash + 1)) + "\n";
    }
    return lines;
}

TDriverEncryption FreeTds(std::string_view server, const TEncryption& e)
{
    if (e.Encrypt == TEncrypt::Strict)
        throw EConnectionString("The FreeTDS driver cannot encrypt strictly (TDS 8): set Encrypt=yes, which encrypts "
                             "the whole connection too.");
    TDriverEncryption out;
    // Strict was refused above, so what is left for "request" is Encrypt=no: FreeTDS then still
    // encrypts if the server can.
    const char* level = e.Encrypt == TEncrypt::Yes ? "require" : "request";
    out.Keys = std::string(";Encryption=") + level;
    if (e.Trust == TServerTrust::Unchecked)
        return out; // FreeTDS checks nothing unless told which CAs to trust
    // The level is written here as well as in Keys, so both say the same. ServerLines and
    // ConfValue may throw, in which case no half-built section gets out.
    out.FreeTdsConf = std::string("[") + kFreeTdsSection + "]\n" + ServerLines(server) + "\tencryption = " + level +
                      "\n\tca file = " + (e.Trust == TServerTrust::SystemCAs ? "system" : ConfValue("CA file", e.CaFile)) +
                      "\n\tcheck certificate hostname = yes\n";
    return out;
}

TDriverEncryption Vendor(TSqlServerDriver driver, const TEncryption& e)
{
    const char* name = driver == TSqlServerDriver::Odbc18   ? "ODBC Driver 18 for SQL Server"
                       : driver == TSqlServerDriver::Odbc17 ? "ODBC Driver 17 for SQL Server"
                                                            : "The \"SQL Server\" driver";
    // Past this check Strict implies Odbc18, which the checks and keys below rely on.
    if (e.Encrypt == TEncrypt::Strict && driver != TSqlServerDriver::Odbc18)
        throw EConnectionString(std::string(name) + " cannot encrypt strictly (TDS 8): set Encrypt=yes, or use "
                                                 "ODBC Driver 18 for SQL Server.");
    if (e.Trust == TServerTrust::CaFile)
        throw EConnectionString(std::string(name) + " takes no CA file: it trusts the CAs of the system's certificate "
                                                 "store. Add the CA there and set Trust=system.");
    if (e.Trust == TServerTrust::Unchecked && e.Encrypt == TEncrypt::Strict)
        throw EConnectionString("Strict encryption always checks the server's certificate: Trust=unchecked cannot go "
                             "with Encrypt=strict.");
    TDriverEncryption out;
    out.Keys = std::string(";Encrypt=") + (e.Encrypt == TEncrypt::Strict ? "strict" : e.Encrypt == TEncrypt::Yes ? "yes" : "no");
    // Strict leaves TrustServerCertificate out, since the certificate is checked regardless.
    // Otherwise Encrypt=yes with Trust=system gives ";Encrypt=yes;TrustServerCertificate=no".
    if (e.Encrypt != TEncrypt::Strict)
        out.Keys += std::string(";TrustServerCertificate=") + (e.Trust == TServerTrust::Unchecked ? "yes" : "no");
    return out;
}

} // namespace

std::optional<TSqlServerDriver> SqlServerDriverOf(std::string_view library, std::string_view name)
{
    // The name is asked only when there is no library. A library that is not recognised gives
    // nullopt even if the name looks familiar, because a name can be registered for any library.
    return DriverOf(library.empty() ? name : library);
}

std::optional<TEncrypt> ParseEncrypt(std::string_view w)
{
    // Compares with the words EncryptWord writes, so reading and writing cannot drift apart. Case
    // does not matter: "YES" is Yes. A new enumerator must be added to this list as well as to the
    // switch.
    for (TEncrypt e : {TEncrypt::No, TEncrypt::Yes, TEncrypt::Strict})
        if (IEquals(w, EncryptWord(e)))
            return e;
    return std::nullopt;
}

std::optional<TServerTrust> ParseServerTrust(std::string_view w)
{
    for (TServerTrust t : {TServerTrust::SystemCAs, TServerTrust::CaFile, TServerTrust::Unchecked})
        if (IEquals(w, ServerTrustWord(t)))
            return t;
    return std::nullopt;
}

const char* EncryptWord(TEncrypt e)
{
    switch (e) {
    case TEncrypt::No:
        return "no";
    case TEncrypt::Yes:
        return "yes";
    case TEncrypt::Strict:
        return "strict";
    }
    // Reached only by a value outside the enumerators, which is then written as encrypted.
    return "yes";
}

const char* ServerTrustWord(TServerTrust t)
{
    switch (t) {
    case TServerTrust::SystemCAs:
        return "system";
    case TServerTrust::CaFile:
        return "file";
    case TServerTrust::Unchecked:
        return "unchecked";
    }
    // As above, a value outside the enumerators falls to the word that has the certificate
    // checked.
    return "system";
}

TDriverEncryption DriverEncryption(TSqlServerDriver driver, std::string_view server, const TEncryption& e)
{
    // Asked before the drivers part ways, so an empty CA file gets this message and not
    // ConfValue's or the vendor drivers' refusal of CA files.
    if (e.Trust == TServerTrust::CaFile && e.CaFile.empty())
        throw EConnectionString("Trust=file needs the CA file named (CAFile=).");
    return driver == TSqlServerDriver::FreeTds ? FreeTds(server, e) : Vendor(driver, e);
}

} // namespace kit
