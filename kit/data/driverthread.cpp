// The driver thread: one call at a time handed over under a mutex, which
// also orders everything the call touched before the asking thread uses it
// again; threads whose calls were left behind are kept in a list that the
// end of the process waits on.
#include "kit/data/driverthread.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace kit {

namespace {

// Most calls on a catalog file take a few tens of microseconds, less than
// waking a sleeping thread may take: each side waits a while awake first,
// the driver thread for the next call and the asker for the call's end, so
// that a filling of many small queries pays no sleep and wake for each. It
// gives the processor away between looks, so that on a busy machine the
// awaited thread gets to run.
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
    bool quit = false;
    bool left = false; // the asker gave up on the call in hand
    std::function<void()> cleanUp;
    std::exception_ptr error;
    bool finished = false; // the thread has ended (only after left or quit)

    void Loop()
    {
        for (;;) {
            WaitAwake([this] { return posted.load(std::memory_order_acquire); });
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return quit || posted.load(std::memory_order_relaxed); });
            if (!posted.load(std::memory_order_relaxed))
                break;
            std::function<void()> c = std::move(call);
            call = nullptr;
            posted.store(false, std::memory_order_relaxed);
            lock.unlock();
            std::exception_ptr e;
            try {
                c();
            } catch (...) {
                e = std::current_exception();
            }
            c = nullptr;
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

TDriverThread::TEnd TDriverThread::Await(const std::function<Clock::time_point()>& deadline,
                                         const std::function<void()>& tick, const TStop& stop,
                                         std::exception_ptr* tickError)
{
    TShared& s = *shared_;
    WaitAwake([&s] { return !s.running.load(std::memory_order_acquire); });
    std::unique_lock lock(s.m);

    // Running, then each step of stopping: interrupted, cut.
    enum { Running, Interrupted, Cut } step = Running;
    Clock::time_point stepEnds{};
    for (;;) {
        // Never a time far in the past: some platforms' waits overflow on it.
        const Clock::time_point now = Clock::now();
        const Clock::time_point wake = step == Running ? std::clamp(deadline(), now, now + kTick) : stepEnds;
        if (s.cv.wait_until(lock, wake, [&] { return !s.running; }))
            break;
        if (step == Running) {
            bool stopNow = Clock::now() >= deadline();
            if (!stopNow && tick) {
                lock.unlock();
                try {
                    tick();
                } catch (...) {
                    if (tickError)
                        *tickError = std::current_exception();
                    stopNow = true;
                }
                lock.lock();
                // What the tick threw stands, even where the call ended meanwhile.
                if (!s.running) {
                    if (stopNow)
                        step = Interrupted;
                    break;
                }
            }
            if (!stopNow)
                continue;
            step = Interrupted;
            if (stop.interrupt) {
                lock.unlock();
                stop.interrupt();
                lock.lock();
                stepEnds = Clock::now() + kGrace;
                continue;
            }
        }
        if (step == Interrupted) {
            step = Cut;
            if (stop.cut) {
                lock.unlock();
                stop.cut();
                lock.lock();
                stepEnds = Clock::now() + kGrace;
                continue;
            }
        }
        // Still running: left to end by itself, taking this thread along.
        // (Under the lock, so that the call cannot end in between.)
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
    const std::exception_ptr e = std::exchange(s.error, nullptr);
    if (step != Running)
        return TEnd::Stopped;
    if (e)
        std::rethrow_exception(e);
    return TEnd::Done;
}

TDriverThread::Clock::time_point Deadline(int seconds)
{
    if (seconds <= 0)
        return TDriverThread::Clock::time_point::max();
    return TDriverThread::Clock::now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
}

bool SocketsCanBeCut()
{
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

std::vector<TSocketId> TcpSockets()
{
    std::vector<TSocketId> out;
#ifdef __linux__
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return out;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == own)
            continue;
        struct stat st;
        int domain = 0, type = 0;
        socklen_t len = sizeof domain;
        if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
            continue;
        len = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
            out.push_back({int(fd), static_cast<unsigned long long>(st.st_ino)});
    }
    closedir(d);
#endif
    return out;
}

std::vector<TSocketId> OpenedSince(const std::vector<TSocketId>& before)
{
    std::vector<TSocketId> now = TcpSockets();
    now.erase(std::remove_if(now.begin(), now.end(),
                             [&](const TSocketId& s) {
                                 return std::any_of(before.begin(), before.end(), [&](const TSocketId& b) {
                                     return b.fd == s.fd && b.inode == s.inode;
                                 });
                             }),
              now.end());
    return now;
}

void ShutDown(const std::vector<TSocketId>& sockets)
{
#ifdef __linux__
    for (const TSocketId& s : sockets) {
        struct stat st;
        if (fstat(s.fd, &st) == 0 && static_cast<unsigned long long>(st.st_ino) == s.inode)
            shutdown(s.fd, SHUT_RDWR);
    }
#else
    (void)sockets;
#endif
}

} // namespace kit
