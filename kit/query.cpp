#include "kit/query.h"

#include "kit/catalogfile.h"

#include "kit/diagnostics.h"
#include "kit/driverthread.h"
#include "kit/odbcapi.h"
#include "kit/odbctext.h"
#include "kit/utf.h"
#include "kit/values.h"

#include <climits>
#include <functional>
#include <memory>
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

namespace {

// What a query's thread works on and leaves: its own, so that a query left
// behind touches nothing of the query or of the connection. Its statement
// goes back to the connection for the next query once the result is read,
// and is freed as it goes if the query fails midway; the vectors of the
// query's last result, whose room is kept, and the connection's read buffer
// come back however it ends.
template <class Result> struct TReading {
    THandle stmt;
    Result first;
    std::vector<Result> later;
    std::vector<char16_t> buf;
    std::exception_ptr failure; // a batch's later statement's
    bool closed = false;
    THandle dbc, env; // a connection left with the query
};

// Sends the text on st and reads every result into r (on the query's thread).
template <class Result> void ExecuteAndRead(TReading<Result>& r, SQLHSTMT st, const std::string& text,
                                            const WideText& wide, bool wideCommands, bool narrowReads, bool batch)
{
    SQLRETURN rc = wideCommands
                       ? SQLExecDirectW(st, const_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()))
                       : SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                                       static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        Fail(THandleType::Stmt, st, "SQLExecDirect");
    if (rc != SQL_NO_DATA)
        ReadResult(st, wideCommands, narrowReads, r.buf, r.first.names, r.first.cells, r.first.rows);
    // Errors raised after the rows (a failing later statement) surface
    // here; a batch keeps the results before them.
    while ((rc = SQLMoreResults(st)) != SQL_NO_DATA) {
        if (!batch) {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            continue;
        }
        try {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            Result more;
            ReadResult(st, wideCommands, narrowReads, r.buf, more.names, more.cells, more.rows);
            if (!more.names.empty()) // a statement without a result set adds none
                r.later.push_back(std::move(more));
        } catch (const EDatabaseError&) {
            r.failure = std::current_exception();
            break;
        }
    }
    if (!r.failure) {
        SQLFreeStmt(st, SQL_CLOSE);
        r.closed = true;
    }
}

} // namespace

void TADOQuery::Run(bool batch)
{
    const std::string text = SQL.Text();
    const bool wideCommands = Connection->wideCommands_;
    const WideText wide = wideCommands ? Wide(text, "The command text") : WideText();
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw EDatabaseError("The command text is too long");
    if (Connection->OnCommand)
        Connection->OnCommand(text);

    const auto r = std::make_shared<TReading<Result>>();
    r->stmt = Connection->TakeStatement();
    r->first = {std::move(names_), std::move(cells_), 0};
    r->first.names.clear();
    r->first.cells.clear();
    r->buf = std::move(Connection->readBuffer_);
    const SQLHSTMT st = r->stmt.Get();
    const bool narrowReads = Connection->narrowReads_;
    const auto call = [r, st, text, wide, wideCommands, narrowReads, batch] {
        ExecuteAndRead(*r, st, text, wide, wideCommands, narrowReads, batch);
    };

    TDriverThread::TStop stop;
    // SQLCancel is the one call that may come from another thread; a driver
    // that does not get its answer to it in time has its connection ended.
    stop.interrupt = [st] { SQLCancel(st); };
    const auto cut = std::make_shared<bool>(false);
    if (!Connection->sockets_.empty())
        stop.cut = [cut, sockets = Connection->sockets_] {
            *cut = true;
            ShutDown(sockets);
        };
    TADOConnection* const c = Connection;
    stop.leave = [c, r] {
        r->stmt.Uncount();
        c->GiveAway(r->dbc, r->env);
    };
    stop.cleanUp = [r] {
        r->stmt.Reset();
        r->dbc.Reset();
        r->env.Reset();
    };
    std::exception_ptr stopped;
    TDriverThread::TEnd end = TDriverThread::TEnd::Done;
    {
        // The read buffer back, however the query ends, but from a query left running.
        struct GiveBack {
            TADOConnection* c;
            TReading<Result>& r;
            const TDriverThread::TEnd& end;
            ~GiveBack()
            {
                if (end == TDriverThread::TEnd::Abandoned)
                    c->readBuffer_.assign(1024, 0);
                else
                    c->readBuffer_ = std::move(r.buf);
            }
        } back{c, *r, end};
        const std::function<void()> tick = WhileRunning(c);
        end = c->Driver().Run(call, Deadline(c->target_.CommandTimeout), tick, stop, &stopped);
    }
    if (end != TDriverThread::TEnd::Done) {
        if (end == TDriverThread::TEnd::Abandoned)
            c->driver_.reset();
        else
            r->stmt.Reset();
        if (*cut)
            c->Close();
        if (stopped)
            std::rethrow_exception(stopped);
        throw EDatabaseError("The query did not finish within " + std::to_string(c->target_.CommandTimeout) +
                             " seconds (the command timeout), and was stopped.");
    }
    // Told as Open tells its failures, when it is reached.
    std::exception_ptr failure;
    if (r->failure) {
        try {
            try {
                std::rethrow_exception(r->failure);
            } catch (const EDatabaseError& e) {
                c->Explain(e, false);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (r->closed)
        c->ReturnStatement(std::move(r->stmt));
    r->stmt.Reset();
    MakeCurrent(std::move(r->first));
    later_ = std::move(r->later);
    next_ = 0;
    failure_ = failure;
    active_ = true;
}

// On a catalog file, the engine's temporary files are watched too while a
// query runs: a query that would fill the disk before its time is up is
// stopped.
std::function<void()> TADOQuery::WhileRunning(TADOConnection* c)
{
    std::function<void()> tick = c->WhileWaiting;
    if (!c->catalog_)
        return tick;
    const std::uint64_t bound = c->TemporaryBound ? c->TemporaryBound : CatalogTemporaryBound(c->catalog_->Size());
    return [c, bound] {
        if (c->WhileWaiting)
            c->WhileWaiting();
        if (EngineTemporaryBytes() > bound)
            throw EDatabaseError("The query filled more than " + std::to_string(bound >> 20) +
                                 " MB of temporary files, more than a query on this catalog file needs "
                                 "(a view without end?), and was stopped.");
    };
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
