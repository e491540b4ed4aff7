// The batched filling over the loopback TDS server, against the one-by-one
// filling on the same server: the same tree for every catalog of the
// filling's table, from the same statements (each sent once, many to a
// request), the same nodes kept when a statement fails or the filling is
// cancelled, and the setting that turns it on.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/core/abort.h"
#include "kit/settings/settings.h"

#include <QFile>
#include <QTimer>
#include <QJsonArray>
#include <QtTest>

#include <algorithm>

using namespace testkit;

namespace {

struct Filled {
    QString tree;
    QString message;        // the failure's, empty when none
    QStringList statements; // as the server recorded them, in order
    int requests = 0;       // batches the server got for them
};

// Fills once over a fresh server on the catalog, one by one or batched.
Filled Fill(const std::string& catalog, bool batched, const QTemporaryDir& dir)
{
    Filled f;
    Server server(catalog, {}, dir);
    if (!server.port)
        return f;
    TInstallation inst = server.Installation();
    inst.Batched = batched;
    {
        DataModule dm(inst);
        Window w(nullptr);
        f.message = FillMessage(w);
        f.tree = PrintTree(w.tr->Items);
    }
    if (RecordPool().Live() != 0)
        f.message += " (records left after the window went)";
    for (const QJsonObject& b : server.Events("batch")) {
        if (b.value("housekeeping").toBool())
            continue;
        ++f.requests;
        if (b.contains("statements"))
            for (const auto& s : b.value("statements").toArray())
                f.statements << s.toString();
        else
            f.statements << b.value("sql").toString();
    }
    return f;
}

// Presses Cancel in the filling's progress window, as a person would, while
// the program waits for the answer to its query n (as --fail-batch counts:
// the program sends nothing else).
struct CancelAt : QObject {
    CancelAt(const DataModule& dm, int n, QString how) : dm(dm), n(n), how(std::move(how))
    {
        connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
        timer.start(10);
    }
    void Poll()
    {
        if (at >= 0 || dm.sent.load() < n)
            return;
        if (QWidget* w = ShownProgress()) {
            at = dm.sent.load();
            CancelProgress(w, how);
        }
    }
    const DataModule& dm;
    const int n;
    const QString how; // "button", "esc" or "close"
    int at = -1;       // the queries sent when Cancel was pressed
    QTimer timer;
};

QStringList Sorted(QStringList l)
{
    l.sort();
    return l;
}

} // namespace

class TestBatched : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void tree_data();
    void tree();
    void failureMidway_data();
    void failureMidway();
    void manyBatches();
    void cancelMidway_data();
    void cancelMidway();
    void setting_data();
    void setting();

private:
    // The tree a filling keeps when the server fails its query-th request.
    QString FailedTree(const std::string& file, bool batched, int query);
    QTemporaryDir dir_;
};

QString TestBatched::FailedTree(const std::string& file, bool batched, int query)
{
    Server server(file, {"--fail-batch", QString::number(query)}, dir_);
    if (!server.port)
        return "the failing server did not start";
    TInstallation inst = server.Installation();
    inst.Batched = batched;
    DataModule dm(inst);
    Window w(nullptr);
    if (FillMessage(w).isEmpty())
        return "the failing server's query did not fail";
    return PrintTree(w.tr->Items);
}

void TestBatched::initTestCase()
{
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
}

void TestBatched::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestBatched::tree_data() { AddFillingCases(); }

void TestBatched::tree()
{
    QFETCH(QString, rows);
    QFETCH(QString, expected);
    QFETCH(int, queries);
    const std::string file =
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kSchema) + rows.toStdString());
    const Filled one = Fill(file, false, dir_);
    const Filled many = Fill(file, true, dir_);
    QCOMPARE(one.message, QString());
    QCOMPARE(many.message, QString());
    QCOMPARE(one.tree, expected);
    QCOMPARE(many.tree, one.tree);
    QCOMPARE(one.statements.size(), queries);
    QCOMPARE(one.requests, queries);
    // Every statement the server ran is one of the one-by-one filling's,
    // each once; the top pass first, alone.
    QCOMPARE(Sorted(many.statements), Sorted(one.statements));
    QCOMPARE(many.statements.value(0), one.statements.value(0));
    // The top pass, the nested passes' batch, the kind-2 steps' batch.
    const int kind1 = int(std::count_if(one.statements.begin(), one.statements.end(),
                                        [](const QString& s) { return s.startsWith("SELECT MC001"); }));
    const int kind2 = queries - 1 - kind1;
    QCOMPARE(many.requests, 1 + (kind1 > 0) + (kind2 > 0));
}

void TestBatched::failureMidway_data() { AddFailureCases(); }

// A statement failing in a batch: the failure is reported, and the nodes
// kept are those the one-by-one filling keeps when that statement fails.
void TestBatched::failureMidway()
{
    QFETCH(QString, sql);
    QFETCH(QString, kept);
    const std::string file = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), sql.toStdString());
    const Filled one = Fill(file, false, dir_);
    const Filled many = Fill(file, true, dir_);
    QVERIFY2(!one.message.isEmpty(), "the filling did not fail");
    QCOMPARE(one.tree, kept);
    // The same failure, told the same way (but for the server's port).
    QCOMPARE(many.message.section('\n', 0, 0), one.message.section('\n', 0, 0));
    QCOMPARE(many.message.count('\n'), one.message.count('\n'));
    QCOMPARE(many.tree, one.tree);
}

// More kind-0 rows and more kind-1 rows than one batch takes: bounded
// batches, the same tree.
void TestBatched::manyBatches()
{
    std::string sql = kSchema;
    sql += "INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');";
    for (int i = 0; i < 130; ++i) {
        const std::string a = 'A' + std::to_string(1000 + i);
        sql += "INSERT INTO ADMMA VALUES ('" + a + "','Group " + a + "');";
        sql += "INSERT INTO FADMMB VALUES ('B" + a + "','x','C1','" + a + "'),('B" + a + "y','y','C2','" + a + "');";
    }
    const std::string file = MakeCatalog(dir_, "many.db", sql);
    const Filled one = Fill(file, false, dir_);
    const Filled many = Fill(file, true, dir_);
    QCOMPARE(one.message, QString());
    QCOMPARE(many.message, QString());
    QCOMPARE(one.requests, 1 + 130 + 260);
    QCOMPARE(many.tree, one.tree);
    QCOMPARE(Sorted(many.statements), Sorted(one.statements));
    // Runs of 100 kind-0 rows: 100 then 30 nested passes, with 200 and 60
    // kind-2 steps in batches of at most 100.
    QCOMPARE(many.requests, 1 + (1 + 2) + (1 + 1));
}

void TestBatched::cancelMidway_data()
{
    QTest::addColumn<bool>("batched");
    QTest::addColumn<int>("query");
    QTest::addColumn<int>("more");    // entries added under the first group's first module
    QTest::addColumn<QString>("how"); // the Cancel button, Esc, or closing the window
    // 130 groups: batched, the top pass, then for the first 100 groups their
    // nested passes and two batches of steps, then the last 30's.
    QTest::newRow("one by one, in the fifth query") << false << 5 << 0 << "button";
    QTest::newRow("one by one, in the fifth query, Esc") << false << 5 << 0 << "esc";
    QTest::newRow("one by one, in the fifth query, window closed") << false << 5 << 0 << "close";
    // The first group's nodes take long enough to append that Cancel is
    // often pressed then, while the fifth query, read ahead, is answered.
    QTest::newRow("one by one, while the first group is appended") << false << 5 << 200000 << "button";
    QTest::newRow("batched, in the first steps") << true << 3 << 0 << "button";
    QTest::newRow("batched, after four answered requests") << true << 5 << 0 << "button";
}

// Cancel while a query is answered keeps what a failure of that query keeps.
void TestBatched::cancelMidway()
{
    QFETCH(bool, batched);
    QFETCH(int, query);
    QFETCH(int, more);
    QFETCH(QString, how);
    std::string sql = kSchema;
    sql += "INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');";
    for (int i = 0; i < 130; ++i) {
        const std::string a = 'A' + std::to_string(1000 + i);
        sql += "INSERT INTO ADMMA VALUES ('" + a + "','Group " + a + "');";
        sql += "INSERT INTO FADMMB VALUES ('B" + a + "','x','C1','" + a + "'),('B" + a + "y','y','C2','" + a + "');";
    }
    sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(more) +
           ") INSERT INTO FADMMB SELECT 'BA1000x'||i,'z','C1','A1000' FROM n WHERE i<=" + std::to_string(more) + ";";
    const std::string file = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), sql);

    QString kept;
    int at = -1;
    {
        // Slow enough that the window is up before the query comes.
        Server server(file, {"--latency", "400"}, dir_);
        QVERIFY(server.port);
        TInstallation inst = server.Installation();
        inst.Batched = batched;
        DataModule dm(inst);
        Window w(nullptr);
        CancelAt cancel(dm, query, how);
        bool aborted = false;
        try {
            w.FillTree();
        } catch (const kit::EAbort&) {
            aborted = true;
        }
        QVERIFY(aborted);
        at = cancel.at;
        kept = PrintTree(w.tr->Items);
        // The first 100 groups whole, and the next group's node, appended before its query.
        if (batched && at == 5)
            QCOMPARE(w.tr->Items.Count(), 100 * 5 + 1);
        // Closing releases what a cancelled filling kept, as it releases a whole tree.
        QVERIFY(w.close());
        QCOMPARE(RecordPool().Live(), 0L);
    }
    // A loaded machine may see Cancel only once the next query, read
    // ahead, is on its way: what is kept is then that query's failure's.
    QVERIFY2(at >= query, qPrintable(QString::number(at)));
    QCOMPARE(kept, FailedTree(file, batched, at));
}

void TestBatched::setting_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("batched");
    QTest::addColumn<QString>("error"); // part of the settings failure, or empty

    QTest::newRow("not given") << "[Catalog]\nServer=db\n" << false << "";
    QTest::newRow("yes") << "[Catalog]\nServer=db\n[Filling]\nBatched=yes\n" << true << "";
    QTest::newRow("No") << "[Catalog]\nServer=db\n[Filling]\nBatched=No\n" << false << "";
    QTest::newRow("a catalog file") << "[Catalog]\nFile=x.db\n[Filling]\nBatched=yes\n" << false << "";
    QTest::newRow("neither") << "[Filling]\nBatched=1\n" << false << "line 2: [Filling] Batched is \"1\"";
}

void TestBatched::setting()
{
    QFETCH(QString, ini);
    QFETCH(bool, batched);
    QFETCH(QString, error);
    const QString path = dir_.filePath("korvalun.ini");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
    f.close();
    try {
        const TInstallation inst = TInstallation::FromFile(path.toStdString());
        QVERIFY2(error.isEmpty(), "the setting was taken");
        TDM dm(nullptr, inst);
        QCOMPARE(dm.BatchedFilling, batched);
    } catch (const kit::ESettingsError& e) {
        QVERIFY2(!error.isEmpty() && QString(e.what()).contains(error), e.what());
    }
}

QTEST_MAIN(TestBatched)
#include "tst_batched.moc"
