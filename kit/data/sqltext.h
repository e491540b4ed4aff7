// SQL text as queries are given it: a value as a string literal, and the
// lines of a command text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kit {

// A text as an SQL string literal: quoted, every single quote doubled.
std::string QuotedStr(std::string_view s);
// The same, appended to out.
void AppendQuoted(std::string& out, std::string_view s);

class TStrings {
public:
    void Add(std::string line)
    {
        if (lines_.empty())
            lines_.reserve(8); // a query's few lines, in one allocation
        lines_.push_back(std::move(line));
    }
    void Clear() { lines_.clear(); }
    // Every line followed by CR LF: the text sent for a query.
    std::string Text() const;

private:
    std::vector<std::string> lines_;
};

} // namespace kit
