/*
 * Finds out what an ODBC driver really is and does by asking, not by trusting its name. A
 * registered name is looked up in the driver manager's list for its library, and the two together
 * decide the kind of SQL Server driver. The two probes send a known text over an open connection
 * and compare what comes back with what was due.
 */
#include "kit/drivers.h"

#include "kit/odbcapi.h"
#include "kit/utf.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kit {

namespace {

// The library the driver manager loads for a registered driver ("Driver="
// among its attributes), empty when it names none.
std::string DriverLibrary(SQLHENV env, const std::string& name)
{
    std::vector<SQLWCHAR> desc(256), attrs(4096);
    SQLSMALLINT descLen = 0, attrsLen = 0;
    // The driver manager keeps the place in the list in env, so the walk must start with
    // SQL_FETCH_FIRST. The end of the list comes back as a failed rc.
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;; dir = SQL_FETCH_NEXT) {
        const SQLRETURN rc = SQLDriversW(env, dir, desc.data(), static_cast<SQLSMALLINT>(desc.size()), &descLen,
                                         attrs.data(), static_cast<SQLSMALLINT>(attrs.size()), &attrsLen);
        if (!SQL_SUCCEEDED(rc))
            return {};
        // The reported length is that of the full text even when the buffer cut it, hence the
        // bound at the buffer's size less its NUL.
        const std::string found =
            Utf8FromUtf16(desc.data(), std::min<size_t>(std::max<SQLSMALLINT>(descLen, 0), desc.size() - 1));
        if (!AsciiIEquals(found, name))
            continue;
        // Attributes: "key=value" entries, each ended by a NUL, the list by another.
        const size_t n = std::min<size_t>(std::max<SQLSMALLINT>(attrsLen, 0), attrs.size() - 1);
        for (size_t i = 0; i < n;) {
            size_t end = i;
            while (end < n && attrs[end] != 0)
                ++end;
            const std::string entry = Utf8FromUtf16(attrs.data() + i, end - i);
            // A bare "Driver=" is 7 long and names no library, so it is passed over.
            if (entry.size() > 7 && AsciiIEquals(entry.substr(0, 7), "Driver="))
                return entry.substr(7);
            i = end + 1;
        }
        return {};
    }
}

} // namespace

std::optional<TSqlServerDriver> ServerDriverKind(const std::string& name)
{
    std::string library;
    if (const THandle env = THandle::Environment())
        library = DriverLibrary(env.Get(), name);
    return SqlServerDriverOf(library, name);
}

bool WideCommandsExact(const THandle& dbc)
{
    static const char16_t probe[] = u"select '\U0001F600\u00C4\u5009'";
    SQLWCHAR in[std::size(probe)];
    std::copy(std::begin(probe), std::end(probe), in);
    SQLWCHAR out[2 * std::size(probe)] = {};
    SQLINTEGER len = 0;
    if (!SQL_SUCCEEDED(SQLNativeSqlW(dbc.Get(), in, SQL_NTS, out, static_cast<SQLINTEGER>(std::size(out)), &len)))
        return true; // nothing to tell by: the wide call it is
    // The probe is 13 UTF-16 units, the emoji taking two; a count of characters would give 12 and
    // fail here.
    return len == static_cast<SQLINTEGER>(std::size(probe) - 1) && std::equal(in, in + len, out);
}

bool NarrowReadsExact(const THandle& dbc)
{
    static const char expected[] = "\xF0\x9F\x98\x80\xC3\x84\xE5\x80\x89";
    static const char text[] = "SELECT CAST(X'F09F9880C384E58089' AS TEXT)";
    const THandle stmt = THandle::Allocate(THandleType::Stmt, dbc);
    if (!stmt)
        return false;
    const SQLHSTMT st = stmt.Get();
    char got[4 * sizeof expected] = {};
    SQLLEN ind = 0;
    const bool read =
        SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS)) &&
        SQL_SUCCEEDED(SQLFetch(st)) && SQLGetData(st, 1, SQL_C_CHAR, got, sizeof got, &ind) == SQL_SUCCESS;
    // 9 bytes are due. SQL_SUCCESS alone rules out a cut value, and testing ind first keeps a
    // NULL's negative length away from std::equal.
    return read && ind == static_cast<SQLLEN>(sizeof expected - 1) && std::equal(expected, expected + ind, got);
}

} // namespace kit
