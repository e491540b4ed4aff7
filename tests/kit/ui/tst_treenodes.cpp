// The tree control's node store: overall order whatever the order of
// appends, the model it presents to views (checked by Qt's model tester),
// and labels edited in place kept apart from the records.
#include "kit/ui/treenodes.h"

#include <QAbstractItemModelTester>
#include <QtTest>

#include <memory>
#include <string>

using kit::TTreeNode;
using kit::TTreeNodes;

namespace {

// Texts live as long as the test's nodes, as records' names would.
struct Fixture {
    std::vector<std::string> texts;
    TTreeNodes items;
    Fixture() { texts.reserve(64); }
    TTreeNode Add(TTreeNode parent, std::string text)
    {
        texts.push_back(std::move(text));
        return items.AddChildObject(parent, texts.back(), &texts.back());
    }
};

QString Print(const TTreeNodes& items)
{
    QString out;
    for (int i = 0; i < items.Count(); ++i) {
        const TTreeNode n = items.Item(i);
        out += QString(n.Level() * 2, ' ') + QString::fromUtf8(n.Text().data(), qsizetype(n.Text().size())) + "\n";
    }
    return out;
}

// The same walk through the model alone, as a view sees it.
void PrintModel(const QAbstractItemModel& m, const QModelIndex& parent, int depth, QString& out)
{
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        out += QString(depth * 2, ' ') + i.data().toString() + "\n";
        PrintModel(m, i, depth + 1, out);
    }
}

// Data a store releases: texts on the heap, counted while they live.
int liveTexts = 0;
void FreeText(void* data)
{
    delete static_cast<std::string*>(data);
    --liveTexts;
}
TTreeNode AddOwned(TTreeNodes& items, TTreeNode parent, const char* text)
{
    auto* owned = new std::string(text);
    ++liveTexts;
    return items.AddChildObject(parent, *owned, owned);
}

} // namespace

class TestTreeNodes : public QObject {
    Q_OBJECT
private slots:
    void overallOrder_data();
    void overallOrder();
    void modelUnderTester();
    void editedLabelStaysApart();
    void clearingDataForgetsText();
    void storeReleasesItsData_data();
    void storeReleasesItsData();
};

void TestTreeNodes::overallOrder_data()
{
    QTest::addColumn<QString>("script"); // "name<parent>" per append, parent by name, "-" for none
    QTest::addColumn<QString>("expected");
    QTest::newRow("appends in overall order") << "a<- b<a c<b d<a e<-"
                                              << "a\n  b\n    c\n  d\ne\n";
    QTest::newRow("child added to an earlier top node") << "a<- b<- c<a"
                                                        << "a\n  c\nb\n";
    QTest::newRow("grandchild added after a sibling's subtree") << "a<- b<a c<a d<b e<c f<b"
                                                                << "a\n  b\n    d\n    f\n  c\n    e\n";
    QTest::newRow("top level only") << "x<- y<- z<-"
                                    << "x\ny\nz\n";
    QTest::newRow("two parents' children interleaved")
        << "a<- b<- a1<a b1<b a2<a b2<b a3<a b3<b a4<a b4<b a5<a b5<b"
        << "a\n  a1\n  a2\n  a3\n  a4\n  a5\nb\n  b1\n  b2\n  b3\n  b4\n  b5\n";
}

void TestTreeNodes::overallOrder()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    Fixture f;
    QAbstractItemModelTester tester(&f.items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QHash<QString, TTreeNode> byName;
    for (const QString& step : script.split(' ')) {
        const auto parts = step.split('<');
        byName[parts[0]] = f.Add(parts[1] == "-" ? TTreeNode() : byName.value(parts[1]), parts[0].toStdString());
    }
    QCOMPARE(Print(f.items), expected);
    QString viaModel;
    PrintModel(f.items, {}, 0, viaModel);
    QCOMPARE(viaModel, expected);
    // Each position maps to a distinct node whose data is its own.
    QSet<const void*> seen;
    for (int i = 0; i < f.items.Count(); ++i)
        seen.insert(f.items.Item(i).Data());
    QCOMPARE(seen.size(), f.items.Count());
    QVERIFY(!f.items.Item(f.items.Count()));
    QVERIFY(!f.items.Item(-1));
}

void TestTreeNodes::modelUnderTester()
{
    Fixture f;
    QAbstractItemModelTester tester(&f.items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&f.items, &QAbstractItemModel::rowsInserted);
    const TTreeNode a = f.Add({}, "a");
    const TTreeNode b = f.Add(a, "b");
    f.Add(b, "c");
    f.Add({}, "d");
    f.Add(a, "e"); // after b's subtree
    QCOMPARE(inserted.count(), 5);
    QCOMPARE(inserted.at(4).at(0).value<QModelIndex>(), f.items.IndexOf(a));
    QCOMPARE(inserted.at(4).at(1).toInt(), 1);

    for (int i = 0; i < f.items.Count(); ++i) {
        const TTreeNode n = f.items.Item(i);
        const QModelIndex idx = f.items.IndexOf(n);
        QCOMPARE(f.items.NodeOf(idx), n);
        QCOMPARE(idx.row(), n.Index());
        QCOMPARE(bool(f.items.flags(idx) & Qt::ItemNeverHasChildren), n.Count() == 0);
        QVERIFY(f.items.flags(idx) & Qt::ItemIsEditable);
    }
    QCOMPARE(f.items.rowCount(f.items.IndexOf(a)), 2);
    QCOMPARE(f.items.TopCount(), 2);
    f.items.Clear();
    QCOMPARE(f.items.Count(), 0);
    QCOMPARE(f.items.rowCount(), 0);
    f.Add({}, "again");
    QCOMPARE(Print(f.items), QString("again\n"));
}

void TestTreeNodes::editedLabelStaysApart()
{
    Fixture f;
    const TTreeNode a = f.Add({}, "Überblick");
    const QModelIndex idx = f.items.IndexOf(a);
    QCOMPARE(idx.data().toString(), QString("Überblick"));
    QVERIFY(f.items.setData(idx, "renamed"));
    QCOMPARE(idx.data().toString(), QString("renamed"));
    QCOMPARE(idx.data(Qt::EditRole).toString(), QString("renamed"));
    QCOMPARE(f.texts[0], std::string("Überblick"));
    QCOMPARE(a.Text(), std::string_view("Überblick"));
}

void TestTreeNodes::clearingDataForgetsText()
{
    Fixture f;
    const TTreeNode a = f.Add({}, "kept while data lives");
    a.SetData(nullptr);
    QVERIFY(!a.Data());
    QVERIFY(a.Text().empty());
    QCOMPARE(f.items.IndexOf(a).data().toString(), QString());
}

void TestTreeNodes::storeReleasesItsData_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("shown"); // the store printed afterwards; "-" when gone
    QTest::addColumn<int>("alive");     // of its 3 texts and the 2 of a store aside

    QTest::newRow("cleared") << "Clear"
                             << "" << 2;
    QTest::newRow("data freed, nodes kept") << "FreeAllData"
                                            << "\n  \n\n"
                                            << 2;
    QTest::newRow("gone") << "destroyed"
                          << "-" << 2;
    // A tree built aside and put in place: the shown store holds the new
    // nodes, and the one aside the old, whose texts go with it.
    QTest::newRow("taken from the store aside") << "Take"
                                                << "x\n  y\n"
                                                << 5;
}

// A store told how releases its nodes' data once, whichever way they go.
void TestTreeNodes::storeReleasesItsData()
{
    QFETCH(QString, how);
    QFETCH(QString, shown);
    QFETCH(int, alive);
    liveTexts = 0;
    {
        auto items = std::make_unique<TTreeNodes>();
        QAbstractItemModelTester tester(items.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(items.get(), &QAbstractItemModel::modelReset);
        items->FreeData = FreeText;
        AddOwned(*items, AddOwned(*items, {}, "a"), "b");
        AddOwned(*items, {}, "c");
        auto aside = std::make_unique<TTreeNodes>();
        aside->FreeData = FreeText;
        AddOwned(*aside, AddOwned(*aside, {}, "x"), "y");
        if (how == "Take")
            items->Take(*aside);
        else if (how == "Clear")
            items->Clear();
        else if (how == "FreeAllData")
            items->FreeAllData();
        else
            items.reset();
        QCOMPARE(liveTexts, alive);
        QCOMPARE(items ? Print(*items) : QString("-"), shown);
        if (how == "Take") {
            QCOMPARE(reset.count(), 1); // views take the new tree in one reset
            QCOMPARE(Print(*aside), QString("a\n  b\nc\n"));
            aside.reset();
            QCOMPARE(liveTexts, 2);
        }
        if (how == "FreeAllData") {
            items->FreeAllData(); // nothing left to release twice
            QCOMPARE(liveTexts, 2);
        }
    }
    QCOMPARE(liveTexts, 0);
}

QTEST_MAIN(TestTreeNodes)
#include "tst_treenodes.moc"
