// Reading a statement's results: its column names and every value of every
// row, whole and exact, as UTF-8. Names are asked in the form that reaches
// the driver unconverted; values as UTF-16, or as the driver's UTF-8 bytes
// where it hands those back unchanged. A NULL reads as empty text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kit {

// One result of the statement `stmt` (an SQLHSTMT with a result pending):
// its column names into names, its rows' texts row-major into cells, their
// count into rows. wideNames: names through the wide call; narrowValues:
// values as UTF-8 bytes. buf is where values are read, kept from result to
// result so that it is sized for the longest value yet. known, where given,
// are the names of a result its statement is known to share the columns
// of: taken as they are when the count agrees, and none asked.
void ReadResult(void* stmt, bool wideNames, bool narrowValues, std::vector<char16_t>& buf,
                std::vector<std::string>& names, std::vector<std::string>& cells, size_t& rows,
                const std::vector<std::string>* known = nullptr);

} // namespace kit
