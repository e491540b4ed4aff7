// The floor: the engine's own C API walks the catalog, copying every row.
#include "ways.h"
#include "walk.h"

#include "kit/data/connstr.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

namespace bench {

// The clock starts once the catalog is open and stops before it is closed, so neither counts
// towards the fill time.
Report RunFloor(const TInstallation& inst, bool verify, bool oneTransaction)
{
    if (inst.File.empty())
        throw std::runtime_error("the floor needs a catalog file");
    const std::string uri =
        kit::ReadOnlyFileUri(std::filesystem::absolute(std::filesystem::path(inst.File)).lexically_normal().string());
    Report r;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + uri + ": " + sqlite3_errmsg(db));
    const Stopwatch clock;
    Walk w;
    w.verify = verify;
    // The walk calls this for each query text; cells go into out row after row, with no mark
    // between rows.
    w.run = [db](const std::string& text, Rows& out) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        const int n = sqlite3_column_count(st);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int c = 0; c < n; ++c) {
                // The text is asked for before the byte count, so that the count is that of the
                // UTF-8 form. NULL comes as a null pointer with a count of 0 and becomes an empty
                // cell.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                out.cells.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
            }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(db));
    };
    // One transaction around the walk lets the queries share one snapshot and take the read lock
    // once, instead of once for each statement.
    if (oneTransaction)
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    w.All();
    if (oneTransaction)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    clock.Put(r, "fill_us", "cpu_us");
    sqlite3_close(db);
    w.Put(r);
    r["peak_rss"] = PeakRss();
    return r;
}

} // namespace bench
