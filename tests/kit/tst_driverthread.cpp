// The driver thread on its own, with calls that stand in for a driver's:
// a call's outcome comes back as it ended; the deadline and a throwing tick
// stop it in its steps (interrupted, cut, left behind), each only when the
// step before did not end it; a Cancel stands even when the call ended while
// the tick ran; a call left behind is handed what it holds first and frees
// it once it ends, on its own thread; the next call runs on a new thread.
#include "kit/driverthread.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using kit::TDriverThread;

namespace {

// A call that runs until it is let go (or for at most `limit`).
struct Blocking {
    std::atomic<bool> go{false};
    std::chrono::milliseconds limit;
    explicit Blocking(std::chrono::milliseconds l = 10s) : limit(l) {}
    void Run()
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!go && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
};

struct Cancelled {};

TDriverThread::Clock::time_point In(std::chrono::milliseconds d) { return TDriverThread::Clock::now() + d; }

} // namespace

class TestDriverThread : public QObject {
    Q_OBJECT
private slots:
    void outcome();
    void stopping_data();
    void stopping();
    void cancelWhileTheCallEnds();
    void leftBehind();
};

// What the call threw comes back to the asker; ticks run while it waits;
// many quick calls one after the other on one thread.
void TestDriverThread::outcome()
{
    TDriverThread t;
    int ticks = 0;
    QCOMPARE(t.Run([] { std::this_thread::sleep_for(200ms); }, TDriverThread::Clock::time_point::max(),
                   [&] { ++ticks; }, {}, nullptr),
             TDriverThread::TEnd::Done);
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, t.Run([] { throw std::runtime_error("driver"); },
                                                       TDriverThread::Clock::time_point::max(), {}, {}, nullptr));
    int sum = 0;
    for (int i = 0; i < 10000; ++i)
        QCOMPARE(t.Run([&] { ++sum; }, TDriverThread::Clock::time_point::max(), {}, {}, nullptr),
                 TDriverThread::TEnd::Done);
    QCOMPARE(sum, 10000);
}

void TestDriverThread::stopping_data()
{
    QTest::addColumn<bool>("byTick");       // else the deadline
    QTest::addColumn<int>("endsAt");        // 0: the interrupt ends the call, 1: the cut, 2: neither
    QTest::addColumn<bool>("canInterrupt"); // whether there is an interrupt step
    QTest::newRow("deadline, interrupted") << false << 0 << true;
    QTest::newRow("deadline, cut") << false << 1 << true;
    QTest::newRow("Cancel, interrupted") << true << 0 << true;
    QTest::newRow("Cancel, cut") << true << 1 << true;
    QTest::newRow("Cancel, cut at once where nothing interrupts") << true << 1 << false;
}

void TestDriverThread::stopping()
{
    QFETCH(bool, byTick);
    QFETCH(int, endsAt);
    QFETCH(bool, canInterrupt);
    TDriverThread t;
    Blocking call;
    int interrupts = 0, cuts = 0;
    TDriverThread::TStop stop;
    if (canInterrupt)
        stop.interrupt = [&] {
            ++interrupts;
            if (endsAt == 0)
                call.go = true;
        };
    stop.cut = [&] {
        ++cuts;
        call.go = true;
    };
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr thrown;
    const auto end = t.Run([&] { call.Run(); }, byTick ? TDriverThread::Clock::time_point::max() : In(300ms),
                           [&] {
                               if (byTick && std::chrono::steady_clock::now() - started > 300ms)
                                   throw Cancelled();
                           },
                           stop, &thrown);
    const auto took = std::chrono::steady_clock::now() - started;
    QCOMPARE(end, TDriverThread::TEnd::Stopped);
    QCOMPARE(bool(thrown), byTick);
    QCOMPARE(interrupts, canInterrupt ? 1 : 0);
    QCOMPARE(cuts, endsAt >= 1 ? 1 : 0);
    // Each step waits its grace for the call to end, and no longer.
    const auto expected = 300ms + (endsAt == 1 && canInterrupt ? TDriverThread::kGrace : 0ms);
    QVERIFY2(took >= expected && took < expected + 500ms,
             qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
    // The thread is free for the next call.
    QCOMPARE(t.Run([] {}, TDriverThread::Clock::time_point::max(), {}, {}, nullptr), TDriverThread::TEnd::Done);
}

// A Cancel given while the call happened to end: the Cancel stands, not
// the call's outcome.
void TestDriverThread::cancelWhileTheCallEnds()
{
    TDriverThread t;
    std::exception_ptr thrown;
    bool once = false;
    const auto end = t.Run([] { std::this_thread::sleep_for(100ms); }, TDriverThread::Clock::time_point::max(),
                           [&] {
                               if (std::exchange(once, true))
                                   return;
                               std::this_thread::sleep_for(300ms); // the call ends meanwhile
                               throw Cancelled();
                           },
                           {}, &thrown);
    QCOMPARE(end, TDriverThread::TEnd::Stopped);
    QVERIFY(thrown);
}

// Neither step ends the call: it is left behind, handed what it holds
// before it could end, and frees that itself, on its thread, once it ends.
void TestDriverThread::leftBehind()
{
    auto t = std::make_unique<TDriverThread>();
    auto call = std::make_shared<Blocking>(5s);
    std::atomic<int> held{1};
    std::atomic<bool> handed{false}, freedBeforeHanded{false};
    std::thread::id freedOn;
    TDriverThread::TStop stop;
    stop.interrupt = [] {};
    stop.cut = [] {};
    stop.leave = [&] { handed = true; };
    stop.cleanUp = [&] {
        freedBeforeHanded = !handed;
        freedOn = std::this_thread::get_id();
        --held;
    };
    const auto started = std::chrono::steady_clock::now();
    const auto end = t->Run([call] { call->Run(); }, In(100ms), {}, stop, nullptr);
    QCOMPARE(end, TDriverThread::TEnd::Abandoned);
    QVERIFY(std::chrono::steady_clock::now() - started >= 100ms + 2 * TDriverThread::kGrace);
    QVERIFY(handed);
    QCOMPARE(held.load(), 1); // still the call's
    call->go = true;
    QTRY_COMPARE_WITH_TIMEOUT(held.load(), 0, 5000);
    QVERIFY(!freedBeforeHanded);
    QVERIFY(freedOn != std::this_thread::get_id());
    // The next call on a new thread.
    t = std::make_unique<TDriverThread>();
    QCOMPARE(t->Run([] {}, TDriverThread::Clock::time_point::max(), {}, {}, nullptr), TDriverThread::TEnd::Done);
}

QTEST_GUILESS_MAIN(TestDriverThread)
#include "tst_driverthread.moc"
