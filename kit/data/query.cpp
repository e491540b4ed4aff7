#include "kit/data/query.h"

#include "kit/core/abort.h"
#include "kit/catalogfile/catalogfile.h"

#include "kit/data/diagnostics.h"
#include "kit/data/driverthread.h"
#include "kit/data/odbcapi.h"
#include "kit/data/odbctext.h"
#include "kit/core/utf.h"
#include "kit/data/values.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <functional>
#include <memory>
#include <utility>

namespace kit {

TADOQuery::TADOQuery(TComponent* owner) : TComponent(owner) {}

TADOQuery::~TADOQuery() { Close(); }

void TADOQuery::Open() { Start({SQL.Text()}, {}, TWay::One); }

void TADOQuery::OpenBatch() { Start({SQL.Text()}, {}, TWay::Batch); }

void TADOQuery::OpenAhead(std::vector<std::string> texts, TFollow follow)
{
    Start(std::move(texts), std::move(follow), TWay::Ahead);
}

void TADOQuery::Start(std::vector<std::string> texts, TFollow follow, TWay way)
{
    Close();
    if (!Connection)
        throw EDatabaseError("Missing Connection or ConnectionString");
    // One reading at a time on a connection: another query's, read ahead, is waited for first.
    if (Connection->pending_)
        Connection->pending_->Finish(false);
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
        Run(std::move(texts), std::move(follow), way);
    } catch (const EDatabaseError& e) {
        Connection->Explain(e, false);
    }
    // Every row was read before this: unchanged now, it was unchanged then.
    if (way != TWay::Ahead && Connection->CatalogChanged()) {
        Close();
        Connection->FailChanged();
    }
}

namespace {

// Ends the reading where a stop was asked for before a statement was sent;
// the stop's own failure takes its place.
struct EStopped {};

// What a query's thread works on and leaves: its own, so that a query left
// behind touches nothing of the query or of the connection. Its statement
// goes back to the connection for the next query once the last result is
// read, and is freed as it goes if the query fails midway; the vectors of
// the query's last result, whose room is kept, and the connection's read
// buffer come back however it ends.
template <class Result> struct TReading {
    std::vector<std::string> texts;
    TADOQuery::TFollow follow;
    bool batch = false;
    bool wideCommands = true, narrowReads = false;
    int timeout = 0;
    const std::function<void(std::string_view)>* onCommand = nullptr; // the connection's

    THandle stmt;
    std::vector<Result> rooms; // results' vectors to read into, whose room is kept
    std::vector<char16_t> buf;
    std::atomic<TDriverThread::Clock::rep> deadline{0}; // of the statement being answered
    std::atomic<bool> stopping{false};
    std::mutex m; // the results, against an asker that stops or leaves the reading
    std::vector<Result> results;
    bool taken = false;
    // Where a stop came: the statement answered then is lost whole, as a
    // failed one is, however far its answer came.
    size_t keepOnly = SIZE_MAX;
    std::atomic<bool> cancelled{false}; // by the person (TADOConnection::Cancel)
    std::exception_ptr failure;         // the one that ended the reading
    bool closed = false;
    THandle dbc, env; // a connection left with the query
};

template <class Result> Result Room(TReading<Result>& r)
{
    if (r.rooms.empty())
        return {};
    Result room = std::move(r.rooms.back());
    r.rooms.pop_back();
    return room;
}

// How many results r has read; its results are the asker's once it left them.
template <class Result> size_t Count(TReading<Result>& r)
{
    const std::lock_guard lock(r.m);
    if (r.taken)
        throw EStopped{};
    return r.results.size();
}

TDriverThread::Clock::rep DeadlineOf(int seconds) { return Deadline(seconds).time_since_epoch().count(); }

// Sends text on r's statement and reads every result it gives (on the
// query's thread). A batch's later statement failing ends its reading
// there, its failure in r.failure; false then.
template <class Result> bool Send(TReading<Result>& r, const std::string& text)
{
    if (r.stopping.load())
        throw EStopped{};
    r.deadline.store(DeadlineOf(r.timeout));
    if (*r.onCommand)
        (*r.onCommand)(text);
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw EDatabaseError("The command text is too long");
    const SQLHSTMT st = r.stmt.Get();
    SQLRETURN rc;
    if (r.wideCommands) {
        const WideText wide = Wide(text, "The command text");
        rc = SQLExecDirectW(st, const_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()));
    } else {
        rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                           static_cast<SQLINTEGER>(text.size()));
    }
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        Fail(THandleType::Stmt, st, "SQLExecDirect");
    // A reading left running keeps nothing from then on, and ends.
    const auto keep = [&r](Result&& res) {
        const std::lock_guard lock(r.m);
        if (r.taken || r.results.size() >= r.keepOnly)
            throw EStopped{};
        r.results.push_back(std::move(res));
    };
    Result first = Room(r);
    if (rc != SQL_NO_DATA)
        ReadResult(st, r.wideCommands, r.narrowReads, r.buf, first.names, first.cells, first.rows);
    // Errors raised after the rows (a failing later statement) surface
    // here: a statement's whole answer is its result, but a batch keeps
    // the results before them.
    if (!r.batch) {
        while ((rc = SQLMoreResults(st)) != SQL_NO_DATA)
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
        keep(std::move(first));
        SQLFreeStmt(st, SQL_CLOSE);
        return true;
    }
    keep(std::move(first));
    while ((rc = SQLMoreResults(st)) != SQL_NO_DATA) {
        try {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            Result more = Room(r);
            ReadResult(st, r.wideCommands, r.narrowReads, r.buf, more.names, more.cells, more.rows);
            if (!more.names.empty()) // a statement without a result set adds none
                keep(std::move(more));
        } catch (const EDatabaseError&) {
            r.failure = std::current_exception();
            return false;
        }
    }
    SQLFreeStmt(st, SQL_CLOSE);
    return true;
}

// Every statement of r in turn, each text followed by the statements its
// rows make (on the query's thread). The first failure ends the reading.
template <class Result> void ReadAll(TReading<Result>& r)
{
    try {
        for (size_t i = 0; i < r.texts.size(); ++i) {
            const size_t at = Count(r);
            if (!Send(r, r.texts[i]))
                return;
            if (!r.follow.Follows(i))
                continue;
            for (size_t row = 0;; ++row) {
                std::string next;
                {
                    const std::lock_guard lock(r.m);
                    if (r.taken)
                        throw EStopped{};
                    const Result& from = r.results[at]; // not to be held while results grow
                    if (row >= from.rows)
                        break;
                    next = r.follow.Make(i, TADOQuery::TRow(from.names, &from.cells[row * from.names.size()]));
                }
                if (!Send(r, next))
                    return;
            }
        }
        r.closed = true;
    } catch (...) {
        r.failure = std::current_exception();
    }
}

} // namespace

// A reading handed to the connection's thread and not yet waited for.
struct TADOQuery::TInFlight {
    std::shared_ptr<TReading<Result>> r;
    TDriverThread::TStop stop;
    std::shared_ptr<bool> cut = std::make_shared<bool>(false);
    std::vector<Result> taken; // what was read before a reading left running, taken from it as it is left
    TWay way = TWay::One;
};

void TADOQuery::Run(std::vector<std::string> texts, TFollow follow, TWay way)
{
    TADOConnection* const c = Connection;
    auto f = std::make_unique<TInFlight>();
    f->way = way;
    const auto r = f->r = std::make_shared<TReading<Result>>();
    r->texts = std::move(texts);
    r->follow = std::move(follow);
    r->batch = way == TWay::Batch;
    r->wideCommands = c->wideCommands_;
    r->narrowReads = c->narrowReads_;
    r->timeout = c->target_.CommandTimeout;
    r->onCommand = &c->OnCommand;
    r->stmt = c->TakeStatement();
    Recycle();
    r->rooms = std::move(spare_);
    spare_.clear();
    r->buf = std::move(c->readBuffer_);
    r->deadline.store(DeadlineOf(r->timeout));
    const SQLHSTMT st = r->stmt.Get();

    TDriverThread::TStop& stop = f->stop;
    // SQLCancel is the one call that may come from another thread; a driver
    // that does not get its answer to it in time has its connection ended.
    stop.interrupt = [r, st] {
        {
            const std::lock_guard lock(r->m);
            r->keepOnly = std::min(r->keepOnly, r->results.size());
        }
        r->stopping.store(true);
        SQLCancel(st);
    };
    if (!c->sockets_.empty())
        stop.cut = [cut = f->cut, sockets = c->sockets_] {
            *cut = true;
            ShutDown(sockets);
        };
    stop.leave = [c, r, taken = &f->taken] {
        r->stmt.Uncount();
        c->GiveAway(r->dbc, r->env);
        const std::lock_guard lock(r->m);
        *taken = std::move(r->results);
        r->taken = true;
    };
    stop.cleanUp = [r] {
        r->stmt.Reset();
        r->dbc.Reset();
        r->env.Reset();
    };
    c->Driver().Post([r] { ReadAll(*r); });
    inFlight_ = std::move(f);
    c->pending_ = this;
    c->cancelNow_ = [r, interrupt = stop.interrupt] {
        r->cancelled.store(true);
        interrupt();
    };
    if (way != TWay::Ahead)
        Finish(false);
}

void TADOQuery::Finish(bool stopNow)
{
    const std::unique_ptr<TInFlight> f = std::move(inFlight_);
    TADOConnection* const c = Connection;
    c->pending_ = nullptr;
    TReading<Result>& r = *f->r;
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
        } back{c, r, end};
        static const std::atomic<TDriverThread::Clock::rep> now{
            TDriverThread::Clock::time_point::min().time_since_epoch().count()};
        end = c->Driver().Wait(stopNow ? now : r.deadline, stopNow ? nullptr : WhileRunning(c), f->stop, &stopped);
        c->cancelNow_ = nullptr;
    }
    std::vector<Result> results;
    std::exception_ptr failure;
    if (end == TDriverThread::TEnd::Done) {
        results = std::move(r.results);
        failure = r.failure;
        spare_ = std::move(r.rooms);
        if (r.closed)
            c->ReturnStatement(std::move(r.stmt));
        r.stmt.Reset();
    } else {
        if (end == TDriverThread::TEnd::Abandoned) {
            results = std::move(f->taken);
            c->driver_.reset();
        } else {
            results = std::move(r.results);
            spare_ = std::move(r.rooms);
            r.stmt.Reset();
        }
        // A request stopped while it was answered is lost whole, as a failed
        // one is; a reading ahead keeps the requests answered before it.
        if (f->way != TWay::Ahead)
            results.clear();
        results.resize(std::min(results.size(), r.keepOnly));
        if (*f->cut)
            c->Close();
        failure = stopped ? stopped
                          : std::make_exception_ptr(EDatabaseError("The query did not finish within " +
                                                                   std::to_string(c->target_.CommandTimeout) +
                                                                   " seconds (the command timeout), and was stopped."));
    }
    if (stopNow)
        return;
    const TWay way = f->way;
    if (r.cancelled.load()) {
        // The person's Cancel: what it stopped is lost whole, and it is told as theirs.
        results.resize(std::min(results.size(), way == TWay::Ahead ? r.keepOnly : 0));
        failure = std::make_exception_ptr(EAbort());
    }
    // Open's failure, or a batch's with nothing read before it, is its own;
    // else it is told, as Open tells its failures, when it is reached.
    if (failure && (way == TWay::One || (way == TWay::Batch && results.empty())))
        std::rethrow_exception(failure);
    if (failure) {
        try {
            try {
                std::rethrow_exception(failure);
            } catch (const EDatabaseError& e) {
                c->Explain(e, false);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    later_ = std::move(results);
    next_ = 0;
    if (way != TWay::Ahead && !later_.empty())
        MakeCurrent(std::move(later_[next_++]));
    failure_ = failure;
    active_ = true;
    // Every row was read before this: unchanged now, it was unchanged then
    // (Open's and OpenBatch's are looked at as Open returns).
    if (way == TWay::Ahead && c->CatalogChanged()) {
        Close();
        c->FailChanged();
    }
}

bool TADOQuery::WaitAhead()
{
    if (inFlight_)
        Finish(false);
    return !failure_;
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

void TADOQuery::Recycle()
{
    if (spare_.size() >= kSpares || (names_.capacity() == 0 && cells_.capacity() == 0))
        return;
    names_.clear();
    cells_.clear();
    spare_.push_back({std::move(names_), std::move(cells_), 0});
}

void TADOQuery::MakeCurrent(Result&& r)
{
    Recycle();
    names_ = std::move(r.names);
    cells_ = std::move(r.cells);
    rows_ = r.rows;
    row_ = 0;
}

bool TADOQuery::NextRecordset()
{
    if (inFlight_)
        Finish(false);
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
    if (inFlight_)
        Finish(true);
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

const std::string& TADOQuery::TRow::FieldByName(std::string_view name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (AsciiIEquals(names_[i], name))
            return cells_[i];
    throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

std::string TADOQuery::TFollow::Make(size_t master, const TRow& row) const
{
    std::string text;
    bool field = false;
    for (const std::string& piece : Pieces[master]) {
        text += field ? QuotedStr(row.FieldByName(piece)) : piece;
        field = !field;
    }
    return text;
}

const std::string& TADOQuery::Fields(int i) const { return cells_[Cell(i)]; }

const std::string& TADOQuery::FieldByName(std::string_view name) const
{
    return Fields(static_cast<int>(Column(name)));
}

std::string TADOQuery::TakeField(int i) { return std::move(cells_[Cell(i)]); }

std::string TADOQuery::TakeFieldByName(std::string_view name) { return TakeField(static_cast<int>(Column(name))); }

} // namespace kit
