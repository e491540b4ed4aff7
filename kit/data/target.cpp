/*
 * Turns a connection's settings into the string its ODBC driver is given. MakeTarget comes first:
 * it runs each value it needs through ValueProblem, which works from the kLimits table, and throws
 * on the first one refused. OdbcConnect then composes the keys without checking the values again,
 * so it relies on a target that MakeTarget returned. A file target is handled wholly here, while a
 * server target goes to its hook when it has one.
 */
#include "kit/data/target.h"

#include "kit/data/connstr.h"
#include "kit/data/serverhook.h"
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
    // Each TDatum has a row today; one added without a row would silently take Server's name and
    // limits.
    return kLimits[0];
}

// Fills four digits from the right, four bits at a time, so 0x1F gives "001F". Bits above the
// lowest sixteen are dropped.
std::string Hex4(unsigned u)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, u >>= 4)
        out[static_cast<size_t>(i)] = hex[u & 15];
    return out;
}

// Makes a full sentence of ValueProblem's words by putting the value's name before them, and
// throws it.
void Checked(TDatum d, std::string_view v)
{
    const std::string problem = ValueProblem(d, v);
    if (!problem.empty())
        throw EConnectionString(std::string("The ") + DatumName(d) + " value " + problem);
}

} // namespace

const char* DatumName(TDatum d) { return LimitOf(d).Name; }

std::string ValueProblem(TDatum d, std::string_view v)
{
    // The tests run in a fixed order and the first problem found is the one told: characters, then
    // blanks at the ends, then length, then the server name's own syntax.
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
        // Paths skip the loop above, so a CA file gets its control character test here; braces and
        // semicolons stay allowed in it.
        for (const char16_t c : units)
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return "holds a control character (U+" + Hex4(c) + ")";
        if (!units.empty() && (units.front() == u' ' || units.back() == u' '))
            return "has blanks at its start or end";
    }
    // A character beyond the first plane counts as two units, so a limit of 128 takes 64 of them.
    if (units.size() > limit.MaxUnits)
        return "is " + std::to_string(units.size()) + " characters long; at most " + std::to_string(limit.MaxUnits) +
               " are taken";
    if (d == TDatum::Server)
        return ServerNameProblem(v);
    return {};
}

std::optional<TEncrypt> ParseEncrypt(std::string_view w)
{
    // Compares with EncryptWord's own output, so reading and writing share one spelling. A new
    // enumerator has to join this list as well as that switch.
    for (TEncrypt e : {TEncrypt::No, TEncrypt::Yes, TEncrypt::Strict})
        if (AsciiIEquals(w, EncryptWord(e)))
            return e;
    return std::nullopt;
}

std::optional<TServerTrust> ParseServerTrust(std::string_view w)
{
    for (TServerTrust t : {TServerTrust::SystemCAs, TServerTrust::CaFile, TServerTrust::Unchecked})
        if (AsciiIEquals(w, ServerTrustWord(t)))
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
    // Reached only by a value outside the enumerators, which is then named as the encrypting
    // default.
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
    return "system";
}

TServerName ServerAt(const TConnectionTarget& t)
{
    // A port written in the server's value wins; the browser's only fills the gap.
    TServerName at = ParseServerName(t.Server);
    if (!at.Port)
        at.Port = t.InstancePort;
    return at;
}

TConnectionTarget MakeTarget(TConnectionTarget t)
{
    // What the caller left in these two is discarded: they are the hook's to tell, and stay at
    // "none" for a file or without a hook.
    t.DriverKind = -1;
    t.DriverLibrary.clear();
    if (t.IsFile) {
        Checked(TDatum::FileDriver, t.Driver);
        Checked(TDatum::File, t.File);
        // A relative path is taken from the current directory, and "." and ".." are resolved in
        // the text alone, without following links: "data/../c.db" under /srv becomes /srv/c.db.
        t.File = Utf8FromPath(std::filesystem::absolute(PathFromUtf8(t.File)).lexically_normal());
        return t;
    }
    Checked(TDatum::Driver, t.Driver);
    Checked(TDatum::Server, t.Server);
    Checked(TDatum::Database, t.Database);
    Checked(TDatum::ApplicationName, t.ApplicationName);
    // The CA file is looked at only when the trust setting uses it; under another setting its
    // value passes unchecked.
    if (t.Encryption.Trust == TServerTrust::CaFile) {
        Checked(TDatum::CaFile, t.Encryption.CaFile);
        // Relative to nothing here: the settings make theirs absolute (on
        // Windows a path from the drive's root is taken as one).
        if (!PathFromUtf8(t.Encryption.CaFile).has_root_directory())
            throw EConnectionString("The CAFile value \"" + t.Encryption.CaFile + "\" is not an absolute path");
    }
    // Comes last, so the hook sees only a target whose values have passed.
    if (t.Hook)
        t.Hook->Identify(t);
    return t;
}

std::string LoginKeys(const TConnectionTarget& t)
{
    // Starts with a semicolon and ends without one, so that it can follow a server key directly;
    // the caller closes the string.
    std::string out = ";Database=" + OdbcValue(t.Database);
    if (t.IntegratedLogin)
        out += ";Trusted_Connection=yes";
    if (!t.ApplicationName.empty())
        out += ";APP=" + OdbcValue(t.ApplicationName);
    return out;
}

TOdbcConnect OdbcConnect(const TConnectionTarget& t)
{
    if (t.IsFile) {
        // The timeout is widened before it is multiplied, as 2,147,484 seconds would already
        // overflow a 32-bit int in milliseconds. 30 gives "Timeout=30000"; zero or less adds no
        // key.
        std::string out = "Driver=" + Braced(t.Driver) + ";Database=" + ReadOnlyFileUri(t.File, t.Immutable) + ";";
        // The SQLite driver's lock wait, in milliseconds.
        if (t.CommandTimeout > 0)
            out += "Timeout=" + std::to_string(static_cast<long long>(t.CommandTimeout) * 1000) + ";";
        return {out, {}, {}, {}};
    }
    // With a hook nothing below runs, so encryption is the hook's to answer for. Without one, even
    // a default TEncryption counts as asking (Yes, SystemCAs) and is refused.
    if (t.Hook)
        return t.Hook->DriverKeys(t);
    // A driver left to its own defaults may not encrypt or not check:
    // refused, unless nothing is asked of it.
    if (t.Encryption.Asked())
        throw EConnectionString("The ODBC driver \"" + t.Driver +
                                "\" is given no encryption keys here, so it cannot be told to encrypt and check the "
                                "server's certificate: set Encrypt=no and Trust=unchecked.");
    return {"Driver=" + Braced(t.Driver) + ";Server=" + OdbcValue(t.Server) + LoginKeys(t) + ";", {}, {}, {}};
}

} // namespace kit
