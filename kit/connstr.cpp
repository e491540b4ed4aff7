/*
 * Reads values out of an OLE DB style connection string and builds the ODBC one from them.
 * OdbcConnect looks its keys up with ConnectionStringValue, then goes one of two ways: an embedded
 * driver gets a read-only file URI, a server driver gets server, catalog, login and encryption
 * keys. Values are checked, quoted or percent-encoded on the way, so that a semicolon inside one
 * does not start another key. No state is kept between calls, and input that cannot be carried
 * over ends in EConnectionString.
 */
#include "kit/connstr.h"

#include "kit/utf.h"

#include <filesystem>

namespace kit {

namespace {

// Strips spaces and tabs only. The result points into the caller's characters and must not outlive
// them.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A value placed into the ODBC string as it stands (braced or not).
void CheckValue(const char* name, std::string_view v, size_t maxBytes)
{
    // Read as unsigned, so that the bytes of UTF-8 text from 0x80 up pass; as negative chars they
    // would count as below 0x20.
    for (const unsigned char c : v)
        if (c == '{' || c == '}' || c == ';' || c < 0x20 || c == 0x7F)
            throw EConnectionString(std::string("The ") + name + " value cannot be carried in a connection string: it holds " +
                                    (c < 0x20 || c == 0x7F ? std::string("a control character")
                                                           : "'" + std::string(1, char(c)) + "'"));
    if (v.size() > maxBytes)
        throw EConnectionString(std::string("The ") + name + " value is " + std::to_string(v.size()) +
                                " bytes long; at most " + std::to_string(maxBytes) + " are taken");
}

// Both limits count bytes, not characters: this one for driver, server, catalog and application
// names, the next for the catalog file's path.
constexpr size_t kMaxName = 1024;
constexpr size_t kMaxPath = 32767;

} // namespace

// Only the closing brace is doubled, as it alone could end the value: a}b becomes {a}}b}.
std::string Braced(std::string_view v)
{
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcValue(std::string_view v)
{
    // Blanks at either end also call for braces, since a reader of the string may trim a bare
    // value. An empty value stays bare.
    const bool plain = v.find_first_of(";{}=") == std::string_view::npos && Trim(v) == v;
    return plain ? std::string(v) : Braced(v);
}

std::string OleDbValue(std::string_view v)
{
    const bool plain = v.find_first_of(";\"'") == std::string_view::npos && Trim(v) == v;
    if (plain)
        return std::string(v);
    // Takes the quote the value does not contain, so nothing needs doubling: a"b becomes 'a"b'.
    // When it holds both kinds, double quotes are used and those inside are doubled, which
    // ConnectionStringValue reads back as one.
    const char q = v.find('"') == std::string_view::npos ? '"' : v.find('\'') == std::string_view::npos ? '\'' : '"';
    std::string out(1, q);
    for (char c : v) {
        out += c;
        if (c == q)
            out += q;
    }
    out += q;
    return out;
}

// Returns the value of the first key that matches, ignoring ASCII case. A missing key and an empty
// value both give an empty string. In Data Source="a;b";Provider=X the quoted semicolon belongs to
// the value, so Data Source gives a;b and the scan goes on at Provider.
std::string ConnectionStringValue(std::string_view cs, std::string_view key)
{
    size_t i = 0;
    while (i < cs.size()) {
        const size_t eq = cs.find('=', i);
        if (eq == std::string_view::npos)
            break;
        const std::string_view k = Trim(cs.substr(i, eq - i));
        size_t j = eq + 1;
        while (j < cs.size() && cs[j] == ' ')
            ++j;
        std::string value;
        if (j < cs.size() && (cs[j] == '"' || cs[j] == '\'')) {
            // Quoted value: a doubled quote stands for itself.
            const char q = cs[j++];
            while (j < cs.size()) {
                if (cs[j] == q) {
                    if (j + 1 < cs.size() && cs[j + 1] == q) {
                        value += q;
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += cs[j++];
            }
            // Whatever stands between the closing quote and the next semicolon is skipped. A quote
            // that is never closed takes the rest of the string as its value.
            const size_t semi = cs.find(';', j);
            i = semi == std::string_view::npos ? cs.size() : semi + 1;
        } else {
            const size_t semi = cs.find(';', j);
            const size_t end = semi == std::string_view::npos ? cs.size() : semi;
            value = std::string(Trim(cs.substr(j, end - j)));
            // Without a last semicolon this is one past the size, which ends the loop.
            i = end + 1;
        }
        if (AsciiIEquals(k, key))
            return value;
    }
    return {};
}

std::string ReadOnlyFileUri(std::string_view path, bool immutable)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    // Unsigned, because a negative char would give a negative index into hex below. Each byte is
    // encoded by itself: a space becomes %20, a question mark %3F, so that it cannot begin the
    // query part, and é in UTF-8 becomes %C3%A9.
    for (unsigned char c : path) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return out;
}

TOdbcConnect OdbcConnect(const TOdbcTarget& t)
{
    const std::string source = ConnectionStringValue(t.ConnectionString, "Data Source");
    if (!t.EmbeddedDriver.empty()) {
        CheckValue("driver", t.EmbeddedDriver, kMaxName);
        // Only the length is checked here: braces and semicolons are allowed in a path, as
        // ReadOnlyFileUri encodes them.
        if (source.size() > kMaxPath)
            throw EConnectionString("The catalog file's path is " + std::to_string(source.size()) +
                                    " bytes long; at most " + std::to_string(kMaxPath) + " are taken");
        // Made absolute so that the URI does not depend on the driver's idea of the current
        // folder. The normalising works on the text alone and follows no links.
        const std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(source)).lexically_normal();
        std::string out = "Driver=" + Braced(t.EmbeddedDriver) + ";Database=" +
                          ReadOnlyFileUri(Utf8FromPath(abs), t.Immutable) + ";";
        // The SQLite driver's lock wait, in milliseconds.
        if (t.LockTimeout > 0)
            out += "Timeout=" + std::to_string(static_cast<long long>(t.LockTimeout) * 1000) + ";";
        return {out, {}, {}};
    }
    std::string provider = ConnectionStringValue(t.ConnectionString, "Provider");
    // A Provider in the string wins over the separate property.
    if (provider.empty())
        provider = t.Provider;
    // Only the first eight characters count, in either case, so SQLOLEDB.1 is taken too.
    if (!AsciiIEquals(provider.substr(0, 8), "SQLOLEDB"))
        throw EConnectionString("Provider cannot be found: " + provider);

    const std::string catalog = ConnectionStringValue(t.ConnectionString, "Initial Catalog");
    CheckValue("driver", t.ServerDriver, kMaxName);
    CheckValue("server", source, kMaxName);
    CheckValue("catalog", catalog, kMaxName);
    CheckValue("application name", t.ApplicationName, kMaxName);
    // A driver whose keys are not known here could only be left to its own
    // defaults, which may not encrypt or not check: refused, unless nothing
    // is asked of it.
    TDriverEncryption tls;
    const TEncryption& e = t.Encryption;
    if (t.ServerDriverKind)
        tls = DriverEncryption(*t.ServerDriverKind, source, e);
    else if (e.Encrypt != TEncrypt::No || e.Trust != TServerTrust::Unchecked)
        throw EConnectionString("The ODBC driver \"" + t.ServerDriver +
                                "\" is not one whose encryption keys are known here (FreeTDS, ODBC Driver 17 or 18 "
                                "for SQL Server, SQL Server), so it cannot be told to encrypt and check the "
                                "server's certificate. Name one of those, or set Encrypt=no and Trust=unchecked.");

    TOdbcConnect out;
    out.FreeTdsConf = tls.FreeTdsConf;
    out.CaFile = tls.CaFile;
    out.ConnectionString = "Driver=" + Braced(t.ServerDriver);
    // The freetds.conf section names the server then.
    out.ConnectionString += tls.FreeTdsConf.empty() ? ";Server=" + OdbcValue(source)
                                                    : std::string(";Servername=") + kFreeTdsSection;
    out.ConnectionString += ";Database=" + OdbcValue(catalog);
    if (AsciiIEquals(ConnectionStringValue(t.ConnectionString, "Integrated Security"), "SSPI"))
        out.ConnectionString += ";Trusted_Connection=yes";
    if (!t.ApplicationName.empty())
        out.ConnectionString += ";APP=" + OdbcValue(t.ApplicationName);
    // A hint only: text travels through the wide calls whatever the driver.
    // The driver is known by its library where the driver manager says it.
    if (t.ServerDriverKind == TSqlServerDriver::FreeTds || AsciiIContains(t.ServerDriver, "freetds") ||
        AsciiIContains(t.ServerDriver, "tdsodbc"))
        out.ConnectionString += ";TDS_Version=7.4;ClientCharset=UTF-8";
    // Joined as they stand, so the keys have to bring their own leading semicolon.
    out.ConnectionString += tls.Keys;
    out.ConnectionString += ';';
    return out;
}

} // namespace kit
