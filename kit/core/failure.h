// A failure told in two parts: first what another program said of it (a
// driver, a server: of any length, holding anything), then lines of this
// program's own about it (what was tried, what to check). what() is the
// whole, the program's lines each on a line of their own after what was
// said; the error box shows what was said cut short where it is long, and
// the program's lines always.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kit {

class EFailure : public std::runtime_error {
public:
    explicit EFailure(const std::string& said) : std::runtime_error(said), said_(said.size()) {}
    EFailure(const std::string& said, const std::string& own)
        : std::runtime_error(own.empty() ? said : said + "\n" + own), said_(said.size())
    {
    }
    // How much of what() is what was said.
    std::size_t SaidLength() const { return said_; }
    std::string Said() const { return std::string(what(), said_); }
    // The program's lines; empty when there are none.
    std::string Own() const
    {
        const std::string all = what();
        return all.size() > said_ ? all.substr(said_ + 1) : std::string();
    }

private:
    std::size_t said_;
};

} // namespace kit
