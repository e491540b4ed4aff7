#include "kit/data/diagnostics.h"

#include "kit/core/dberrors.h"
#include "kit/data/odbcapi.h"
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
                     SQLWCHAR (&state)[6], SQLINTEGER* native, SQLSMALLINT* len)
{
    const auto size = [&] { return static_cast<SQLSMALLINT>(std::min(msg.size(), room + 1)); };
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, native, msg.data(), size(), len);
    if (rc == SQL_SUCCESS_WITH_INFO && *len >= size() && size() < static_cast<SQLSMALLINT>(room + 1)) {
        msg.resize(std::min(static_cast<size_t>(*len), room) + 1);
        rc = SQLGetDiagRecW(type, handle, i, state, native, msg.data(), size(), len);
    }
    *len = std::max<SQLSMALLINT>(*len, 0);
    return rc;
}

// SQLSTATE 08S01, "communication link failure", as every driver says of a
// connection that ended under it.
bool IsLinkFailure(const SQLWCHAR (&state)[6])
{
    const char* link = "08S01";
    for (int i = 0; i < 5; ++i)
        if (state[i] != static_cast<SQLWCHAR>(link[i]))
            return false;
    return true;
}

} // namespace

std::string Diagnostics(THandleType type, void* handle, std::vector<long>* natives, bool* linkFailed)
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
        SQLWCHAR state[6] = {};
        if (!SQL_SUCCEEDED(ReadRecord(t, handle, i, room, msg, state, &native, &len)))
            break;
        if (natives)
            natives->push_back(static_cast<long>(native));
        if (linkFailed && IsLinkFailure(state))
            *linkFailed = true;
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
    bool linkFailed = false;
    std::string msg = handle ? Diagnostics(type, handle, &natives, &linkFailed) : std::string();
    if (msg.empty())
        msg = std::string(call) + " failed without a diagnostic";
    EDatabaseError e(msg, std::move(natives));
    e.LinkFailed = linkFailed;
    throw e;
}

// The driver's word first: FreeTDS, whose socket was reset, may say no
// more than "Unknown error" (HY000) of the statement, yet knows the
// connection is dead.
bool ConnectionLost(void* dbc, const EDatabaseError& e)
{
    if (e.LinkFailed)
        return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    return dbc && SQL_SUCCEEDED(SQLGetConnectAttrW(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

} // namespace kit
