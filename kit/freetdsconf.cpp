#include "kit/freetdsconf.h"

#include "kit/dberrors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kit {

namespace {
// FreeTDS reads either; both point at ours so that neither of the user's wins.
const char* const kVariables[2] = {"FREETDSCONF", "FREETDS"};
} // namespace

TFreeTdsConfScope::TFreeTdsConfScope(const std::string& text)
{
    if (text.empty())
        return;
#ifdef __linux__
    fd_ = memfd_create("freetds.conf", MFD_CLOEXEC);
    if (fd_ < 0)
        throw EDatabaseError(std::string("No memory file for the FreeTDS settings: ") + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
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
        if (const char* v = std::getenv(kVariables[i]))
            saved_[i] = v;
        setenv(kVariables[i], path.c_str(), 1);
    }
#else
    throw EDatabaseError("Certificate checks with the FreeTDS driver need Linux here.");
#endif
}

TFreeTdsConfScope::~TFreeTdsConfScope()
{
#ifdef __linux__
    if (fd_ < 0)
        return;
    for (int i = 0; i < 2; ++i) {
        if (saved_[i])
            setenv(kVariables[i], saved_[i]->c_str(), 1);
        else
            unsetenv(kVariables[i]);
    }
    close(fd_);
#endif
}

} // namespace kit
