#include "kit/data/diagnostics.h"

#include "kit/core/dberrors.h"
#include "kit/data/odbcapi.h"
#include "kit/sqlserver/tlsprobe.h"
#include "kit/core/utf.h"

#include <algorithm>
#include <utility>

namespace kit {

namespace {

// What is read of a handle's diagnostics: a driver passes on whatever a
// server sends (a record of 32,000 characters, 10,000 records), and the
// person reads a few KB at most.
constexpr SQLSMALLINT kMaxRecords = 20;
constexpr size_t kMaxUnits = 4096; // UTF-16 units of all the records' text
// A record is not begun with less room than a line's worth left.
constexpr size_t kMinPart = 80;

// Records from `from` on, as the handle counts them; -1: some, as a driver
// that does not count them says by having record `from`.
long RecordsFrom(SQLSMALLINT type, void* handle, SQLSMALLINT from)
{
    SQLINTEGER n = 0;
    if (SQL_SUCCEEDED(SQLGetDiagFieldW(type, handle, 0, SQL_DIAG_NUMBER, &n, 0, nullptr)))
        return std::max<long>(0, static_cast<long>(n) - from + 1);
    SQLWCHAR state[6], msg[2];
    SQLSMALLINT len = 0;
    return SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, from, state, &n, msg, 2, &len)) ? -1 : 0;
}

std::string More(size_t n, const char* what) { return std::to_string(n) + " more " + what + (n == 1 ? "" : "s"); }

// The line that says what was not read: `units` of the last record read, and
// the records after it (-1: some, how many unknown).
std::string CutMark(size_t units, long records)
{
    std::string what = units ? More(units, "character") : std::string();
    if (records)
        what += (what.empty() ? "" : " and ") +
                (records < 0 ? std::string("more records") : More(static_cast<size_t>(records), "record"));
    return "\xE2\x80\xA6 (the driver's text was cut: " + what + ")"; // U+2026, an ellipsis
}

// Record i's text into msg, at most `room` units of it (msg grown as need
// be); its whole length in *len.
SQLRETURN ReadRecord(SQLSMALLINT type, void* handle, SQLSMALLINT i, size_t room, std::vector<SQLWCHAR>& msg,
                     SQLINTEGER* native, SQLSMALLINT* len)
{
    SQLWCHAR state[6];
    const auto size = [&] { return static_cast<SQLSMALLINT>(std::min(msg.size(), room + 1)); };
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, native, msg.data(), size(), len);
    if (rc == SQL_SUCCESS_WITH_INFO && *len >= size() && size() < static_cast<SQLSMALLINT>(room + 1)) {
        msg.resize(std::min(static_cast<size_t>(*len), room) + 1);
        rc = SQLGetDiagRecW(type, handle, i, state, native, msg.data(), size(), len);
    }
    *len = std::max<SQLSMALLINT>(*len, 0);
    return rc;
}

} // namespace

std::string Diagnostics(THandleType type, void* handle, std::vector<long>* natives)
{
    std::string out;
    std::vector<SQLWCHAR> msg(512);
    const auto t = static_cast<SQLSMALLINT>(type);
    size_t room = kMaxUnits;
    for (SQLSMALLINT i = 1;; ++i) {
        if (i > kMaxRecords || room < kMinPart) {
            const long rest = RecordsFrom(t, handle, i);
            if (rest != 0)
                out += "\n" + CutMark(0, rest);
            break;
        }
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(ReadRecord(t, handle, i, room, msg, &native, &len)))
            break;
        if (natives)
            natives->push_back(static_cast<long>(native));
        if (!out.empty())
            out += '\n';
        size_t keep = std::min({static_cast<size_t>(len), msg.size() - 1, room});
        // Not half a surrogate pair.
        if (keep < static_cast<size_t>(len) && keep > 0 && msg[keep - 1] >= 0xD800 && msg[keep - 1] <= 0xDBFF)
            --keep;
        AppendUtf8(out, msg.data(), keep);
        room -= std::min(room, static_cast<size_t>(len));
        if (keep < static_cast<size_t>(len)) {
            out += "\n" + CutMark(static_cast<size_t>(len) - keep, RecordsFrom(t, handle, i + 1));
            break;
        }
    }
    return out;
}

void Fail(THandleType type, void* handle, const char* call)
{
    std::vector<long> natives;
    std::string msg = handle ? Diagnostics(type, handle, &natives) : std::string();
    if (msg.empty())
        msg = std::string(call) + " failed without a diagnostic";
    throw EDatabaseError(msg, std::move(natives));
}

// The server refused the account (18456, 18452 for a token it could not
// trust), or FreeTDS could not complete the login once the server had
// answered (20002: no ticket, or one the server would not take); not when
// the login went through and only the catalog is missing (4060), nor when
// the program's FreeTDS refused to go on unencrypted (20296 to 20298,
// before any login was sent).
bool IntegratedLoginFailed(const std::vector<long>& natives)
{
    auto has = [&](long n) { return std::find(natives.begin(), natives.end(), n) != natives.end(); };
    if (has(20296) || has(20297) || has(20298))
        return false;
    return !has(4060) && (has(18456) || has(18452) || has(20002));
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

// "Connection failed" (20002), maybe after an early end of the stream
// (20017), and nothing from the server (a refused login, say) nor a server
// that never answered (20009, a timeout), where asking again would only
// wait as long once more.
bool FailedAsTlsFails(void* dbc)
{
    bool failed = false;
    for (SQLSMALLINT i = 1; i <= kMaxRecords; ++i) {
        SQLWCHAR state[6];
        SQLINTEGER native = 0;
        SQLWCHAR msg[2];
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, i, state, &native, msg, 2, &len);
        if (!SQL_SUCCEEDED(rc))
            return failed;
        if (native == 20002)
            failed = true;
        else if (native != 0 && native != 20017)
            return false;
    }
    return false; // more than a failed connection says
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
