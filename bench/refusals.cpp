// Refused logins: the client's CPU time of a login the server refuses with
// one short message, against one of 32,000 characters and floods of them,
// through the program's own driver and data layer as the window opens them.
// What the server says must cost about what a short refusal costs: within 5
// times, where a driver manager that asks for a long message for good never
// ends, and one that sorts each of 10,000 messages into a list takes seconds
// (the messages themselves still have to be read: about a microsecond each).
// Nothing may spin on once the refusal is told. Figures and targets are
// printed, never asserted in a test.
//
//   korvalun_refusals [--runs N] LABEL=HOST,PORT...
//       the first is the short refusal the others are measured against;
//       bench/run.sh refusals starts the loopback servers for them
#include "UDM.h"
#include "kit/data/db.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// This process's CPU time so far, all its threads, in milliseconds.
double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Refusal {
    std::string label, server;
    std::vector<double> cpu, wall;
    size_t shown = 0;     // bytes of the message
    long lines = 0;       // its lines
    bool finished = true; // not given up at the login's timeout
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One login to r's server, refused: its CPU and wall time, and what it said.
void LogInOnce(Refusal& r)
{
    TInstallation inst;
    inst.Server = r.server;
    if (const char* ca = std::getenv("KORVALUN_BENCH_CA_FILE"))
        inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, ca};
    TDM dm(nullptr, inst);
    dm.Con1->ConnectionTimeout = 60;
    std::string said;
    const double cpu = CpuMs();
    const auto t0 = Clock::now();
    try {
        dm.Con1->Open();
    } catch (const kit::EDatabaseError& e) {
        said = e.what();
    }
    r.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    r.cpu.push_back(CpuMs() - cpu);
    r.shown = said.size();
    r.lines = std::count(said.begin(), said.end(), '\n') + 1;
    r.finished = r.finished && said.find("The login did not finish") == std::string::npos;
    if (said.empty())
        std::fprintf(stderr, "the server %s let the login in\n", r.server.c_str());
}

// CPU time taken over a second in which nothing is asked: a thread left
// spinning after a refusal takes about a second of it.
double IdleCpuMs()
{
    const double cpu = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return CpuMs() - cpu;
}

int Report(const std::vector<Refusal>& all, int runs, double idle)
{
    std::printf("Refused logins, client CPU per login, median of %d runs\n", runs);
    std::printf("  %-34s %10s %10s %10s %7s %9s\n", "", "CPU ms", "wall ms", "shown B", "lines", "x short");
    const double base = std::max(Median(all.front().cpu), 0.001);
    bool met = true;
    for (const Refusal& r : all) {
        const double ratio = Median(r.cpu) / base;
        std::printf("  %-34s %10.1f %10.1f %10zu %7ld %9.2f%s\n", r.label.c_str(), Median(r.cpu), Median(r.wall),
                    r.shown, r.lines, ratio, r.finished ? "" : "  (given up at the login's timeout)");
        met = met && r.finished && ratio <= 5;
    }
    std::printf("  CPU over 1 s idle after them: %.1f ms (a thread left spinning takes about 1000)\n", idle);
    met = met && idle < 200;
    std::printf("refusals: each <= 5x the short one's CPU, none left spinning: %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalun_refusals [--runs N] LABEL=HOST,PORT...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    std::vector<Refusal> all;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (eq != std::string::npos && eq > 0)
            all.push_back({a.substr(0, eq), a.substr(eq + 1), {}, {}});
        else
            return Usage();
    }
    if (all.empty())
        return Usage();
    // Alternating, so that the machine's mood weighs on each alike; the
    // first round warms the driver up and is not counted.
    for (int run = 0; run <= runs; ++run)
        for (Refusal& r : all) {
            LogInOnce(r);
            if (run == 0) {
                r.cpu.clear();
                r.wall.clear();
            }
        }
    return Report(all, runs, IdleCpuMs());
}
