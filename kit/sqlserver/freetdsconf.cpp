/*
 * Feeds the FreeTDS driver its settings through one in-memory file that the process environment
 * points at, and refuses a connection attempt when that arrangement does not hold.
 * PrepareFreeTdsEnvironment makes the file and sets the variables once. Each TFreeTdsConfScope
 * with settings to give then rechecks the variables, opens the CA file if one is named, takes the
 * process-wide mutex and writes the text, which its destructor empties again, so such attempts run
 * one after another. OwnFreeTdsDriver stands apart and only locates the driver library. Outside
 * Linux, a CA file or a non-empty DriverConf is refused.
 */
#include "kit/sqlserver/freetdsconf.h"

#include "kit/core/dberrors.h"
#include "kit/files/ownfile.h"
#include "kit/sqlserver/encryption.h"
#include "kit/core/utf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kit {

namespace {
// Cleared once at preparation and looked for again at each attempt, so a name added here gets
// both.
const char* const kMoving[] = {"TDSVER", "TDSHOST", "TDSPORT", "TDSQUERY", "DSQUERY", "SYBASE", "ASA_DATABASE"};
// FreeTDS reads either; both point at ours so that neither of the user's wins.
const char* const kConfVariables[] = {"FREETDSCONF", "FREETDS"};

#ifdef __linux__
// Written only inside the call_once of PrepareFreeTdsEnvironment, so they can be read without a
// lock after it returns. The descriptor stays open for the life of the process because confPath
// names it by number.
int confFd = -1;
std::string confPath;
std::string prepareError;
std::mutex attempt; // one connection attempt at a time reads the memory file
#endif
// Far more than any bundle of CA certificates; what is larger is not one.
constexpr long long kMaxCaFile = 16ll << 20;

#ifdef __linux__
// `why` continues the sentence "The CA file ..." and comes without its full stop, as in "does not
// exist".
[[noreturn]] void CaFileFails(const std::string& path, const std::string& why)
{
    throw EDatabaseError("The CA file " + DisplayPath(path) + " " + why + ".");
}
#endif
} // namespace

std::string OwnFreeTdsDriver()
{
#ifdef __linux__
    std::error_code ec;
    if (const std::string folder = ProgramFolder(); !folder.empty()) {
        // With a program folder of /opt/app/bin and an installed path of lib/x.so, the result is
        // /opt/app/lib/x.so once the ".." is folded away.
        const std::filesystem::path installed = std::filesystem::path(folder) / ".." / KORVALUN_FREETDS_INSTALLED;
        if (std::filesystem::is_regular_file(installed, ec))
            return installed.lexically_normal().string();
    }
    if (std::filesystem::is_regular_file(KORVALUN_FREETDS_BUILT, ec))
        return KORVALUN_FREETDS_BUILT;
#endif
    // Identify stores the empty result as DriverLibrary; DriverToLoad then uses the registered
    // driver or, outside Windows with encryption asked for, refuses.
    return {};
}

void PrepareFreeTdsEnvironment()
{
#ifdef __linux__
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* v : kMoving)
            unsetenv(v);
        confFd = memfd_create("freetds.conf", MFD_CLOEXEC);
        if (confFd < 0) {
            // Kept rather than thrown: the program may call this first thing in main, and only an
            // attempt that needs the file has to fail.
            prepareError = std::string("No memory file for the FreeTDS settings: ") + std::strerror(errno);
            for (const char* v : kConfVariables)
                unsetenv(v);
            return;
        }
        // Each open of the path starts at the beginning, however often FreeTDS reads it.
        confPath = "/proc/self/fd/" + std::to_string(confFd);
        for (const char* v : kConfVariables)
            setenv(v, confPath.c_str(), 1);
    });
#endif
}

#ifdef __linux__

TCaFile::TCaFile(const std::string& path) : path_(path)
{
    // Not waiting for a writer or a line, nor becoming anyone's terminal;
    // what it is, is asked of the file opened.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        // Copied at once, since building the message may change errno.
        const int e = errno;
        if (e == ENOENT)
            CaFileFails(path, "does not exist");
        if (e == EACCES)
            CaFileFails(path, "cannot be read: permission denied");
        CaFileFails(path, std::string("cannot be opened: ") + std::strerror(e));
    }
    struct stat st {};
    const char* what = nullptr;
    // The first reason found wins, and the size is compared only for a regular file, where st_size
    // is the length of its content.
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
    // Whoever may change it decides whom the viewer takes for the server.
    const std::string notOwn = what ? std::string() : NotOwnFile(fd_, path);
    if (what || !notOwn.empty()) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        close(fd_);
        fd_ = -1;
        CaFileFails(path, what ? what : notOwn);
    }
}

TCaFile::~TCaFile()
{
    if (fd_ >= 0)
        close(fd_);
}

// Once the object is gone the number may be given to another file, so the path must not outlive
// it.
std::string TCaFile::OpenedPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string TCaFile::Read() const
{
    std::string text;
    char buf[65536];
    // pread takes its own offset and leaves the descriptor's position alone, so each call reads
    // from the start.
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
        // Exactly 16777216 bytes still pass; the check after each block keeps the text at most one
        // buffer beyond that.
        if (static_cast<long long>(text.size()) > kMaxCaFile) // grew since it was opened
            CaFileFails(path_, "is larger than any CA file (16 MB)");
    }
}

TFreeTdsConfScope::TFreeTdsConfScope(const TOdbcConnect& odbc)
{
    if (odbc.DriverConf.empty())
        return;
    // Without the browser's port the section names none, and FreeTDS would
    // take the default one.
    if (!odbc.BrowserInstance.empty())
        throw EDatabaseError("The port of the instance \"" + odbc.BrowserInstance +
                             "\" was not asked of the SQL Server browser; the connection is refused.");
    PrepareFreeTdsEnvironment();
    if (!prepareError.empty())
        throw EDatabaseError(prepareError);
    // A variable set to an empty value counts as set too.
    for (const char* v : kMoving)
        if (std::getenv(v))
            throw EDatabaseError(std::string("The environment variable ") + v +
                                 " is set, with which the FreeTDS driver would connect otherwise than the settings "
                                 "say (another TDS version, host, port or server). It was set while the program "
                                 "ran; the connection is refused.");
    for (const char* v : kConfVariables) {
        const char* value = std::getenv(v);
        if (!value || value != confPath)
            throw EDatabaseError(std::string("The environment variable ") + v +
                                 " was changed while the program ran, so the FreeTDS driver would read another "
                                 "configuration than the program's; the connection is refused.");
    }
    std::string text = odbc.DriverConf;
    if (!odbc.CaFile.empty()) {
        ca_.emplace(odbc.CaFile);
        // Appended at the end, the line falls into the text's only section. The path is the
        // descriptor's, so ca_ must stay open while the driver may read it.
        text += FreeTdsConfLine("ca file", "CA file", ca_->OpenedPath());
    }
    // Taken after the checks, so their exceptions leave nothing locked. The destructor unlocks it,
    // so a scope must end on the thread that made it, and that thread must not open a second one
    // meanwhile.
    attempt.lock();
    held_ = true;
    // The destructor does not run when the constructor throws, so the mutex is released here.
    auto fail = [&] {
        const int e = errno;
        held_ = false;
        attempt.unlock();
        throw EDatabaseError(std::string("Could not write the FreeTDS settings: ") + std::strerror(e));
    };
    // Without this, a text shorter than the one before would keep the old one's tail.
    if (ftruncate(confFd, 0) != 0)
        fail();
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part: if 200 of 300 bytes went in, the next one starts at offset
        // 200 with the remaining 100.
        const ssize_t n = pwrite(confFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail();
        done += static_cast<size_t>(n);
    }
}

TFreeTdsConfScope::~TFreeTdsConfScope()
{
    // False when there was no DriverConf, and then the mutex is not this scope's to unlock.
    if (!held_)
        return;
    // What the attempt was told stays out of later readers' way.
    if (ftruncate(confFd, 0) != 0) {
    }
    // Unlocked after the file is emptied, or the next attempt's text could be wiped. ca_ closes
    // later still, as a member.
    attempt.unlock();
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
    if (!odbc.DriverConf.empty())
        throw EDatabaseError("Certificate checks with the FreeTDS driver need Linux here. On Windows, name "
                             "\"ODBC Driver 18 for SQL Server\" (or 17) as the driver (Driver=), which checks the "
                             "certificate against the Windows certificate store (add the CA there), or, on a network "
                             "you trust as you would trust clear text, set Trust=unchecked.");
}

TFreeTdsConfScope::~TFreeTdsConfScope() = default;

#endif

} // namespace kit
