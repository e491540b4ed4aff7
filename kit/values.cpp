#include "kit/values.h"

#include "kit/diagnostics.h"
#include "kit/odbcapi.h"
#include "kit/utf.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace kit {

namespace {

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
            Fail(THandleType::Stmt, st, "SQLGetData");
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

// A column's name, however long, asked into the stack first and, when it
// does not fit, again into the heap; through the narrow call as bytes, or
// the wide one as UTF-16.
template <class Unit> std::string ColumnName(SQLHSTMT st, SQLUSMALLINT col)
{
    SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Unit small[64];
    std::vector<Unit> large;
    Unit* name = small;
    SQLSMALLINT room = static_cast<SQLSMALLINT>(std::size(small));
    for (int attempt = 0;; ++attempt) {
        SQLRETURN rc;
        if constexpr (sizeof(Unit) == 1)
            rc = SQLDescribeCol(st, col, name, room, &len, &type, &size, &digits, &nullable);
        else
            rc = SQLDescribeColW(st, col, name, room, &len, &type, &size, &digits, &nullable);
        if (!SQL_SUCCEEDED(rc))
            Fail(THandleType::Stmt, st, sizeof(Unit) == 1 ? "SQLDescribeCol" : "SQLDescribeColW");
        if (len < room || attempt > 0) {
            const size_t n = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), size_t(room) - 1);
            if constexpr (sizeof(Unit) == 1)
                return std::string(reinterpret_cast<const char*>(name), n);
            else
                return Utf8FromUtf16(name, n);
        }
        large.assign(static_cast<size_t>(len) + 1, 0);
        name = large.data();
        room = static_cast<SQLSMALLINT>(large.size());
    }
}

} // namespace

void ReadResult(void* stmt, bool wideNames, bool narrowValues, std::vector<char16_t>& buf,
                std::vector<std::string>& names, std::vector<std::string>& cells, size_t& rows)
{
    const SQLHSTMT st = stmt;
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols)))
        Fail(THandleType::Stmt, st, "SQLNumResultCols");
    names.reserve(static_cast<size_t>(ncols));
    for (SQLUSMALLINT c = 1; c <= ncols; ++c)
        names.push_back(wideNames ? ColumnName<SQLWCHAR>(st, c) : ColumnName<SQLCHAR>(st, c));
    if (ncols == 0)
        return;
    SQLRETURN rc;
    while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc))
            Fail(THandleType::Stmt, st, "SQLFetch");
        for (SQLUSMALLINT c = 1; c <= ncols; ++c)
            ReadText(st, c, narrowValues, buf, cells);
        ++rows;
    }
}

} // namespace kit
