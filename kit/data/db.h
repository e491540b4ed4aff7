// The data layer's components, for the program: a connection
// (connection.h), the queries on it (query.h) and their SQL text
// (sqltext.h), and the failures they raise (dberrors.h). Each of those
// files says what it holds; the ODBC API itself stays in kit's own files.
#pragma once

#include "kit/data/connection.h"
#include "kit/core/dberrors.h"
#include "kit/data/query.h"
#include "kit/data/sqltext.h"
