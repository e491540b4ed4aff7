// What a server's own drivers need from a connection beyond plain ODBC, and
// what only their side knows: which of its drivers a registered name is,
// their keys and settings files, where a named instance listens, why a
// login failed and what the person can do. The data layer names no such
// server: a target carries its hook (target.h), the connection calls it,
// and the program wires one in (kit/sqlserver's for SQL Server).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kit {

// Of target.h, which names the hook as a target's, and dberrors.h.
struct TConnectionTarget;
struct TOdbcConnect;
struct TServerName;
class EDatabaseError;

// Whatever must stay in place while the driver connects, for as long as it lives.
class TConnectScope {
public:
    virtual ~TConnectScope() = default;
};

class TServerHook {
public:
    virtual ~TServerHook() = default;

    // Tells which of its drivers t.Driver is (DriverKind) and the library
    // to use in its place (DriverLibrary), once, as the target is checked.
    virtual void Identify(TConnectionTarget& t) const = 0;
    // The driver's keys for a server target. EConnectionString when the
    // driver cannot honour what the target asks.
    virtual TOdbcConnect DriverKeys(const TConnectionTarget& t) const = 0;
    // The port `at`'s instance listens on, asked on the connection's thread
    // within `wait` at most; `stop` ends the wait. EDatabaseError saying why
    // there is none.
    virtual unsigned InstancePort(const TServerName& at, std::chrono::milliseconds wait,
                                  const std::atomic<bool>& stop) const = 0;
    // What the driver reads while it connects with `odbc`, held by the
    // scope returned; EDatabaseError when it cannot be put in place.
    virtual std::unique_ptr<TConnectScope> WhileConnecting(const TOdbcConnect& odbc) const = 0;
    // On the login's thread, once the login failed with `natives`: why the
    // connection could not be encrypted where the driver does not say;
    // empty when that was not why, or nothing tells.
    virtual std::string WhyNotEncrypted(const TConnectionTarget& t, const std::vector<long>& natives) const = 0;
    // Once connected: the driver's own answer to what it is (its library)
    // agrees with what its keys went by; EDatabaseError otherwise.
    virtual void CheckAnswer(const TConnectionTarget& t, const std::string& answer) const = 0;
    // Whether the registered driver `name` is one of this server's: listed
    // when the one named is not installed.
    virtual bool Serves(const std::string& name) const = 0;
    // A line for the person after a failure's text; empty when there is none.
    virtual std::string Hint(const TConnectionTarget& t, const EDatabaseError& e, bool connecting) const = 0;

protected:
    TServerHook() = default;
    TServerHook(const TServerHook&) = default;
    TServerHook& operator=(const TServerHook&) = default;
};

} // namespace kit
