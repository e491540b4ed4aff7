// The ODBC API as the data layer's own files include it (never a header the
// program sees): Windows' base types first, where its ODBC headers expect
// them, and the narrow calls under their plain names, which UNICODE turns
// into the wide ones (every driver manager has the narrow calls; wine's has
// no SQLExecDirectA).
#pragma once

#include "kit/core/winapi.h"
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#undef SQLExecDirect
#undef SQLDescribeCol

#include <string>

namespace kit {

static_assert(sizeof(SQLWCHAR) == 2, "the wide calls carry UTF-16");

using WideText = std::basic_string<SQLWCHAR>;

} // namespace kit
