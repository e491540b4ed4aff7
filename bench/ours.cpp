// Ours: the data module and FillTree into the tree control, one by one or
// batched; the empty window it is measured against; and the find box on the
// filled tree.
#include "ways.h"

#include "UKorvalun.h"
#include "kit/ui/findbox.h"

#include <QApplication>
#include <QLineEdit>
#include <QShortcut>

#include <memory>
#include <stdexcept>

namespace bench {

// The empty window.
Report RunBase()
{
    TFTreeView w(nullptr);
    PaintWatch watch(w.tr->viewport());
    w.show();
    watch.WaitForPaint();
    Report r;
    r["peak_rss"] = PeakRss();
    r["heap"] = HeapInUse();
    return r;
}

namespace {

// The nodes' digest beside the texts', for the check that every way agrees.
void PutDigests(const kit::TTreeNodes& items, const Digest& texts, double queries, Report& r)
{
    Digest nodes;
    for (int i = 0; i < items.Count(); ++i) {
        const kit::TTreeNode n = items.Item(i);
        const trec* rec = RecordOf(n);
        nodes.AddNode(n.Level(), int(rec->Kind), rec->Code(), n.Text());
    }
    r["queries"] = queries;
    r["texts_digest"] = static_cast<double>(texts.h >> 12);
    r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
}

// The whole teardown: the records (FormClose), then the window with its
// tree control, node store and model.
void TimeTeardown(std::unique_ptr<TFTreeView>& w, Report& r)
{
    const auto t0 = Clock::now();
    kit::TCloseAction action = kit::TCloseAction::caHide;
    w->FormClose(w.get(), action); // FreeNodeData
    r["free_us"] = MicrosSince(t0);
    r["alive_after_free"] = static_cast<double>(RecordPool().Live());
    w.reset();
    r["teardown_us"] = MicrosSince(t0);
}

} // namespace

Report RunOurs(const TInstallation& inst, bool verify)
{
    Report r;
    DM = new TDM(nullptr, inst);
    Digest texts;
    double queries = 0;
    if (verify)
        DM->Con1->OnCommand = [&](std::string_view t) {
            texts.Add(t);
            ++queries;
        };
    else
        DM->Con1->OnCommand = [&](std::string_view) { ++queries; };
    DM->Con1->Open();
    {
        auto w = std::make_unique<TFTreeView>(nullptr);
        PaintWatch watch(w->tr->viewport());

        const Stopwatch fill;
        w->DoCreate(); // FormCreate: the filling
        fill.Put(r, "fill_us", "cpu_us");

        auto t0 = Clock::now();
        w->show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);

        const kit::TTreeNodes& items = w->tr->Items;
        r["nodes"] = items.Count();
        r["requests"] = queries;
        if (verify)
            PutDigests(items, texts, queries, r);

        t0 = Clock::now();
        w->tr->expandAll();
        watch.WaitForPaint();
        r["expand_us"] = MicrosSince(t0);
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();
        TimeTeardown(w, r);
    }
    delete DM;
    DM = nullptr;
    return r;
}

namespace {

// The find box on the filled, collapsed tree: each answer timed from the
// text or the key to the tree painted again.
struct FindTimer {
    TFTreeView& w;
    kit::TFindBox& box;
    QLineEdit* edit = box.Edit();

    template <class F> double Timed(F&& act)
    {
        const auto t0 = Clock::now();
        act();
        w.tr->viewport()->repaint();
        return MicrosSince(t0);
    }
    void Restart()
    {
        edit->clear();
        w.tr->collapseAll();
        w.tr->setCurrentIndex(w.tr->Items.index(0, 0));
    }
    void Expect(const QString& status) const
    {
        if (!box.Status().startsWith(status))
            throw std::runtime_error("find said \"" + box.Status().toStdString() + "\", not \"" + status.toStdString() +
                                     "\"");
    }
};

void TimeFirstAnswers(FindTimer& f, Report& r)
{
    // One entry of a group near the end: every node read, one hit.
    const QString rare = QString("Print %1.3").arg(f.w.tr->Items.TopCount() * 8 / 9);
    f.Restart();
    r["find_paste_us"] = f.Timed([&] { f.edit->setText(rare); });
    f.Expect("1 of 1");
    f.Restart();
    double worst = 0;
    for (const QChar c : rare)
        worst = std::max(worst, f.Timed([&] { f.edit->insert(QString(c)); }));
    f.Expect("1 of 1");
    r["find_typed_max_us"] = worst;
    // A text in most nodes: as long a scan, and the most hits kept.
    f.Restart();
    r["find_all_us"] = f.Timed([&] { f.edit->setText("e"); });
    f.Expect("1 of ");
    r["find_all_hits"] = f.box.Status().section(' ', 2, 2).toInt();
}

// Next hits spread over the tree, each in a group of its own.
void TimeNextHits(FindTimer& f, Report& r)
{
    f.Restart();
    f.edit->setText("release 77");
    const int hits = f.box.Status().section(' ', 2, 2).toInt();
    if (hits < 10)
        throw std::runtime_error("find: too few hits for \"release 77\"");
    std::vector<double> next;
    next.reserve(200);
    for (int i = 0; i < 200; ++i)
        next.push_back(f.Timed([&] { f.box.FindNext(); }));
    f.Expect(QString("%1 of %2").arg(200 % hits + 1).arg(hits));
    r["find_next_hits"] = hits;
    std::sort(next.begin(), next.end());
    r["find_next_med_us"] = next[next.size() / 2];
    r["find_next_max_us"] = next.back();
}

} // namespace

Report RunFind(const TInstallation& inst)
{
    Report r;
    DM = new TDM(nullptr, inst);
    DM->Con1->Open();
    {
        auto w = std::make_unique<TFTreeView>(nullptr);
        PaintWatch watch(w->tr->viewport());
        w->DoCreate();
        w->show();
        watch.WaitForPaint();
        // Ctrl+F, as the key does it.
        for (QShortcut* s : w->findChildren<QShortcut*>())
            if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_F))
                emit s->activated();
        kit::TFindBox* box = kit::TFindBox::Of(w.get());
        if (!box)
            throw std::runtime_error("no find box after Ctrl+F");
        FindTimer f{*w, *box};
        TimeFirstAnswers(f, r);
        TimeNextHits(f, r);
        kit::TCloseAction action = kit::TCloseAction::caHide;
        w->FormClose(w.get(), action);
    }
    delete DM;
    DM = nullptr;
    return r;
}

} // namespace bench
