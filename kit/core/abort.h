// A failure that ends work the person asked to end. It travels up like any
// failure, and the application shows no box for it.
#pragma once

#include <exception>

namespace kit {

class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

} // namespace kit
