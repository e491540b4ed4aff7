// The SQL Server browser (UDP port 1434), asked which TCP port a named
// instance listens on (host\instance), so that the FreeTDS driver is given
// the host and that port and asks nobody itself. FreeTDS would take an
// answer from any sender, so that anyone on the network could steer the
// connection to a port of their own; here the socket is connected to the
// address asked, and the kernel drops a datagram from any other. One
// request a second per address, within a bound; an answer must be the
// browser's, for the very instance asked, and name a TCP port.
//
// POSIX sockets; where there are none (Windows), the drivers there ask the
// browser themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace kit {

constexpr unsigned kBrowserPort = 1434;
// How long a connection waits for the browser, at most (and never longer
// than its whole login may take): one on the network answers at once.
constexpr std::chrono::seconds kBrowserWait{5};

// One answer's TCP port for `instance`, or the words saying why it has none
// ("answered for the instance X, not for Y", ...).
struct TBrowserAnswer {
    unsigned Port = 0;
    std::string Problem;
};
// The datagram as it came: SVR_RESP (0x05), its length (two bytes, low
// first), then "ServerName;...;InstanceName;...;tcp;PORT;;".
TBrowserAnswer ReadBrowserAnswer(std::string_view datagram, std::string_view instance);

// The port `host`'s browser names for `instance`, each of the host's
// addresses asked in turn within `wait` as a whole. EDatabaseError saying
// why there is none: the host not found, no browser there, no answer in
// time, or an answer that is not the one asked for. `stop` is looked at
// every few tens of milliseconds and ends the wait as a failure.
unsigned AskBrowser(const std::string& host, const std::string& instance, std::chrono::milliseconds wait,
                    const std::atomic<bool>& stop);

} // namespace kit
