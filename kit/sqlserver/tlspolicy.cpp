/*
 * Turns the suite table kTls12Suites into the cipher settings of OpenSSL and GnuTLS, and decides
 * whether a DNS name pattern covers a host. Each builds both settings from the one table, so a
 * change there reaches both libraries.
 */
#include "kit/sqlserver/tlspolicy.h"

#include "kit/core/utf.h"

#include <algorithm>

namespace kit {

namespace {

bool IsLabelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Each distinct value of one of the table's fields, joined after a prefix.
template <class Field> std::string Each(Field field, const char* prefix, const char* glue)
{
    std::string out;
    for (size_t i = 0; i < std::size(kTls12Suites); ++i) {
        const char* v = field(kTls12Suites[i]);
        bool seen = false;
        // Compares with the earlier rows only, so the first occurrence stays and the table's order
        // is kept.
        for (size_t j = 0; j < i; ++j)
            seen = seen || std::string_view(field(kTls12Suites[j])) == v;
        if (!seen)
            out.append(out.empty() ? "" : glue).append(prefix).append(v);
    }
    return out;
}

} // namespace

std::string OpenSslTls12Ciphers()
{
    return Each([](const TTlsSuite& s) { return s.OpenSslAll; }, "", ":");
}

std::string GnuTlsPriority(bool tds8)
{
    // Each group is emptied with "-...-ALL" before its own entries are added, so nothing of
    // NORMAL's choice remains in it.
    return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.2") + (tds8 ? ":+VERS-TLS1.3" : "") +
           ":-KX-ALL:" + Each([](const TTlsSuite& s) { return s.GnuTlsKx; }, "+", ":") +
           ":-CIPHER-ALL:" + Each([](const TTlsSuite& s) { return s.GnuTlsCipher; }, "+", ":") + ":-MAC-ALL:+AEAD";
}

bool DnsNameMatches(std::string_view pattern, std::string_view host)
{
    if (pattern.find('*') == std::string_view::npos)
        return AsciiIEquals(pattern, host);
    // "*." and at least two labels, none of them with a star or empty.
    const std::string_view rest = pattern.substr(std::min<size_t>(pattern.size(), 1));
    // The pattern "*" leaves `rest` empty, but the first test already ends the chain before
    // back(). "*.com" fails with one dot; "*.example.com" has two.
    if (pattern.substr(0, 2) != "*." || rest.find('*') != std::string_view::npos ||
        std::count(rest.begin(), rest.end(), '.') < 2 || rest.find("..") != std::string_view::npos ||
        rest.back() == '.')
        return false;
    const size_t dot = host.find('.');
    // An empty first label is refused here, since all_of is true for an empty range.
    if (dot == 0 || dot == std::string_view::npos)
        return false;
    const std::string_view label = host.substr(0, dot);
    // The star stands for exactly one label: "*.example.com" takes "db.example.com" but not
    // "a.db.example.com", whose remainder is ".db.example.com".
    return std::all_of(label.begin(), label.end(), IsLabelChar) && AsciiIEquals(host.substr(dot), rest);
}

} // namespace kit
