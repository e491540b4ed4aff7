// The filling: the tree read from the catalog, a query per node
// with children (the top pass over ADMMA, a nested pass over the FADMMC rows
// under each group, a step over the FADMMB entries under each module), or,
// for a server far away, the same statements sent many to a request (the
// batched filling). The one-by-one filling sends its queries in the same
// order, each as a request of its own, but the passes' queries for a run
// of top-level rows are handed to the connection's thread at once and read
// ahead there, the next run's while this run's nodes are appended: a wait
// for each small query would cost more than the query (the query texts:
// UQueries.h). A long filling shows its progress window, where it can be
// cancelled.
#include "UFilling.h"

#include "UQueries.h"
#include "URecord.h"
#include "kit/core/abort.h"
#include "kit/data/db.h"
#include "kit/data/query.h"
#include "kit/ui/progress.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using kit::TADOQuery;
using kit::TTreeNode;

namespace {

// A query for one pass or step, released when it ends, however it ends.
std::unique_ptr<TADOQuery> NewQuery(kit::TADOConnection& connection)
{
    auto q = std::make_unique<TADOQuery>(nullptr);
    q->Connection = &connection;
    return q;
}

// Appends the record's node under parent; the store holds the record from then on.
TTreeNode Append(kit::TTreeNodes& items, TTreeNode parent, std::unique_ptr<trec> rec)
{
    const TTreeNode n = items.AddChildObject(parent, rec->Name(), rec.get());
    static_cast<void>(rec.release()); // the store's now
    return n;
}

// How many top-level rows the one-by-one filling reads ahead at a time:
// enough that a wait is not taken for each small query, few enough that
// a slow server's answers still come to the window a few times a second.
class TRunPace {
public:
    size_t Next() const { return next_; }
    void Started() { started_ = std::chrono::steady_clock::now(); }
    // A run of rows was read: the next is sized by how long each row took.
    void Read(size_t rows)
    {
        const auto each = (std::chrono::steady_clock::now() - started_) / std::max<size_t>(rows, 1);
        next_ = each <= each.zero() ? kMost : std::clamp<size_t>(static_cast<size_t>(kAim / each), 1, kMost);
    }

private:
    static constexpr size_t kMost = 100;
    static constexpr auto kAim = std::chrono::milliseconds(100);
    size_t next_ = 1;
    std::chrono::steady_clock::time_point started_;
};

// --- runs of top-level rows: read ahead one by one, or batched -------------

// Statements per request: few round trips, and requests of a bounded size.
constexpr size_t kBatch = 100;

// A row read and not yet appended, with the rows under it.
struct TPending {
    std::unique_ptr<trec> rec;
    std::vector<TPending> below; // the modules under a group, the entries under a module
    bool read = false;           // the query for the rows under it was answered
};

// One result's rows, as pending rows of a kind.
void TakeRows(TADOQuery& q, TKind kind, std::vector<TPending>& out)
{
    for (; !q.Eof(); q.Next())
        out.push_back({RecordOfRow(q, kind), {}, false});
}

// Sends count statements in one batch, statement i written by
// add(sql, i, lead), and hands each statement's result to read(i, q) in turn.
template <class Add, class Read> void RunBatch(kit::TADOConnection& connection, size_t count, Add&& add, Read&& read)
{
    auto q = NewQuery(connection);
    for (size_t i = 0; i < count; ++i)
        add(q->SQL, i, i ? ";" : "");
    q->OpenBatch();
    for (size_t i = 0; i < count; ++i) {
        if (i && !q->NextRecordset())
            throw kit::EDatabaseError("The server answered fewer statements than it was sent");
        read(i, *q);
    }
    q->Close();
}

// The next run of top-level rows, at most most of them.
std::vector<TPending> NextRun(TADOQuery& top, size_t most)
{
    std::vector<TPending> run;
    for (; !top.Eof() && run.size() < most; top.Next())
        run.push_back({RecordOfRow(top, TKind::Group), {}, false});
    return run;
}

// A run of top-level rows' passes, read ahead on the connection's thread:
// what is sent and the order its results are taken in, in one place. For
// each row of the run, in order, its modules' query, and after each module
// that gives, that module's entries' query.
class TAheadRun {
public:
    explicit TAheadRun(TADOQuery& query) : query_(&query) {}

    void Send(const std::vector<TPending>& run)
    {
        codes_.clear();
        taken_ = 0;
        if (run.empty())
            return;
        std::vector<std::string> texts;
        TADOQuery::TFollow follow;
        for (const TPending& e0 : run) {
            texts.push_back(ModulesText(e0.rec->Code()));
            follow.Pieces.push_back(EntriesAfterModule(e0.rec->Code()));
            codes_.emplace_back(e0.rec->Code());
        }
        query_->OpenAhead(std::move(texts), std::move(follow));
    }
    // Whether every statement was read (no failure is to come).
    bool Wait() { return query_->WaitAhead(); }
    // The next row's modules appended under its node n0, each with its
    // entries, then shown().
    template <class Shown> void Take(kit::TTreeNodes& items, TTreeNode n0, Shown&& shown)
    {
        if (taken_ >= codes_.size())
            throw kit::EDatabaseError("More rows were taken than their queries were sent for");
        TADOQuery& q = *query_;
        if (!q.NextRecordset())
            throw kit::EDatabaseError("No result was read for the FADMMC rows under " + codes_[taken_]);
        ++taken_;
        // Its rows' records first: each entries' result takes the query's place.
        std::vector<std::unique_ptr<trec>> rows;
        for (; !q.Eof(); q.Next())
            rows.push_back(RecordOfRow(q, TKind::Module));
        for (std::unique_ptr<trec>& rec1 : rows) {
            const std::string code1(rec1->Code());
            const TTreeNode n1 = Append(items, n0, std::move(rec1));
            if (!q.NextRecordset())
                throw kit::EDatabaseError("No result was read for the entries under " + code1);
            for (; !q.Eof(); q.Next())
                Append(items, n1, RecordOfRow(q, TKind::Entry));
            shown();
        }
    }
    // The failure that ended the reading after the last result taken.
    void TakeFailure() { query_->NextRecordset(); }

private:
    TADOQuery* query_;
    std::vector<std::string> codes_; // of the rows sent for
    size_t taken_ = 0;
};

// The modules under every group of the run, in one batch.
void ReadModules(kit::TADOConnection& connection, std::vector<TPending>& run)
{
    RunBatch(
        connection, run.size(),
        [&](kit::TStrings& sql, size_t i, const char* lead) { AddModulesQuery(sql, run[i].rec->Code(), lead); },
        [&](size_t i, TADOQuery& q) {
            TakeRows(q, TKind::Module, run[i].below);
            run[i].read = true;
        });
}

// The entries under every module of the run, a batch at a time, with
// progress() after each.
template <class Progress>
void ReadEntries(kit::TADOConnection& connection, std::vector<TPending>& run, Progress&& progress)
{
    // Every module of the run with the code of the group it is under.
    std::vector<std::pair<TPending*, std::string_view>> mods;
    for (TPending& e0 : run)
        for (TPending& e1 : e0.below)
            mods.emplace_back(&e1, e0.rec->Code());
    for (size_t from = 0; from < mods.size(); from += kBatch) {
        RunBatch(
            connection, std::min(kBatch, mods.size() - from),
            [&](kit::TStrings& sql, size_t i, const char* lead) {
                AddEntriesQuery(sql, mods[from + i].first->rec->Code(), mods[from + i].second, lead);
            },
            [&](size_t i, TADOQuery& q) {
                TakeRows(q, TKind::Entry, mods[from + i].first->below);
                mods[from + i].first->read = true;
            });
        progress();
    }
}

// The run's nodes, in the order the one-by-one filling appends them, as far
// as the rows whose queries were answered go; groupDone() after each group
// appended whole.
template <class Done> void AppendRun(kit::TTreeNodes& items, std::vector<TPending>& run, Done&& groupDone)
{
    for (TPending& e0 : run) {
        const TTreeNode n0 = Append(items, {}, std::move(e0.rec));
        if (!e0.read)
            return;
        for (TPending& e1 : e0.below) {
            const TTreeNode n1 = Append(items, n0, std::move(e1.rec));
            if (!e1.read)
                return;
            for (TPending& e2 : e1.below)
                Append(items, n1, std::move(e2.rec));
        }
        groupDone();
    }
}

} // namespace

TFilling::TFilling(kit::TADOConnection& connection, kit::TTreeNodes& items, kit::TProgress* progress, bool batched)
    : connection_(connection), items_(items), progress_(progress), batched_(batched)
{
    items_.FreeData = FreeRecord;
    if (progress_) {
        progress_->CountName = "Top-level entries done";
        // What runs on the connection's thread meanwhile stops at once.
        progress_->OnCancel = [&connection] { connection.Cancel(); };
    }
    // The window comes and Cancel works while the login or a query runs, too.
    connection_.WhileWaiting = [this] { ShowProgress(); };
}

TFilling::~TFilling()
{
    connection_.WhileWaiting = nullptr;
    if (progress_)
        progress_->OnCancel = nullptr;
}

void TFilling::Run()
{
    topDone_ = topCount_ = 0;
    // Many small reads of one catalog: one read transaction for all of
    // them, and a tree of one state of it (a catalog file changed under
    // a read without locks is read again).
    kit::ReadConsistently(
        &connection_, [this] { Read(); },
        [this] {
            items_.Clear();
            topDone_ = topCount_ = 0;
        });
}

// Many appends: the store takes them whole at the end.
void TFilling::Read()
{
    kit::TTreeNodes::TUpdate update(items_);
    auto q = NewQuery(connection_);
    AddGroupsQuery(q->SQL);
    q->Open();
    topCount_ = q->RecordCount();
    if (batched_)
        FillBatched(*q);
    else
        FillRuns(*q);
    q->Close();
}

// The top pass's rows, a run at a time: each run's passes read ahead in
// one wait, the next run's while this one's nodes are appended, by two
// queries in turn. A Cancel stops the reading; what it read before is
// appended all the same, as what a failure's reading read before it is.
void TFilling::FillRuns(TADOQuery& top)
{
    const auto one = NewQuery(connection_), another = NewQuery(connection_);
    TAheadRun reading(*one), other(*another);
    TRunPace pace;
    std::vector<TPending> run = NextRun(top, pace.Next());
    pace.Started();
    reading.Send(run);
    while (!run.empty()) {
        std::vector<TPending> next;
        const bool whole = reading.Wait();
        if (whole && !Cancelled()) {
            pace.Read(run.size());
            next = NextRun(top, pace.Next());
            pace.Started();
            other.Send(next);
        }
        for (TPending& e0 : run) {
            reading.Take(items_, Append(items_, {}, std::move(e0.rec)), [this] { ShowAppending(); });
            ++topDone_;
            ShowAppending();
        }
        // Its passes end at its failure; one that came after the last
        // answer (a Cancel then) is told here.
        if (!whole)
            reading.TakeFailure();
        run = std::move(next);
        std::swap(reading, other);
    }
    // A Cancel that found nothing being read.
    if (Cancelled())
        throw kit::EAbort();
}

// The same tree from the same statements, sent many to a request: for a
// run of top-level rows, their nested passes' queries in one batch, then
// the steps of every row those gave, in batches; then the nodes, appended
// in the order the one-by-one filling appends them. A failure or a Cancel
// keeps the nodes whose results came before it, as far as that order goes.
void TFilling::FillBatched(TADOQuery& top)
{
    while (!top.Eof()) {
        std::vector<TPending> run = NextRun(top, kBatch);
        std::exception_ptr failure;
        try {
            ReadModules(connection_, run);
            ReadEntries(connection_, run, [this] { ShowProgress(); });
        } catch (...) {
            // A failure or a Cancel: what came before it is kept all the same.
            failure = std::current_exception();
        }
        AppendRun(items_, run, [this] { ++topDone_; });
        if (failure)
            std::rethrow_exception(failure);
        ShowProgress();
    }
}

bool TFilling::Cancelled() const { return progress_ && progress_->Cancelled(); }

void TFilling::ShowProgress()
{
    ShowAppending();
    if (Cancelled())
        throw kit::EAbort();
}

void TFilling::ShowAppending()
{
    if (!progress_)
        return;
    progress_->Count(topDone_, topCount_);
    progress_->Show([this] {
        const kit::TConnectionTarget& t = connection_.Target();
        return std::vector<std::string>{t.IsFile ? "File " + t.File : "Server " + t.Server + ", catalog " + t.Database,
                                        !connection_.Connected() ? std::string("Logging in")
                                        : topCount_ == 0 && topDone_ == 0
                                            ? std::string("Reading the top-level entries")
                                            : std::to_string(topDone_) + " of " + std::to_string(topCount_) +
                                                  " top-level entries",
                                        std::to_string(items_.Count()) + " nodes so far"};
    });
}
