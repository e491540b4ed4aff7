/*
 * Each builder walks its value byte by byte and doubles or percent-encodes what would otherwise be
 * read as syntax.
 */
#include "kit/data/connstr.h"

#include "kit/core/utf.h"

namespace kit {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string Braced(std::string_view v)
{
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcValue(std::string_view v)
{
    // Outer blanks force braces too, since a reader may strip them; an empty value stays plain.
    const bool plain = v.find_first_of(";{}=") == std::string_view::npos && Trim(v) == v;
    return plain ? std::string(v) : Braced(v);
}

std::string OleDbValue(std::string_view v)
{
    const bool plain = v.find_first_of(";\"'") == std::string_view::npos && Trim(v) == v;
    if (plain)
        return std::string(v);
    // Prefers the quote the value lacks, so nothing needs doubling: a"b becomes 'a"b'. With both
    // present, a"b'c becomes "a""b'c".
    const char q = v.find('"') == std::string_view::npos ? '"' : v.find('\'') == std::string_view::npos ? '\'' : '"';
    std::string out(1, q);
    for (char c : v) {
        out += c;
        if (c == q)
            out += q;
    }
    out += q;
    return out;
}

std::string ReadOnlyFileUri(std::string_view path, bool immutable)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    // Unsigned, so that a UTF-8 byte above 127 cannot give a negative index into hex: 0xC3 becomes
    // %C3.
    for (unsigned char c : path) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A "?", "#" or "%" left bare would end the path or start an escape.
        if (alnum || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return out;
}

} // namespace kit
