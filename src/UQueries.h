// The filling's query texts, line by line as they are sent: the groups
// (ADMMA), the modules FADMMB ties to a group (FADMMC), a module's entries
// under a group (FADMMB). The benchmarks send the same texts from here.
#pragma once

#include "kit/data/query.h"
#include "kit/data/sqltext.h"

#include <string>
#include <string_view>
#include <vector>

inline void AddGroupsQuery(kit::TStrings& sql)
{
    sql.Add("select MA001,MA002 from ADMMA");
    sql.Add(" order by MA001");
}

// A batch puts lead, ";", before every statement after its first.
inline void AddModulesQuery(kit::TStrings& sql, std::string_view code0, const char* lead = "")
{
    sql.Add(std::string(lead) + "SELECT MC001,MC002 FROM FADMMC ");
    sql.Add("WHERE MC001 IN ( SELECT MB003 FROM FADMMB ");
    sql.Add("WHERE MB004=" + kit::QuotedStr(code0));
    sql.Add("GROUP BY MB003) ");
    sql.Add("ORDER BY MC001");
}

inline void AddEntriesQuery(kit::TStrings& sql, std::string_view code1, std::string_view code0, const char* lead = "")
{
    sql.Add(std::string(lead) + "select MB001,MB002 from FADMMB");
    sql.Add(" where MB003=" + kit::QuotedStr(code1));
    sql.Add(" and MB004=" + kit::QuotedStr(code0));
    sql.Add(" order by MB001");
}

inline std::string GroupsText()
{
    kit::TStrings sql;
    AddGroupsQuery(sql);
    return sql.Text();
}

inline std::string ModulesText(std::string_view code0)
{
    kit::TStrings sql;
    AddModulesQuery(sql, code0);
    return sql.Text();
}

inline std::string EntriesText(std::string_view code1, std::string_view code0)
{
    kit::TStrings sql;
    AddEntriesQuery(sql, code1, code0);
    return sql.Text();
}

// The entries' query after a module's row (its MC001) under code0, as the
// pieces the connection's thread puts the row's code into: EntriesText's
// text, cut where the module's code goes (which comes before code0's).
inline std::vector<std::string> EntriesAfterModule(std::string_view code0)
{
    const std::string text = EntriesText("\x01", code0);
    const std::string quoted = kit::QuotedStr("\x01");
    const size_t at = text.find(quoted);
    return {text.substr(0, at), "MC001", text.substr(at + quoted.size())};
}
