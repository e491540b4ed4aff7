#include "kit/catalogfile/catalogfile.h"

#include "kit/core/utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "kit/core/winapi.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#endif

namespace kit {

namespace fs = std::filesystem;

namespace {

std::uintmax_t SizeOf(const fs::path& p)
{
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

bool Exists(const fs::path& p)
{
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

fs::path Beside(const fs::path& p, const char* suffix)
{
    fs::path s = p;
    s += suffix;
    return s;
}

#ifndef _WIN32
// Whether another process holds a lock on the given bytes of a file: asked
// without taking a lock or writing anything. A writer that stopped holds
// none; the system dropped them with it.
bool LockedElsewhere(int fd, off_t start, off_t length)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Whether a connection still has the write-ahead log's index open: each
// one holds a read lock on its dead-man-switch byte (128) for as long as it
// does.
bool WalIndexInUse(const fs::path& shm)
{
    const int fd = ::open(shm.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool locked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && LockedElsewhere(fd, 128, 1);
    ::close(fd);
    return locked;
}

// Whether a connection has the database file itself in use: it holds a
// lock among the engine's lock bytes (512 from 2^30 on) while it reads or
// writes, and for good in exclusive locking mode.
bool DatabaseLocked(int fd) { return LockedElsewhere(fd, 0x40000000, 512); }
#else
// Windows' locks cannot be asked without taking one, so there the files
// alone tell, and a writer is taken to be there.
bool WalIndexInUse(const fs::path&) { return true; }
#endif

} // namespace

namespace {

// Refuses a file that could not be opened as a regular file, saying why.
void RefuseUnopened(const TRegularFile& file, const std::string& path)
{
    switch (file.Outcome()) {
    case TRegularFile::Opened:
        break;
    case TRegularFile::Missing:
        throw ECatalogFile("The catalog file " + path + " does not exist");
    case TRegularFile::NotRegular:
        throw ECatalogFile("The catalog file " + path + " is " + file.Why() + ", not a regular file");
    case TRegularFile::Unreadable:
        throw ECatalogFile("The catalog file " + path + " cannot be read: " + file.Why());
    }
}

// Why a log with frames and no one at its index is refused: either a
// writer keeps it for itself (exclusive locking mode, the index in its
// memory), or one stopped and left changes only a writer can recover.
std::string LogKeptOrLeft(const TRegularFile& file, const std::string& path, const std::string& name)
{
#ifdef _WIN32
    (void)file;
    return "The catalog file " + path + " has a write-ahead log (" + name +
           ") that no other reader shares: either a program writing it keeps it for itself "
           "(exclusive locking mode), or a writer stopped before it finished and the catalog "
           "needs recovery by a writer (open it once with the program that writes it, or "
           "sqlite3)";
#else
    return DatabaseLocked(static_cast<int>(file.Native()))
               ? "The catalog file " + path +
                     " is being written by a program that keeps it and its write-ahead "
                     "log (" +
                     name +
                     ") for itself (exclusive locking mode): no other "
                     "program can read it until that one closes it"
               : "The catalog file " + path + " has a write-ahead log (" + name +
                     ") left by a writer that stopped before it finished: the catalog needs recovery by a writer "
                     "first (open it once with the program that writes it, or sqlite3)";
#endif
}

} // namespace

TCatalogFile::TCatalogFile(const std::string& path) : path_(path), file_(path)
{
    const fs::path p = PathFromUtf8(path);
    RefuseUnopened(file_, path);
    TStamp now;
    if (!Stamp(now))
        throw ECatalogFile("The catalog file " + path + " cannot be read");
    opened_ = now;

    // The header says the journal mode: bytes 18 and 19 are 2 for a log.
    const bool wal = now.size >= sizeof now.header && now.header[18] == 2 && now.header[19] == 2;
    if (!wal)
        return;
    const fs::path log = Beside(p, "-wal"), index = Beside(p, "-shm");
    if (Exists(index) && WalIndexInUse(index))
        return;
    // No one has it open. Without a log, or with an empty one (a reader's
    // leftovers), nothing adds to the file.
    if ((!Exists(log) && !Exists(index)) || SizeOf(log) == 0) {
        mode_ = TCatalogOpen::Immutable;
    } else {
        throw ECatalogFile(LogKeptOrLeft(file_, path, Utf8FromPath(log.filename())));
    }
#ifdef __linux__
    if (mode_ == TCatalogOpen::Immutable) {
        // Every write to the opened file, told by the system: a change within
        // the clock tick of the last one shows in no time stamp.
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const std::string self = "/proc/self/fd/" + std::to_string(file_.Native());
        if (notify_ >= 0 && inotify_add_watch(notify_, self.c_str(), IN_MODIFY) < 0) {
            ::close(notify_);
            notify_ = -1;
        }
        // Anything written before the watch was set shows in the stamp.
        if (!Stamp(now) || !(now == opened_))
            changed_ = true;
    }
#endif
}

TCatalogFile::~TCatalogFile()
{
#ifdef __linux__
    if (notify_ >= 0)
        ::close(notify_);
#endif
}

bool TCatalogFile::Stamp(TStamp& out) const
{
    std::memset(out.header, 0, sizeof out.header);
    return file_.Times(out.size, out.modified) && file_.ReadAt(out.header, sizeof out.header, 0) >= 0;
}

bool TCatalogFile::Changed()
{
    if (changed_ || mode_ != TCatalogOpen::Immutable)
        return changed_;
#ifdef __linux__
    if (notify_ >= 0) {
        alignas(inotify_event) char events[4096];
        if (::read(notify_, events, sizeof events) > 0)
            return changed_ = true;
    }
#endif
    // Where there is no such watch (or besides it: a write made by another
    // machine over a network), the size, the time of the last write and the
    // header: a writer's checkpoint moves one of them unless it comes within
    // the clock tick of the write before.
    TStamp now;
    return changed_ = !Stamp(now) || !(now == opened_);
}

bool TCatalogFile::StillAtPath() const { return file_.IsAt(path_); }

#ifdef _WIN32
// Windows has no FIFO that can take a file's name in a folder.
struct TDriverOpenWatch::TState {};

TDriverOpenWatch::TDriverOpenWatch(const std::string&) {}

bool TDriverOpenWatch::LetGo() const { return false; }
#else
struct TDriverOpenWatch::TState {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> letGo = false;
    std::thread watcher;
};

bool TDriverOpenWatch::LetGo() const { return state_->letGo; }

TDriverOpenWatch::TDriverOpenWatch(const std::string& path) : state_(std::make_unique<TState>())
{
    state_->watcher = std::thread([s = state_.get(), p = PathFromUtf8(path)] {
        std::unique_lock<std::mutex> held(s->lock);
        while (!s->wake.wait_for(held, std::chrono::milliseconds(10), [s] { return s->done; })) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                continue;
            // Succeeds only while a reader waits in its open, and lets it go on.
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                s->letGo = true;
            }
        }
    });
}
#endif

TDriverOpenWatch::~TDriverOpenWatch()
{
    if (!state_)
        return;
#ifndef _WIN32
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->done = true;
    }
    state_->wake.notify_one();
    state_->watcher.join();
#endif
}

std::uint64_t EngineTemporaryBytes()
{
    std::uint64_t bytes = 0;
#ifdef __linux__
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        const fs::path target = fs::read_symlink(it->path(), e);
        // The engine's names for them; gone from the folder, so "(deleted)" follows.
        if (e || target.native().find("/etilqs_") == std::string::npos)
            continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0)
            bytes += static_cast<std::uint64_t>(st.st_size);
    }
#endif
    return bytes;
}

std::uint64_t CatalogTemporaryBound(std::uint64_t fileSize)
{
    return std::max<std::uint64_t>(std::uint64_t(512) << 20, 2 * fileSize);
}

std::string EngineTemporaryFolder()
{
#ifdef _WIN32
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec); // GetTempPathW, as SQLite asks
    return ec ? std::string() : Utf8FromPath(dir.lexically_normal());
#else
    // As SQLite chooses: the first of these that is a folder it may write in.
    const char* const fixed[] = {"/var/tmp", "/usr/tmp", "/tmp", "."};
    std::vector<const char*> dirs = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR")};
    dirs.insert(dirs.end(), std::begin(fixed), std::end(fixed));
    for (const char* dir : dirs) {
        struct stat st {};
        if (dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0)
            return dir;
    }
    return {};
#endif
}

std::string CatalogFailureHint(const std::string& path, const std::vector<long>& codes, int lockTimeout)
{
    auto has = [&](long c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
    // SQLITE_FULL: the file, opened read-only, is never written; what filled
    // up is the folder of SQLite's temporary files (a large sort's).
    if (has(13)) {
        const std::string dir = EngineTemporaryFolder();
        return "The temporary folder " + (dir.empty() ? std::string("of SQLite") : dir) +
               " is full: SQLite keeps what it sorts while it reads there. The catalog file " + path +
               " is fine; make room in that folder, or point SQLITE_TMPDIR at one with room.";
    }
    // SQLITE_BUSY, SQLITE_LOCKED
    if (has(5) || has(6))
        return "Another program is writing the catalog file " + path + " and held its lock for the whole wait of " +
               std::to_string(lockTimeout) + " s.";
    const fs::path journal = Beside(PathFromUtf8(path), "-journal");
    if (SizeOf(journal) > 0)
        return "The catalog file " + path + " has a journal (" + Utf8FromPath(journal.filename()) +
               ") left by a writer that stopped before it finished: it needs recovery by a writer first (open it "
               "once with the program that writes it, or sqlite3).";
    return {};
}

std::string CatalogChangedText(const std::string& path, bool again)
{
    if (again)
        return "The catalog file " + path +
               " changed while it was being read, twice: another program is writing "
               "it. Open it again once that program has finished.";
    return "The catalog file " + path + " changed while it was being read: another program wrote it meanwhile.";
}

} // namespace kit
