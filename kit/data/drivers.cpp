#include "kit/data/drivers.h"

#include "kit/data/odbcapi.h"
#include "kit/core/utf.h"

#ifndef _WIN32
#include <odbcinst.h>
// Registrations are read as the driver manager reads them: narrow.
#undef SQLGetPrivateProfileString
#endif

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace kit {

namespace {

// The library the driver manager loads for a registered driver, as far as
// its registration says; Unreadable when it says more than can be read
// whole, which then tells nothing.
struct TDriverLibrary {
    std::string Path; // empty: none named
    bool Unreadable = false;
};

#ifdef _WIN32
// From the driver's attributes ("Driver=" among them, where the driver
// manager lists it), asked again into more room while they do not fit.
TDriverLibrary DriverLibrary(const std::string& name)
{
    const THandle env = THandle::Environment();
    if (!env)
        return {};
    std::vector<SQLWCHAR> desc(256), attrs(4096);
    SQLSMALLINT descLen = 0, attrsLen = 0;
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;;) {
        const SQLRETURN rc = SQLDriversW(env.Get(), dir, desc.data(), static_cast<SQLSMALLINT>(desc.size()), &descLen,
                                         attrs.data(), static_cast<SQLSMALLINT>(attrs.size()), &attrsLen);
        dir = SQL_FETCH_NEXT;
        if (!SQL_SUCCEEDED(rc))
            return {};
        const std::string found =
            Utf8FromUtf16(desc.data(), std::min<size_t>(std::max<SQLSMALLINT>(descLen, 0), desc.size() - 1));
        if (!AsciiIEquals(found, name))
            continue;
        if (attrsLen >= static_cast<SQLSMALLINT>(attrs.size()) - 1) {
            if (attrs.size() >= 16384)
                return {{}, true};
            attrs.resize(2 * attrs.size());
            dir = SQL_FETCH_FIRST; // the list again, from its start
            continue;
        }
        // Attributes: "key=value" entries, each ended by a NUL, the list by another.
        const size_t n = static_cast<size_t>(std::max<SQLSMALLINT>(attrsLen, 0));
        for (size_t i = 0; i < n;) {
            size_t end = i;
            while (end < n && attrs[end] != 0)
                ++end;
            const std::string entry = Utf8FromUtf16(attrs.data() + i, end - i);
            if (entry.size() > 7 && AsciiIEquals(entry.substr(0, 7), "Driver="))
                return {entry.substr(7)};
            i = end + 1;
        }
        return {};
    }
}
#else
// As unixODBC finds it: the registration's Driver64 line where pointers
// are 64 bits wide and it has one, else its Driver line.
TDriverLibrary DriverLibrary(const std::string& name)
{
    std::vector<const char*> keys;
    if (sizeof(void*) == 8)
        keys.push_back("Driver64");
    keys.push_back("Driver");
    char value[4096];
    for (const char* key : keys) {
        value[0] = '\0';
        const int n =
            SQLGetPrivateProfileString(name.c_str(), key, "", value, static_cast<int>(sizeof value), "ODBCINST.INI");
        if (n >= static_cast<int>(sizeof value) - 1)
            return {{}, true};
        if (n > 0 && value[0])
            return {std::string(value, static_cast<size_t>(n))};
    }
    return {};
}
#endif

// The file a library's path ends in, links followed: the one loaded.
std::string Followed(const std::string& path)
{
#ifndef _WIN32
    if (!path.empty() && path.front() == '/')
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string out = real;
            std::free(real);
            return out;
        }
#endif
    return path;
}

} // namespace

std::vector<std::string> InstalledDrivers()
{
    std::vector<std::string> out;
    const THandle env = THandle::Environment();
    if (!env)
        return out;
    // Names only: no attributes asked for.
    std::vector<SQLWCHAR> desc(512);
    SQLSMALLINT descLen = 0, attrsLen = 0;
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;; dir = SQL_FETCH_NEXT) {
        const SQLRETURN rc = SQLDriversW(env.Get(), dir, desc.data(), static_cast<SQLSMALLINT>(desc.size()), &descLen,
                                         nullptr, 0, &attrsLen);
        if (!SQL_SUCCEEDED(rc))
            return out;
        out.push_back(Utf8FromUtf16(desc.data(), std::min<size_t>(std::max<SQLSMALLINT>(descLen, 0), desc.size() - 1)));
    }
}

std::optional<std::string> RegisteredLibrary(const std::string& name)
{
    // A driver named by its library's path is that library.
    if (name.find_first_of("/\\") != std::string::npos)
        return Followed(name);
    const TDriverLibrary library = DriverLibrary(name);
    if (library.Unreadable)
        return std::nullopt;
    return library.Path.empty() ? std::string() : Followed(library.Path);
}

TDriverChoice ChooseFileDriver(const std::vector<std::string>& installed)
{
    static const char* const kNewestFirst[] = {"SQLite3 ODBC Driver", "SQLite3"};
    for (const char* name : kNewestFirst)
        for (const std::string& i : installed)
            if (AsciiIEquals(i, name))
                return {name, "the newest SQLite ODBC driver installed"};
#ifdef _WIN32
    return {"SQLite3 ODBC Driver", "though it is not installed"};
#else
    return {"SQLite3", "though it is not installed"};
#endif
}

TDriverChoice DefaultFileDriverChoice()
{
#ifdef _WIN32
    return ChooseFileDriver(InstalledDrivers());
#else
    return {"SQLite3", {}};
#endif
}

bool IsSqliteDriver(const std::string& name)
{
    const std::optional<std::string> library = RegisteredLibrary(name);
    return library && !library->empty() ? AsciiIContains(*library, "sqlite3odbc") : AsciiIContains(name, "sqlite3");
}

std::string NotInstalled(const std::string& driver, const std::function<bool(const std::string&)>& ofKind)
{
    if (driver.find_first_of("/\\") != std::string::npos)
        return {};
    const std::vector<std::string> installed = InstalledDrivers();
    if (std::any_of(installed.begin(), installed.end(), [&](const std::string& i) { return AsciiIEquals(i, driver); }))
        return {};
    std::string listed;
    for (const std::string& i : installed)
        if (ofKind(i))
            listed += (listed.empty() ? "\"" : ", \"") + i + '"';
    return "The ODBC driver \"" + driver + "\" is not installed here; " +
           (listed.empty() ? std::string("none of its kind is.") : "installed: " + listed + ".");
}

std::string DriverAnswer(const THandle& dbc)
{
    SQLWCHAR name[512] = {};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc.Get(), SQL_DRIVER_NAME, name, static_cast<SQLSMALLINT>(sizeof name), &len)))
        return {};
    const size_t units =
        std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)) / sizeof(SQLWCHAR), std::size(name) - 1);
    return Utf8FromUtf16(name, units);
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
    const bool read = SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS)) &&
                      SQL_SUCCEEDED(SQLFetch(st)) &&
                      SQLGetData(st, 1, SQL_C_CHAR, got, sizeof got, &ind) == SQL_SUCCESS;
    return read && ind == static_cast<SQLLEN>(sizeof expected - 1) && std::equal(expected, expected + ind, got);
}

} // namespace kit
