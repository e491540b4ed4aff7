// Sockets told by /proc/self/fd: each descriptor there that is an IPv4 or
// IPv6 stream socket, known again by its inode.
#include "kit/data/sockets.h"

#include <algorithm>

#ifdef __linux__
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace kit {

bool SocketsCanBeCut()
{
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

// Walks the process's descriptor directory and keeps an entry only if it passes each test in turn:
// a number, a socket, IPv4 or IPv6, a stream. An entry that fails a test or whose call fails is
// skipped, so a descriptor closed during the walk does not end it.
std::vector<TSocketId> TcpSockets()
{
    std::vector<TSocketId> out;
#ifdef __linux__
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return out;
    // The open listing is itself a descriptor and shows up in its own entries.
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // "." and ".." stop here, since strtol takes no digit from them and leaves end at the
        // name's start.
        if (end == e->d_name || *end || fd == own)
            continue;
        struct stat st;
        int domain = 0, type = 0;
        socklen_t len = sizeof domain;
        if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
            continue;
        // getsockopt writes the size it used back into len, so it is set again before the second
        // call.
        len = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
            out.push_back({int(fd), static_cast<unsigned long long>(st.st_ino)});
    }
    closedir(d);
#endif
    return out;
}

// Number and inode must both match to count as old: with {7, 100} in before, a present {7, 250} is
// kept as new.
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
    // The inode is compared again just before the shutdown, so a number since given to something
    // else is left alone. The descriptor itself stays open, for its owner to close.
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
