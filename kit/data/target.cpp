#include "kit/data/target.h"

#include "kit/data/connstr.h"
#include "kit/data/drivers.h"
#include "kit/sqlserver/freetdsconf.h"
#include "kit/sqlserver/servername.h"
#include "kit/core/utf.h"

#include <filesystem>

namespace kit {

namespace {

struct TLimit {
    TDatum Datum;
    const char* Name;
    bool Path;
    size_t MaxUnits;
};

// A server's name is at most 255 characters (a DNS name), a catalog's 128
// on the server, as is an application name in its login.
constexpr TLimit kLimits[] = {
    {TDatum::Server, "Server", false, 255},
    {TDatum::Database, "Database", false, 128},
    {TDatum::File, "File", true, 4096},
    {TDatum::Driver, "Driver", false, 255},
    {TDatum::FileDriver, "FileDriver", false, 255},
    {TDatum::CaFile, "CAFile", true, 4096},
    {TDatum::ApplicationName, "ApplicationName", false, 128},
};

const TLimit& LimitOf(TDatum d)
{
    for (const TLimit& l : kLimits)
        if (l.Datum == d)
            return l;
    return kLimits[0];
}

std::string Hex4(unsigned u)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, u >>= 4)
        out[static_cast<size_t>(i)] = hex[u & 15];
    return out;
}

std::string Checked(TDatum d, std::string v)
{
    const std::string problem = ValueProblem(d, v);
    if (!problem.empty())
        throw EConnectionString(std::string("The ") + DatumName(d) + " value " + problem);
    return v;
}

} // namespace

const char* DatumName(TDatum d) { return LimitOf(d).Name; }

std::string ValueProblem(TDatum d, std::string_view v)
{
    const TLimit& limit = LimitOf(d);
    const std::u16string units = Utf16FromUtf8(v);
    if (!limit.Path)
        for (const char16_t c : units) {
            if (c == u'{' || c == u'}' || c == u';')
                return std::string("holds '") + char(c) +
                       "', which no ODBC driver carries safely in a connection string";
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return "holds a control character (U+" + Hex4(c) + ")";
        }
    // A CA file's name is a path as a person writes it: what could not be
    // seen in it, or would not be kept at its ends, is a mistake.
    if (d == TDatum::CaFile) {
        for (const char16_t c : units)
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return "holds a control character (U+" + Hex4(c) + ")";
        if (!units.empty() && (units.front() == u' ' || units.back() == u' '))
            return "has blanks at its start or end";
    }
    if (units.size() > limit.MaxUnits)
        return "is " + std::to_string(units.size()) + " characters long; at most " + std::to_string(limit.MaxUnits) +
               " are taken";
    if (d == TDatum::Server)
        return ServerNameProblem(v);
    return {};
}

TServerName ServerAt(const TConnectionTarget& t)
{
    TServerName at = ParseServerName(t.Server);
    if (!at.Port)
        at.Port = t.InstancePort;
    return at;
}

TConnectionTarget MakeTarget(const TStoredConnection& s)
{
    TConnectionTarget t;
    t.Encryption = s.Encryption;
    t.ConnectionTimeout = s.ConnectionTimeout;
    t.CommandTimeout = s.CommandTimeout;
    const std::string source = ConnectionStringValue(s.ConnectionString, "Data Source");
    if (!s.FileDriver.empty()) {
        t.IsFile = true;
        t.Driver = Checked(TDatum::FileDriver, s.FileDriver);
        Checked(TDatum::File, source);
        t.File = Utf8FromPath(std::filesystem::absolute(PathFromUtf8(source)).lexically_normal());
        return t;
    }
    std::string provider = ConnectionStringValue(s.ConnectionString, "Provider");
    if (provider.empty())
        provider = s.Provider;
    if (!AsciiIEquals(provider.substr(0, 8), "SQLOLEDB"))
        throw EConnectionString("Provider cannot be found: " + provider);
    t.Driver = Checked(TDatum::Driver, s.ServerDriver);
    t.Server = Checked(TDatum::Server, source);
    t.Database = Checked(TDatum::Database, ConnectionStringValue(s.ConnectionString, "Initial Catalog"));
    t.ApplicationName = Checked(TDatum::ApplicationName, s.ApplicationName);
    t.IntegratedLogin = AsciiIEquals(ConnectionStringValue(s.ConnectionString, "Integrated Security"), "SSPI");
    if (t.Encryption.Trust == TServerTrust::CaFile) {
        Checked(TDatum::CaFile, t.Encryption.CaFile);
        // Relative to nothing here: the settings make theirs absolute (on
        // Windows a path from the drive's root is taken as one).
        if (!PathFromUtf8(t.Encryption.CaFile).has_root_directory())
            throw EConnectionString("The CAFile value \"" + t.Encryption.CaFile + "\" is not an absolute path");
    }
    t.ServerDriverKind = ServerDriverKind(t.Driver);
    if (t.ServerDriverKind == TSqlServerDriver::FreeTds)
        t.FreeTdsDriver = OwnFreeTdsDriver();
    return t;
}

TOdbcConnect OdbcConnect(const TConnectionTarget& t)
{
    if (t.IsFile) {
        std::string out = "Driver=" + Braced(t.Driver) + ";Database=" + ReadOnlyFileUri(t.File, t.Immutable) + ";";
        // The SQLite driver's lock wait, in milliseconds.
        if (t.CommandTimeout > 0)
            out += "Timeout=" + std::to_string(static_cast<long long>(t.CommandTimeout) * 1000) + ";";
        return {out, {}, {}, {}};
    }
    // A driver whose keys are not known here could only be left to its own
    // defaults, which may not encrypt or not check: refused, unless nothing
    // is asked of it.
    TDriverEncryption tls;
    const TEncryption& e = t.Encryption;
    const TServerName at = ServerAt(t);
    if (t.ServerDriverKind)
        tls = DriverEncryption(*t.ServerDriverKind, at, e);
    else if (e.Encrypt != TEncrypt::No || e.Trust != TServerTrust::Unchecked)
        throw EConnectionString("The ODBC driver \"" + t.Driver +
                                "\" is not one whose encryption keys are known here (FreeTDS, ODBC Driver 17 or 18 "
                                "for SQL Server, SQL Server), so it cannot be told to encrypt and check the "
                                "server's certificate. Name one of those, or set Encrypt=no and Trust=unchecked.");

    // Another FreeTDS build, the system's say, takes a server's answer that
    // it will encrypt the login only as leave to send the rest in clear.
    std::string driver = t.Driver;
    if (t.ServerDriverKind == TSqlServerDriver::FreeTds) {
        if (!t.FreeTdsDriver.empty())
            driver = t.FreeTdsDriver;
#ifndef _WIN32
        else if (e.Encrypt != TEncrypt::No)
            throw EConnectionString("The FreeTDS driver is used encrypted only as this program's own build, which "
                                    "never goes on in clear once encryption was asked for, and that build is not "
                                    "installed with this program. Reinstall the program, or set Encrypt=no.");
#endif
    }
    TOdbcConnect out;
    out.FreeTdsConf = tls.FreeTdsConf;
    out.CaFile = tls.CaFile;
    out.BrowserInstance = tls.BrowserInstance;
    out.ConnectionString = "Driver=" + Braced(driver);
    // The freetds.conf section names the server then. FreeTDS reads no
    // "tcp:" or brackets in Server=; the other drivers take the value as
    // written, in their own syntax.
    const std::string server = t.ServerDriverKind == TSqlServerDriver::FreeTds ? at.Text() : t.Server;
    out.ConnectionString +=
        tls.FreeTdsConf.empty() ? ";Server=" + OdbcValue(server) : ";Servername=" + OdbcValue(tls.FreeTdsSection);
    out.ConnectionString += ";Database=" + OdbcValue(t.Database);
    if (t.IntegratedLogin)
        out.ConnectionString += ";Trusted_Connection=yes";
    if (!t.ApplicationName.empty())
        out.ConnectionString += ";APP=" + OdbcValue(t.ApplicationName);
    // A hint only: text travels through the wide calls whatever the driver.
    // The driver is known by its library where the driver manager says it.
    if (t.ServerDriverKind == TSqlServerDriver::FreeTds || AsciiIContains(t.Driver, "freetds") ||
        AsciiIContains(t.Driver, "tdsodbc"))
        out.ConnectionString += ";TDS_Version=7.4;ClientCharset=UTF-8";
    out.ConnectionString += tls.Keys;
    out.ConnectionString += ';';
    return out;
}

} // namespace kit
