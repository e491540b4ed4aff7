// What a driver says of a failure: a handle's diagnostic records, a failed
// call raised as EDatabaseError with them, and whether a failure was the
// connection's end. What a server's failure suggests is its hook's
// (serverhook.h).
#pragma once

#include "kit/core/dberrors.h"
#include "kit/data/handles.h"

#include <string>
#include <vector>

namespace kit {

// All diagnostic records of a handle, in the driver's order, one a line;
// their native error numbers into *natives when given, and
// whether one of them was a communication link failure (08S01) into
// *linkFailed.
std::string Diagnostics(THandleType type, void* handle, std::vector<long>* natives = nullptr,
                        bool* linkFailed = nullptr);

// EDatabaseError with the handle's diagnostics, or, when it has none, the
// call's name.
[[noreturn]] void Fail(THandleType type, void* handle, const char* call);

// Whether e, a failure on the open connection dbc, was the connection's
// end: closed or reset by the server or the network (ConnectionLostText).
bool ConnectionLost(void* dbc, const EDatabaseError& e);

} // namespace kit
