// What a driver says of a failure, and what to add for the person: a
// handle's diagnostic records, a failed call raised as EDatabaseError with
// them, and the hints some failures call for (the integrated login's
// Kerberos ticket; why FreeTDS could not encrypt, which it does not say).
#pragma once

#include "kit/sqlserver/encryption.h"
#include "kit/data/handles.h"

#include <string>
#include <vector>

namespace kit {

// All diagnostic records of a handle, in the driver's order, one a line;
// their native error numbers into *natives when given.
std::string Diagnostics(THandleType type, void* handle, std::vector<long>* natives = nullptr);

// EDatabaseError with the handle's diagnostics, or, when it has none, the
// call's name.
[[noreturn]] void Fail(THandleType type, void* handle, const char* call);

// Whether a failure to log in was the integrated login's: the server
// refused the account, or FreeTDS could not complete the login once the
// server had answered. Not when only the catalog is missing.
bool IntegratedLoginFailed(const std::vector<long>& natives);

// What to check when the integrated login fails; empty where there is
// nothing for the person to do (Windows).
std::string IntegratedLoginHint();

// Whether a failed connect ended as FreeTDS ends one whose TLS could not be
// set up, with nothing from the server that says otherwise.
bool FailedAsTlsFails(void* dbc);

// Why a connection to `server` could not be encrypted as `e` asks, as the
// server's own answer to a TLS probe tells it; empty when that says nothing.
std::string WhyNotEncrypted(const std::string& server, const TEncryption& e, int timeoutSeconds);

} // namespace kit
