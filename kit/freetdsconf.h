// A freetds.conf for one connection attempt, the only place the FreeTDS
// driver takes certificate checks from: held in memory (never on disk) and
// named to the driver through FREETDSCONF / FREETDS for the life of the
// scope; the environment is as it was afterwards. Linux only.
#pragma once

#include <optional>
#include <string>

namespace kit {

class TFreeTdsConfScope {
public:
    // Empty text: does nothing.
    explicit TFreeTdsConfScope(const std::string& text);
    ~TFreeTdsConfScope();
    TFreeTdsConfScope(const TFreeTdsConfScope&) = delete;
    TFreeTdsConfScope& operator=(const TFreeTdsConfScope&) = delete;

private:
    int fd_ = -1;
    std::optional<std::string> saved_[2];
};

} // namespace kit
