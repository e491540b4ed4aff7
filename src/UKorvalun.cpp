#include "UKorvalun.h"

#include "UDM.h"
#include "UTreeTools.h"
#include "kit/db.h"
#include "kit/placement.h"
#include "kit/progress.h"

#include <QIcon>

#include <algorithm>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

TFTreeView* FTreeView = nullptr;

using kit::QuotedStr;
using kit::TADOQuery;
using kit::TTreeNode;

TFTreeView::TFTreeView(kit::TComponent* owner) : kit::TForm(owner)
{
    // As designed: client 688 x 453 at 96 dpi (Qt scales for other screens),
    // the frame's top-left at 303,189; neither centred nor remembered. Where
    // that does not fit the screen's available area (a small or scaled
    // screen), moved and if need be shrunk into it.
    setObjectName("FTreeView");
    Name = "FTreeView";
    setWindowTitle("Korvalun");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    setWindowIcon(QIcon(QStringLiteral(":/korvalun/korvalun.svg")));
    const QSize frame(8, 27); // the designer's frame around the client area
    const QRect placed =
        kit::FitInto(QRect(QPoint(303, 189), QSize(688, 453) + frame), kit::AvailableArea(QPoint(303, 189)));
    resize(placed.size() - frame);
    move(placed.topLeft());

    tr = new kit::TTreeView(this, this);
    tr->setObjectName("tr");
    tr->Name = "tr";
    tr->setGeometry(0, 0, 305, 453);
    tr->setIndentation(19);
    tr->setAccessibleName("Catalog");
    tr->setAccessibleDescription("The catalog's groups, their modules and the modules' entries");
    kit::SetAlign(tr, kit::TAlign::alLeft);

    Splitter1 = new kit::TSplitter(this, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->Name = "Splitter1";
    Splitter1->setGeometry(305, 0, 2, 453);
    Splitter1->setAccessibleName("Catalog width");
    kit::SetAlign(Splitter1, kit::TAlign::alLeft);

    Panel1 = new kit::TPanel(this, this);
    Panel1->setObjectName("Panel1");
    Panel1->Name = "Panel1";
    Panel1->setGeometry(307, 0, 381, 453);
    Panel1->SetCaption("Panel1");
    kit::SetAlign(Panel1, kit::TAlign::alClient);

    setTabOrder(tr, Panel1);
    AddTreeTools(this, tr);

    OnCreate = [this](kit::TObject* s) { FormCreate(s); };
    OnClose = [this](kit::TObject* s, kit::TCloseAction& a) { FormClose(s, a); };
}

void TFTreeView::FormCreate(kit::TObject*) { FillTree({}); }

void TFTreeView::FormClose(kit::TObject*, kit::TCloseAction&) { FreeNodeData(); }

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

// The current row's record, from its code and name columns (by position or
// by name): texts that fit into the record are copied, longer ones taken
// over from the query, so that they are never held twice.
template <class Column> std::unique_ptr<trec> RowRecord(TADOQuery& q, int32_t kind, Column code, Column name)
{
    auto field = [&q](Column c) -> const std::string& {
        if constexpr (std::is_integral_v<Column>)
            return q.Fields(c);
        else
            return q.FieldByName(c);
    };
    const std::string& c = field(code);
    const std::string& n = field(name);
    if (trec::Fits(c.size(), n.size()))
        return std::make_unique<trec>(kind, std::string_view(c), std::string_view(n));
    if constexpr (std::is_integral_v<Column>)
        return std::make_unique<trec>(kind, q.TakeField(code), q.TakeField(name));
    else
        return std::make_unique<trec>(kind, q.TakeFieldByName(code), q.TakeFieldByName(name));
}

// The nested pass's query and the kind-2 step's, line by line; a batch puts
// ";" before every statement after its first.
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

// Statements per request in the batched filling: few round trips, and
// requests of a bounded size.
constexpr size_t kBatch = 100;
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
                q->SQL.Add("select MA001,MA002 from ADMMA");
                q->SQL.Add(" order by MA001");
                q->Open();
                topCount_ = q->RecordCount();
                if (DM->BatchedFilling) {
                    FillBatched(*q);
                    q->Close();
                    return;
                }
                while (!q->Eof()) {
                    auto rec = RowRecord(*q, 0, 0, 1);
                    TTreeNode n = tr->Items.AddChildObject({}, rec->Name(), rec.get());
                    rec.release();
                    FillTree(n);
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
    const trec& rec0 = *static_cast<const trec*>(Node.Data());
    AddModulesQuery(q->SQL, rec0.Code());
    q->Open();
    while (!q->Eof()) {
        auto rec = RowRecord(*q, 1, "MC001", "MC002");
        TTreeNode n = tr->Items.AddChildObject(Node, rec->Name(), rec.get());
        rec.release();
        FillEntries(n, rec0);
        ShowProgress();
        q->Next();
    }
    q->Close();
}

// The same tree from the same statements, sent many to a request: for a
// run of top-level rows, their nested passes' queries in one batch, then
// the kind-2 steps of every row those gave, in batches; then the nodes,
// appended in the order the one-by-one filling appends them. A failure or
// a Cancel keeps the nodes whose results came before it, as far as that
// order goes.
void TFTreeView::FillBatched(TADOQuery& top)
{
    struct Entry {
        std::unique_ptr<trec> rec;
        std::vector<Entry> below; // kind-1 rows under a kind-0 row, kind-2 under a kind-1
        bool read = false;        // its query's result came
    };
    // One result's rows as entries of a kind; columns by name for kind 1.
    auto take = [](TADOQuery& q, int32_t kind, std::vector<Entry>& out) {
        for (; !q.Eof(); q.Next())
            out.push_back({kind == 1 ? std::make_unique<trec>(1, q.TakeFieldByName("MC001"), q.TakeFieldByName("MC002"))
                                     : std::make_unique<trec>(kind, q.TakeField(0), q.TakeField(1)),
                           {},
                           false});
    };
    // Runs one batch and hands each statement's result to read(i, q) in turn.
    auto batch = [this](size_t count, auto&& add, auto&& read) {
        auto q = NewQuery(this);
        for (size_t i = 0; i < count; ++i)
            add(q->SQL, i, i ? ";" : "");
        q->OpenBatch();
        for (size_t i = 0; i < count; ++i) {
            if (i && !q->NextRecordset())
                throw kit::EDatabaseError("The server answered fewer statements than it was sent");
            read(i, *q);
        }
        q->Close();
    };

    while (!top.Eof()) {
        std::vector<Entry> run;
        for (; !top.Eof() && run.size() < kBatch; top.Next())
            run.push_back({std::make_unique<trec>(0, top.TakeField(0), top.TakeField(1)), {}, false});

        std::exception_ptr failure;
        try {
            batch(
                run.size(),
                [&](kit::TStrings& sql, size_t i, const char* lead) { AddModulesQuery(sql, run[i].rec->Code(), lead); },
                [&](size_t i, TADOQuery& q) {
                    take(q, 1, run[i].below);
                    run[i].read = true;
                });
            // Every kind-1 row of the run with the kind-0 code it is under.
            std::vector<std::pair<Entry*, std::string_view>> mods;
            for (Entry& e0 : run)
                for (Entry& e1 : e0.below)
                    mods.emplace_back(&e1, e0.rec->Code());
            for (size_t from = 0; from < mods.size(); from += kBatch) {
                const size_t n = std::min(kBatch, mods.size() - from);
                batch(
                    n,
                    [&](kit::TStrings& sql, size_t i, const char* lead) {
                        AddEntriesQuery(sql, mods[from + i].first->rec->Code(), mods[from + i].second, lead);
                    },
                    [&](size_t i, TADOQuery& q) {
                        take(q, 2, mods[from + i].first->below);
                        mods[from + i].first->read = true;
                    });
                ShowProgress();
            }
        } catch (...) {
            // A failure or a Cancel: what came before it is kept all the same.
            failure = std::current_exception();
        }

        auto append = [this](TTreeNode parent, Entry& e) {
            TTreeNode n = tr->Items.AddChildObject(parent, e.rec->Name(), e.rec.get());
            e.rec.release();
            return n;
        };
        for (Entry& e0 : run) {
            const TTreeNode n0 = append({}, e0);
            if (!e0.read)
                break;
            bool whole = true;
            for (Entry& e1 : e0.below) {
                const TTreeNode n1 = append(n0, e1);
                if (!(whole = e1.read))
                    break;
                for (Entry& e2 : e1.below)
                    append(n1, e2);
            }
            if (!whole)
                break;
            ++topDone_;
        }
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
        return std::vector<std::string>{
            t.IsFile ? "File " + t.File : "Server " + t.Server + ", catalog " + t.Database,
            !DM->Con1->Connected()            ? std::string("Logging in")
            : topCount_ == 0 && topDone_ == 0 ? std::string("Reading the top-level entries")
                                              : std::to_string(topDone_) + " of " + std::to_string(topCount_) +
                                                    " top-level entries",
            std::to_string(tr->Items.Count()) + " nodes so far"};
    });
}

// The FADMMB entries of one FADMMC row under one ADMMA code, appended under
// that row's node.
void TFTreeView::FillEntries(TTreeNode Node1, const trec& Rec0)
{
    const trec& rec1 = *static_cast<const trec*>(Node1.Data());
    std::unique_ptr<TADOQuery> own;
    TADOQuery* const q = Reused(entries_, own, this);
    AddEntriesQuery(q->SQL, rec1.Code(), Rec0.Code());
    q->Open();
    while (!q->Eof()) {
        auto rec = RowRecord(*q, 2, 0, 1);
        tr->Items.AddChildObject(Node1, rec->Name(), rec.get());
        rec.release();
        q->Next();
    }
    q->Close();
}

trec::trec(int32_t kind, std::string_view code, std::string_view name)
    : Kind(kind)
{
    if (Fits(code.size(), name.size()))
        SetInside(code, name);
    else
        SetOutside(new TLong { std::string(code), std::string(name) });
}

trec::trec(int32_t kind, std::string&& code, std::string&& name)
    : Kind(kind)
{
    if (Fits(code.size(), name.size()))
        SetInside(code, name);
    else
        SetOutside(new TLong { std::move(code), std::move(name) });
}

void trec::SetInside(std::string_view code, std::string_view name)
{
    codeLen_ = static_cast<uint8_t>(code.size());
    nameLen_ = static_cast<uint8_t>(name.size());
    std::memcpy(inside_, code.data(), code.size());
    std::memcpy(inside_ + code.size(), name.data(), name.size());
}

void trec::SetOutside(TLong* texts)
{
    codeLen_ = kOutside;
    nameLen_ = 0;
    std::memcpy(inside_ + kLongAt, &texts, sizeof texts);
}

trec::~trec()
{
    if (outside())
        delete Long();
}

TRecordPool& RecordPool()
{
    static TRecordPool* pool = new TRecordPool; // never destroyed: records may outlive static teardown
    return *pool;
}

void* trec::operator new(std::size_t size)
{
    return size == sizeof(trec) ? RecordPool().Take() : ::operator new(size);
}

void trec::operator delete(void* p, std::size_t size) noexcept
{
    if (!p)
        return;
    if (size == sizeof(trec))
        RecordPool().Give(p);
    else
        ::operator delete(p);
}

void TFTreeView::FreeNodeData()
{
    const int count = tr->Items.Count();
    for (int i = 0; i < count; ++i) {
        TTreeNode node = tr->Items.Item(i);
        delete static_cast<trec*>(node.Data());
        node.SetData(nullptr);
    }
}
