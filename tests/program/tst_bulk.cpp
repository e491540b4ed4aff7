// Fillings by the thousand: the node store filled before anyone watches it
// presents the same tree to a view attached later as to one watching from
// the start, across its storage blocks; a filling in one update (as the
// window's) reaches watchers as one reset, and appends after it one by one;
// records made and freed in bulk keep their own values.
#include "kit/ui/treenodes.h"
#include "UKorvalun.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTreeView>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

using kit::TTreeNode;
using kit::TTreeNodes;

namespace {

// A shape: `tops` top nodes, each with `kids` children, each of those with
// `leaves` children; texts live beside the store, as records' names would.
struct Shaped {
    std::vector<std::unique_ptr<std::string>> texts;
    TTreeNodes items;

    TTreeNode Add(TTreeNode parent, std::string text)
    {
        texts.push_back(std::make_unique<std::string>(std::move(text)));
        return items.AddChildObject(parent, *texts.back(), texts.back().get());
    }
    void Fill(int tops, int kids, int leaves, const std::string& tag = "")
    {
        for (int t = 0; t < tops; ++t) {
            const TTreeNode a = Add({}, tag + "t" + std::to_string(t));
            for (int k = 0; k < kids; ++k) {
                const TTreeNode b = Add(a, tag + "k" + std::to_string(t) + "." + std::to_string(k));
                for (int l = 0; l < leaves; ++l)
                    Add(b, tag + "l" + std::to_string(t) + "." + std::to_string(k) + "." + std::to_string(l));
            }
        }
    }
};

// The tree as a view walks it: through the model alone.
void Walk(const QAbstractItemModel& m, const QModelIndex& parent, int depth, QString& out)
{
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        out += QString(depth, ' ') + i.data().toString() + "\n";
        Walk(m, i, depth + 1, out);
    }
}

QString Walked(const QAbstractItemModel& m)
{
    QString out;
    Walk(m, {}, 0, out);
    return out;
}

} // namespace

class TestBulk : public QObject {
    Q_OBJECT
private slots:
    void unwatchedFillingSeenWhole_data();
    void unwatchedFillingSeenWhole();
    void watchersComeAndGo();
    void viewAttachedAfterTheFilling();
    void fillingInOneUpdate();
    void recordsInBulk_data();
    void recordsInBulk();
    void recordTexts_data();
    void recordTexts();
};

void TestBulk::unwatchedFillingSeenWhole_data()
{
    QTest::addColumn<int>("tops");
    QTest::addColumn<int>("kids");
    QTest::addColumn<int>("leaves");
    // Node counts just below, at and beyond the store's block of 8192.
    QTest::newRow("8191 nodes") << 1 << 1 << 8189;
    QTest::newRow("8192 nodes") << 1 << 1 << 8190;
    QTest::newRow("8193 nodes") << 1 << 1 << 8191;
    QTest::newRow("9000 top nodes") << 9000 << 0 << 0;
    QTest::newRow("three blocks, three levels") << 150 << 12 << 12;
}

void TestBulk::unwatchedFillingSeenWhole()
{
    QFETCH(int, tops);
    QFETCH(int, kids);
    QFETCH(int, leaves);
    Shaped watched, unwatched;
    const int count = tops * (1 + kids * (1 + leaves));
    {
        int announced = 0;
        const auto c = connect(&watched.items, &QAbstractItemModel::rowsInserted, [&] { ++announced; });
        watched.Fill(tops, kids, leaves);
        disconnect(c);
        QCOMPARE(announced, count);
    }
    unwatched.Fill(tops, kids, leaves);
    QCOMPARE(unwatched.items.Count(), count);

    QAbstractItemModelTester tester(&unwatched.items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(Walked(unwatched.items), Walked(watched.items));
    // Every node, in every block, keeps its own text, data and place.
    for (int i = 0; i < count; ++i) {
        const TTreeNode n = unwatched.items.Item(i);
        QCOMPARE(n.Data(), static_cast<void*>(unwatched.texts[static_cast<size_t>(i)].get()));
        QVERIFY(n.Text() == *unwatched.texts[static_cast<size_t>(i)]);
        QCOMPARE(unwatched.items.NodeOf(unwatched.items.IndexOf(n)), n);
    }
    unwatched.items.Clear();
    QCOMPARE(unwatched.items.Count(), 0);
    unwatched.Fill(1, 2, 3, "again ");
    QCOMPARE(Walked(unwatched.items), QString("again t0\n again k0.0\n  again l0.0.0\n  again l0.0.1\n  again "
                                              "l0.0.2\n again k0.1\n  again l0.1.0\n  again l0.1.1\n  again l0.1.2\n"));
}

void TestBulk::watchersComeAndGo()
{
    Shaped s;
    s.Fill(3, 2, 2); // nobody watching
    const TTreeNode top0 = s.items.TopItem(0);
    {
        QSignalSpy about(&s.items, &QAbstractItemModel::rowsAboutToBeInserted);
        s.Add(top0, "late");
        QCOMPARE(about.count(), 1);
        QCOMPARE(about.at(0).at(0).value<QModelIndex>(), s.items.IndexOf(top0));
        QCOMPARE(about.at(0).at(1).toInt(), 2);
    }
    s.Add({}, "unwatched again");
    {
        QSignalSpy done(&s.items, &QAbstractItemModel::rowsInserted);
        s.Add(s.items.TopItem(3), "under the last");
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).value<QModelIndex>(), s.items.IndexOf(s.items.TopItem(3)));
        QCOMPARE(done.at(0).at(1).toInt(), 0);
    }
    QCOMPARE(s.items.rowCount(s.items.IndexOf(top0)), 3);
    QCOMPARE(s.items.TopCount(), 4);
    QAbstractItemModelTester tester(&s.items, QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void TestBulk::viewAttachedAfterTheFilling()
{
    Shaped s;
    s.Fill(20, 10, 10);
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setModel(&s.items);
    view.expandAll();
    int shown = 0;
    for (QModelIndex i = s.items.index(0, 0); i.isValid(); i = view.indexBelow(i))
        ++shown;
    QCOMPARE(shown, s.items.Count());

    // Appends now reach the view: under an expanded node they show at once.
    const TTreeNode k = s.items.TopItem(19).Item(9);
    const TTreeNode added = s.Add(k, "appended");
    const QModelIndex last = s.items.IndexOf(k.Item(9));
    QCOMPARE(view.indexBelow(last), s.items.IndexOf(added));
    QVERIFY(!view.indexBelow(s.items.IndexOf(added)).isValid());
    const TTreeNode top = s.Add({}, "new top");
    QCOMPARE(view.indexBelow(s.items.IndexOf(added)), s.items.IndexOf(top));
}

void TestBulk::fillingInOneUpdate()
{
    // A view and the tester watch from the start, as the window's tree does;
    // the filling inside one update reaches them as one reset.
    Shaped s;
    QTreeView view;
    view.setModel(&s.items);
    QAbstractItemModelTester tester(&s.items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&s.items, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&s.items, &QAbstractItemModel::modelReset);
    {
        kit::TTreeNodes::TUpdate update(s.items);
        s.Fill(30, 5, 5);
        {
            kit::TTreeNodes::TUpdate nested(s.items);
            s.Add({}, "nested");
        }
        QCOMPARE(reset.count(), 0); // not before the outer update ends
    }
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(reset.count(), 1);
    view.expandAll();
    int shown = 0;
    for (QModelIndex i = s.items.index(0, 0); i.isValid(); i = view.indexBelow(i))
        ++shown;
    QCOMPARE(shown, s.items.Count());
    // Afterwards appends are announced one by one again.
    s.Add(s.items.TopItem(0), "after");
    QCOMPARE(inserted.count(), 1);
}

void TestBulk::recordsInBulk_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("order"); // in which records are freed
    QTest::newRow("every other, then the rest") << 20000 << "alternate";
    QTest::newRow("last made, first freed") << 9000 << "reverse";
    QTest::newRow("one") << 1 << "forward";
}

void TestBulk::recordsInBulk()
{
    QFETCH(int, count);
    QFETCH(QString, order);
    auto code = [](int i) { return std::string("C").append(std::to_string(i)); };
    // Some names too long to sit inside the string itself.
    auto name = [](int i) {
        return std::string(i % 2 ? "a name long enough for the heap " : "n").append(std::to_string(i));
    };
    auto make = [&](int i) { return new trec(TKind(i % 3), code(i), name(i)); };
    auto intact = [&](const trec* r, int i) {
        return int(r->Kind) == i % 3 && r->Code() == code(i) && r->Name() == name(i);
    };
    const long before = RecordPool().Live();
    std::vector<trec*> recs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        recs[static_cast<size_t>(i)] = make(i);
    QCOMPARE(RecordPool().Live(), before + count);

    std::vector<int> freeing(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        freeing[static_cast<size_t>(i)] = i;
    if (order == "alternate")
        std::stable_partition(freeing.begin(), freeing.end(), [](int i) { return i % 2 == 0; });
    else if (order == "reverse")
        std::reverse(freeing.begin(), freeing.end());

    // Free half, make as many again into the places freed, and check all.
    const size_t half = freeing.size() / 2;
    for (size_t j = 0; j < half; ++j) {
        delete recs[static_cast<size_t>(freeing[j])];
        recs[static_cast<size_t>(freeing[j])] = nullptr;
    }
    for (size_t j = 0; j < half; ++j)
        recs[static_cast<size_t>(freeing[j])] = make(freeing[j]);
    for (int i = 0; i < count; ++i)
        QVERIFY2(intact(recs[static_cast<size_t>(i)], i), qPrintable(QString::number(i)));

    for (int i : freeing)
        delete recs[static_cast<size_t>(i)];
    QCOMPARE(RecordPool().Live(), before);
    // Once all are gone, records can be made afresh.
    std::unique_ptr<trec> again(make(7));
    QVERIFY(intact(again.get(), 7));
}

// Short texts sit in the record, longer ones apart; each comes back whole,
// on either side of the edge.
void TestBulk::recordTexts_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("both empty") << QByteArray() << QByteArray();
    QTest::newRow("code only") << QByteArray("G000001") << QByteArray();
    QTest::newRow("name only") << QByteArray() << QByteArray("Group 1");
    QTest::newRow("together just fit") << QByteArray("M00001") << QByteArray("Module Inspections!!");
    QTest::newRow("one byte over") << QByteArray("M00001") << QByteArray("Module Inspections!!!");
    QTest::newRow("code alone too long") << QByteArray(27, 'c') << QByteArray("n");
    QTest::newRow("long name") << QByteArray("E01") << QByteArray(300, 'n');
    QTest::newRow("every UTF-8 width") << QByteArray("G'07")
                                       << QByteArray("\xC3\x9C\xE5\x80\x89\xF0\x9F\x93\xA6 Versand");
}

void TestBulk::recordTexts()
{
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, name);
    const long before = RecordPool().Live();
    {
        // Made from strings it may take over, and from views it copies.
        const std::string c = code.toStdString(), n = name.toStdString();
        const std::unique_ptr<trec> taken(new trec(TKind::Entry, std::string(c), std::string(n)));
        const std::unique_ptr<trec> copied(new trec(TKind::Module, std::string_view(c), std::string_view(n)));
        QCOMPARE(RecordPool().Live(), before + 2);
        for (const trec* r : {taken.get(), copied.get()}) {
            QCOMPARE(QByteArray(r->Code().data(), qsizetype(r->Code().size())), code);
            QCOMPARE(QByteArray(r->Name().data(), qsizetype(r->Name().size())), name);
        }
        QCOMPARE(taken->Kind, TKind::Entry);
        QCOMPARE(copied->Kind, TKind::Module);
        QCOMPARE(c, code.toStdString()); // what was only copied is left alone
    }
    QCOMPARE(RecordPool().Live(), before);
}

QTEST_MAIN(TestBulk)
#include "tst_bulk.moc"
