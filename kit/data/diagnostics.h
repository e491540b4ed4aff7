// What a driver says of a failure: a handle's diagnostic records, and a failed
// call raised as EDatabaseError with them. What a server's failure
// suggests is its hook's (serverhook.h).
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

} // namespace kit
