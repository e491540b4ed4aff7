/*
 * Opens a path for reading and accepts it only if it is a regular file, so that a folder, pipe or
 * device is turned away with a reason instead of being read. One TRegularFile holds one handle for
 * its life: type, size, time and contents are asked of that handle and not of the name, and stay
 * with the same file if the name is given to another. The constructor settles the outcome, and the
 * other methods fail unless it is Opened. ReadRegularFile reads the contents on top of this, up to
 * a bound.
 */
#include "kit/files/regularfile.h"

#include "kit/core/utf.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "kit/core/winapi.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kit {

namespace fs = std::filesystem;

namespace {

const char* WhatItIs(fs::file_type t)
{
    switch (t) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
        return "a device";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "not a file";
    }
}

// What a name that could not be opened names, for the message only: it
// decides nothing.
const char* WhatIsNamed(const fs::path& p)
{
    std::error_code ec;
    const fs::file_type t = fs::status(p, ec).type();
    // Null when the name cannot be looked at or is a regular file after all; the caller then
    // reports the system's own error, such as a denied permission.
    return ec || t == fs::file_type::regular ? nullptr : WhatItIs(t);
}

#ifndef _WIN32
fs::file_type TypeOf(mode_t m)
{
    return S_ISREG(m)    ? fs::file_type::regular
           : S_ISDIR(m)  ? fs::file_type::directory
           : S_ISFIFO(m) ? fs::file_type::fifo
           : S_ISCHR(m)  ? fs::file_type::character
           : S_ISBLK(m)  ? fs::file_type::block
           : S_ISSOCK(m) ? fs::file_type::socket
                         : fs::file_type::unknown;
}
#endif

} // namespace

TRegularFile::TRegularFile(const std::string& path)
{
    const fs::path p = PathFromUtf8(path);
#ifdef _WIN32
    // Sharing all three rights lets other programs write, rename or delete the file while it is
    // held here.
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken before WhatIsNamed, whose own system calls could overwrite the last error.
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            outcome_ = Missing;
        } else if (const char* what = WhatIsNamed(p)) {
            outcome_ = NotRegular;
            why_ = what;
        } else {
            why_ = std::system_category().message(static_cast<int>(e));
        }
        return;
    }
    // Stored before the type is checked: the constructor returns normally on a refusal, and the
    // destructor then closes the handle.
    native_ = reinterpret_cast<std::intptr_t>(h);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        outcome_ = NotRegular;
        why_ = "not a file";
        return;
    }
    outcome_ = Opened;
#else
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
    // seen. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor from programs started later.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) {
            outcome_ = Missing;
        } else if (const char* what = WhatIsNamed(p)) {
            // A socket cannot be opened at all.
            outcome_ = NotRegular;
            why_ = what;
        } else {
            why_ = std::strerror(e);
        }
        return;
    }
    native_ = fd;
    struct stat st {};
    // The type is asked of the descriptor, so the name cannot be switched to something else
    // between the check and the reading.
    if (::fstat(fd, &st) != 0) {
        why_ = std::strerror(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        outcome_ = NotRegular;
        why_ = WhatItIs(TypeOf(st.st_mode));
        return;
    }
    outcome_ = Opened;
#endif
}

TRegularFile::~TRegularFile()
{
    // -1 means the open failed and there is nothing to close. Refused files do hold a handle and
    // are closed here.
    if (native_ == -1)
        return;
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(native_));
#else
    ::close(static_cast<int>(native_));
#endif
}

bool TRegularFile::Times(std::uint64_t& size, std::int64_t& modified) const
{
    if (outcome_ != Opened)
        return false;
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(native_), &info))
        return false;
    // The size comes in two 32-bit halves; the high one is widened before the shift, which would
    // otherwise push its bits out.
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // In 100 ns.
    modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                         info.ftLastWriteTime.dwLowDateTime) *
               100;
#else
    struct stat st {};
    if (::fstat(static_cast<int>(native_), &st) != 0)
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    // In nanoseconds: 2 s and 5 ns give 2000000005. The cast comes first so that the product is
    // worked out in 64 bits.
    modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return true;
}

long long TRegularFile::ReadAt(void* into, std::size_t n, std::uint64_t offset) const
{
    if (outcome_ != Opened)
        return -1;
#ifdef _WIN32
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger n is cut to 1 GiB. A caller must go by the count
    // returned and ask again for the rest.
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    // A read at an offset past the end fails with ERROR_HANDLE_EOF, where pread returns 0; it is
    // made 0 here so that both systems tell the end alike.
    if (!ReadFile(reinterpret_cast<HANDLE>(native_), into, want, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
#else
    ssize_t got;
    // A signal can interrupt the call before anything is read, which is no failure of the file, so
    // it is made again. pread takes its offset as given and leaves the descriptor's position
    // alone.
    do
        got = ::pread(static_cast<int>(native_), into, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
#endif
}

bool TRegularFile::IsAt(const std::string& path) const
{
    if (outcome_ != Opened)
        return false;
#ifdef _WIN32
    // Asks for no access rights: that is enough to query the file's identity, and works even where
    // reading is not allowed.
    const HANDLE other =
        CreateFileW(PathFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // The volume's serial number and the file index identify the file. Both handles stay open
    // during the comparison, since an index may be reused once a file is gone.
    const bool same = GetFileInformationByHandle(reinterpret_cast<HANDLE>(native_), &a) &&
                      GetFileInformationByHandle(other, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
#else
    struct stat held {
    }, named{};
    // stat follows links, so a name that reaches the held file through a link counts as being at
    // it.
    return ::fstat(static_cast<int>(native_), &held) == 0 && ::stat(PathFromUtf8(path).c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
#endif
}

TFileContents ReadRegularFile(const std::string& path, std::size_t maxSize)
{
    // The temporary lives until the call has returned, so the file stays open for the whole read.
    return ReadRegularFile(TRegularFile(path), maxSize);
}

TFileContents ReadRegularFile(const TRegularFile& f, std::size_t maxSize)
{
    TFileContents out;
    out.Outcome = f.Outcome();
    out.Why = f.Why();
    if (f.Outcome() != TRegularFile::Opened)
        return out;
    // Read to its end however long it is now, up to the bound: its size
    // when opened may be out of date by the time it is read.
    std::uint64_t at = 0;
    for (;;) {
        // One byte more than the bound is allowed, so that a caller can tell a file that is too
        // long from one that just fits: with maxSize 10, a file of 10 bytes gives 10 and one of 15
        // gives 11.
        const std::size_t want = maxSize + 1 - out.Bytes.size();
        if (want == 0)
            break;
        const std::size_t old = out.Bytes.size();
        // Grows by at most 64 KiB a turn, so a large bound costs no memory for a small file.
        out.Bytes.resize(old + (want < 65536 ? want : 65536));
        const long long got = f.ReadAt(out.Bytes.data() + old, out.Bytes.size() - old, at);
        if (got < 0) {
            out.Outcome = TRegularFile::Unreadable;
#ifdef _WIN32
            out.Why = std::system_category().message(static_cast<int>(GetLastError()));
#else
            out.Why = std::strerror(errno);
#endif
            // What was read before the failure is dropped, so a part is not mistaken for the
            // whole.
            out.Bytes.clear();
            return out;
        }
        // Cuts the buffer back to what arrived. A short read is not the end; only 0 is, and by
        // then the unused room has been removed.
        out.Bytes.resize(old + static_cast<std::size_t>(got));
        if (got == 0)
            break;
        at += static_cast<std::uint64_t>(got);
    }
    return out;
}

} // namespace kit
