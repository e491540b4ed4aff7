/*
 * Finds the TCP port of a named instance by a UDP exchange and judges the reply strictly.
 * AskBrowser resolves the host, sends the same request to its addresses in turn through
 * AskAddress, and hands the first answer to ReadBrowserAnswer, which yields a port or the words of
 * a problem. The helpers report failure by return value, and AskBrowser turns it into an
 * EDatabaseError. Parsing is built on every platform, the socket code only off Windows.
 */
#include "kit/sqlserver/browser.h"

#include "kit/core/dberrors.h"
#include "kit/core/utf.h"

#include <algorithm>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <cerrno>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kit {

namespace {

constexpr unsigned char kClientUnicastInstance = 0x04;
constexpr unsigned char kServerResponse = 0x05;

// The next "...;" of text from pos on, without its ';'; false when none ends.
bool NextToken(std::string_view text, size_t& pos, std::string_view& token)
{
    // On failure pos and token stay as they were. A token may be empty: "a;;" gives "a", then "".
    const size_t end = text.find(';', pos);
    if (end == std::string_view::npos)
        return false;
    token = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

// Returns the problem's words, empty when the port is good. At most five digits reach stoul, so it
// cannot overflow; "0" and "70000" get that far and fail the range test, with port already set.
std::string PortOf(std::string_view v, unsigned& port)
{
    if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "names the TCP port \"" + std::string(v) + "\", which is none";
    port = static_cast<unsigned>(std::stoul(std::string(v)));
    if (port < 1 || port > 65535)
        return "names the TCP port \"" + std::string(v) + "\", which is none";
    return {};
}

} // namespace

TBrowserAnswer ReadBrowserAnswer(std::string_view d, std::string_view instance)
{
    TBrowserAnswer out;
    const std::string notOne = "answered with what is not a SQL Server browser's answer";
    // The size test comes first because the next ones read d[1] and d[2]. The unsigned casts keep
    // bytes above 0x7f from turning negative: length bytes 0x2C 0x01 mean 300, so the datagram
    // must be exactly 303 bytes.
    if (d.size() < 3 || static_cast<unsigned char>(d[0]) != kServerResponse ||
        (static_cast<unsigned char>(d[1]) | static_cast<size_t>(static_cast<unsigned char>(d[2])) << 8) !=
            d.size() - 3) {
        out.Problem = notOne;
        return out;
    }
    // name;value; pairs up to the empty name of the closing ";;".
    const std::string_view text = d.substr(3);
    std::string_view name, value, named, tcp;
    bool hasTcp = false;
    for (size_t pos = 0;;) {
        // In "tcp;1433;;" the third token is the empty name, which ends the loop; whatever follows
        // it is not read. Text that runs out before that is refused.
        if (!NextToken(text, pos, name) || (!name.empty() && !NextToken(text, pos, value))) {
            out.Problem = notOne;
            return out;
        }
        if (name.empty())
            break;
        // The first non-empty instance name and the first tcp value count, later ones are passed
        // over. hasTcp tells "tcp;;", an empty port that PortOf refuses, from no tcp entry.
        if (AsciiIEquals(name, "InstanceName") && named.empty())
            named = value;
        else if (AsciiIEquals(name, "tcp") && !hasTcp)
            hasTcp = true, tcp = value;
    }
    if (named.empty())
        out.Problem = notOne;
    else if (!AsciiIEquals(named, instance))
        out.Problem =
            "answered for the instance \"" + std::string(named) + "\", not for \"" + std::string(instance) + "\"";
    else if (!hasTcp)
        out.Problem = "names no TCP port for it: the instance takes no TCP connections";
    else
        out.Problem = PortOf(tcp, out.Port);
    // PortOf may have stored an out-of-range number, so a problem always comes with port 0.
    if (!out.Problem.empty())
        out.Port = 0;
    return out;
}

#ifndef _WIN32

namespace {

// More than a browser's answer for one instance may be (1,024 bytes and its head).
constexpr size_t kMaxAnswer = 2048;
constexpr auto kAgain = std::chrono::seconds(1);
// The longest single poll, and so about how late a set stop is noticed.
constexpr auto kLook = std::chrono::milliseconds(40);

using Clock = std::chrono::steady_clock;

struct TUdp {
    int fd = -1;
    ~TUdp()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Nobody and Silence are kept apart because AskBrowser words its final error by them.
enum class THeard { Answer, Nobody, Silence };

// One address asked until `until`: an answer (taken whatever it says),
// nobody there (the port closed, the address unreachable), or silence.
THeard AskAddress(const addrinfo& a, const std::string& request, Clock::time_point until, const std::atomic<bool>& stop,
                  std::string& answer)
{
    TUdp s;
    s.fd = socket(a.ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connected: the kernel takes datagrams from this address and port only.
    if (s.fd < 0 || connect(s.fd, a.ai_addr, a.ai_addrlen) != 0)
        return THeard::Nobody;
    // The clock's zero lies far enough back that the first pass sends at once.
    Clock::time_point sent{};
    std::vector<char> buf(kMaxAnswer);
    while (!stop && Clock::now() < until) {
        if (Clock::now() - sent >= kAgain) {
            // A send put off by EAGAIN or EINTR counts as sent and is repeated after kAgain. Other
            // errors, such as a refusal of an earlier request, end this address.
            if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR)
                return THeard::Nobody;
            sent = Clock::now();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{s.fd, POLLIN, 0};
        // The time left may have reached zero or less since the loop's test, and a negative
        // timeout would make poll wait without end; hence at least 1 ms. With 3 s left it waits 40
        // ms, with 12 ms left 12. Timeouts and errors go back to the loop's tests.
        if (poll(&p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kLook).count())) <= 0)
            continue;
        const ssize_t n = recv(s.fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return THeard::Nobody; // ECONNREFUSED: no browser listens there
        // A datagram longer than the buffer is cut to it, and told by its length.
        answer.assign(buf.data(), std::min(static_cast<size_t>(n), buf.size()));
        // Still an Answer, but an empty one, which ReadBrowserAnswer refuses as shorter than its
        // head.
        if (static_cast<size_t>(n) > buf.size())
            answer.clear();
        return THeard::Answer;
    }
    return THeard::Silence;
}

// Ends in a comma and a blank, so what is appended, TBrowserAnswer's Problem included, must begin
// with a verb.
std::string WhereAsked(const std::string& host, const std::string& instance)
{
    return "The SQL Server browser of " + host + " (UDP port " + std::to_string(kBrowserPort) +
           "), asked for the port of the instance \"" + instance + "\", ";
}

std::string GivePort(const std::string& host)
{
    return " Give the instance's port instead (Server=" + host + ",PORT), or have the browser answer.";
}

} // namespace

unsigned AskBrowser(const std::string& host, const std::string& instance, std::chrono::milliseconds wait,
                    const std::atomic<bool>& stop)
{
    // Set before the name is resolved, so that a slow lookup uses up part of the same wait.
    const Clock::time_point until = Clock::now() + wait;
    addrinfo hints{};
    // Without a socket type getaddrinfo may list an address once per type, and the shares below
    // would shrink.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(kBrowserPort).c_str(), &hints, &found); rc != 0)
        throw EDatabaseError("The server " + host + " was not found (" + gai_strerror(rc) +
                             "), so its SQL Server browser could not be asked for the port of the instance \"" +
                             instance + "\".");
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
    size_t count = 0;
    for (const addrinfo* a = found; a; a = a->ai_next)
        ++count;
    // The NUL is part of the request's size: for "SALES" seven bytes are sent.
    const std::string request = static_cast<char>(kClientUnicastInstance) + instance + '\0';
    bool silence = false;
    std::string answer;
    THeard heard = THeard::Nobody;
    // Each address its share of what is left, so that one that drops
    // everything leaves time for the next.
    for (const addrinfo* a = found; a && heard != THeard::Answer && !stop; a = a->ai_next, --count) {
        // With 5 s and three addresses the first gets about 1.7 s; if it refuses at once, the
        // second gets about 2.5 s. The cast keeps the division signed, as the time left may be
        // negative.
        const auto share = (until - Clock::now()) / static_cast<long>(count);
        heard = AskAddress(*a, request, Clock::now() + share, stop, answer);
        // Remembered because heard is overwritten: one silent address followed by a closed port is
        // still reported as silence.
        silence = silence || heard == THeard::Silence;
    }
    // Tested before the answer, so one that arrives as stop is set is dropped.
    if (stop)
        throw EDatabaseError(WhereAsked(host, instance) + "was not waited for any longer.");
    if (heard == THeard::Answer) {
        const TBrowserAnswer a = ReadBrowserAnswer(answer, instance);
        if (a.Problem.empty())
            return a.Port;
        // A refused answer is final; the remaining addresses are not asked.
        throw EDatabaseError(WhereAsked(host, instance) + a.Problem + ": the connection is refused.");
    }
    if (silence)
        throw EDatabaseError(WhereAsked(host, instance) + "did not answer within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                             " seconds (an answer from any other address is not taken)." + GivePort(host));
    throw EDatabaseError(WhereAsked(host, instance) + "is not there: nothing listens at that port." + GivePort(host));
}

#else

unsigned AskBrowser(const std::string& host, const std::string& instance, std::chrono::milliseconds,
                    const std::atomic<bool>&)
{
    throw EDatabaseError("The SQL Server browser of " + host + " is asked for the port of the instance \"" + instance +
                         "\" by the driver here.");
}

#endif

} // namespace kit
