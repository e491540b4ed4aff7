// A bare ODBC loop through the same driver as ours, on the narrow calls or
// on the wide ones (UTF-16, converted to UTF-8).
#include "ways.h"
#include "walk.h"

#include "kit/data/connstr.h"
#include "kit/sqlserver/freetdsconf.h"

#include <sql.h>
#include <sqlext.h>

#include <stdexcept>
#include <string>

namespace bench {
namespace {

// Throws what, followed by the first diagnostic record of h if there is one. The type must match
// the handle.
[[noreturn]] void OdbcFail(SQLSMALLINT type, SQLHANDLE h, const char* what)
{
    SQLCHAR state[6], msg[512];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string text = what;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len)))
        text += std::string(": ") + reinterpret_cast<char*>(msg);
    throw std::runtime_error(text);
}

// The conversions the wide loop needs, as plain as they come: input from
// our own texts and the driver is well formed.
std::u16string Utf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int n;
        // The lead byte gives the length and the top bits, and each following byte adds six more.
        // For E5 80 89, cp goes from 5 to 0x140 to 0x5009.
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        // The bound on s.size() keeps a sequence cut off at the end from being read past the text.
        for (int k = 1; k < n && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        i += static_cast<size_t>(n);
        // Code points from 0x10000 take two units: 0x1F600 leaves 0xF600, which gives 0xD83D and
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else
            out += static_cast<char16_t>(cp);
    }
    return out;
}

// Adds to what out already holds. A pair is joined only if both halves lie within p[0..n), so a
// text that arrives in pieces has to be gathered before it is converted.
void AppendUtf8(const char16_t* p, size_t n, std::string& out)
{
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = p[i];
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        // The increment inside consumes the low half: 0xD83D 0xDE00 becomes 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[++i] - 0xDC00);
        }
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        // The last byte is the same for the two, three and four byte forms, so the branches above
        // write only what precedes it.
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The casts between char16_t and SQLWCHAR buffers below rest on this.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager's SQLWCHAR is UTF-16");

// One column of the current row, narrow: pieces of 512 bytes.
void ReadNarrow(SQLHSTMT st, SQLUSMALLINT c, std::string& cell)
{
    char buf[512];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        // NULL leaves the cell empty, just like an empty text.
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            return;
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLGetData");
        // ind is the length still to come before this call, not the length of this piece. A value
        // of 1,000 bytes first gives ind 1000 and 511 bytes with a terminator, then ind 489 and
        // the rest with SQL_SUCCESS. When the total is unknown or too large for buf, the piece is
        // measured by its terminator.
        const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
        cell.append(buf, whole ? static_cast<size_t>(ind) : strnlen(buf, sizeof buf - 1));
        if (rc == SQL_SUCCESS)
            return;
    }
}

// The same, wide: UTF-16 pieces of 1,024 units gathered, then converted once.
void ReadWide(SQLHSTMT st, SQLUSMALLINT c, std::string& cell)
{
    // Static, so that its capacity carries over from cell to cell; clearing it drops the previous
    // cell's text but keeps the memory.
    static std::u16string units;
    units.clear();
    char16_t buf[1024];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLGetData");
        const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
        // ind counts bytes even for wide data, hence the division by two.
        const size_t n = whole ? static_cast<size_t>(ind) / 2
                               : std::char_traits<char16_t>::length(buf); // a piece ends at its terminator
        // A value that fits in the first piece is converted straight from buf, without the copy
        // into units. Longer ones are gathered first, since a surrogate pair may fall across two
        // pieces.
        if (rc == SQL_SUCCESS && whole && units.empty()) {
            AppendUtf8(buf, n, cell);
            return;
        }
        units.append(buf, n);
        if (rc == SQL_SUCCESS)
            break;
    }
    AppendUtf8(units.data(), units.size(), cell);
}

// Connects dbc as our connection would, with its freetds.conf.
void Connect(SQLHDBC dbc, const kit::TOdbcConnect& odbc, bool wide)
{
    const std::string& cs = odbc.ConnectionString;
    SQLRETURN connected;
    // Must live until the connect call below has returned, so it is declared at function level and
    // not inside a branch.
    const kit::TFreeTdsConfScope conf(odbc); // as our connection has it
    if (wide) {
        std::u16string w = Utf16(cs);
        connected = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT);
    } else {
        connected = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())), SQL_NTS,
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    }
    if (!SQL_SUCCEEDED(connected))
        OdbcFail(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
}

// Runs text on st and reads its result whole into out.
void ReadAll(SQLHSTMT st, bool wide, const std::string& text, Rows& out)
{
    SQLRETURN rc;
    if (wide) {
        std::u16string t = Utf16(text);
        // The length is given in UTF-16 units, not bytes.
        rc = SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(t.data()), static_cast<SQLINTEGER>(t.size()));
    } else {
        rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                           static_cast<SQLINTEGER>(text.size()));
    }
    if (!SQL_SUCCEEDED(rc))
        OdbcFail(SQL_HANDLE_STMT, st, "SQLExecDirect");
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLFetch");
        // ODBC numbers columns from 1. The reference to the new cell stays good because nothing
        // else is added to out.cells while it is being filled.
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
            std::string& cell = out.cells.emplace_back();
            if (wide)
                ReadWide(st, c, cell);
            else
                ReadNarrow(st, c, cell);
        }
    }
    // Closes the cursor but keeps the handle, which the next query text needs.
    SQLFreeStmt(st, SQL_CLOSE);
}

} // namespace

Report RunOdbc(const TInstallation& inst, bool verify, bool oneTransaction, bool wide)
{
    TDM dm(nullptr, inst);
    // The connection string comes from the program's own connection object, so both reach the same
    // source.
    const kit::TOdbcConnect odbc = dm.Con1->OdbcConnect();
    Report r;
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version has to be set before a connection handle is allocated from the environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    Connect(dbc, odbc, wide);
    const Stopwatch clock;
    // Each result is read whole before the next query, so one statement
    // handle serves them all.
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    Walk w;
    w.verify = verify;
    w.run = [st, wide](const std::string& text, Rows& out) { ReadAll(st, wide, text, out); };
    // With autocommit off, the first query opens a transaction that lasts until SQLEndTran. It has
    // to be ended before SQLDisconnect, which refuses to close a connection with a transaction
    // open.
    if (oneTransaction)
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    w.All();
    if (oneTransaction) {
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    // Freeing the statement still falls within the timed stretch, as its allocation did;
    // disconnecting does not.
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    clock.Put(r, "fill_us", "cpu_us");
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    w.Put(r);
    r["peak_rss"] = PeakRss();
    return r;
}

} // namespace bench
