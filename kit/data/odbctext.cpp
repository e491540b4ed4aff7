#include "kit/data/odbctext.h"

#include "kit/core/dberrors.h"
#include "kit/core/utf.h"

#include <algorithm>
#include <string>

namespace kit {

WideText Wide(std::string_view s, const char* what)
{
    // Command texts are mostly ASCII: those go across unit for unit, with
    // no check to make and no second copy.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return WideText(s.begin(), s.end());
    bool wellFormed = true;
    const std::u16string u = Utf16FromUtf8(s, &wellFormed);
    if (!wellFormed)
        throw EDatabaseError(std::string(what) + " is not valid UTF-8 text");
    return WideText(u.begin(), u.end());
}

#ifndef _WIN32
TNarrowIsUtf8::TNarrowIsUtf8()
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8)
        previous_ = uselocale(utf8);
}

TNarrowIsUtf8::~TNarrowIsUtf8()
{
    if (previous_)
        uselocale(previous_);
}
#endif

} // namespace kit
