/*
 * Builds SQL literals and command texts, sizing each result ahead to spare reallocations.
 */
#include "kit/data/sqltext.h"

namespace kit {

std::string QuotedStr(std::string_view s)
{
    std::string out;
    // Room for the two outer quotes only; each doubled quote adds one more: O'Neil has 6
    // characters, its literal 9.
    out.reserve(s.size() + 2);
    AppendQuoted(out, s);
    return out;
}

void AppendQuoted(std::string& out, std::string_view s)
{
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
}

std::string TStrings::Text() const
{
    std::string out;
    size_t n = 0;
    for (const auto& l : lines_)
        n += l.size() + 2;
    out.reserve(n);
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    return out;
}

} // namespace kit
