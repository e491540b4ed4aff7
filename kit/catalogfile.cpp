#include "kit/catalogfile.h"

#include "kit/utf.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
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

// Whether a connection still has the write-ahead log's index open: each
// one holds a read lock on its dead-man-switch byte (128) for as long as it
// does. Asked without taking a lock or writing anything. Windows' locks
// cannot be asked without taking one, so there the files alone tell, and a
// writer is taken to be there.
bool WalIndexInUse(const fs::path& shm)
{
#ifdef _WIN32
    (void)shm;
    return true;
#else
    const int fd = ::open(shm.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 128;
    probe.l_len = 1;
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
#endif
}

} // namespace

TCatalogOpen CatalogOpenMode(const std::string& path)
{
    const fs::path p = PathFromUtf8(path);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (st.type() == fs::file_type::not_found)
        throw ECatalogFile("The catalog file " + path + " does not exist");
    if (ec)
        throw ECatalogFile("The catalog file " + path + " cannot be looked at: " + ec.message());
    if (st.type() != fs::file_type::regular) {
        const char* what = st.type() == fs::file_type::directory ? "a folder"
                           : st.type() == fs::file_type::fifo    ? "a FIFO"
                           : st.type() == fs::file_type::character || st.type() == fs::file_type::block
                               ? "a device"
                           : st.type() == fs::file_type::socket ? "a socket"
                                                                : "not a file";
        throw ECatalogFile("The catalog file " + path + " is " + what + ", not a regular file");
    }
    // The header says the journal mode: bytes 18 and 19 are 2 for a log.
    char header[20] = {};
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw ECatalogFile("The catalog file " + path + " cannot be read");
    in.read(header, sizeof header);
    const bool wal = in.gcount() == sizeof header && header[18] == 2 && header[19] == 2;
    if (!wal)
        return TCatalogOpen::Reader;

    const fs::path log = Beside(p, "-wal"), index = Beside(p, "-shm");
    if (!Exists(log) && !Exists(index))
        return TCatalogOpen::Immutable;
    if (Exists(index) && WalIndexInUse(index))
        return TCatalogOpen::Reader;
    // No one has it open. An empty log (a reader's leftovers) adds nothing
    // to the file; one with frames holds changes only a writer can recover.
    if (SizeOf(log) == 0)
        return TCatalogOpen::Immutable;
    throw ECatalogFile("The catalog file " + path + " has a write-ahead log (" + Utf8FromPath(log.filename()) +
                       ") left by a writer that stopped before it finished: the catalog needs recovery by a writer "
                       "first (open it once with the program that writes it, or sqlite3)");
}

std::string CatalogFailureHint(const std::string& path, const std::vector<long>& codes, int lockTimeout)
{
    auto has = [&](long c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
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

} // namespace kit
