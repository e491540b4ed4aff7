// The benchmark's harness: a stretch of work timed (wall and CPU), memory
// read, the digest that shows every way sent the same texts and made the
// same nodes, a way's report and its runs, and the formatting of figures.
// A way (ways.h) runs in a child process of its own (RunChild), which
// prints its report (Emit).
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Report = std::map<std::string, double>;

double MicrosSince(Clock::time_point t0);

// This process's CPU time so far, user and system, in microseconds: on a
// server, the client's share of the work.
double CpuMicros();

// Wall and CPU time of one stretch of work.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = CpuMicros();
    void Put(Report& r, const char* wallKey, const char* cpuKey) const
    {
        r[wallKey] = MicrosSince(wall);
        r[cpuKey] = CpuMicros() - cpu;
    }
};

// FNV-1a over a sequence of fields, to check that every way sends the same
// texts and yields the same nodes in the same order.
struct Digest {
    uint64_t h = 1469598103934665603ull;
    void Add(std::string_view s)
    {
        for (unsigned char c : s)
            h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull; // field end
    }
    void AddNode(int level, int kind, std::string_view code, std::string_view name)
    {
        Add(std::to_string(level));
        Add(std::to_string(kind));
        Add(code);
        Add(name);
    }
};

// What a child reports: "key value" lines.
void Emit(const Report& r);

// Peak resident set so far, in bytes.
double PeakRss();

// Heap in use now (small blocks and mapped ones), in bytes.
double HeapInUse();

// A window shown, and waited on until painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* w) : w_(w) { w->installEventFilter(this); }
    // Runs events until the watched widget has been painted once more.
    void WaitForPaint()
    {
        painted_ = false;
        while (!painted_)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The paint event itself has been handled once processEvents returns.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 0);
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == w_ && e->type() == QEvent::Paint)
            painted_ = true;
        return false;
    }

private:
    QWidget* w_;
    bool painted_ = false;
};

// Runs one way in a child process and returns its report.
Report RunChild(const std::string& way, const std::string& where, bool verify);

double Median(std::vector<double> v);
std::string Fixed(double v, int decimals);
std::string Grouped(double v);
std::string Verdict(bool ok);

// Runs of every way on one source: an untimed round that checks every way
// sends the same texts and yields the same nodes (and warms caches), then
// `runs` rounds, each starting one way later.
struct Runs {
    std::map<std::string, std::map<std::string, std::vector<double>>> m; // way -> key -> runs
    double nodes = 0, queries = 0;
    double Med(const std::string& w, const std::string& key) { return Median(m[w][key]); }
    double Low(const std::string& w, const std::string& key)
    {
        return *std::min_element(m[w][key].begin(), m[w][key].end());
    }
    double High(const std::string& w, const std::string& key)
    {
        return *std::max_element(m[w][key].begin(), m[w][key].end());
    }
};

} // namespace bench
