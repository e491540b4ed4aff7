// The driver thread: one call at a time handed over under a mutex, which
// also orders everything the call touched before the asking thread uses it
// again; threads whose calls were left behind are kept in a list that the
// end of the process waits on.
#include "kit/data/driverthread.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace kit {

namespace {

// Most calls on a catalog file take a few tens of microseconds, less than
// waking a sleeping thread may take: each side waits a while awake first,
// the driver thread for the next call and the asker for the call's end, so
// that a filling of many small queries pays no sleep and wake for each. It
// gives the processor away between looks, so that on a busy machine the
// awaited thread gets to run. Both do so only after a call that ended that
// soon: after a longer one (a server's answers, a run of queries read
// ahead) the asker has gone to sleep, and a wait awake would only add its
// own time to the process's.
constexpr auto kAwake = std::chrono::microseconds(200);

template <class Ready> bool WaitAwake(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kAwake;
    for (int i = 1;; ++i) {
        if (ready())
            return true;
        std::this_thread::yield();
        if (i % 8 == 0 && std::chrono::steady_clock::now() >= until)
            return false;
    }
}

} // namespace

struct TDriverThread::TShared {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> call;       // the call to run, while it is not taken
    std::atomic<bool> posted{false};  // a call is there to be taken
    std::atomic<bool> running{false}; // from its posting to its end
    std::atomic<bool> quick{true};    // the last call ended within kAwake
    bool quit = false;
    bool left = false; // the asker gave up on the call in hand
    std::function<void()> cleanUp;
    std::exception_ptr error;
    bool finished = false; // the thread has ended (only after left or quit)

    void Loop()
    {
        for (;;) {
            if (quick.load(std::memory_order_relaxed))
                WaitAwake([this] { return posted.load(std::memory_order_acquire); });
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return quit || posted.load(std::memory_order_relaxed); });
            if (!posted.load(std::memory_order_relaxed))
                break;
            std::function<void()> c = std::move(call);
            call = nullptr;
            posted.store(false, std::memory_order_relaxed);
            lock.unlock();
            const auto started = std::chrono::steady_clock::now();
            std::exception_ptr e;
            try {
                c();
            } catch (...) {
                e = std::current_exception();
            }
            c = nullptr;
            quick.store(std::chrono::steady_clock::now() - started < kAwake, std::memory_order_relaxed);
            lock.lock();
            error = e;
            running.store(false, std::memory_order_release);
            if (left) {
                std::function<void()> done = std::move(cleanUp);
                lock.unlock();
                if (done)
                    done();
                lock.lock();
                finished = true;
                cv.notify_all();
                return;
            }
            cv.notify_all();
        }
        std::lock_guard lock(m);
        finished = true;
        cv.notify_all();
    }
};

namespace {

// Threads whose calls were left behind, waited for when the process ends
// (bounded: a driver that never returns cannot hold the process).
class TLeftBehind {
public:
    ~TLeftBehind()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (auto& entry : threads_) {
            auto& shared = entry.first;
            auto& thread = entry.second;
            std::unique_lock lock(shared->m);
            if (shared->cv.wait_until(lock, until, [&] { return shared->finished; })) {
                lock.unlock();
                thread.join();
            } else {
                thread.detach();
            }
        }
    }
    std::vector<std::pair<std::shared_ptr<TDriverThread::TShared>, std::thread>> threads_;
};

} // namespace

TDriverThread::TDriverThread() : shared_(std::make_shared<TShared>())
{
    thread_ = std::thread([s = shared_] { s->Loop(); });
}

TDriverThread::~TDriverThread()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(shared_->m);
        shared_->quit = true;
    }
    shared_->cv.notify_all();
    thread_.join();
}

TDriverThread::TEnd TDriverThread::Run(std::function<void()> call, Clock::time_point deadline,
                                       const std::function<void()>& tick, const TStop& stop,
                                       std::exception_ptr* tickError)
{
    Post(std::move(call));
    return Await([deadline] { return deadline; }, tick, stop, tickError);
}

TDriverThread::TEnd TDriverThread::Wait(const std::atomic<Clock::rep>& deadline, const std::function<void()>& tick,
                                        const TStop& stop, std::exception_ptr* tickError)
{
    return Await([&deadline] { return Clock::time_point(Clock::duration(deadline.load())); }, tick, stop, tickError);
}

void TDriverThread::Post(std::function<void()> call)
{
    TShared& s = *shared_;
    {
        std::lock_guard lock(s.m);
        s.call = std::move(call);
        s.error = nullptr;
        s.running.store(true, std::memory_order_relaxed);
        s.posted.store(true, std::memory_order_release);
    }
    s.cv.notify_all();
}

namespace {

using TLock = std::unique_lock<std::mutex>;

// Runs the tick, outside the lock; false when it threw (what it threw in *tickError).
bool Ticked(TLock& lock, const std::function<void()>& tick, std::exception_ptr* tickError)
{
    lock.unlock();
    bool ticked = true;
    try {
        tick();
    } catch (...) {
        if (tickError)
            *tickError = std::current_exception();
        ticked = false;
    }
    lock.lock();
    return ticked;
}

// Waits while the call runs, ticking, until it ends, its deadline passes or
// the tick throws; whether it is to be stopped. What the tick threw stands,
// even where the call ended meanwhile.
bool WaitRunning(TDriverThread::TShared& s, TLock& lock,
                 const std::function<TDriverThread::Clock::time_point()>& deadline, const std::function<void()>& tick,
                 std::exception_ptr* tickError)
{
    using Clock = TDriverThread::Clock;
    for (;;) {
        // Never a time far in the past: some platforms' waits overflow on it.
        const Clock::time_point now = Clock::now();
        if (s.cv.wait_until(lock, std::clamp(deadline(), now, now + TDriverThread::kTick), [&] { return !s.running; }))
            return false;
        if (Clock::now() >= deadline() || (tick && !Ticked(lock, tick, tickError)))
            return true;
    }
}

// One step of stopping, outside the lock, and then a while for the call to
// end; whether it ended. None where there is no such step.
bool EndedBy(TDriverThread::TShared& s, TLock& lock, const std::function<void()>& step)
{
    if (!step)
        return false;
    lock.unlock();
    step();
    lock.lock();
    return s.cv.wait_until(lock, TDriverThread::Clock::now() + TDriverThread::kGrace, [&] { return !s.running; });
}

} // namespace

TDriverThread::TEnd TDriverThread::Await(const std::function<Clock::time_point()>& deadline,
                                         const std::function<void()>& tick, const TStop& stop,
                                         std::exception_ptr* tickError)
{
    TShared& s = *shared_;
    if (s.quick.load(std::memory_order_relaxed))
        WaitAwake([&s] { return !s.running.load(std::memory_order_acquire); });
    TLock lock(s.m);
    // Running, then each step of stopping: interrupted, cut, left.
    const bool stopping = WaitRunning(s, lock, deadline, tick, tickError);
    if (stopping && s.running && !EndedBy(s, lock, stop.interrupt) && !EndedBy(s, lock, stop.cut))
        return Leave(lock, stop);
    const std::exception_ptr e = std::exchange(s.error, nullptr);
    if (stopping)
        return TEnd::Stopped;
    if (e)
        std::rethrow_exception(e);
    return TEnd::Done;
}

// Still running: left to end by itself, taking this thread along. (Under
// the lock, so that the call cannot end in between.)
TDriverThread::TEnd TDriverThread::Leave(std::unique_lock<std::mutex>& lock, const TStop& stop)
{
    TShared& s = *shared_;
    if (stop.leave)
        stop.leave();
    s.left = true;
    s.cleanUp = stop.cleanUp;
    lock.unlock();
    static TLeftBehind leftBehind;
    leftBehind.threads_.emplace_back(shared_, std::move(thread_));
    shared_ = std::make_shared<TShared>(); // so that the destructor has nothing to end
    return TEnd::Abandoned;
}

TDriverThread::Clock::time_point Deadline(int seconds)
{
    if (seconds <= 0)
        return TDriverThread::Clock::time_point::max();
    return TDriverThread::Clock::now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
}

} // namespace kit
