// The window's filling: the tree read from the catalog, a query per node
// with children (the top pass over ADMMA, a nested pass over the FADMMC rows
// under each group, a step over the FADMMB entries under each module), or,
// for a server far away, the same statements sent many to a request (the
// batched filling). The query texts are here too. A long filling shows its
// progress window, where it can be cancelled.
#include "UDM.h"
#include "UKorvalun.h"
#include "URecord.h"
#include "kit/db.h"
#include "kit/progress.h"

#include <algorithm>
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

// The top pass's query for a nested pass or step, made again for each
// parent; without a top pass, one of its own in own.
TADOQuery* Reused(TADOQuery* kept, std::unique_ptr<TADOQuery>& own, kit::TComponent* owner)
{
    if (!kept)
        return (own = NewQuery(owner)).get();
    kept->SQL.Clear();
    return kept;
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

// Appends the record's node under parent; the node carries the record from then on.
TTreeNode Append(kit::TTreeNodes& items, TTreeNode parent, std::unique_ptr<trec> rec)
{
    const TTreeNode n = items.AddChildObject(parent, rec->Name(), rec.get());
    static_cast<void>(rec.release()); // the node's now
    return n;
}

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

// The next run of top-level rows, at most a batch of them.
std::vector<TPending> NextRun(TADOQuery& top)
{
    std::vector<TPending> run;
    for (; !top.Eof() && run.size() < kBatch; top.Next())
        run.push_back({RecordOfRow(top, TKind::Group), {}, false});
    return run;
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
        struct Watch {
            TFTreeView* w;
            ~Watch()
            {
                DM->Con1->WhileWaiting = nullptr;
                w->progress_ = nullptr;
                w->modules_ = w->entries_ = nullptr;
            }
        } watch{this};
        // The window comes and Cancel works while the login or a query runs, too.
        DM->Con1->WhileWaiting = [this] { ShowProgress(); };
        // One query for every nested pass and one for every step: what they
        // keep from one result to the next (its room) is made once.
        const auto modules = NewQuery(this), entries = NewQuery(this);
        modules_ = modules.get();
        entries_ = entries.get();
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
                while (!q->Eof()) {
                    FillTree(Append(tr->Items, {}, RecordOfRow(*q, TKind::Group)));
                    ++topDone_;
                    ShowProgress();
                    q->Next();
                }
                q->Close();
            },
            [this] {
                FreeNodeData();
                tr->Items.Clear();
                topDone_ = topCount_ = 0;
            });
        return;
    }

    std::unique_ptr<TADOQuery> own;
    TADOQuery* const q = Reused(modules_, own, this);
    const trec& rec0 = *RecordOf(Node);
    AddModulesQuery(q->SQL, rec0.Code());
    q->Open();
    while (!q->Eof()) {
        FillEntries(Append(tr->Items, Node, RecordOfRow(*q, TKind::Module)), rec0);
        ShowProgress();
        q->Next();
    }
    q->Close();
}

// The FADMMB entries of one FADMMC row under one ADMMA code, appended under
// that row's node.
void TFTreeView::FillEntries(TTreeNode Node1, const trec& Rec0)
{
    const trec& rec1 = *RecordOf(Node1);
    std::unique_ptr<TADOQuery> own;
    TADOQuery* const q = Reused(entries_, own, this);
    AddEntriesQuery(q->SQL, rec1.Code(), Rec0.Code());
    q->Open();
    while (!q->Eof()) {
        Append(tr->Items, Node1, RecordOfRow(*q, TKind::Entry));
        q->Next();
    }
    q->Close();
}

// The same tree from the same statements, sent many to a request: for a
// run of top-level rows, their nested passes' queries in one batch, then
// the steps of every row those gave, in batches; then the nodes, appended
// in the order the one-by-one filling appends them. A failure or a Cancel
// keeps the nodes whose results came before it, as far as that order goes.
void TFTreeView::FillBatched(TADOQuery& top)
{
    while (!top.Eof()) {
        std::vector<TPending> run = NextRun(top);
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
    if (!progress_)
        return;
    progress_->Count(topDone_, topCount_);
    progress_->Step([this] {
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
