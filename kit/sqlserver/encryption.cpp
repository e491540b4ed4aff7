#include "kit/sqlserver/encryption.h"

#include "kit/core/dberrors.h"
#include "kit/sqlserver/tlspolicy.h"
#include "kit/core/utf.h"

#include <algorithm>

namespace kit {

namespace {

// The host, and the port where it is known; an instance's port is the
// browser's to say (browser.h), asked before FreeTDS connects, so that
// FreeTDS asks nobody itself.
std::string ServerLines(const TServerName& server)
{
    std::string lines = FreeTdsConfLine("host", "server name", server.Host);
    if (server.Port)
        lines += FreeTdsConfLine("port", "port", std::to_string(server.Port));
    return lines;
}

const char* const kStrictChecks = "Strict encryption always checks the server's certificate: Trust=unchecked cannot "
                                  "go with Encrypt=strict.";

TDriverEncryption FreeTds(const TServerName& server, const TEncryption& e)
{
    if (e.Encrypt == TEncrypt::Strict && e.Trust == TServerTrust::Unchecked)
        throw EConnectionString(kStrictChecks);
    TDriverEncryption out;
    const char* level = e.Encrypt == TEncrypt::Strict ? "strict" : e.Encrypt == TEncrypt::Yes ? "require" : "request";
    out.Keys = std::string(";Encryption=") + level;
#ifdef _WIN32
    // No freetds.conf can be given there (freetdsconf.h): Server= it is.
    if (e.Trust == TServerTrust::Unchecked)
        return out;
#endif
    // The section is named after the host, which the driver sends as the
    // login's server name; FreeTDS reads a section's name up to ']' or '='.
    const std::string lines = ServerLines(server);
    if (server.Host.find_first_of("[]=") != std::string::npos)
        throw EConnectionString("The server name \"" + server.Host +
                                "\" cannot be given to the FreeTDS driver: it holds '[', ']' or '='.");
    out.FreeTdsSection = server.Host;
#ifndef _WIN32
    if (!server.Port)
        out.BrowserInstance = server.Instance;
#endif
    // The policy's TLS 1.2 suites, whatever else is checked (tlspolicy.h).
    out.FreeTdsConf = "[" + out.FreeTdsSection + "]\n" + lines + FreeTdsConfLine("encryption", "encryption", level) +
                      FreeTdsConfLine("openssl ciphers", "TLS suites", OpenSslTls12Ciphers());
    if (e.Trust == TServerTrust::Unchecked)
        return out; // FreeTDS checks nothing unless told which CAs to trust
    // The CA file's line comes last, from the scope that opens the file.
    out.FreeTdsConf += FreeTdsConfLine("check certificate hostname", "check", "yes");
    if (e.Trust == TServerTrust::SystemCAs)
        out.FreeTdsConf += FreeTdsConfLine("ca file", "CA file", "system");
    else
        out.CaFile = e.CaFile;
    return out;
}

TDriverEncryption Vendor(TSqlServerDriver driver, const TEncryption& e)
{
    const char* name = driver == TSqlServerDriver::Odbc18   ? "ODBC Driver 18 for SQL Server"
                       : driver == TSqlServerDriver::Odbc17 ? "ODBC Driver 17 for SQL Server"
                                                            : "The \"SQL Server\" driver";
    if (e.Encrypt == TEncrypt::Strict && driver != TSqlServerDriver::Odbc18)
        throw EConnectionString(std::string(name) + " cannot encrypt strictly (TDS 8): set Encrypt=yes, or use "
                                                    "ODBC Driver 18 for SQL Server.");
    if (e.Trust == TServerTrust::CaFile)
        throw EConnectionString(std::string(name) + " takes no CA file: it trusts the CAs of the system's certificate "
                                                    "store. Add the CA there and set Trust=system.");
    if (e.Trust == TServerTrust::Unchecked && e.Encrypt == TEncrypt::Strict)
        throw EConnectionString(kStrictChecks);
    TDriverEncryption out;
    out.Keys = std::string(";Encrypt=") + (e.Encrypt == TEncrypt::Strict ? "strict"
                                           : e.Encrypt == TEncrypt::Yes  ? "yes"
                                                                         : "no");
    if (e.Encrypt != TEncrypt::Strict)
        out.Keys += std::string(";TrustServerCertificate=") + (e.Trust == TServerTrust::Unchecked ? "yes" : "no");
    return out;
}

} // namespace

std::string FreeTdsConfLine(std::string_view name, std::string_view what, std::string_view v)
{
    // fgets into 256 bytes: the line and its newline in 255.
    constexpr size_t kLine = 255;
    std::string line;
    line.reserve(name.size() + v.size() + 5);
    line.append("\t").append(name).append(" = ").append(v).append("\n");
    const char* why = nullptr;
    if (v.empty())
        why = "it is empty";
    else if (v.front() == ' ' || v.back() == ' ')
        why = "it has blanks at its start or end, which FreeTDS drops";
    else if (v.find("  ") != std::string_view::npos)
        why = "it has blanks in a row, which FreeTDS makes one";
    else if (v.find_first_of(";#") != std::string_view::npos)
        why = "it holds ';' or '#', where FreeTDS would end it";
    else if (std::any_of(v.begin(), v.end(), [](char c) {
                 const auto u = static_cast<unsigned char>(c);
                 return u < 0x20 || u >= 0x7f;
             }))
        why = "it holds a tab, a control character or a character beyond ASCII";
    else if (line.size() > kLine)
        why = "it is too long for a line of FreeTDS's settings (255 bytes)";
    if (why)
        throw EConnectionString("The " + std::string(what) + " \"" + std::string(v) +
                                "\" cannot be given to the FreeTDS driver: " + why + ".");
    return line;
}

TDriverEncryption DriverEncryption(TSqlServerDriver driver, const TServerName& server, const TEncryption& e)
{
    if (e.Trust == TServerTrust::CaFile && e.CaFile.empty())
        throw EConnectionString("Trust=file needs the CA file named (CAFile=).");
    return driver == TSqlServerDriver::FreeTds ? FreeTds(server, e) : Vendor(driver, e);
}

} // namespace kit
