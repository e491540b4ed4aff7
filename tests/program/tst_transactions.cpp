// Transactions on a catalog file: a filling holds one read lock from its
// first query to its end, and none after it, whether it succeeds or fails;
// explicit transactions end however they are ended; the read scope stays out
// of the way where it has nothing to do.
#include "testkit.h"

#include <sqlite3.h>

#include <QtTest>

using namespace testkit;

namespace {

const char* const kWrites = "CREATE TABLE W (X INTEGER);";

// A writer elsewhere, on its own connection, waiting for no lock: SQLITE_OK
// when it could insert a row and commit, else the code that stopped it.
int WriteElsewhere(const std::string& file)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 0);
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO W VALUES (1);", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc;
}

int CountOf(const char* table)
{
    kit::TADOQuery q(nullptr);
    q.Connection = DM->Con1;
    q.SQL.Add(std::string("select count(*) from ") + table);
    q.Open();
    return std::stoi(q.Fields(0));
}

const char* const kRows = "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
                          "INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');";

} // namespace

class TestTransactions : public QObject {
    Q_OBJECT
private slots:
    void fillingHoldsOneLockAndLeavesNone_data();
    void fillingHoldsOneLockAndLeavesNone();
    void explicitEndings_data();
    void explicitEndings();
    void misuse();
    void scopeStaysOut();

private:
    QTemporaryDir dir_;
};

void TestTransactions::fillingHoldsOneLockAndLeavesNone_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("failure"); // empty when the filling succeeds
    QTest::addColumn<QString>("tree");

    QTest::newRow("whole filling") << std::string(kSchema).c_str() + QString(kRows) +
                                          "INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A2');"
                                   << ""
                                   << "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n0|A2|Beta\n  1|C2|Two\n    2|B2|y\n";
    QTest::newRow("fails in the second query's text")
        << "CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);"
           "CREATE TABLE FADMMB (MB001 TEXT, MB002 TEXT, MB003 TEXT);" +
               QString(kRows)
        << "no such column: MB004"
        << "0|A1|Alpha\n";
    QTest::newRow("fails while reading a later entry's rows")
        << std::string(kSchema).c_str() + QString(kRows) +
               "INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A2'),('B3','{bad','C2','A2');"
               "ALTER TABLE FADMMB RENAME TO FADMMB_DATA;"
               "CREATE VIEW FADMMB AS SELECT MB001, CASE WHEN MB002 LIKE '{%' THEN json(MB002) ELSE MB002 END AS MB002,"
               " MB003, MB004 FROM FADMMB_DATA;"
        << "malformed JSON"
        << "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n0|A2|Beta\n  1|C2|Two\n";
}

void TestTransactions::fillingHoldsOneLockAndLeavesNone()
{
    QFETCH(QString, sql);
    QFETCH(QString, failure);
    QFETCH(QString, tree);
    const std::string file =
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kWrites) + sql.toStdString());
    DataModule dm(FileCatalog(file));
    // Between the queries of the filling, a writer cannot commit.
    std::vector<int> between;
    DM->Con1->OnCommand = [&](std::string_view) {
        if (DM->Con1->Connected() && DM->Con1->InTransaction())
            between.push_back(WriteElsewhere(file));
    };
    Window w(nullptr);
    QString caught;
    try {
        w.FillTree();
    } catch (const kit::EDatabaseError& e) {
        caught = QString::fromStdString(e.what());
    }
    QVERIFY2(failure.isEmpty() ? caught.isEmpty() : caught.contains(failure), qPrintable(caught));
    QCOMPARE(PrintTree(w.tr->Items), tree);
    QVERIFY(between.size() >= 2);
    for (size_t i = 1; i < between.size(); ++i) // before the first query nothing was read
        QCOMPARE(between[i], SQLITE_BUSY);

    // Afterwards nothing holds the writer up, and each statement is its own again.
    QVERIFY(!DM->Con1->InTransaction());
    DM->Con1->OnCommand = nullptr;
    const int written = CountOf("W");
    QCOMPARE(WriteElsewhere(file), SQLITE_OK);
    QCOMPARE(CountOf("W"), written + 1);
    QCOMPARE(WriteElsewhere(file), SQLITE_OK);
    QCOMPARE(CountOf("W"), written + 2);
}

void TestTransactions::explicitEndings_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("commit") << "commit";
    QTest::newRow("rollback") << "rollback";
    QTest::newRow("closing the connection") << "close";
}

void TestTransactions::explicitEndings()
{
    QFETCH(QString, ending);
    const std::string file =
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kWrites) + kSchema + kRows);
    DataModule dm(FileCatalog(file));
    kit::TADOConnection* c = DM->Con1;
    QVERIFY(!c->Connected());
    c->BeginTrans(); // opens the connection it needs
    QVERIFY(c->Connected());
    QVERIFY(c->InTransaction());
    QCOMPARE(CountOf("ADMMA"), 2);
    QCOMPARE(CountOf("FADMMC"), 2);
    QCOMPARE(WriteElsewhere(file), SQLITE_BUSY);

    if (ending == "commit")
        c->CommitTrans();
    else if (ending == "rollback")
        c->RollbackTrans();
    else
        c->Close();
    QVERIFY(!c->InTransaction());
    QCOMPARE(WriteElsewhere(file), SQLITE_OK);
    // The next queries run one transaction each.
    QCOMPARE(CountOf("W"), 1);
    QCOMPARE(WriteElsewhere(file), SQLITE_OK);
    QCOMPARE(CountOf("W"), 2);
}

void TestTransactions::misuse()
{
    {
        const std::string file = MakeCatalog(dir_, "misuse.db", std::string(kWrites) + kSchema + kRows);
        DataModule dm(FileCatalog(file));
        kit::TADOConnection* c = DM->Con1;
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, c->CommitTrans());
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, c->RollbackTrans());
        c->BeginTrans();
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, c->BeginTrans());
        QVERIFY(c->InTransaction()); // the first one is still open
        QCOMPARE(CountOf("ADMMA"), 2);
        QCOMPARE(WriteElsewhere(file), SQLITE_BUSY);
        c->CommitTrans();
        QCOMPARE(WriteElsewhere(file), SQLITE_OK);
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, c->CommitTrans());
    }
    // A catalog that cannot be opened: no transaction either.
    DataModule missing(FileCatalog(dir_.filePath("absent.db").toStdString()));
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, DM->Con1->BeginTrans());
    QVERIFY(!DM->Con1->InTransaction());
    QVERIFY(!DM->Con1->Connected());
    QVERIFY(!QFileInfo::exists(dir_.filePath("absent.db")));
}

void TestTransactions::scopeStaysOut()
{
    // Inside a transaction already open, the scope neither ends nor nests it.
    {
        const std::string file = MakeCatalog(dir_, "scope.db", std::string(kWrites) + kSchema + kRows);
        DataModule dm(FileCatalog(file));
        DM->Con1->BeginTrans();
        {
            kit::TReadScope scope(DM->Con1);
            QCOMPARE(CountOf("ADMMA"), 2);
        }
        QVERIFY(DM->Con1->InTransaction());
        QCOMPARE(WriteElsewhere(file), SQLITE_BUSY);
        DM->Con1->RollbackTrans();
        QCOMPARE(WriteElsewhere(file), SQLITE_OK);
    }
    // On a server it sends nothing and so does not even connect.
    {
        const ClosedPort closed;
        TInstallation inst;
        inst.Server = "127.0.0.1," + std::to_string(closed.Port());
        DataModule dm(inst);
        {
            kit::TReadScope scope(DM->Con1);
            QVERIFY(!DM->Con1->Connected());
        }
        QVERIFY(!DM->Con1->InTransaction());
        QVERIFY(dm.commands.empty());
    }
}

QTEST_MAIN(TestTransactions)
#include "tst_transactions.moc"
