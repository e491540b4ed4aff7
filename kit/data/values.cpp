#include "kit/data/values.h"

#include "kit/data/diagnostics.h"
#include "kit/data/odbcapi.h"
#include "kit/core/utf.h"

#include <algorithm>
#include <array>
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
//
// A value may hold NULs, so a piece's length is never where its first NUL
// stands. A piece cut short fills the buffer but for the terminator, unless
// the driver stops a little short (not to split a character): the last
// units of the room are marked before each call, and the terminator is the
// NUL before the marks left untouched. Where the driver reports lengths,
// the next report says what the piece held; only a driver that pads the
// room and reports no length leaves the first NUL to go by.
template <class Unit> class TPieces {
public:
    explicit TPieces(std::vector<char16_t>& store) : store_(store) {}
    size_t Read(SQLHSTMT st, SQLUSMALLINT col);

private:
    static constexpr SQLSMALLINT kType = sizeof(Unit) == 1 ? SQL_C_CHAR : SQL_C_WCHAR;
    static constexpr size_t kFirst = sizeof(Unit) == 1 ? 256 : SIZE_MAX;
    // Never text a driver converts to (no UTF-8 byte, a UTF-16 noncharacter),
    // and more units than a character takes.
    static constexpr Unit kMark = static_cast<Unit>(~Unit(0));
    static constexpr size_t kMarks = 4;
    static constexpr std::array<Unit, kMarks> kMarkRun = [] {
        std::array<Unit, kMarks> run{};
        run.fill(kMark);
        return run;
    }();

    Unit* Buf() const { return reinterpret_cast<Unit*>(store_.data()); }
    size_t Size() const { return store_.size() * sizeof(char16_t) / sizeof(Unit); }
    // Units offered to the next call, the terminator's included.
    size_t Room() const { return have_ ? Size() - have_ : std::min(Size(), kFirst); }
    void Realign(bool reported, size_t left, size_t room, const Unit* at);
    void Advance(bool reported, size_t left, size_t room, size_t tail);

    std::vector<char16_t>& store_;
    size_t have_ = 0;
    // The last piece cut short, while its length is only assumed: where it
    // began, the units assumed and the length reported with it.
    size_t pieceAt_ = 0;
    size_t assumed_ = 0;
    size_t reportedBefore_ = SIZE_MAX;
};

template <class Unit> size_t TPieces<Unit>::Read(SQLHSTMT st, SQLUSMALLINT col)
{
    for (;;) {
        const size_t room = Room();
        Unit* const at = Buf() + have_;
        const size_t tail = std::min(kMarks, room);
        if (tail == kMarks)
            std::memcpy(at + room - kMarks, kMarkRun.data(), sizeof kMarkRun); // a store, not a call
        else
            std::fill(at + room - tail, at + room, kMark);
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, col, kType, at, static_cast<SQLLEN>(room * sizeof(Unit)), &ind);
        if (rc == SQL_NO_DATA)
            return have_;
        if (!SQL_SUCCEEDED(rc))
            Fail(THandleType::Stmt, st, "SQLGetData");
        if (ind == SQL_NULL_DATA)
            return SIZE_MAX;
        const bool reported = ind >= 0;
        const size_t left = reported ? static_cast<size_t>(ind) / sizeof(Unit) : SIZE_MAX;
        Realign(reported, left, room, at);
        if (rc == SQL_SUCCESS && !reported) // whole, length untold
            return have_ + UnitsBeforeNul(Buf() + have_, room - 1);
        if (left < room)
            return have_ + left;
        Advance(reported, left, room, tail);
    }
}

// The piece before held less than assumed: this one moves up to its end.
template <class Unit> void TPieces<Unit>::Realign(bool reported, size_t left, size_t room, const Unit* at)
{
    const size_t before = reportedBefore_;
    reportedBefore_ = SIZE_MAX;
    if (!reported || before == SIZE_MAX || before < left || before - left >= assumed_)
        return;
    const size_t held = before - left;
    std::memmove(Buf() + pieceAt_ + held, at, room * sizeof(Unit));
    have_ = pieceAt_ + held;
}

// A piece cut short: what it held, by the marks left untouched or its NUL,
// and room for the rest.
template <class Unit> void TPieces<Unit>::Advance(bool reported, size_t left, size_t room, size_t tail)
{
    const Unit* const buf = Buf() + have_;
    size_t piece = room - 1;
    while (piece > room - tail && buf[piece] == kMark)
        --piece;
    if (buf[piece] != Unit(0))
        piece = UnitsBeforeNul(buf, room - 1);
    if (reported) {
        pieceAt_ = have_;
        assumed_ = piece;
        reportedBefore_ = left;
    }
    have_ += piece;
    const size_t size = Size();
    const size_t units = reported ? have_ + (left - piece) + 1 : std::max(size, 2 * have_);
    if (units > size)
        store_.resize((units * sizeof(Unit) + sizeof(char16_t) - 1) / sizeof(char16_t));
}

template <class Unit> size_t ReadPieces(SQLHSTMT st, SQLUSMALLINT col, std::vector<char16_t>& store)
{
    return TPieces<Unit>(store).Read(st, col);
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
    uint64_t w;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::memcpy(&w, bytes + i, 8);
        any |= w;
    }
    if (i < n && n >= 8) { // the last bytes in a word that ends with them
        std::memcpy(&w, bytes + n - 8, 8);
        any |= w;
    } else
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
                std::vector<std::string>& names, std::vector<std::string>& cells, size_t& rows,
                const std::vector<std::string>* known)
{
    const SQLHSTMT st = stmt;
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols)))
        Fail(THandleType::Stmt, st, "SQLNumResultCols");
    if (known && known->size() == static_cast<size_t>(ncols))
        names.assign(known->begin(), known->end());
    else {
        names.reserve(static_cast<size_t>(ncols));
        for (SQLUSMALLINT c = 1; c <= ncols; ++c)
            names.push_back(wideNames ? ColumnName<SQLWCHAR>(st, c) : ColumnName<SQLCHAR>(st, c));
    }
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
