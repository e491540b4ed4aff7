#include "kit/data/query.h"

#include "kit/core/abort.h"
#include "kit/catalogfile/catalogfile.h"

#include "kit/data/diagnostics.h"
#include "kit/data/driverthread.h"
#include "kit/data/odbcapi.h"
#include "kit/data/odbctext.h"
#include "kit/data/sockets.h"
#include "kit/core/utf.h"
#include "kit/data/values.h"

#include <algorithm>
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
    Connection->Session().EndPending(true);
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
    size_t lastCells = 0;      // in the last result read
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
    Result room;
    if (!r.rooms.empty()) {
        room = std::move(r.rooms.back());
        r.rooms.pop_back();
    }
    // Sized at once as the last result was, the next being most often much
    // like it, up to a small one's size: a large one's room is kept for the
    // few that take it.
    room.cells.reserve(std::min<size_t>(r.lastCells, 64));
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

// Hands text to the driver on r's statement, bounded from now on: the
// first return code of its answer.
template <class Result> SQLRETURN Execute(TReading<Result>& r, const std::string& text)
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
    return rc;
}

// A result read, kept for the asker. A reading left running keeps nothing
// from then on, and ends.
template <class Result> void Keep(TReading<Result>& r, Result res)
{
    r.lastCells = res.cells.size();
    const std::lock_guard lock(r.m);
    if (r.taken || r.results.size() >= r.keepOnly)
        throw EStopped{};
    r.results.push_back(std::move(res));
}

// A batch's results after its first; false where a later statement failed,
// its failure in r.failure.
template <class Result> bool ReadLater(TReading<Result>& r, SQLHSTMT st)
{
    SQLRETURN rc;
    while ((rc = SQLMoreResults(st)) != SQL_NO_DATA) {
        try {
            if (!SQL_SUCCEEDED(rc))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
            Result more = Room(r);
            ReadResult(st, r.wideCommands, r.narrowReads, r.buf, more.names, more.cells, more.rows);
            if (!more.names.empty()) // a statement without a result set adds none
                Keep(r, std::move(more));
        } catch (const EDatabaseError&) {
            r.failure = std::current_exception();
            return false;
        }
    }
    return true;
}

// Sends text on r's statement and reads every result it gives (on the
// query's thread). A batch's later statement failing ends its reading
// there, its failure in r.failure; false then. names, for a statement of
// a follow, holds the columns' names of that follow's statements, once
// the first of them has been read.
template <class Result>
bool Send(TReading<Result>& r, const std::string& text, std::vector<std::string>* names = nullptr)
{
    const SQLRETURN rc = Execute(r, text);
    const SQLHSTMT st = r.stmt.Get();
    Result first = Room(r);
    if (rc != SQL_NO_DATA) {
        ReadResult(st, r.wideCommands, r.narrowReads, r.buf, first.names, first.cells, first.rows,
                   names && !names->empty() ? names : nullptr);
        if (names && names->empty())
            *names = first.names;
    }
    // Errors raised after the rows (a failing later statement) surface
    // here: a statement's whole answer is its result, but a batch keeps
    // the results before them.
    if (!r.batch) {
        SQLRETURN more;
        while ((more = SQLMoreResults(st)) != SQL_NO_DATA)
            if (!SQL_SUCCEEDED(more))
                Fail(THandleType::Stmt, st, "SQLMoreResults");
    }
    Keep(r, std::move(first));
    if (r.batch && !ReadLater(r, st))
        return false;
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
            std::vector<std::string> names;
            std::string next;
            for (size_t row = 0;; ++row) {
                {
                    const std::lock_guard lock(r.m);
                    if (r.taken)
                        throw EStopped{};
                    const Result& from = r.results[at]; // not to be held while results grow
                    if (row >= from.rows)
                        break;
                    r.follow.Make(i, TADOQuery::TRow(from.names, &from.cells[row * from.names.size()]), next);
                }
                if (!Send(r, next, &names))
                    return;
            }
        }
        r.closed = true;
    } catch (...) {
        r.failure = std::current_exception();
    }
}

// A failure told as its connection tells failures (Explain), kept for when
// its result is reached.
std::exception_ptr Told(TADOConnection* c, const std::exception_ptr& failure)
{
    if (!failure)
        return nullptr;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const EDatabaseError& e) {
            c->Explain(e, false);
        }
    } catch (...) {
        return std::current_exception();
    }
    return failure;
}

} // namespace

// A reading handed to the connection's thread and not yet waited for, and
// how the wait for it ended.
struct TADOQuery::TInFlight {
    std::shared_ptr<TReading<Result>> r;
    TDriverThread::TStop stop;
    std::shared_ptr<bool> cut = std::make_shared<bool>(false);
    std::vector<Result> taken; // what was read before a reading left running, taken from it as it is left
    TWay way = TWay::One;
    TDriverThread::TEnd end = TDriverThread::TEnd::Done;
    std::exception_ptr stopped; // what the wait's tick threw
};

namespace {

// How a reading is ended early. SQLCancel is the one call that may come
// from another thread; a driver that does not get its answer to it in time
// has its connection ended, and one left running takes the connection's
// handles along.
template <class Result> TDriverThread::TStop StopOf(const std::shared_ptr<TReading<Result>>& r,
                                                    const std::shared_ptr<bool>& cut, std::vector<Result>* taken,
                                                    TADOConnection* c)
{
    TDriverThread::TStop stop;
    stop.interrupt = [r, st = r->stmt.Get()] {
        {
            const std::lock_guard lock(r->m);
            r->keepOnly = std::min(r->keepOnly, r->results.size());
        }
        r->stopping.store(true);
        SQLCancel(st);
    };
    if (!c->Session().sockets.empty())
        stop.cut = [cut, sockets = c->Session().sockets] {
            *cut = true;
            ShutDown(sockets);
        };
    stop.leave = [c, r, taken] {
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
    return stop;
}

} // namespace

std::unique_ptr<TADOQuery::TInFlight> TADOQuery::Reading(std::vector<std::string> texts, TFollow follow, TWay way)
{
    TADOConnection* const c = Connection;
    TSession& s = c->Session();
    auto f = std::make_unique<TInFlight>();
    f->way = way;
    const auto r = f->r = std::make_shared<TReading<Result>>();
    r->texts = std::move(texts);
    r->follow = std::move(follow);
    r->batch = way == TWay::Batch;
    r->wideCommands = s.wideCommands;
    r->narrowReads = s.narrowReads;
    r->timeout = c->Target().CommandTimeout;
    r->onCommand = &c->OnCommand;
    r->stmt = c->TakeStatement();
    Recycle();
    r->rooms = std::move(spare_);
    spare_.clear();
    r->buf = s.TakeBuffer();
    r->deadline.store(DeadlineOf(r->timeout));
    f->stop = StopOf(r, f->cut, &f->taken, c);
    return f;
}

void TADOQuery::Run(std::vector<std::string> texts, TFollow follow, TWay way)
{
    TSession& s = Connection->Session();
    std::unique_ptr<TInFlight> f = Reading(std::move(texts), std::move(follow), way);
    const std::shared_ptr<TReading<Result>> r = f->r;
    s.Driver().Post([r] { ReadAll(*r); });
    s.OnCancel([r, interrupt = f->stop.interrupt] {
        r->cancelled.store(true);
        interrupt();
    });
    inFlight_ = std::move(f);
    s.Pend([this](bool keep) { keep ? Finish(false) : Close(); });
    if (way != TWay::Ahead)
        Finish(false);
}

void TADOQuery::Finish(bool stopNow)
{
    const std::unique_ptr<TInFlight> f = std::move(inFlight_);
    Connection->Session().Unpend();
    Wait(*f, stopNow);
    TOutcome out = Collect(*f);
    if (!stopNow)
        Take(*f, std::move(out));
}

void TADOQuery::Wait(TInFlight& f, bool stopNow)
{
    TSession& s = Connection->Session();
    // The read buffer back, however the query ends, but from a query left running.
    struct TGiveBack {
        TSession& s;
        TInFlight& f;
        ~TGiveBack()
        {
            s.ReturnBuffer(f.end == TDriverThread::TEnd::Abandoned ? std::vector<char16_t>() : std::move(f.r->buf));
        }
    } back{s, f};
    static const std::atomic<TDriverThread::Clock::rep> now{
        TDriverThread::Clock::time_point::min().time_since_epoch().count()};
    f.end = s.Driver().Wait(stopNow ? now : f.r->deadline, stopNow ? nullptr : Connection->WhileQueryRuns(), f.stop,
                            &f.stopped);
    s.OnCancel(nullptr);
}

TADOQuery::TOutcome TADOQuery::Collect(TInFlight& f)
{
    if (f.end != TDriverThread::TEnd::Done)
        return Stopped(f);
    TReading<Result>& r = *f.r;
    spare_ = std::move(r.rooms);
    if (r.closed && Connection->Connected())
        Connection->Session().ReturnStatement(std::move(r.stmt));
    r.stmt.Reset();
    return {std::move(r.results), r.failure};
}

TADOQuery::TOutcome TADOQuery::Stopped(TInFlight& f)
{
    TReading<Result>& r = *f.r;
    TOutcome out;
    if (f.end == TDriverThread::TEnd::Abandoned) {
        out.results = std::move(f.taken);
        Connection->Session().Abandon();
    } else {
        out.results = std::move(r.results);
        spare_ = std::move(r.rooms);
        r.stmt.Reset();
    }
    // A request stopped while it was answered is lost whole, as a failed
    // one is; a reading ahead keeps the requests answered before it.
    if (f.way != TWay::Ahead)
        out.results.clear();
    out.results.resize(std::min(out.results.size(), r.keepOnly));
    if (*f.cut)
        Connection->Close();
    out.failure = f.stopped
                      ? f.stopped
                      : std::make_exception_ptr(EDatabaseError("The query did not finish within " +
                                                               std::to_string(Connection->Target().CommandTimeout) +
                                                               " seconds (the command timeout), and was stopped."));
    return out;
}

void TADOQuery::Take(const TInFlight& f, TOutcome out)
{
    const TWay way = f.way;
    if (f.r->cancelled.load()) {
        // The person's Cancel: what it stopped is lost whole, and it is told as theirs.
        out.results.resize(std::min(out.results.size(), way == TWay::Ahead ? f.r->keepOnly : 0));
        out.failure = std::make_exception_ptr(EAbort());
    }
    // Open's failure, or a batch's with nothing read before it, is its own;
    // else it is told, as Open tells its failures, when it is reached.
    if (out.failure && (way == TWay::One || (way == TWay::Batch && out.results.empty())))
        std::rethrow_exception(out.failure);
    failure_ = Told(Connection, out.failure);
    later_ = std::move(out.results);
    next_ = 0;
    if (way != TWay::Ahead && !later_.empty())
        MakeCurrent(std::move(later_[next_++]));
    active_ = true;
    // Every row was read before this: unchanged now, it was unchanged then
    // (Open's and OpenBatch's are looked at as Open returns).
    if (way == TWay::Ahead && Connection->CatalogChanged()) {
        Close();
        Connection->FailChanged();
    }
}

bool TADOQuery::WaitAhead()
{
    if (inFlight_)
        Finish(false);
    return !failure_;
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

void TADOQuery::TFollow::Make(size_t master, const TRow& row, std::string& text) const
{
    text.clear();
    bool field = false;
    for (const std::string& piece : Pieces[master]) {
        if (field)
            AppendQuoted(text, row.FieldByName(piece));
        else
            text += piece;
        field = !field;
    }
}

const std::string& TADOQuery::Fields(int i) const { return cells_[Cell(i)]; }

const std::string& TADOQuery::FieldByName(std::string_view name) const
{
    return Fields(static_cast<int>(Column(name)));
}

std::string TADOQuery::TakeField(int i) { return std::move(cells_[Cell(i)]); }

std::string TADOQuery::TakeFieldByName(std::string_view name) { return TakeField(static_cast<int>(Column(name))); }

} // namespace kit
