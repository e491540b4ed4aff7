#include "kit/sqlserver/hints.h"

#include "kit/sqlserver/freetdserrors.h"
#include "kit/sqlserver/tlsprobe.h"

#include <algorithm>

namespace kit {

namespace {

// The server's own numbers.
constexpr long kCannotOpenDatabase = 4060;
constexpr long kLoginFailed = 18456;
constexpr long kUntrustedDomain = 18452;

} // namespace

// The server refused the account (or a token it could not trust), or
// FreeTDS could not complete the login once the server had answered
// (TDSEFCON: no ticket, or one the server would not take); not when the
// login went through and only the catalog is missing, nor when the
// program's FreeTDS refused to go on unencrypted (before any login was
// sent).
bool IntegratedLoginFailed(const std::vector<long>& natives)
{
    auto has = [&](long n) { return std::find(natives.begin(), natives.end(), n) != natives.end(); };
    if (has(freetds::TDSEENCOFF) || has(freetds::TDSEENCNONE) || has(freetds::TDSEENCVER))
        return false;
    return !has(kCannotOpenDatabase) && (has(kLoginFailed) || has(kUntrustedDomain) || has(freetds::TDSEFCON));
}

bool LostWhileLoggingIn(const std::vector<long>& natives)
{
    return std::any_of(natives.begin(), natives.end(),
                       [](long n) { return n == freetds::TDSEREAD || n == freetds::TDSEWRIT; });
}

// "Connection failed" (TDSEFCON), maybe after an early end of the stream
// (TDSESEOF), and nothing from the server (a refused login, say) nor a server
// that never answered (20009, a timeout), where asking again would only
// wait as long once more. As many records as are ever read say more than a
// failed connection does.
bool FailedAsTlsFails(const std::vector<long>& natives)
{
    constexpr size_t kMaxRecords = 20;
    if (natives.size() >= kMaxRecords)
        return false;
    bool failed = false;
    for (const long native : natives)
        if (native == freetds::TDSEFCON)
            failed = true;
        else if (native != 0 && native != freetds::TDSESEOF)
            return false;
    return failed;
}

// Windows logs in with the session's own account and needs no step of the
// person's; elsewhere the login is a Kerberos ticket that the person gets
// and that expires.
std::string IntegratedLoginHint()
{
#ifdef _WIN32
    return {};
#else
    return "The login uses your Kerberos ticket: check it with klist, and get one with kinit.";
#endif
}

// FreeTDS reports every failure to set up TLS as a failed connection; asked
// only once such a connection failed.
std::string WhyNotEncrypted(const std::string& server, const TEncryption& e, int timeoutSeconds)
{
    const TTlsProbe p = ProbeTls(server, e, timeoutSeconds);
    const std::string trust =
        e.Trust == TServerTrust::SystemCAs ? "the system's certificate authorities" : "the CA file " + e.CaFile;
    const std::string where = "The server " + p.Host + " at port " + p.Port;
    switch (p.Outcome) {
    case TTlsProbe::NoEncryption:
        if (e.Encrypt == TEncrypt::No)
            return {};
        return where + " offers no encryption, and this installation connects encrypted only (Encrypt=yes).";
    case TTlsProbe::OldTls:
        return where + " offers only TLS older than 1.2, which this installation does not take (" + p.Detail + ").";
    case TTlsProbe::Tls13InTds7:
        return where + " speaks TLS 1.3 inside the TDS 7 handshake, where this installation takes TLS 1.2 at most, as "
                       "a TDS 7 server has it (TLS 1.3 comes with TDS 8: Encrypt=strict).";
    case TTlsProbe::WeakSuite:
        return where + " offers no TLS 1.2 suite this installation takes: it chose " + p.Detail +
               " (taken are forward secrecy by ECDHE or DHE with AES-GCM or ChaCha20-Poly1305, or TLS 1.3).";
    case TTlsProbe::NoTds8:
        return where + " did not answer the TLS handshake that strict encryption (TDS 8) begins with, as a server "
                       "that speaks only TDS 7 does not; nothing was sent in clear. Set Encrypt=yes for such a server.";
    case TTlsProbe::HandshakeFailed:
        return "The TLS handshake with the server " + p.Host + " at port " + p.Port + " failed: " + p.Detail + ".";
    case TTlsProbe::CaFileUnusable:
        return p.Detail;
    case TTlsProbe::CertificateRejected:
        return "The server's certificate was not accepted (checked against " + trust + ", for the host " + p.Host +
               " at port " + p.Port + "): " + p.Detail;
    case TTlsProbe::NotAsked:
    case TTlsProbe::Unreachable:
    case TTlsProbe::CertificateAccepted:
        break;
    }
    return {};
}

} // namespace kit
