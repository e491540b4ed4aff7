// What a failed login to a SQL Server suggests to the person, after the
// driver's own text: the integrated login's Kerberos ticket, and why the
// connection could not be encrypted, as the server's answer to a TLS probe
// tells it (FreeTDS does not say).
#pragma once

#include "kit/sqlserver/encryption.h"

#include <string>
#include <vector>

namespace kit {

// Whether a failure to log in was the integrated login's: the server
// refused the account, or FreeTDS could not complete the login once the
// server had answered. Not when only the catalog is missing.
bool IntegratedLoginFailed(const std::vector<long>& natives);

// Whether a failed connect ended as FreeTDS ends one whose TLS could not be
// set up (its native error numbers, in the driver's order), with nothing
// from the server that says otherwise.
bool FailedAsTlsFails(const std::vector<long>& natives);

// Whether a login failed as FreeTDS fails one whose connection the server
// or the network ended after it was made: a read or a write that failed.
bool LostWhileLoggingIn(const std::vector<long>& natives);

// What to check when the integrated login fails; empty where there is
// nothing for the person to do (Windows).
std::string IntegratedLoginHint();

// Why a connection to `server` could not be encrypted as `e` asks, as the
// server's own answer to a TLS probe tells it; empty when that says nothing.
std::string WhyNotEncrypted(const std::string& server, const TEncryption& e, int timeoutSeconds);

} // namespace kit
