/*
 * Sorts ODBC drivers into the known SQL Server kinds and picks the default one. Sorting goes by
 * the library's file name, and by the registered name only when the library is empty;
 * ServerDriverKind looks the library up before it enters that path. The default is chosen
 * separately, by comparing installed names, and nothing is kept between calls.
 */
#include "kit/sqlserver/driverkind.h"

#include "kit/core/utf.h"
#include "kit/data/drivers.h"

#include <cctype>
#include <string>

namespace kit {

namespace {

// A registered name says what the driver is only where nothing else does.
std::optional<TSqlServerDriver> DriverOfName(std::string_view s)
{
    if (AsciiIContains(s, "freetds"))
        return TSqlServerDriver::FreeTds;
    for (const char* v : {"ODBC Driver 18", "ODBC Driver 19"})
        if (AsciiIContains(s, v))
            return TSqlServerDriver::Odbc18;
    for (const char* v : {"ODBC Driver 17", "SQL Server Native Client"})
        if (AsciiIContains(s, v))
            return TSqlServerDriver::Odbc17;
    // Compared whole, since the other drivers' names contain "SQL Server" too.
    if (AsciiIEquals(s, "SQL Server"))
        return TSqlServerDriver::LegacySql;
    return std::nullopt;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    // tolower is undefined for negative values, hence the unsigned cast.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "stem" itself, or "stem." and a version ("libtdsodbc.so.0.0.0").
bool IsLibrary(std::string_view file, std::string_view stem)
{
    // The index is in range: a file that starts with stem and is not equal to it is longer.
    // "libtdsodbc.so.0" passes, "libtdsodbc.sox" does not.
    return file == stem || (StartsWith(file, stem) && file[stem.size()] == '.');
}

} // namespace

std::optional<TSqlServerDriver> SqlServerDriverOfLibrary(std::string_view library)
{
    // Both separators count on every platform; a path ending in one leaves an empty name, which
    // matches nothing.
    const size_t cut = library.find_last_of("/\\");
    const std::string file = Lower(cut == std::string_view::npos ? library : library.substr(cut + 1));
    if (IsLibrary(file, "libtdsodbc.so") || file == "tdsodbc.dll" || file == "libtdsodbc.dll" ||
        file == "libtdsodbc-0.dll")
        return TSqlServerDriver::FreeTds;
    if (StartsWith(file, "libmsodbcsql-18.") || StartsWith(file, "libmsodbcsql-19.") || file == "msodbcsql18.dll" ||
        file == "msodbcsql19.dll")
        return TSqlServerDriver::Odbc18;
    if (StartsWith(file, "libmsodbcsql-17.") || file == "msodbcsql17.dll" ||
        (StartsWith(file, "sqlncli") && file.size() > 4 && file.substr(file.size() - 4) == ".dll"))
        return TSqlServerDriver::Odbc17;
    if (file == "sqlsrv32.dll")
        return TSqlServerDriver::LegacySql;
    return std::nullopt;
}

std::optional<TSqlServerDriver> SqlServerDriverOf(std::string_view library, std::string_view name)
{
    // A library that is given but unknown yields nullopt, even if the name says "FreeTDS".
    return library.empty() ? DriverOfName(name) : SqlServerDriverOfLibrary(library);
}

std::optional<TSqlServerDriver> ServerDriverKind(const std::string& name)
{
    const std::optional<std::string> library = RegisteredLibrary(name);
    if (!library)
        return std::nullopt;
    // A name with a slash is taken as a path and judged by library alone; otherwise a folder
    // called "freetds" would decide the kind.
    return name.find_first_of("/\\") != std::string::npos ? SqlServerDriverOfLibrary(*library)
                                                          : SqlServerDriverOf(*library, name);
}

bool TakesFreeTdsKeys(std::optional<TSqlServerDriver> kind, std::string_view driver)
{
    // Wider than the kind: the text alone is enough, even when kind is nullopt.
    return kind == TSqlServerDriver::FreeTds || AsciiIContains(driver, "freetds") || AsciiIContains(driver, "tdsodbc");
}

TDriverChoice ChooseServerDriver(const std::vector<std::string>& installed)
{
    static const char* const kNewestFirst[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                               "SQL Server"};
    // Preference is the outer loop, so the order of installed does not matter. The name returned
    // is spelt as in the table, not as in the list.
    for (const char* name : kNewestFirst)
        for (const std::string& i : installed)
            if (AsciiIEquals(i, name))
                return {name, "the newest SQL Server driver installed"};
    return {"SQL Server", "though neither it nor ODBC Driver 18 or 17 for SQL Server is installed"};
}

TDriverChoice DefaultServerDriverChoice()
{
#ifdef _WIN32
    return ChooseServerDriver(InstalledDrivers());
#else
    return {"FreeTDS", {}};
#endif
}

std::string DefaultServerDriver() { return DefaultServerDriverChoice().Driver; }

const char* SqlServerDriverName(TSqlServerDriver d)
{
    // Odbc17 also covers the Native Client, which is therefore shown under the ODBC Driver 17
    // name.
    switch (d) {
    case TSqlServerDriver::FreeTds:
        return "FreeTDS";
    case TSqlServerDriver::Odbc17:
        return "ODBC Driver 17 for SQL Server";
    case TSqlServerDriver::Odbc18:
        return "ODBC Driver 18 for SQL Server";
    case TSqlServerDriver::LegacySql:
        return "SQL Server";
    }
    return "FreeTDS";
}

} // namespace kit
