// A thread of its own for a connection's driver calls that may block (the
// login, a query's execution and reading), so that the thread that asked
// waits for them with a bound on the whole call, however slowly the bytes
// come, and keeps its user interface alive meanwhile.
//
// The asking thread runs nothing of the driver while it waits; it calls a
// tick every few tens of milliseconds. When the deadline passes or the tick
// throws (a Cancel), the call is stopped in steps: interrupted as the
// driver allows (SQLCancel, which may be called from another thread), then,
// if it does not end soon, cut (its connection ended under it), and if even
// that does not end it, left to end by itself. A call left so hands what it
// holds to its own clean-up, which runs on the thread once the call ends;
// nothing of it is used by anyone else again. Threads left so are waited
// for, for a while, when the process ends.
//
// Needs no Qt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

class TDriverThread {
public:
    using Clock = std::chrono::steady_clock;

    // How a wait ended.
    enum class TEnd {
        Done,      // the call ended by itself: its exception, if any, is rethrown
        Stopped,   // the deadline passed or the tick threw, and the call then ended
        Abandoned, // the same, but the call did not end: it is left to end by itself
    };
    struct TStop {
        std::function<void()> interrupt; // empty where the call cannot be interrupted
        std::function<void()> cut;       // empty where its connection cannot be ended
        // When a call is left behind: leave, on the asking thread, hands it
        // what it is to free, before cleanUp, on the driver thread, may run
        // once the call has ended.
        std::function<void()> leave;
        std::function<void()> cleanUp;
    };

    TDriverThread();
    ~TDriverThread(); // only when no call runs (a call left behind took the thread along)
    TDriverThread(const TDriverThread&) = delete;
    TDriverThread& operator=(const TDriverThread&) = delete;

    // Runs call there and waits for it until the deadline (Clock::time_point::max()
    // for none). *tickError receives what the tick threw. After Abandoned the
    // thread belongs to the call left behind: make a new TDriverThread for the next.
    TEnd Run(std::function<void()> call, Clock::time_point deadline, const std::function<void()>& tick,
             const TStop& stop, std::exception_ptr* tickError);
    // The same in two steps, so that the asking thread can work meanwhile:
    // Post hands call over, Wait waits for it as Run does. The deadline is
    // read again at every look, so that a call made of parts, each bounded
    // on its own, can move it on as each part starts. One call at a time:
    // each Post is waited for before the next.
    void Post(std::function<void()> call);
    TEnd Wait(const std::atomic<Clock::rep>& deadline, const std::function<void()>& tick, const TStop& stop,
              std::exception_ptr* tickError);

    // How long each step of stopping may take before the next; how often the tick runs.
    static constexpr std::chrono::milliseconds kGrace{1500};
    static constexpr std::chrono::milliseconds kTick{40};

    struct TShared; // what the thread and its asker share

private:
    TEnd Await(const std::function<Clock::time_point()>& deadline, const std::function<void()>& tick, const TStop& stop,
               std::exception_ptr* tickError);
    TEnd Leave(std::unique_lock<std::mutex>& lock, const TStop& stop);

    std::shared_ptr<TShared> shared_;
    std::thread thread_;
};

// When a call given this many seconds (0: no bound) is stopped. A little
// later than the driver's own timeout where it has one, so that its report,
// which may say more (a lock waited for), is the one told when both apply.
TDriverThread::Clock::time_point Deadline(int seconds);

} // namespace kit
