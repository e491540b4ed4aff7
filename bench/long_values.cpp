// Long values: one value of 1 to 64 MB read through the query component
// from a catalog file, and 1,000 names of 1 MB filled into the tree. Reading
// must take time in proportion to the bytes (a reader that asks for small
// pieces of a driver that converts the whole value again for each piece
// takes time in proportion to their square), and a filling of large names
// must hold each text about once. Figures and targets are printed, never
// asserted in a test.
#include "UDM.h"
#include "UKorvalun.h"
#include "kit/data/db.h"

#include <sqlite3.h>

#include <QApplication>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Window : TFTreeView {
    using TFTreeView::FillTree;
    using TFTreeView::FreeNodeData;
    using TFTreeView::TFTreeView;
};

const char* const kSchema = "CREATE TABLE ADMMA (MA001 NVARCHAR(20), MA002 NVARCHAR(80));"
                            "CREATE TABLE FADMMC (MC001 NVARCHAR(20), MC002 NVARCHAR(80));"
                            "CREATE TABLE FADMMB (MB001 NVARCHAR(20), MB002 NVARCHAR(80), MB003 NVARCHAR(20), "
                            "MB004 NVARCHAR(20));"
                            "CREATE TABLE T (V TEXT);";

// Every UTF-8 width, so that conversions do real work.
std::string Text(size_t bytes, int seed)
{
    std::string v = std::to_string(seed) + ":";
    while (v.size() + 10 <= bytes)
        v += "a\xC3\xA9\xE5\x80\x89\xF0\x9F\x98\x80";
    return v;
}

void Exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

std::string Catalog(const QTemporaryDir& dir, const char* name, const std::function<void(sqlite3*)>& fill)
{
    std::string path = dir.filePath(name).toStdString();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, kSchema);
    fill(db);
    sqlite3_close(db);
    return path;
}

void Insert(sqlite3* db, const char* sql, const std::string& a, const std::string& b)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
    if (sqlite3_bind_parameter_count(st) > 1)
        sqlite3_bind_text(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

// Resident now, and the most resident yet.
double ResidentMB()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double PeakMB()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_maxrss) / 1024.0;
}

// One value read whole; its time in ms, best of three.
double ReadMs(const std::string& file, const std::string& expected)
{
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        TInstallation inst;
        inst.File = file;
        DM = new TDM(nullptr, inst);
        kit::TADOQuery q(nullptr);
        q.Connection = DM->Con1;
        q.SQL.Add("select V from T");
        DM->Con1->Open();
        const auto t0 = Clock::now();
        q.Open();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (q.Fields(0) != expected)
            throw std::runtime_error("the value did not arrive whole");
        q.Close();
        delete DM;
        DM = nullptr;
        best = std::min(best, ms);
    }
    return best;
}

int Run(int argc, char** argv)
{
    // Nothing is shown: the window is only filled.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    // 1,000 names of 1 MB, first, so that the peak is this filling's.
    const std::string file = Catalog(dir, "names.db", [](sqlite3* db) {
        Exec(db, "BEGIN");
        for (int i = 0; i < 1000; ++i)
            Insert(db, "insert into ADMMA values (?, ?)", std::string("A").append(std::to_string(i)), Text(1 << 20, i));
        Exec(db, "COMMIT");
    });
    const double before = ResidentMB();
    TInstallation inst;
    inst.File = file;
    DM = new TDM(nullptr, inst);
    size_t bytes = 0;
    {
        Window w(nullptr);
        w.FillTree();
        for (int i = 0; i < w.tr->Items.Count(); ++i)
            bytes += RecordOf(w.tr->Items.Item(i))->Name().size();
        w.FreeNodeData();
    }
    delete DM;
    DM = nullptr;
    const double data = static_cast<double>(bytes) / 1048576.0;
    const double peak = PeakMB() - before;
    std::printf("1,000 names of 1 MB filled: %.0f MB of names, peak %.0f MB above the start = %.2fx the data\n"
                "  (the catalog driver holds a result whole while it is read inside the filling's\n"
                "   read transaction: one copy of the names is its own)\n",
                data, peak, peak / data);
    std::printf("long values, one value read whole from a catalog file (best of 3):\n");
    std::printf("%10s %10s %10s\n", "MB", "ms", "ns/byte");
    double first = 0, last = 0;
    for (size_t mb : {1, 4, 16, 64}) {
        const std::string v = Text(mb << 20, 0);
        const std::string file = Catalog(dir, std::string("v").append(std::to_string(mb)).append(".db").c_str(),
                                         [&](sqlite3* db) { Insert(db, "insert into T values (?)", v, {}); });
        const double ms = ReadMs(file, v);
        const double perByte = ms * 1e6 / static_cast<double>(v.size());
        std::printf("%10zu %10.1f %10.2f\n", mb, ms, perByte);
        if (mb == 1)
            first = perByte;
        last = perByte;
        std::remove(file.c_str());
    }
    // Caches and page faults make big values dearer per byte; a reader that
    // is quadratic in the pieces would be 64 times dearer here.
    std::printf("  linear: 64 MB per byte / 1 MB per byte = %.2f (<= 3 %s)\n", last / first,
                last / first <= 3 ? "met" : "NOT MET");

    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalun_long_values: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvalun_long_values: failed\n");
    }
    return 1;
}
