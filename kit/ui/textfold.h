// Case-insensitive matching of UTF-8 text in the Unicode sense: both sides
// are folded with full case folding (ß and ẞ become "ss", Σ and ς become
// σ, ﬁ becomes "fi"), then compared byte for byte. Qt's own folding is the
// simple one, which leaves ß as it is; here each code point goes through
// Qt's full upper-casing (which writes ß as "SS"), then lower-casing and
// simple folding, until nothing changes. Every code point folds on its own
// (none of these mappings looks at its neighbours), so a folded needle is
// found in a folded text exactly where it occurs case-insensitively.
//
// A folder remembers what each code point above ASCII became, so that
// folding a million short texts costs a table look-up per character and no
// allocation: keep one for a whole search. Not for use on several threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kit {

class TCaseFolder {
public:
    TCaseFolder();
    // Appends the folded form of utf8 to out; an ill-formed sequence
    // becomes U+FFFD.
    void Append(std::string_view utf8, std::string& out);
    std::string Folded(std::string_view utf8)
    {
        std::string out;
        Append(utf8, out);
        return out;
    }

private:
    // A code point's folded form, UTF-8; at most a few characters.
    struct TFold {
        uint8_t size = 0;
        char bytes[15];
        std::string_view View() const { return {bytes, size}; }
    };
    static TFold Compute(char32_t cp);
    const TFold& Of(char32_t cp);

    std::array<char, 128> ascii_;
    // U+0080..U+07FF (Latin, Greek, Cyrillic, ...) in a table, filled on
    // first use; the rest in a map.
    std::array<TFold, 0x800 - 0x80> two_{};
    std::array<bool, 0x800 - 0x80> twoKnown_{};
    std::unordered_map<char32_t, TFold> other_;
};

// Whether needle (folded) occurs in text once text is folded; scratch is
// the folder's buffer, reused from call to call.
bool FoldedContains(TCaseFolder& folder, std::string_view text, std::string_view foldedNeedle, std::string& scratch);

} // namespace kit
