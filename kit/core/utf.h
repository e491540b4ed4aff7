// UTF-8, the program's text, and UTF-16, what the ODBC wide calls and
// Windows paths speak. Every text crosses between them here and nowhere
// else, so that what arrives never depends on a locale or a code page.
//
// Ill-formed input never shortens a text: each bad sequence becomes
// U+FFFD, and the caller is told so where it matters (settings).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kit {

// UTF-8 as UTF-16 units; *wellFormed (when given) says whether nothing had
// to be replaced.
std::u16string Utf16FromUtf8(std::string_view s, bool* wellFormed = nullptr);

// UTF-16 units, of any 16-bit unit type (char16_t, SQLWCHAR, wchar_t on
// Windows), appended to out as UTF-8; an unpaired surrogate becomes U+FFFD.
template <class Unit> void AppendUtf8(std::string& out, const Unit* s, size_t n);

template <class Unit> std::string Utf8FromUtf16(const Unit* s, size_t n)
{
    std::string out;
    AppendUtf8(out, s, n);
    return out;
}
inline std::string Utf8FromUtf16(std::u16string_view s) { return Utf8FromUtf16(s.data(), s.size()); }

// Equal but for the case of ASCII letters; every other byte compares as
// itself, whatever the locale thinks of it.
bool AsciiIEquals(std::string_view a, std::string_view b);
bool AsciiIContains(std::string_view hay, std::string_view needle);

// Paths as UTF-8 on every platform: a Windows path with any character in
// it comes back as it went in.
std::filesystem::path PathFromUtf8(std::string_view s);
std::string Utf8FromPath(const std::filesystem::path& p);

// A path (UTF-8 on Windows, the system's bytes elsewhere) as it is shown to
// a person: "\\" on Windows; bytes that are not UTF-8 as U+FFFD, never
// dropped nor taken for another encoding's.
std::string DisplayPath(const std::string& path);

// ---------------------------------------------------------------------------

namespace detail {
// Bytes the UTF-8 form of s takes, so that it is written in one allocation.
template <class Unit> size_t Utf8Size(const Unit* s, size_t n)
{
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const char32_t u = static_cast<char16_t>(s[i]);
        if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && static_cast<char16_t>(s[i + 1]) >= 0xDC00 &&
                 static_cast<char16_t>(s[i + 1]) <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else
            bytes += 3; // includes U+FFFD for a lone surrogate
    }
    return bytes;
}
} // namespace detail

template <class Unit> void AppendUtf8(std::string& out, const Unit* s, size_t n)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 units");
    const size_t start = out.size();
    out.resize(start + detail::Utf8Size(s, n));
    char* o = out.data() + start;
    for (size_t i = 0; i < n; ++i) {
        char32_t u = static_cast<char16_t>(s[i]);
        if (u < 0x80) {
            *o++ = static_cast<char>(u);
            continue;
        }
        if (u < 0x800) {
            *o++ = static_cast<char>(0xC0 | (u >> 6));
            *o++ = static_cast<char>(0x80 | (u & 0x3F));
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            const char32_t next = i + 1 < n ? static_cast<char16_t>(s[i + 1]) : 0;
            if (u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                ++i;
                *o++ = static_cast<char>(0xF0 | (u >> 18));
                *o++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
                *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                *o++ = static_cast<char>(0x80 | (u & 0x3F));
                continue;
            }
            u = 0xFFFD;
        }
        *o++ = static_cast<char>(0xE0 | (u >> 12));
        *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
    }
}

} // namespace kit
