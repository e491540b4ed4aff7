// The query texts, built as the filling builds them: every way sends these,
// in the same order.
#pragma once

#include "kit/core/component.h"
#include "kit/data/sqltext.h"

#include <string>

namespace bench {

inline std::string TopText()
{
    kit::TStrings s;
    s.Add("select MA001,MA002 from ADMMA");
    s.Add(" order by MA001");
    return s.Text();
}

inline std::string ModulesText(const std::string& code0)
{
    kit::TStrings s;
    s.Add("SELECT MC001,MC002 FROM FADMMC ");
    s.Add("WHERE MC001 IN ( SELECT MB003 FROM FADMMB ");
    s.Add("WHERE MB004=" + kit::QuotedStr(code0));
    s.Add("GROUP BY MB003) ");
    s.Add("ORDER BY MC001");
    return s.Text();
}

inline std::string EntriesText(const std::string& code1, const std::string& code0)
{
    kit::TStrings s;
    s.Add("select MB001,MB002 from FADMMB");
    s.Add(" where MB003=" + kit::QuotedStr(code1));
    s.Add(" and MB004=" + kit::QuotedStr(code0));
    s.Add(" order by MB001");
    return s.Text();
}

} // namespace bench
