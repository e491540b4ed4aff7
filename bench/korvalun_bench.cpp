// How the tree filling compares with what it is built on and with the build
// a user might reach for first. The same query texts in the same order over
// the same catalog, run these ways:
//
//   floor  the engine's own C API, copying every row
//   odbc   a bare ODBC loop through the same driver, narrow calls
//   odbcw  the same loop on the wide calls (UTF-16, converted to UTF-8)
//   ours   DM + FillTree into the tree control (batched: its batched filling)
//   naive  Qt SQL's ODBC driver + QTreeWidget items
//   find   ours filled, then the find box's answers (catalog files only)
//
// Ours reads a catalog file in one read transaction; the _tx ways do the
// same, and the verdicts compare ours with those only. On a server ours holds
// no transaction, nor do the others.
//
// Every measurement runs in a child process of its own, so that its peak
// memory is its own; "base" is a child that only shows the empty window.
// Runs alternate between the ways, and the table shows medians. Connecting is
// done before the clock starts, in every way. Peak memory is read after
// expandAll, and the teardown is timed whole: records, node store, model and
// control, on both sides.
//
//   korvalun_bench [--runs N] CATALOG.db...
//   korvalun_bench [--runs N] --installation    (the catalog korvalun.ini names)
//   korvalun_bench [--runs N] --server HOST,PORT [--latency MS]
//       a server (bench/run.sh starts the loopback one); MS only labels it
//
// The ways are in ways.h; the timing, memory and child processes in
// harness.h; the tables and verdicts in verdicts.h; the query texts every
// way sends in the program's own src/UQueries.h.
#include "verdicts.h"
#include "ways.h"

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using namespace bench;

namespace {

TInstallation InstallationOf(const std::string& where)
{
    TInstallation inst;
    if (where.rfind("file:", 0) == 0)
        inst.File = where.substr(5);
    else if (where.rfind("server:", 0) == 0) {
        // The variable read below is seen by the parent and again by each child, because RunChild
        // passes the environment on.
        inst.Server = where.substr(7);
        // run.sh's fixture server has a certificate from a CA of its own.
        if (const char* ca = std::getenv("KORVALUN_BENCH_CA_FILE"))
            inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, ca};
    } else
        inst = TInstallation::Load();
    return inst;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalun_bench [--runs N] CATALOG.db...\n"
                         "       korvalun_bench [--runs N] --installation\n"
                         "       korvalun_bench [--runs N] --server HOST,PORT [--latency MS]\n");
    return 2;
}

int Child(int argc, char** argv)
{
    // main calls this only with at least four arguments, so both positions exist.
    const std::string way = argv[2], where = argv[3];
    const bool verify = argc > 4 && std::string(argv[4]) == "--verify";
    // Created for every way, even those without a window. It has to come before any widget and
    // before the settings are loaded.
    QApplication app(argc, argv);
    const TInstallation inst = InstallationOf(where);
    // The names carry the options: "odbcw_tx" matches the odbc prefix, asks for one transaction by
    // its ending and for wide calls by "odbcw". The batched way is ours on a copy of the
    // installation with one flag set.
    Report r;
    if (way == "base")
        r = RunBase();
    else if (way == "floor" || way == "floor_tx")
        r = RunFloor(inst, verify, way == "floor_tx");
    else if (way.rfind("odbc", 0) == 0)
        r = RunOdbc(inst, verify, way.ends_with("_tx"), way.rfind("odbcw", 0) == 0);
    else if (way == "ours")
        r = RunOurs(inst, verify);
    else if (way == "batched") {
        TInstallation batched = inst;
        batched.Batched = true;
        r = RunOurs(batched, verify);
    } else if (way == "find")
        r = RunFind(inst);
    else if (way == "naive" || way == "naive_tx")
        r = RunNaive(inst, verify, way == "naive_tx");
    else
        return Usage();
    Emit(r);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The final 0 leaves a value the user has already set. The children inherit this setting.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!getenv("XDG_RUNTIME_DIR")) { // where Qt would fall back to, without its warning
        const std::string dir = "/tmp/runtime-" + std::to_string(getuid());
        std::filesystem::create_directories(dir);
        // Qt expects its runtime directory to be open to the owner only.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    try {
        // Handled before the options are parsed. An exception in a child ends in the handler below
        // with status 1, which RunChild takes as a failure.
        if (argc >= 4 && std::string(argv[1]) == "--child")
            return Child(argc, argv);

        int runs = 5;
        // Negative means that none was given, and MeasureServer then leaves it out of the heading.
        double latency = -1;
        std::vector<Source> sources;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // atoi gives 0 for text that is not a number, and the maximum turns this into one run.
            // An option without its value fails the index test, falls through to the last branch
            // and prints the usage.
            if (a == "--runs" && i + 1 < argc)
                runs = std::max(1, std::atoi(argv[++i]));
            else if (a == "--latency" && i + 1 < argc)
                latency = std::atof(argv[++i]);
            else if (a == "--server" && i + 1 < argc) {
                const std::string where = std::string("server:") + argv[++i];
                sources.push_back({"server " + where.substr(7), where, InstallationOf(where)});
            } else if (a == "--installation") {
                // Lives only for this branch, and the parent needs no application object after it.
                // The children create their own.
                QCoreApplication app(argc, argv); // settings beside the program are found through it
                Source s{"installation", "installation", TInstallation::Load()};
                s.label = s.inst.File.empty() ? "server " + s.inst.Server + ", catalog " + s.inst.Database
                                              : "catalog file " + s.inst.File;
                sources.push_back(std::move(s));
            } else if (!a.empty() && a[0] != '-') {
                const std::string path = std::filesystem::absolute(a).lexically_normal().string();
                // A missing file ends the program here, while the arguments are still being read,
                // so no time is spent on the sources named before it.
                if (!std::filesystem::is_regular_file(path)) {
                    std::fprintf(stderr, "no catalog file %s\n", path.c_str());
                    return 2;
                }
                sources.push_back(
                    {std::filesystem::path(path).filename().string(), "file:" + path, InstallationOf("file:" + path)});
            } else
                return Usage();
        }
        if (sources.empty())
            return Usage();
        return Measure(sources, runs, latency);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalun_bench: %s\n", e.what());
        return 1;
    }
}
