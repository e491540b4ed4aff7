/*
 * Splits a server value into host, port and instance, or says in words what is wrong with it. Read
 * drives the work: SplitHost parts the host from the remainder, which then goes to ReadInstance
 * and ReadPort. Each of these returns an empty string on success, otherwise a phrase that
 * ParseServerName completes with its subject and throws.
 */
#include "kit/data/servername.h"

#include "kit/core/dberrors.h"
#include "kit/core/utf.h"

#include <algorithm>

namespace kit {

namespace {

constexpr auto kNpos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Its shape only (hex digits, colons, an IPv4 tail, a zone after '%'):
// whether it is an address the network has is for the network to say.
bool IsIpv6(std::string_view s)
{
    const size_t zone = s.find('%');
    if (zone != kNpos && zone + 1 == s.size())
        return false;
    // Without a '%' zone is npos and substr keeps the whole text.
    const std::string_view a = s.substr(0, zone);
    // Two colons are the least an address has ("::1"), so "db:1433" with its one is not taken for
    // IPv6.
    return std::count(a.begin(), a.end(), ':') >= 2 &&
           std::all_of(a.begin(), a.end(), [](char c) { return IsHex(c) || c == ':' || c == '.'; });
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The host, bracketed or not, and what follows it (",..." or "\...").
std::string SplitHost(std::string_view v, std::string_view& host, std::string_view& rest)
{
    if (v.empty() || v.front() != '[') {
        // The separator stays at the front of rest, which tells Read what follows: "db\x,1444"
        // gives "db" and "\x,1444".
        const size_t end = v.find_first_of(",\\");
        host = v.substr(0, end);
        rest = end == kNpos ? std::string_view() : v.substr(end);
    } else {
        const size_t close = v.find(']');
        if (close == kNpos)
            return "opens '[' and does not close it";
        host = v.substr(1, close - 1);
        rest = v.substr(close + 1);
        if (!IsIpv6(host))
            return "has " + Quoted(host) + " in brackets, which are for an IPv6 address only";
        if (!rest.empty() && rest.front() != ',' && rest.front() != '\\')
            return "has " + Quoted(rest) + " after its brackets, where only ,port or \\instance may follow";
    }
    if (host.empty())
        return rest.empty()          ? "names no host"
               : rest.front() == ',' ? "names no host before its comma"
                                     : "names no host before its backslash";
    if (host.find(':') != kNpos && !IsIpv6(host))
        return "holds ':' outside an IPv6 address: a port follows a comma (host,port), and no prefix but tcp: "
               "is taken";
    return {};
}

std::string ReadPort(std::string_view p, unsigned& port)
{
    if (p.empty())
        return "names no port after its comma";
    // Checked before stoul, which would throw on a text without digits or on a huge number;
    // leading zeros pass, so "00080" is 80.
    if (p.size() > 5 || !std::all_of(p.begin(), p.end(), IsDigit))
        return "has the port " + Quoted(p) + ", which is not a number";
    port = static_cast<unsigned>(std::stoul(std::string(p)));
    if (port < 1 || port > 65535)
        return "has the port " + Quoted(p) + "; a port is 1 to 65535";
    return {};
}

std::string ReadInstance(std::string_view i, std::string& instance)
{
    if (i.empty())
        return "names no instance after its backslash";
    if (i.find_first_of("\\:") != kNpos)
        return "has the instance name " + Quoted(i) + ", which holds '\\' or ':'";
    // Counted in UTF-16 units, not bytes, so an accented letter of two UTF-8 bytes counts once.
    const size_t units = Utf16FromUtf8(i).size();
    if (units > kMaxInstanceName)
        return "has the instance name " + Quoted(i) + " of " + std::to_string(units) +
               " characters; SQL Server's are at most " + std::to_string(kMaxInstanceName);
    instance = i;
    return {};
}

// Fills out as it goes and leaves absent parts untouched, so it needs a fresh TServerName, and
// after a failure out may be half filled.
std::string Read(std::string_view v, TServerName& out)
{
    // Nothing in a server value is a blank, and a driver would cut one or
    // take it into a name.
    if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return "holds a blank";
    // Dropped once only: "tcp:tcp:db" leaves "tcp:db", whose colon SplitHost refuses.
    if (v.size() >= 4 && AsciiIEquals(v.substr(0, 4), "tcp:"))
        v.remove_prefix(4);
    std::string_view host, rest;
    if (std::string why = SplitHost(v, host, rest); !why.empty())
        return why;
    out.Host = host;
    if (!rest.empty() && rest.front() == '\\') {
        const size_t comma = rest.find(',');
        // For "\SQL1,1444" comma is 5, so four characters from position 1 give "SQL1" and rest
        // becomes ",1444".
        if (std::string why = ReadInstance(rest.substr(1, comma == kNpos ? kNpos : comma - 1), out.Instance);
            !why.empty())
            return why;
        rest = comma == kNpos ? std::string_view() : rest.substr(comma);
    }
    // What is left here starts with a comma, the backslash case having been used up above. In
    // "db,1444\x" the port read is "1444\x", which ReadPort refuses.
    if (!rest.empty())
        return ReadPort(rest.substr(1), out.Port);
    return {};
}

} // namespace

std::string TServerName::Text() const
{
    if (Port)
        return Host + "," + std::to_string(Port);
    return Instance.empty() ? Host : Host + "\\" + Instance;
}

unsigned TServerName::TcpPort() const
{
    if (Port)
        return Port;
    return Instance.empty() ? kDefaultServerPort : 0;
}

std::string ServerNameProblem(std::string_view v)
{
    TServerName ignored;
    return Read(v, ignored);
}

TServerName ParseServerName(std::string_view v)
{
    TServerName out;
    const std::string why = Read(v, out);
    if (!why.empty())
        throw EConnectionString("The Server value " + why);
    return out;
}

} // namespace kit
