#include "kit/query.h"

#include "kit/diagnostics.h"
#include "kit/odbcapi.h"
#include "kit/odbctext.h"
#include "kit/utf.h"
#include "kit/values.h"

#include <climits>
#include <utility>

namespace kit {

TADOQuery::TADOQuery(TComponent* owner) : TComponent(owner) {}

TADOQuery::~TADOQuery() { Close(); }

void TADOQuery::Open() { Start(false); }

void TADOQuery::OpenBatch() { Start(true); }


void TADOQuery::Start(bool batch)
{
    Close();
    if (!Connection)
        throw EDatabaseError("Missing Connection or ConnectionString");
    Connection->Open();
    // A catalog file read without locks that was written since: what the
    // connection holds of it may be stale. Outside a transaction a new
    // connection reads it as it is now; inside one, the transaction's reads
    // can no longer be of one state.
    if (Connection->CatalogChanged()) {
        if (Connection->InTransaction())
            Connection->FailChanged();
        Connection->Close();
        Connection->Open();
    }
    try {
        Run(batch);
    } catch (const EDatabaseError& e) {
        Connection->Explain(e, false);
    }
    // Every row was read before this: unchanged now, it was unchanged then.
    if (Connection->CatalogChanged()) {
        Close();
        Connection->FailChanged();
    }
}

void TADOQuery::Run(bool batch)
{
    const std::string text = SQL.Text();
    const WideText wide = Connection->wideCommands_ ? Wide(text, "The command text") : WideText();
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw EDatabaseError("The command text is too long");
    if (Connection->OnCommand)
        Connection->OnCommand(text);

    // Back to the connection for the next query once its result is read;
    // freed as it goes if the query fails midway.
    THandle stmt = Connection->TakeStatement();
    const SQLHSTMT st = stmt.Get();
    SQLRETURN rc =
        Connection->wideCommands_
            ? SQLExecDirectW(st, const_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()))
            : SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                            static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        Fail(THandleType::Stmt, st, "SQLExecDirect");

    // Into the vectors of this query's last result, whose room is kept.
    Result first { std::move(names_), std::move(cells_), 0 };
    first.names.clear();
    first.cells.clear();
    if (rc != SQL_NO_DATA)
        ReadResult(st, Connection->wideCommands_, Connection->narrowReads_, Connection->readBuffer_, first.names,
            first.cells, first.rows);
    std::vector<Result> later;
    std::exception_ptr failure;
    // Errors raised after the rows (a failing later statement) surface here;
    // a batch keeps the results before them.
    while ((rc = SQLMoreResults(st)) != SQL_NO_DATA) {
        if (!batch) {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            continue;
        }
        try {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            Result r;
            ReadResult(st, Connection->wideCommands_, Connection->narrowReads_, Connection->readBuffer_, r.names,
                r.cells, r.rows);
            if (!r.names.empty()) // a statement without a result set adds none
                later.push_back(std::move(r));
        } catch (const EDatabaseError& e) {
            // Told as Open tells its failures, when it is reached.
            try {
                Connection->Explain(e, false);
            } catch (...) {
                failure = std::current_exception();
            }
            break;
        }
    }
    if (!failure) {
        SQLFreeStmt(st, SQL_CLOSE);
        Connection->ReturnStatement(std::move(stmt));
    }
    MakeCurrent(std::move(first));
    later_ = std::move(later);
    next_ = 0;
    failure_ = failure;
    active_ = true;
}

void TADOQuery::MakeCurrent(Result&& r)
{
    names_ = std::move(r.names);
    cells_ = std::move(r.cells);
    rows_ = r.rows;
    row_ = 0;
}

bool TADOQuery::NextRecordset()
{
    if (next_ < later_.size()) {
        MakeCurrent(std::move(later_[next_++]));
        return true;
    }
    MakeCurrent({});
    if (std::exception_ptr f = std::exchange(failure_, nullptr))
        std::rethrow_exception(f);
    return false;
}

void TADOQuery::Close()
{
    active_ = false;
    names_.clear();
    cells_.clear();
    rows_ = row_ = 0;
    later_.clear();
    next_ = 0;
    failure_ = nullptr;
}

void TADOQuery::Next()
{
    if (row_ < rows_)
        ++row_;
}

size_t TADOQuery::Cell(int i) const
{
    if (Eof())
        throw EDatabaseError("The query has no current row");
    if (i < 0 || static_cast<size_t>(i) >= names_.size())
        throw EDatabaseError("No column " + std::to_string(i) + " in the query's result");
    return row_ * names_.size() + static_cast<size_t>(i);
}

size_t TADOQuery::Column(std::string_view name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (AsciiIEquals(names_[i], name))
            return i;
    throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

const std::string& TADOQuery::Fields(int i) const { return cells_[Cell(i)]; }

const std::string& TADOQuery::FieldByName(std::string_view name) const
{
    return Fields(static_cast<int>(Column(name)));
}

std::string TADOQuery::TakeField(int i) { return std::move(cells_[Cell(i)]); }

std::string TADOQuery::TakeFieldByName(std::string_view name) { return TakeField(static_cast<int>(Column(name))); }

} // namespace kit
