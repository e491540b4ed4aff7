// The data layer's failures: EDatabaseError for what a driver, a connection
// or a query reports (with the drivers' native error numbers), ECatalogChanged
// for a catalog file written under a read without locks, and
// EConnectionString for a setting that cannot become a connection string.
#pragma once

#include "kit/core/failure.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kit {

class EDatabaseError : public EFailure {
public:
    explicit EDatabaseError(const std::string& message, std::vector<long> nativeErrors = {})
        : EFailure(message), NativeErrors(std::move(nativeErrors))
    {
    }
    // What the driver said, then the program's own lines about it.
    EDatabaseError(const std::string& said, const std::string& own, std::vector<long> nativeErrors)
        : EFailure(said, own), NativeErrors(std::move(nativeErrors))
    {
    }
    // The drivers' native error numbers, in the order of their diagnostics.
    std::vector<long> NativeErrors;
    // The failure is known to be the encryption's (the server's TLS, its
    // certificate, the CA file), whatever the numbers would suggest.
    bool Encryption = false;
    // One of the driver's records was a communication link failure (08S01).
    bool LinkFailed = false;
};

// What a failure that was the connection's end says, after the driver's text.
inline std::string ConnectionLostText()
{
    return "The connection to the server was lost: the server or the network closed or reset it.";
}

// A catalog file read without locks (no writer had it open) was written by
// another program while it was being read: what was read may mix two states.
class ECatalogChanged : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// A setting that cannot be turned into a connection string.
class EConnectionString : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kit
