// The window's filling: the tree read from the catalog, a query per node
// with children (the top pass over ADMMA, a nested pass over the FADMMC rows
// under each group, a step over the FADMMB entries under each module), or,
// for a server far away, the same statements sent many to a request (the
// batched filling). The one-by-one filling sends its queries in the same
// order, each as a request of its own, but the passes' queries for a run
// of top-level rows are handed to the connection's thread at once and read
// ahead there, the next run's while this run's nodes are appended: a wait
// for each small query would cost more than the query. The query texts are
// here too. A long filling shows its progress window, where it can be
// cancelled.
#include "UDM.h"
#include "UKorvalun.h"
#include "URecord.h"
#include "kit/core/abort.h"
#include "kit/data/db.h"
#include "kit/ui/progress.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using kit::QuotedStr;
using kit::TADOQuery;
using kit::TTreeNode;

namespace {

// A query for one pass or step, released when it ends, however it ends.
std::unique_ptr<TADOQuery> NewQuery(kit::TComponent* owner)
{
    auto q = std::make_unique<TADOQuery>(owner);
    q->Connection = DM->Con1;
    return q;
}

void AddGroupsQuery(kit::TStrings& sql)
{
    sql.Add("select MA001,MA002 from ADMMA");
    sql.Add(" order by MA001");
}

// The nested pass's query and the step's, line by line; a batch puts ";"
// before every statement after its first.
void AddModulesQuery(kit::TStrings& sql, std::string_view code0, const char* lead = "")
{
    sql.Add(std::string(lead) + "SELECT MC001,MC002 FROM FADMMC ");
    sql.Add("WHERE MC001 IN ( SELECT MB003 FROM FADMMB ");
    sql.Add("WHERE MB004=" + QuotedStr(code0));
    sql.Add("GROUP BY MB003) ");
    sql.Add("ORDER BY MC001");
}

void AddEntriesQuery(kit::TStrings& sql, std::string_view code1, std::string_view code0, const char* lead = "")
{
    sql.Add(std::string(lead) + "select MB001,MB002 from FADMMB");
    sql.Add(" where MB003=" + QuotedStr(code1));
    sql.Add(" and MB004=" + QuotedStr(code0));
    sql.Add(" order by MB001");
}

// The nested pass's query for a kind-0 code, and, after each of its rows,
// the step's for that row: what the top pass reads ahead for its rows.
std::string ModulesText(std::string_view code0)
{
    kit::TStrings sql;
    AddModulesQuery(sql, code0);
    return sql.Text();
}

TADOQuery::TFollow EntriesAfterModules(std::vector<std::string> codes0)
{
    return [codes0 = std::move(codes0)](size_t master, const TADOQuery::TRow& row) {
        kit::TStrings sql;
        AddEntriesQuery(sql, row.FieldByName("MC001"), codes0[master]);
        return sql.Text();
    };
}

// Appends the record's node under parent; the node carries the record from then on.
TTreeNode Append(kit::TTreeNodes& items, TTreeNode parent, std::unique_ptr<trec> rec)
{
    const TTreeNode n = items.AddChildObject(parent, rec->Name(), rec.get());
    static_cast<void>(rec.release()); // the node's now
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

// --- the batched filling's steps -------------------------------------------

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
template <class Add, class Read> void RunBatch(kit::TComponent* owner, size_t count, Add&& add, Read&& read)
{
    auto q = NewQuery(owner);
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

// The passes of a run of top-level rows, handed to query to read ahead.
void ReadAhead(TADOQuery& query, const std::vector<TPending>& run, TRunPace& pace)
{
    if (run.empty())
        return;
    std::vector<std::string> texts, codes;
    for (const TPending& e0 : run) {
        texts.push_back(ModulesText(e0.rec->Code()));
        codes.emplace_back(e0.rec->Code());
    }
    pace.Started();
    query.OpenAhead(std::move(texts), EntriesAfterModules(std::move(codes)));
}

// The modules under every group of the run, in one batch.
void ReadModules(kit::TComponent* owner, std::vector<TPending>& run)
{
    RunBatch(
        owner, run.size(),
        [&](kit::TStrings& sql, size_t i, const char* lead) { AddModulesQuery(sql, run[i].rec->Code(), lead); },
        [&](size_t i, TADOQuery& q) {
            TakeRows(q, TKind::Module, run[i].below);
            run[i].read = true;
        });
}

// The entries under every module of the run, a batch at a time, with
// progress() after each.
template <class Progress> void ReadEntries(kit::TComponent* owner, std::vector<TPending>& run, Progress&& progress)
{
    // Every module of the run with the code of the group it is under.
    std::vector<std::pair<TPending*, std::string_view>> mods;
    for (TPending& e0 : run)
        for (TPending& e1 : e0.below)
            mods.emplace_back(&e1, e0.rec->Code());
    for (size_t from = 0; from < mods.size(); from += kBatch) {
        RunBatch(
            owner, std::min(kBatch, mods.size() - from),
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

void TFTreeView::FillTree(TTreeNode Node)
{
    if (!Node) {
        auto q = NewQuery(this);
        // A long filling shows how far it is, and can be cancelled there.
        kit::TProgress progress(windowTitle().toStdString());
        progress.CountName = "Top-level entries done";
        // What runs on the connection's thread meanwhile stops at once.
        progress.OnCancel = [] { DM->Con1->Cancel(); };
        struct Watch {
            TFTreeView* w;
            ~Watch()
            {
                DM->Con1->WhileWaiting = nullptr;
                w->progress_ = nullptr;
                w->ahead_ = nullptr;
            }
        } watch{this};
        // The window comes and Cancel works while the login or a query runs, too.
        DM->Con1->WhileWaiting = [this] { ShowProgress(); };
        // The nested passes and steps take their results, read ahead a run
        // of top-level rows at a time, from one of two queries.
        const auto ahead = NewQuery(this), following = NewQuery(this);
        progress_ = &progress;
        topDone_ = topCount_ = 0;
        // Many small reads of one catalog: one read transaction for all of
        // them, and a tree of one state of it (a catalog file changed under
        // a read without locks is read again); many appends: the tree takes
        // them whole at the end.
        kit::ReadConsistently(
            DM->Con1,
            [&] {
                kit::TTreeNodes::TUpdate update(tr->Items);
                q->SQL.Clear();
                AddGroupsQuery(q->SQL);
                q->Open();
                topCount_ = q->RecordCount();
                if (DM->BatchedFilling) {
                    FillBatched(*q);
                    q->Close();
                    return;
                }
                FillRuns(*q, *ahead, *following);
                q->Close();
            },
            [this] {
                FreeNodeData();
                tr->Items.Clear();
                topDone_ = topCount_ = 0;
            });
        return;
    }

    // Its query's result, read ahead by the top pass, the one caller.
    const trec& rec0 = *RecordOf(Node);
    if (!ahead_)
        throw kit::EDatabaseError("The nested pass runs only within the top pass");
    TADOQuery& q = *ahead_;
    if (!q.NextRecordset())
        throw kit::EDatabaseError("No result was read for the FADMMC rows under " + std::string(rec0.Code()));
    // Its rows' records first: each step's result takes the query's place.
    std::vector<std::unique_ptr<trec>> rows;
    for (; !q.Eof(); q.Next())
        rows.push_back(RecordOfRow(q, TKind::Module));
    for (std::unique_ptr<trec>& rec1 : rows) {
        FillEntries(Append(tr->Items, Node, std::move(rec1)), q);
        ShowAppending();
    }
}

// The top pass's rows, a run at a time: each run's passes read ahead in
// one wait, the next run's while this one's nodes are appended, by two
// queries in turn. A Cancel stops the reading; what it read before is
// appended all the same, as what a failure's reading read before it is.
void TFTreeView::FillRuns(TADOQuery& top, TADOQuery& one, TADOQuery& another)
{
    TRunPace pace;
    TADOQuery* reading = &one;
    TADOQuery* other = &another;
    std::vector<TPending> run = NextRun(top, pace.Next());
    ReadAhead(*reading, run, pace);
    while (!run.empty()) {
        std::vector<TPending> next;
        const bool whole = reading->WaitAhead();
        if (whole && !progress_->Cancelled()) {
            pace.Read(run.size());
            next = NextRun(top, pace.Next());
            ReadAhead(*other, next, pace);
        }
        ahead_ = reading;
        for (TPending& e0 : run) {
            FillTree(Append(tr->Items, {}, std::move(e0.rec)));
            ++topDone_;
            ShowAppending();
        }
        // Its passes end at its failure; one that came after the last
        // answer (a Cancel then) is told here.
        if (!whole)
            reading->NextRecordset();
        run = std::move(next);
        std::swap(reading, other);
    }
    // A Cancel that found nothing being read.
    if (progress_->Cancelled())
        throw kit::EAbort();
}

// The FADMMB entries of one FADMMC row under its ADMMA code, appended under
// that row's node, from the next result of the nested pass's query.
void TFTreeView::FillEntries(TTreeNode Node1, TADOQuery& Results)
{
    if (!Results.NextRecordset())
        throw kit::EDatabaseError("No result was read for the entries under " + std::string(RecordOf(Node1)->Code()));
    for (; !Results.Eof(); Results.Next())
        Append(tr->Items, Node1, RecordOfRow(Results, TKind::Entry));
}

// The same tree from the same statements, sent many to a request: for a
// run of top-level rows, their nested passes' queries in one batch, then
// the steps of every row those gave, in batches; then the nodes, appended
// in the order the one-by-one filling appends them. A failure or a Cancel
// keeps the nodes whose results came before it, as far as that order goes.
void TFTreeView::FillBatched(TADOQuery& top)
{
    while (!top.Eof()) {
        std::vector<TPending> run = NextRun(top, kBatch);
        std::exception_ptr failure;
        try {
            ReadModules(this, run);
            ReadEntries(this, run, [this] { ShowProgress(); });
        } catch (...) {
            // A failure or a Cancel: what came before it is kept all the same.
            failure = std::current_exception();
        }
        AppendRun(tr->Items, run, [this] { ++topDone_; });
        if (failure)
            std::rethrow_exception(failure);
        ShowProgress();
    }
}

void TFTreeView::ShowProgress()
{
    ShowAppending();
    if (progress_ && progress_->Cancelled())
        throw kit::EAbort();
}

void TFTreeView::ShowAppending()
{
    if (!progress_)
        return;
    progress_->Count(topDone_, topCount_);
    progress_->Show([this] {
        const kit::TConnectionTarget& t = DM->Con1->Target();
        return std::vector<std::string>{t.IsFile ? "File " + t.File : "Server " + t.Server + ", catalog " + t.Database,
                                        !DM->Con1->Connected() ? std::string("Logging in")
                                        : topCount_ == 0 && topDone_ == 0
                                            ? std::string("Reading the top-level entries")
                                            : std::to_string(topDone_) + " of " + std::to_string(topCount_) +
                                                  " top-level entries",
                                        std::to_string(tr->Items.Count()) + " nodes so far"};
    });
}
