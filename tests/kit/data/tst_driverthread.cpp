// The driver thread on its own, with calls that stand in for a driver's:
// a call's outcome comes back as it ended; the deadline and a throwing tick
// stop it in its steps (interrupted, cut, left behind), each only when the
// step before did not end it; a Cancel stands even when the call ended while
// the tick ran; a call left behind is handed what it holds first and frees
// it once it ends, on its own thread; the next call runs on a new thread.
// Posted and waited for in two steps, the call runs while the asker works,
// and a deadline the call moves on as each of its parts starts bounds each
// part, not the whole.
#include "kit/data/driverthread.h"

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
    void postThenWait();
    void movingDeadline_data();
    void movingDeadline();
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
    // Each step waits its grace for the call to end; and not the call's
    // own end, 10 s away, however loaded the machine.
    const auto expected = 300ms + (endsAt == 1 && canInterrupt ? TDriverThread::kGrace : 0ms);
    QVERIFY2(took >= expected && took < expected + 5s,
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

// The call runs as soon as it is posted, while the asker goes on with its
// own work; Wait then gives its outcome, whether it ended before the wait
// or during it.
void TestDriverThread::postThenWait()
{
    TDriverThread t;
    const std::atomic<TDriverThread::Clock::rep> never{
        TDriverThread::Clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> started{false}, askerDone{false};
    int result = 0;
    t.Post([&] {
        started = true;
        // Ends only once the asker has done its work: the call cannot be
        // waiting for Wait to be called.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!askerDone && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        result = askerDone ? 42 : -1;
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!started && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    QVERIFY(started);
    askerDone = true;
    QCOMPARE(t.Wait(never, {}, {}, nullptr), TDriverThread::TEnd::Done);
    QCOMPARE(result, 42);

    // Ended before the wait, with an exception: it comes back all the same.
    t.Post([] { throw std::runtime_error("driver"); });
    std::this_thread::sleep_for(50ms);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, t.Wait(never, {}, {}, nullptr));

    // Many, each waited for at another moment of the asker's work, and
    // Run between them: none lost, none run twice, each seen as it ended.
    int sum = 0, asker = 0;
    for (int i = 0; i < 3000; ++i) {
        t.Post([&sum, i] { sum += i; });
        for (int k = 0; k < i % 7 * 50; ++k)
            asker = asker + k % 3;
        QCOMPARE(t.Wait(never, {}, {}, nullptr), TDriverThread::TEnd::Done);
        QCOMPARE(sum, i * (i + 1) / 2 + i / 100);
        if (i % 100 == 99)
            QCOMPARE(t.Run([&] { ++sum; }, TDriverThread::Clock::time_point::max(), {}, {}, nullptr),
                     TDriverThread::TEnd::Done);
    }
    QVERIFY(asker > 0);
}

void TestDriverThread::movingDeadline_data()
{
    // A call of four parts, 150 ms each. The deadline as the wait starts,
    // and what each part sets it to as it starts (ms from then; -1 leaves it).
    QTest::addColumn<int>("first");
    QTest::addColumn<QList<int>>("parts");
    QTest::addColumn<int>("stoppedIn"); // the part the deadline stopped; -1 when the call ends by itself
    QTest::newRow("moved on by each part, past the first") << 250 << QList<int>{250, 250, 250, 250} << -1;
    QTest::newRow("not moved: stopped where the first passes") << 250 << QList<int>{-1, -1, -1, -1} << 1;
    QTest::newRow("moved on, then no more") << 250 << QList<int>{250, 250, -1, -1} << 2;
    QTest::newRow("drawn nearer by a part") << 60000 << QList<int>{-1, 20, -1, -1} << 1;
}

void TestDriverThread::movingDeadline()
{
    QFETCH(int, first);
    QFETCH(QList<int>, parts);
    QFETCH(int, stoppedIn);
    constexpr auto kPart = 150ms;
    std::atomic<TDriverThread::Clock::rep> deadline{In(std::chrono::milliseconds(first)).time_since_epoch().count()};
    std::atomic<bool> interrupted{false};
    std::atomic<int> at{-1};
    TDriverThread t;
    TDriverThread::TStop stop;
    stop.interrupt = [&] { interrupted = true; };
    const auto started = std::chrono::steady_clock::now();
    t.Post([&] {
        for (int i = 0; i < int(parts.size()); ++i) {
            at = i;
            if (parts[i] >= 0)
                deadline = In(std::chrono::milliseconds(parts[i])).time_since_epoch().count();
            const auto ends = std::chrono::steady_clock::now() + kPart;
            while (std::chrono::steady_clock::now() < ends) {
                if (interrupted)
                    return;
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const auto end = t.Wait(deadline, {}, stop, nullptr);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    QCOMPARE(end, stoppedIn < 0 ? TDriverThread::TEnd::Done : TDriverThread::TEnd::Stopped);
    QCOMPARE(interrupted.load(), stoppedIn >= 0);
    QCOMPARE(at.load(), stoppedIn < 0 ? int(parts.size()) - 1 : stoppedIn);
    // Where it was stopped is the part it was in (at); one that ends by
    // itself took all its parts.
    if (stoppedIn < 0)
        QVERIFY2(took >= kPart * parts.size(), qPrintable(QString::number(took.count())));
}

QTEST_GUILESS_MAIN(TestDriverThread)
#include "tst_driverthread.moc"
