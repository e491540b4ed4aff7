#include "kit/db.h"

#include "kit/catalogfile.h"
#include "kit/connstr.h"
#include "kit/freetdsconf.h"
#include "kit/tlsprobe.h"
#include "kit/utf.h"

#ifdef _WIN32
// The ODBC headers of Windows expect its base types declared first.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <locale.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
// The narrow calls by their plain names, which UNICODE turns into the wide
// ones: every driver manager has them (wine's has no SQLExecDirectA).
#undef SQLExecDirect
#undef SQLDescribeCol

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

namespace kit {

static_assert(sizeof(SQLWCHAR) == 2, "the wide calls carry UTF-16");

namespace {

using WideText = std::basic_string<SQLWCHAR>;

// Text for a wide call; what is not UTF-8 cannot be sent as meant.
WideText Wide(std::string_view s, const char* what)
{
    // Command texts are mostly ASCII: those go across unit for unit, with
    // no check to make and no second copy.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return WideText(s.begin(), s.end());
    bool wellFormed = true;
    const std::u16string u = Utf16FromUtf8(s, &wellFormed);
    if (!wellFormed)
        throw EDatabaseError(std::string(what) + " is not valid UTF-8 text");
    return WideText(u.begin(), u.end());
}

// Where a driver manager or driver turns wide text into narrow on its own
// (unixODBC for a driver without wide entry points, a driver's client
// character set), it takes the locale's character type as it is when the
// connection is made. UTF-8 holds every character, so the connection is
// made under it, for this thread only; the caller's locale is left alone.
// Windows' driver manager uses the code page instead, and Windows' drivers
// take the wide calls themselves.
class NarrowIsUtf8 {
public:
#ifdef _WIN32
    NarrowIsUtf8() {} // user-provided, so that one declared is not taken for unused
#else
    NarrowIsUtf8()
    {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8)
            previous_ = uselocale(utf8);
    }
    ~NarrowIsUtf8()
    {
        if (previous_)
            uselocale(previous_);
    }
    NarrowIsUtf8(const NarrowIsUtf8&) = delete;
    NarrowIsUtf8& operator=(const NarrowIsUtf8&) = delete;

private:
    locale_t previous_ = nullptr;
#endif
};

// Whether command text sent through the wide call reaches the driver as it
// was sent. A driver without wide entry points gets it through the driver
// manager's conversion, which in unixODBC is UCS-2 and drops every character
// beyond the first plane; such a driver takes narrow text unconverted, so it
// is sent UTF-8 there instead. Told by the driver itself: it hands back a
// probe text.
bool WideCommandsExact(SQLHDBC dbc)
{
    static const char16_t probe[] = u"select '\U0001F600\u00C4\u5009'";
    SQLWCHAR in[std::size(probe)];
    std::copy(std::begin(probe), std::end(probe), in);
    SQLWCHAR out[2 * std::size(probe)] = {};
    SQLINTEGER len = 0;
    if (!SQL_SUCCEEDED(SQLNativeSqlW(dbc, in, SQL_NTS, out, static_cast<SQLINTEGER>(std::size(out)), &len)))
        return true; // nothing to tell by: the wide call it is
    return len == static_cast<SQLINTEGER>(std::size(probe) - 1) && std::equal(in, in + len, out);
}

// Whether a catalog file's driver hands text back as the UTF-8 the file
// holds when asked for narrow text, as SQLite's drivers do where they
// convert nothing: then values are read so, without a detour through UTF-16
// and back. Told by the driver: it reads back a value of every UTF-8 width,
// made by the engine from its bytes (no command text to convert), under the
// locale the reads see. The statement touches no table and takes no lock.
bool NarrowReadsExact(SQLHDBC dbc)
{
    static const char expected[] = "\xF0\x9F\x98\x80\xC3\x84\xE5\x80\x89";
    static const char text[] = "SELECT CAST(X'F09F9880C384E58089' AS TEXT)";
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st)))
        return false;
    char got[4 * sizeof expected] = {};
    SQLLEN ind = 0;
    const bool read = SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS))
        && SQL_SUCCEEDED(SQLFetch(st)) && SQLGetData(st, 1, SQL_C_CHAR, got, sizeof got, &ind) == SQL_SUCCESS;
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return read && ind == static_cast<SQLLEN>(sizeof expected - 1) && std::equal(expected, expected + ind, got);
}

// All diagnostic records of a handle, in the driver's order; their native
// error numbers into *natives when given.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::vector<long>* natives = nullptr)
{
    std::string out;
    std::vector<SQLWCHAR> msg(512);
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6];
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                                      static_cast<SQLSMALLINT>(msg.size()), &len);
        if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
            msg.resize(static_cast<size_t>(len) + 1);
            rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                                &len);
        }
        if (!SQL_SUCCEEDED(rc))
            break;
        if (natives)
            natives->push_back(static_cast<long>(native));
        if (!out.empty())
            out += '\n';
        AppendUtf8(out, msg.data(), std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1));
    }
    return out;
}

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* call)
{
    std::vector<long> natives;
    std::string msg = handle ? Diagnostics(type, handle, &natives) : std::string();
    if (msg.empty())
        msg = std::string(call) + " failed without a diagnostic";
    throw EDatabaseError(msg, std::move(natives));
}

// Whether a failure to log in was the integrated login's: the server
// refused the account (18456, 18452 for a token it could not trust), or
// FreeTDS could not complete the login once the server had answered
// (20002: no ticket, or one the server would not take). Not when the login
// went through and only the catalog is missing (4060).
bool IntegratedLoginFailed(const std::vector<long>& natives)
{
    auto has = [&](long n) { return std::find(natives.begin(), natives.end(), n) != natives.end(); };
    return !has(4060) && (has(18456) || has(18452) || has(20002));
}

// What to check when the integrated login fails. Windows logs in with the
// session's own account and needs no step of the person's; elsewhere the
// login is a Kerberos ticket that the person gets and that expires.
std::string IntegratedLoginHint()
{
#ifdef _WIN32
    return {};
#else
    return "The login uses your Kerberos ticket: check it with klist, and get one with kinit.";
#endif
}

// A catalog file's path as the connection string names it.
std::string CatalogPath(const std::string& connectionString)
{
    const std::string source = ConnectionStringValue(connectionString, "Data Source");
    return Utf8FromPath(std::filesystem::absolute(PathFromUtf8(source)).lexically_normal());
}

// Units before the first terminator in s[0, n).
template <class Unit> size_t UnitsBeforeNul(const Unit* s, size_t n)
{
    return static_cast<size_t>(std::find(s, s + n, Unit(0)) - s);
}

// One column of the current row, whole, into the caller's buffer (reused
// from value to value) as UTF-16 units or, narrow, as bytes: how many, or
// SIZE_MAX for NULL. When a value does not fit, the rest is read in one
// piece sized from the length the driver reports, or in pieces that double
// when it reports none: drivers that convert the whole value again for
// every piece then still read in linear time. Narrow, the first piece is
// small: drivers pad what a value leaves of the buffer.
template <class Unit> size_t ReadPieces(SQLHSTMT st, SQLUSMALLINT col, std::vector<char16_t>& store)
{
    constexpr SQLSMALLINT type = sizeof(Unit) == 1 ? SQL_C_CHAR : SQL_C_WCHAR;
    constexpr size_t first = sizeof(Unit) == 1 ? 256 : SIZE_MAX;
    size_t have = 0;
    for (;;) {
        Unit* const buf = reinterpret_cast<Unit*>(store.data());
        const size_t size = store.size() * sizeof(char16_t) / sizeof(Unit);
        const size_t room = have ? size - have : std::min(size, first); // units, the terminator's included
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, col, type, buf + have, static_cast<SQLLEN>(room * sizeof(Unit)), &ind);
        if (rc == SQL_NO_DATA)
            return have;
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, st, "SQLGetData");
        if (ind == SQL_NULL_DATA)
            return SIZE_MAX;
        const bool reported = ind >= 0;
        const size_t left = reported ? static_cast<size_t>(ind) / sizeof(Unit) : SIZE_MAX;
        if (rc == SQL_SUCCESS && !reported) // whole, length untold
            return have + UnitsBeforeNul(buf + have, room - 1);
        if (left < room)
            return have + left;
        // A driver may stop a piece short of the buffer (not to split a
        // character), so a partial piece ends at its terminator.
        const size_t piece = UnitsBeforeNul(buf + have, room - 1);
        have += piece;
        const size_t units = reported ? have + (left - piece) + 1 : std::max(size, 2 * have);
        if (units > size)
            store.resize((units * sizeof(Unit) + sizeof(char16_t) - 1) / sizeof(char16_t));
    }
}

// One column of the current row, whole, as UTF-8, appended to cells: read
// so where the driver gives UTF-8 (see NarrowReadsExact), else as UTF-16
// and converted here.
void ReadText(SQLHSTMT st, SQLUSMALLINT col, bool narrow, std::vector<char16_t>& buf, std::vector<std::string>& cells)
{
    if (!narrow) {
        std::string& out = cells.emplace_back();
        const size_t n = ReadPieces<char16_t>(st, col, buf);
        if (n != SIZE_MAX)
            AppendUtf8(out, buf.data(), n);
        return;
    }
    const size_t n = ReadPieces<char>(st, col, buf);
    if (n == SIZE_MAX) {
        cells.emplace_back();
        return;
    }
    const char* const bytes = reinterpret_cast<const char*>(buf.data());
    uint64_t any = 0; // every byte's high bit, eight at a time
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        any |= w;
    }
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(bytes[i]);
    if ((any & 0x8080808080808080u) == 0) {
        cells.emplace_back(bytes, n);
        return;
    }
    // What is not UTF-8 arrives as it would converted: bad sequences replaced.
    bool wellFormed = true;
    const std::u16string units = Utf16FromUtf8(std::string_view(bytes, n), &wellFormed);
    if (wellFormed)
        cells.emplace_back(bytes, n);
    else
        AppendUtf8(cells.emplace_back(), units.data(), units.size());
}

// A column's name, however long, asked in the form that reaches the driver
// unconverted (see WideCommandsExact).
std::string ColumnName(SQLHSTMT st, SQLUSMALLINT col, bool wide)
{
    SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // Asked into the stack first; a name that does not fit, again into the heap.
    if (!wide) {
        SQLCHAR small[64];
        std::string large;
        SQLCHAR* name = small;
        SQLSMALLINT room = static_cast<SQLSMALLINT>(std::size(small));
        for (int attempt = 0;; ++attempt) {
            if (!SQL_SUCCEEDED(SQLDescribeCol(st, col, name, room, &len, &type, &size, &digits, &nullable)))
                Fail(SQL_HANDLE_STMT, st, "SQLDescribeCol");
            if (len < room || attempt > 0)
                return std::string(reinterpret_cast<const char*>(name),
                    std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), size_t(room) - 1));
            large.assign(static_cast<size_t>(len) + 1, '\0');
            name = reinterpret_cast<SQLCHAR*>(large.data());
            room = static_cast<SQLSMALLINT>(large.size());
        }
    }
    SQLWCHAR small[64];
    std::vector<SQLWCHAR> large;
    SQLWCHAR* name = small;
    SQLSMALLINT room = static_cast<SQLSMALLINT>(std::size(small));
    for (int attempt = 0;; ++attempt) {
        if (!SQL_SUCCEEDED(SQLDescribeColW(st, col, name, room, &len, &type, &size, &digits, &nullable)))
            Fail(SQL_HANDLE_STMT, st, "SQLDescribeColW");
        if (len < room || attempt > 0)
            return Utf8FromUtf16(name, std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), size_t(room) - 1));
        large.assign(static_cast<size_t>(len) + 1, 0);
        name = large.data();
        room = static_cast<SQLSMALLINT>(large.size());
    }
}

} // namespace

std::string QuotedStr(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string TStrings::Text() const
{
    std::string out;
    size_t n = 0;
    for (const auto& l : lines_)
        n += l.size() + 2;
    out.reserve(n);
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------

TADOConnection::TADOConnection(TComponent* owner) : TComponent(owner) {}

TADOConnection::~TADOConnection() { Close(); }

namespace {

// The library the driver manager loads for a registered driver ("Driver="
// among its attributes), empty when it names none.
std::string DriverLibrary(SQLHENV env, const std::string& name)
{
    std::vector<SQLWCHAR> desc(256), attrs(4096);
    SQLSMALLINT descLen = 0, attrsLen = 0;
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;; dir = SQL_FETCH_NEXT) {
        const SQLRETURN rc = SQLDriversW(env, dir, desc.data(), static_cast<SQLSMALLINT>(desc.size()), &descLen,
                                         attrs.data(), static_cast<SQLSMALLINT>(attrs.size()), &attrsLen);
        if (!SQL_SUCCEEDED(rc))
            return {};
        const std::string found = Utf8FromUtf16(desc.data(), std::min<size_t>(std::max<SQLSMALLINT>(descLen, 0), desc.size() - 1));
        if (!AsciiIEquals(found, name))
            continue;
        // Attributes: "key=value" entries, each ended by a NUL, the list by another.
        const size_t n = std::min<size_t>(std::max<SQLSMALLINT>(attrsLen, 0), attrs.size() - 1);
        for (size_t i = 0; i < n;) {
            size_t end = i;
            while (end < n && attrs[end] != 0)
                ++end;
            const std::string entry = Utf8FromUtf16(attrs.data() + i, end - i);
            if (entry.size() > 7 && AsciiIEquals(entry.substr(0, 7), "Driver="))
                return entry.substr(7);
            i = end + 1;
        }
        return {};
    }
}

// Which SQL Server driver a connection would use.
std::optional<TSqlServerDriver> ServerDriverKind(const std::string& driver)
{
    std::string library;
    SQLHENV env = SQL_NULL_HENV;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        library = DriverLibrary(env, driver);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
    return SqlServerDriverOf(library, driver);
}

// Whether a failed connect ended as FreeTDS ends one whose TLS could not be
// set up: "connection failed" (20002), maybe after an early end of the
// stream (20017), and nothing from the server (a refused login, say) nor a
// server that never answered (20009, a timeout), where asking again would
// only wait as long once more.
bool FailedAsTlsFails(SQLHDBC dbc)
{
    bool failed = false;
    for (SQLSMALLINT i = 1;; ++i) {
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
}

// What the driver could not say: FreeTDS reports every failure to set up
// TLS as a failed connection. Asked only once such a connection failed.
std::string WhyNotEncrypted(const std::string& server, const TEncryption& e, int timeout)
{
    const TTlsProbe p = ProbeTls(server, e, timeout);
    const std::string trust = e.Trust == TServerTrust::SystemCAs ? "the system's certificate authorities"
                                                                 : "the CA file " + e.CaFile;
    switch (p.Outcome) {
    case TTlsProbe::NoEncryption:
        if (e.Encrypt == TEncrypt::No)
            return {};
        return "The server " + server + " offers no encryption, and this installation connects encrypted only "
                                        "(Encrypt=yes).";
    case TTlsProbe::CertificateRejected:
        return "The server's certificate was not accepted (checked against " + trust + ", for the host in \"" +
               server + "\"): " + p.Detail;
    case TTlsProbe::NotAsked:
    case TTlsProbe::Unreachable:
    case TTlsProbe::CertificateAccepted:
        break;
    }
    return {};
}

} // namespace

std::string TADOConnection::OdbcConnectionString() const { return OdbcConnect().ConnectionString; }

TOdbcConnect TADOConnection::OdbcConnect() const
{
    try {
        return kit::OdbcConnect(Target());
    } catch (const EConnectionString& e) {
        throw EDatabaseError(e.what());
    }
}

TOdbcTarget TADOConnection::Target() const
{
    TOdbcTarget t{ConnectionString, Provider, ServerDriver, EmbeddedDriver, ApplicationName, false, 0, Encryption,
                  std::nullopt};
    if (EmbeddedDriver.empty())
        t.ServerDriverKind = ServerDriverKind(ServerDriver);
    return t;
}

void TADOConnection::Open()
{
    if (dbc_)
        return;
    if (BeforeConnect)
        BeforeConnect(this);
    try {
        Connect();
    } catch (const EDatabaseError& e) {
        Explain(e, true);
    }
}

void TADOConnection::Explain(const EDatabaseError& e, bool connecting) const
{
    std::string text = e.what();
    auto line = [&](const std::string& l) {
        if (!l.empty())
            text += "\n" + l;
    };
    line(Tried);
    if (!EmbeddedDriver.empty())
        line(CatalogFailureHint(CatalogPath(ConnectionString), e.NativeErrors, CommandTimeout));
    else if (connecting && IntegratedLoginFailed(e.NativeErrors) &&
             AsciiIEquals(ConnectionStringValue(ConnectionString, "Integrated Security"), "SSPI"))
        line(IntegratedLoginHint());
    throw EDatabaseError(text, e.NativeErrors);
}

void TADOConnection::Connect()
{
    TOdbcTarget target = Target();
    if (!EmbeddedDriver.empty()) {
        // Looked at before anything opens it, so that nothing blocks on it
        // and no file is created or changed beside it.
        try {
            target.Immutable = CatalogOpenMode(CatalogPath(ConnectionString)) == TCatalogOpen::Immutable;
        } catch (const ECatalogFile& e) {
            throw EDatabaseError(e.what());
        }
        target.LockTimeout = CommandTimeout;
    }
    TOdbcConnect odbc;
    try {
        odbc = kit::OdbcConnect(target);
    } catch (const EConnectionString& e) {
        throw EDatabaseError(e.what());
    }
    const WideText cs = Wide(odbc.ConnectionString, "The connection string");

    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw EDatabaseError("The ODBC driver manager could not be initialised");
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);

    const NarrowIsUtf8 utf8;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        std::string msg = Diagnostics(SQL_HANDLE_ENV, env);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw EDatabaseError(msg.empty() ? "SQLAllocHandle failed without a diagnostic" : msg);
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(ConnectionTimeout)),
                      0);
    SQLRETURN rc;
    {
        const TFreeTdsConfScope conf(odbc.FreeTdsConf);
        rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(cs.c_str()), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
    }
    if (!SQL_SUCCEEDED(rc)) {
        std::vector<long> natives;
        std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc, &natives);
        const bool tlsLike = FailedAsTlsFails(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        if (msg.empty())
            msg = "SQLDriverConnectW failed without a diagnostic";
        const bool tls = target.Encryption.Encrypt != TEncrypt::No || target.Encryption.Trust != TServerTrust::Unchecked;
        if (target.ServerDriverKind == TSqlServerDriver::FreeTds && tls && tlsLike && EmbeddedDriver.empty()) {
            const std::string why = WhyNotEncrypted(ConnectionStringValue(ConnectionString, "Data Source"),
                                                    target.Encryption, std::max(1, std::min(ConnectionTimeout, 15)));
            // After the driver's own text, which stays whole and first.
            if (!why.empty())
                msg += "\n" + why;
        }
        throw EDatabaseError(msg, std::move(natives));
    }
    env_ = env;
    dbc_ = dbc;
    wideCommands_ = WideCommandsExact(dbc);
    narrowReads_ = !EmbeddedDriver.empty() && NarrowReadsExact(dbc);
}

void TADOConnection::Close()
{
    if (idleStmt_) {
        FreeStatement(idleStmt_);
        idleStmt_ = nullptr;
    }
    if (dbc_ && inTrans_) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    inTrans_ = false;
    if (dbc_) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = nullptr;
    }
    if (env_) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        env_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

void* TADOConnection::TakeStatement()
{
    SQLHSTMT h = idleStmt_;
    idleStmt_ = nullptr;
    if (!h) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h)))
            Fail(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
        ++statements_;
        idleStmtTimeout_ = -1;
    }
    // The attribute stays with the handle; set it again only when it changed.
    if (idleStmtTimeout_ != CommandTimeout) {
        SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(CommandTimeout)),
                       0);
        idleStmtTimeout_ = CommandTimeout;
    }
    return h;
}

void TADOConnection::ReturnStatement(void* stmt)
{
    if (idleStmt_ || !dbc_)
        FreeStatement(stmt);
    else
        idleStmt_ = stmt;
}

void TADOConnection::FreeStatement(void* stmt)
{
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    --statements_;
}

void TADOConnection::BeginTrans()
{
    if (inTrans_)
        throw EDatabaseError("A transaction is already active on this connection");
    Open();
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
        Fail(SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    inTrans_ = true;
}

void TADOConnection::CommitTrans() { EndTrans(SQL_COMMIT); }

void TADOConnection::RollbackTrans() { EndTrans(SQL_ROLLBACK); }

void TADOConnection::EndTrans(short completion)
{
    if (!inTrans_)
        throw EDatabaseError("No transaction is active on this connection");
    inTrans_ = false;
    const bool ended = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, completion));
    std::string failure = ended ? std::string() : Diagnostics(SQL_HANDLE_DBC, dbc_);
    // Back to a transaction per statement even when the end failed, which
    // ends whatever is still open.
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
        failure = Diagnostics(SQL_HANDLE_DBC, dbc_);
        Close(); // no lock may stay behind
    }
    if (!ended || !failure.empty())
        throw EDatabaseError(failure.empty() ? "SQLEndTran failed without a diagnostic" : failure);
}

// ---------------------------------------------------------------------------

TReadScope::TReadScope(TADOConnection* connection) : exceptions_(std::uncaught_exceptions())
{
    if (connection && !connection->EmbeddedDriver.empty() && !connection->InTransaction()) {
        connection->BeginTrans();
        began_ = connection;
    }
}

TReadScope::~TReadScope()
{
    if (!began_ || !began_->InTransaction())
        return;
    try {
        if (std::uncaught_exceptions() > exceptions_)
            began_->RollbackTrans();
        else
            began_->CommitTrans();
    } catch (const EDatabaseError&) {
        // Nothing was written; what matters is that no lock stays behind.
        began_->Close();
    }
}

// ---------------------------------------------------------------------------

TADOQuery::TADOQuery(TComponent* owner) : TComponent(owner) {}

TADOQuery::~TADOQuery() { Close(); }

void TADOQuery::Open() { Start(false); }

void TADOQuery::OpenBatch() { Start(true); }

namespace {
// One result of a statement: its column names and every row's texts.
void ReadResult(SQLHSTMT st, bool wide, bool narrowReads, std::vector<char16_t>& buf, std::vector<std::string>& names,
    std::vector<std::string>& cells, size_t& rows)
{
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols)))
        Fail(SQL_HANDLE_STMT, st, "SQLNumResultCols");
    names.reserve(static_cast<size_t>(ncols));
    for (SQLUSMALLINT c = 1; c <= ncols; ++c)
        names.push_back(ColumnName(st, c, wide));
    if (ncols == 0)
        return;
    SQLRETURN rc;
    while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, st, "SQLFetch");
        for (SQLUSMALLINT c = 1; c <= ncols; ++c)
            ReadText(st, c, narrowReads, buf, cells);
        ++rows;
    }
}
} // namespace

void TADOQuery::Start(bool batch)
{
    Close();
    if (!Connection)
        throw EDatabaseError("Missing Connection or ConnectionString");
    Connection->Open();
    try {
        Run(batch);
    } catch (const EDatabaseError& e) {
        Connection->Explain(e, false);
    }
}

void TADOQuery::Run(bool batch)
{
    // The statement of this query: back to the connection for the next query
    // once its result is read, freed if the query fails midway.
    struct Lease {
        TADOConnection* c;
        SQLHSTMT h;
        bool done = false;
        ~Lease()
        {
            if (done)
                c->ReturnStatement(h);
            else
                c->FreeStatement(h);
        }
    };

    const std::string text = SQL.Text();
    const WideText wide = Connection->wideCommands_ ? Wide(text, "The command text") : WideText();
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw EDatabaseError("The command text is too long");
    if (Connection->OnCommand)
        Connection->OnCommand(text);

    Lease st{Connection, Connection->TakeStatement()};
    SQLRETURN rc =
        Connection->wideCommands_
            ? SQLExecDirectW(st.h, const_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()))
            : SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                            static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        Fail(SQL_HANDLE_STMT, st.h, "SQLExecDirect");

    // Into the vectors of this query's last result, whose room is kept.
    Result first { std::move(names_), std::move(cells_), 0 };
    first.names.clear();
    first.cells.clear();
    if (rc != SQL_NO_DATA)
        ReadResult(st.h, Connection->wideCommands_, Connection->narrowReads_, Connection->readBuffer_, first.names,
            first.cells, first.rows);
    std::vector<Result> later;
    std::exception_ptr failure;
    // Errors raised after the rows (a failing later statement) surface here;
    // a batch keeps the results before them.
    while ((rc = SQLMoreResults(st.h)) != SQL_NO_DATA) {
        if (!batch) {
            if (!SQL_SUCCEEDED(rc))
                Fail(SQL_HANDLE_STMT, st.h, "SQLMoreResults");
            continue;
        }
        try {
            if (!SQL_SUCCEEDED(rc))
                Fail(SQL_HANDLE_STMT, st.h, "SQLMoreResults");
            Result r;
            ReadResult(st.h, Connection->wideCommands_, Connection->narrowReads_, Connection->readBuffer_, r.names,
                r.cells, r.rows);
            if (!r.names.empty()) // a statement without a result set adds none
                later.push_back(std::move(r));
        } catch (const EDatabaseError& e) {
            // Told as Open tells its failures, when it is reached.
            try {
                Connection->Explain(e, false);
            } catch (...) {
                failure = std::current_exception();
            }
            break;
        }
    }
    if (!failure) {
        SQLFreeStmt(st.h, SQL_CLOSE);
        st.done = true;
    }
    MakeCurrent(std::move(first));
    later_ = std::move(later);
    next_ = 0;
    failure_ = failure;
    active_ = true;
}

void TADOQuery::MakeCurrent(Result&& r)
{
    names_ = std::move(r.names);
    cells_ = std::move(r.cells);
    rows_ = r.rows;
    row_ = 0;
}

bool TADOQuery::NextRecordset()
{
    if (next_ < later_.size()) {
        MakeCurrent(std::move(later_[next_++]));
        return true;
    }
    MakeCurrent({});
    if (std::exception_ptr f = std::exchange(failure_, nullptr))
        std::rethrow_exception(f);
    return false;
}

void TADOQuery::Close()
{
    active_ = false;
    names_.clear();
    cells_.clear();
    rows_ = row_ = 0;
    later_.clear();
    next_ = 0;
    failure_ = nullptr;
}

void TADOQuery::Next()
{
    if (row_ < rows_)
        ++row_;
}

size_t TADOQuery::Cell(int i) const
{
    if (Eof())
        throw EDatabaseError("The query has no current row");
    if (i < 0 || static_cast<size_t>(i) >= names_.size())
        throw EDatabaseError("No column " + std::to_string(i) + " in the query's result");
    return row_ * names_.size() + static_cast<size_t>(i);
}

size_t TADOQuery::Column(std::string_view name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (AsciiIEquals(names_[i], name))
            return i;
    throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

const std::string& TADOQuery::Fields(int i) const { return cells_[Cell(i)]; }

const std::string& TADOQuery::FieldByName(std::string_view name) const
{
    return Fields(static_cast<int>(Column(name)));
}

std::string TADOQuery::TakeField(int i) { return std::move(cells_[Cell(i)]); }

std::string TADOQuery::TakeFieldByName(std::string_view name) { return TakeField(static_cast<int>(Column(name))); }

} // namespace kit
