#include "kit/core/utf.h"

#include <algorithm>

namespace kit {

namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// The code point of the sequence of more than one byte at p (n bytes left),
// and in taken its length; kBad for one that is not UTF-8, taken then the
// longest bad prefix.
char32_t Sequence(const unsigned char* p, size_t n, size_t& taken)
{
    // Length and smallest code point of the sequence b starts, as the
    // UTF-8 definition allows it (no overlong forms, no surrogates).
    const unsigned char b = p[0];
    size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    }
    taken = 1;
    if (len == 0)
        return kBad;
    for (; taken < len; ++taken) {
        if (taken >= n || (p[taken] & 0xC0) != 0x80)
            return kBad;
        cp = (cp << 6) | (p[taken] & 0x3F);
    }
    return cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? kBad : cp;
}

} // namespace

std::u16string Utf16FromUtf8(std::string_view s, bool* wellFormed)
{
    std::u16string out;
    out.reserve(s.size());
    bool ok = true;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        size_t taken = 0;
        char32_t cp = Sequence(p + i, n - i, taken);
        i += taken;
        if (cp == kBad) {
            // One replacement for the longest bad prefix, as Unicode advises.
            out += u'\uFFFD';
            ok = false;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    if (wellFormed)
        *wellFormed = ok;
    return out;
}

namespace {
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameAscii(char x, char y) { return AsciiLower(x) == AsciiLower(y); }
} // namespace

bool AsciiIEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameAscii);
}

bool AsciiIContains(std::string_view hay, std::string_view needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), SameAscii) != hay.end();
}

std::filesystem::path PathFromUtf8(std::string_view s)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string Utf8FromPath(const std::filesystem::path& p)
{
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string DisplayPath(const std::string& path)
{
    std::string out = Utf8FromUtf16(Utf16FromUtf8(path));
#ifdef _WIN32
    std::replace(out.begin(), out.end(), '/', '\\');
#endif
    return out;
}

} // namespace kit
