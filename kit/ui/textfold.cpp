/*
 * Folds UTF-8 text so that a byte-wise search in it ignores case. Append walks the input: an ASCII
 * byte is mapped through a table the constructor fills, and other code points are decoded and
 * looked up through Of, which has Compute fold a code point the first time it is met.
 * FoldedContains builds on Append and folds only the text, so its needle must already have been
 * folded the same way.
 */
#include "kit/ui/textfold.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace kit {

namespace {

// The next code point of s from i (moved past it); U+FFFD for an ill-formed
// sequence, which is passed over one byte at a time.
char32_t Decode(std::string_view s, size_t& i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. The bytes C3 9F
    // give (3 << 6) | 1F = U+00DF.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        const char32_t cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        // Refuses overlong forms and surrogates: E0 80 80 would give 0, so it falls through and
        // one byte is passed over as U+FFFD.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            i += 3;
            return cp;
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        const char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                            (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            i += 4;
            return cp;
        }
    }
    ++i;
    return 0xFFFD;
}

} // namespace

TCaseFolder::TCaseFolder()
{
    for (int c = 0; c < 128; ++c)
        ascii_[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

TCaseFolder::TFold TCaseFolder::Compute(char32_t cp)
{
    QString s = QString::fromUcs4(&cp, 1);
    // ẞ upper-cases to itself and lower-cases to ß, which only the next
    // round writes as "ss": repeat until nothing changes.
    for (int round = 0; round < 4; ++round) {
        QString next = s.toUpper().toLower().toCaseFolded();
        if (next == s)
            break;
        s = std::move(next);
    }
    const QByteArray utf8 = s.toUtf8();
    TFold f;
    // Bounds the copy by the 15 bytes a TFold holds.
    f.size = static_cast<uint8_t>(std::min<qsizetype>(utf8.size(), sizeof f.bytes));
    std::memcpy(f.bytes, utf8.constData(), f.size);
    return f;
}

const TCaseFolder::TFold& TCaseFolder::Of(char32_t cp)
{
    if (cp < 0x800) {
        // Relies on cp being at least 0x80, which Append ensures by handling ASCII itself; a
        // smaller value would wrap round. U+00DF uses slot 0x5F.
        const size_t k = cp - 0x80;
        if (!twoKnown_[k]) {
            two_[k] = Compute(cp);
            twoKnown_[k] = true;
        }
        return two_[k];
    }
    auto it = other_.find(cp);
    if (it == other_.end())
        it = other_.emplace(cp, Compute(cp)).first;
    return it->second;
}

void TCaseFolder::Append(std::string_view utf8, std::string& out)
{
    size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(ascii_[c]);
            ++i;
            continue;
        }
        const std::string_view f = Of(Decode(utf8, i)).View();
        out.append(f);
    }
}

bool FoldedContains(TCaseFolder& folder, std::string_view text, std::string_view foldedNeedle, std::string& scratch)
{
    scratch.clear();
    folder.Append(text, scratch);
    return std::string_view(scratch).find(foldedNeedle) != std::string_view::npos;
}

} // namespace kit
