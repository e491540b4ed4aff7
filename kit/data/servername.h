// The server value as an installation gives it, read once: host,
// host,port or host\instance (host\instance,port: the port decides), after
// an optional "tcp:" in any case; the host a name or an address, an IPv6
// address bare or in brackets. The drivers' keys, FreeTDS's settings, the
// TLS probe and the messages all take the server from here, so that none
// reads the value otherwise than another.
#pragma once

#include <string>
#include <string_view>

namespace kit {

// SQL Server's own port, where neither a port nor an instance is given.
constexpr unsigned kDefaultServerPort = 1433;
// SQL Server's instance names are at most this long.
constexpr size_t kMaxInstanceName = 16;

struct TServerName {
    std::string Host;     // a name or an address; an IPv6 address without its brackets
    unsigned Port = 0;    // 1 to 65535; 0: none given
    std::string Instance; // empty: none given

    // host,port or host\instance (the port when both are known), without
    // "tcp:" or brackets, as FreeTDS reads a Server= value.
    std::string Text() const;
    // The port to connect to where it is known: Port, else 1433 unless an
    // instance says otherwise (0 then: the browser must be asked).
    unsigned TcpPort() const;
};

// What is wrong with v as a server value, as the words after its name
// ("names no port after its comma", ...), as target.h's ValueProblem has
// them; empty when nothing is.
std::string ServerNameProblem(std::string_view v);

// v read. EConnectionString with ServerNameProblem's words when it cannot be.
TServerName ParseServerName(std::string_view v);

} // namespace kit
