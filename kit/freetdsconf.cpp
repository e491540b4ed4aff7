/*
 * Gives the FreeTDS driver a configuration for one connection attempt without putting it on disk.
 * The scope takes the settings text, adds a line for the opened CA file if one is named, writes it
 * all to a memory file and points two environment variables at that file's /proc/self/fd path. Its
 * destructor puts the variables back. The environment belongs to the whole process, so overlapping
 * scopes must end in the reverse order of their start. On systems other than Linux, asking for
 * such a configuration throws.
 */
#include "kit/freetdsconf.h"

#include "kit/dberrors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kit {

namespace {
// FreeTDS reads either; both point at ours so that neither of the user's wins.
const char* const kVariables[2] = {"FREETDSCONF", "FREETDS"};
// Far more than any bundle of CA certificates; what is larger is not one.
constexpr long long kMaxCaFile = 16ll << 20;

// why continues the sentence after the path, as in "The CA file /x/ca.pem does not exist."
[[noreturn]] void CaFileFails(const std::string& path, const std::string& why)
{
    throw EDatabaseError("The CA file " + path + " " + why + ".");
}
} // namespace

#ifdef __linux__

TCaFile::TCaFile(const std::string& path) : path_(path)
{
    // Not waiting for a writer or a line, nor becoming anyone's terminal;
    // what it is, is asked of the file opened.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        // Kept at once, since building the message may change errno.
        const int e = errno;
        if (e == ENOENT)
            CaFileFails(path, "does not exist");
        if (e == EACCES)
            CaFileFails(path, "cannot be read: permission denied");
        CaFileFails(path, std::string("cannot be opened: ") + std::strerror(e));
    }
    struct stat st {};
    const char* what = nullptr;
    // The size is compared last, for a regular file alone; exactly 16777216 bytes still pass.
    if (fstat(fd_, &st) != 0)
        what = "cannot be looked at";
    else if (S_ISDIR(st.st_mode))
        what = "is a folder, not a file";
    else if (S_ISFIFO(st.st_mode))
        what = "is a FIFO, not a regular file";
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        what = "is a device, not a regular file";
    else if (!S_ISREG(st.st_mode))
        what = "is not a regular file";
    else if (st.st_size > kMaxCaFile)
        what = "is larger than any CA file (16 MB)";
    if (what) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        close(fd_);
        fd_ = -1;
        CaFileFails(path, what);
    }
}

TCaFile::~TCaFile()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string TCaFile::OpenedPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string TCaFile::Read() const
{
    std::string text;
    char buf[65536];
    // pread takes its own offset and leaves the descriptor's alone, so each call of Read starts at
    // byte 0.
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            CaFileFails(path_, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        at += n;
        if (static_cast<long long>(text.size()) > kMaxCaFile) // grew since it was opened
            CaFileFails(path_, "is larger than any CA file (16 MB)");
    }
}

TFreeTdsConfScope::TFreeTdsConfScope(const TOdbcConnect& odbc)
{
    // fd_ stays -1, which tells the destructor that the environment was not touched; a CaFile is
    // not opened either.
    if (odbc.FreeTdsConf.empty())
        return;
    std::string text = odbc.FreeTdsConf;
    if (!odbc.CaFile.empty()) {
        // Held in a member, so that the descriptor named in the text stays open as long as the
        // scope. A bad CA file throws here, before the environment changes.
        ca_.emplace(odbc.CaFile);
        text += FreeTdsConfLine("ca file", "CA file", ca_->OpenedPath());
    }
    fd_ = memfd_create("freetds.conf", MFD_CLOEXEC);
    if (fd_ < 0)
        throw EDatabaseError(std::string("No memory file for the FreeTDS settings: ") + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too, or the loop might never end.
        if (n <= 0) {
            const int e = errno;
            close(fd_);
            fd_ = -1;
            throw EDatabaseError(std::string("Could not write the FreeTDS settings: ") + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // Each open of the path starts at the beginning, however often FreeTDS reads it.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    for (int i = 0; i < 2; ++i) {
        // Copied before setenv replaces it. An unset variable stays nullopt, unlike one set to
        // empty text, so that each comes back as it was.
        if (const char* v = std::getenv(kVariables[i]))
            saved_[i] = v;
        setenv(kVariables[i], path.c_str(), 1);
    }
}

TFreeTdsConfScope::~TFreeTdsConfScope()
{
    if (fd_ < 0)
        return;
    for (int i = 0; i < 2; ++i) {
        if (saved_[i])
            setenv(kVariables[i], saved_[i]->c_str(), 1);
        else
            unsetenv(kVariables[i]);
    }
    // Closed after the variables are restored, so that they do not name a closed descriptor.
    close(fd_);
}

#else

TCaFile::TCaFile(const std::string& path) : path_(path)
{
    throw EDatabaseError("A CA file for the FreeTDS driver needs Linux here.");
}

TCaFile::~TCaFile() = default;

std::string TCaFile::OpenedPath() const { return {}; }

std::string TCaFile::Read() const { return {}; }

TFreeTdsConfScope::TFreeTdsConfScope(const TOdbcConnect& odbc)
{
    if (!odbc.FreeTdsConf.empty())
        throw EDatabaseError("Certificate checks with the FreeTDS driver need Linux here.");
}

TFreeTdsConfScope::~TFreeTdsConfScope() = default;

#endif

} // namespace kit
