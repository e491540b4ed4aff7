// Text on its way into the ODBC calls: UTF-8 made the UTF-16 of the wide
// calls, and the locale under which a driver manager or driver makes wide
// text narrow on its own while a connection is made.
#pragma once

#include "kit/data/odbcapi.h"

#include <string_view>

#ifndef _WIN32
#include <locale.h>
#endif

namespace kit {

// Text for a wide call; EDatabaseError naming `what` when it is not UTF-8
// and so cannot be sent as meant.
WideText Wide(std::string_view s, const char* what);

// Where a driver manager or driver turns wide text into narrow on its own
// (unixODBC for a driver without wide entry points, a driver's client
// character set), it takes the locale's character type as it is when the
// connection is made. UTF-8 holds every character, so the connection is
// made under it, for this thread only; the caller's locale is left alone.
// Windows' driver manager uses the code page instead, and Windows' drivers
// take the wide calls themselves.
class TNarrowIsUtf8 {
public:
#ifdef _WIN32
    TNarrowIsUtf8() {} // user-provided, so that one declared is not taken for unused
#else
    TNarrowIsUtf8();
    ~TNarrowIsUtf8();
    TNarrowIsUtf8(const TNarrowIsUtf8&) = delete;
    TNarrowIsUtf8& operator=(const TNarrowIsUtf8&) = delete;

private:
    locale_t previous_ = nullptr;
#endif
};

} // namespace kit
