// What a driver says of a failure: a handle's diagnostic records, a failed
// call raised as EDatabaseError with them, and whether a failed connect
// ended as FreeTDS ends one whose TLS could not be set up. The hints a
// SQL Server login's failure calls for are kit/sqlserver/hints.h's.
#pragma once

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

// Whether a failed connect ended as FreeTDS ends one whose TLS could not be
// set up, with nothing from the server that says otherwise.
bool FailedAsTlsFails(void* dbc);

} // namespace kit
