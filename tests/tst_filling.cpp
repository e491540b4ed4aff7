// Filling the tree from real catalog files: the tree each catalog gives,
// the exact command texts sent, and what a failure leaves behind.
#include "testkit.h"

#include <QFileInfo>
#include <QtTest>

using namespace testkit;

// Each test builds its own catalog in the shared folder, fills a window from it and compares the
// tree, the commands or the error. Qt Test runs the slots in the order declared and calls a
// _data() slot first to get the rows for its test. RecordPool() is shared by the whole process, so
// a test that fills nodes also frees their records before it ends; otherwise the next test's count
// would start too high.
class TestFilling : public QObject {
    Q_OBJECT
private slots:
    void tree_data();
    void tree();
    void commandTexts();
    void failureMidway_data();
    void failureMidway();
    void missingCatalogFile();
    void serverUnreachable();

private:
    // Shared by the tests, so file names must differ: the data tag plus ".db", or a fixed name
    // such as commands.db.
    QTemporaryDir dir_;
};

// Lists the same rows as AddFillingCases() in tests/testkit.cpp without calling it, so a case
// changed here does not change there.
void TestFilling::tree_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("queries");

    // The ADMMA query still runs, hence one query and no nodes.
    QTest::newRow("empty ADMMA") << "" << "" << 1;
    QTest::newRow("kind-0 row tied to nothing")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|Alpha\n  1|C1|Module\n    2|B1|Entry\n0|A2|Beta\n" << 1 + 2 + 1;
    QTest::newRow("code with a single quote")
        << "INSERT INTO ADMMA VALUES ('O''Neil','Quoted');"
           "INSERT INTO FADMMC VALUES ('C''1','Mod''ule');"
           "INSERT INTO FADMMB VALUES ('B''1','It''s','C''1','O''Neil');"
        << "0|O'Neil|Quoted\n  1|C'1|Mod'ule\n    2|B'1|It's\n" << 3;
    // Both FADMMB rows name C1, but the lookup asks only which codes occur, so C1 becomes one
    // node. B1 and B2 then come from a single entries query, sorted by MB001 and not by insertion.
    QTest::newRow("repeated ties listed once, entries each")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B2','Second','C1','A1'),('B1','First','C1','A1');"
        << "0|A1|Alpha\n  1|C1|Module\n    2|B1|First\n    2|B2|Second\n" << 3;
    QTest::newRow("two FADMMC rows with one MC001")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha');"
           "INSERT INTO FADMMC VALUES ('C1','One'),('C1','Two');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|Alpha\n  1|C1|One\n    2|B1|Entry\n  1|C1|Two\n    2|B1|Entry\n" << 4;
    // Three levels of counting: one ADMMA row, two C1 nodes and an entries query for each, 1 + 1 +
    // 2 = 4.
    QTest::newRow("FADMMC row under two kind-0 nodes")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
           "INSERT INTO FADMMC VALUES ('C1','Shared'),('C2','Unused');"
           "INSERT INTO FADMMB VALUES ('B1','Of alpha','C1','A1'),('B2','Of beta','C1','A2');"
        << "0|A1|Alpha\n  1|C1|Shared\n    2|B1|Of alpha\n0|A2|Beta\n  1|C1|Shared\n    2|B2|Of beta\n"
        << 5;
    // The NULL names print as nothing after the last bar, as in "0|A1|".
    QTest::newRow("NULL name and NULL code")
        << "INSERT INTO ADMMA VALUES (NULL,'No code'),('A1',NULL);"
           "INSERT INTO FADMMC VALUES ('C1',NULL),('C2','Tied to empty');"
           "INSERT INTO FADMMB VALUES ('B1',NULL,'C1','A1'),('B2','Empty code','C2','');"
        << "0||No code\n  1|C2|Tied to empty\n    2|B2|Empty code\n0|A1|\n  1|C1|\n    2|B1|\n" << 5;
    // Nothing merges equal codes: both A1 rows become nodes, and each repeats the lookups and gets
    // its own copy of the subtree, so 1 + 2 + 2 = 5.
    QTest::newRow("duplicate MA001")
        << "INSERT INTO ADMMA VALUES ('A1','First'),('A1','Second');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|First\n  1|C1|Module\n    2|B1|Entry\n0|A1|Second\n  1|C1|Module\n    2|B1|Entry\n" << 5;
    // Rows go in out of order at every level, so a query without its ORDER BY would show up here.
    // Only A1 has ties: three ADMMA lookups and three entries queries follow the first query, 7 in
    // all.
    QTest::newRow("order by each query's ORDER BY")
        << "INSERT INTO ADMMA VALUES ('A3','c'),('A1','a'),('A2','b');"
           "INSERT INTO FADMMC VALUES ('C9','z'),('C1','x'),('C5','y');"
           "INSERT INTO FADMMB VALUES ('B9','9','C9','A1'),('B3','3','C1','A1'),('B1','1','C9','A1'),"
           "('B2','2','C5','A1');"
        << "0|A1|a\n  1|C1|x\n    2|B3|3\n  1|C5|y\n    2|B2|2\n  1|C9|z\n    2|B1|1\n    2|B9|9\n0|A2|b\n0|A3|c\n"
        << 1 + 3 + 3;
    QTest::newRow("non-ASCII names and codes")
        << "INSERT INTO ADMMA VALUES ('Ä1','Überblick');"
           "INSERT INTO FADMMC VALUES ('倉1','倉庫');"
           "INSERT INTO FADMMB VALUES ('😀','Lächeln 😀','倉1','Ä1');"
        << "0|Ä1|Überblick\n  1|倉1|倉庫\n    2|😀|Lächeln 😀\n" << 3;
    // No FADMMB rows, so two queries are enough: ADMMA and the lookup for A1.
    const QString longName(10000, QChar(u'é'));
    QTest::newRow("name of 10,000 characters")
        << "INSERT INTO ADMMA VALUES ('A1','" + longName + "');" << "0|A1|" + longName + "\n" << 2;
}

void TestFilling::tree()
{
    QFETCH(QString, rows);
    QFETCH(QString, expected);
    QFETCH(int, queries);
    const std::string file = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"),
                                         std::string(kSchema) + rows.toStdString());
    // Must come before the window is filled, as the filling goes through DM; being declared first,
    // it is also destroyed after the window.
    DataModule dm(FileCatalog(file));
    Window w(nullptr);
    w.FillTree({});
    QCOMPARE(PrintTree(w.tr->Items), expected);
    QCOMPARE(int(dm.commands.size()), queries);
    // The filling leaves the connection open when it succeeds.
    QVERIFY(DM->Con1->Connected());
    // One record for each node, no more: a record left by an earlier test or leaked by the filling
    // would make the two differ.
    const long before = RecordPool().Live();
    QCOMPARE(before, long(w.tr->Items.Count()));
    w.FreeNodeData();
    QCOMPARE(RecordPool().Live(), 0L);
}

// Pins the command texts down to the line ends and blanks, and their depth-first order. A'1 comes
// before A2, because the quote sorts below the digit 2, so its lookup and both of its entries
// queries run before A2 is looked up. B2 and B3 share C2 and need one query between them, and A2
// has no ties, so it ends with its lookup: five texts in all.
void TestFilling::commandTexts()
{
    const std::string file = MakeCatalog(dir_, "commands.db", std::string(kSchema) + R"(
        INSERT INTO ADMMA VALUES ('A2','Beta'),('A''1','Alpha');
        INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
        INSERT INTO FADMMB VALUES ('B1','x','C1','A''1'),('B2','y','C2','A''1'),('B3','z','C2','A''1');
    )");
    DataModule dm(FileCatalog(file));
    Window w(nullptr);
    w.FillTree({});
    // A'1 appears as 'A''1' wherever it is put into a text.
    const std::vector<std::string> expected = {
        "select MA001,MA002 from ADMMA\r\n order by MA001\r\n",
        "SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\nWHERE MB004='A''1'\r\n"
        "GROUP BY MB003) \r\nORDER BY MC001\r\n",
        "select MB001,MB002 from FADMMB\r\n where MB003='C1'\r\n and MB004='A''1'\r\n order by MB001\r\n",
        "select MB001,MB002 from FADMMB\r\n where MB003='C2'\r\n and MB004='A''1'\r\n order by MB001\r\n",
        "SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\nWHERE MB004='A2'\r\n"
        "GROUP BY MB003) \r\nORDER BY MC001\r\n",
    };
    QCOMPARE(dm.commands, expected);
    w.FreeNodeData();
}

void TestFilling::failureMidway_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("kept");

    // Added after the tables are created, in the first two cases with a FADMMB that lacks a
    // column. ADMMA and FADMMC are complete, so the failure has to come from a query that touches
    // FADMMB.
    const QString rows = "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
                         "INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');";
    // MB004 is first needed by the lookup under A1. The A1 node already exists by then and is
    // kept, while A2 is never reached.
    QTest::newRow("FADMMB lacks MB004")
        << "CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);"
           "CREATE TABLE FADMMB (MB001 TEXT, MB002 TEXT, MB003 TEXT);" + rows
        << "no such column: MB004" << "0|A1|Alpha\n";
    // The lookup uses only MB003 and MB004 and succeeds, so C1 is added; the entries query then
    // asks for MB001 and fails.
    QTest::newRow("FADMMB lacks MB001")
        << "CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);"
           "CREATE TABLE FADMMB (MB002 TEXT, MB003 TEXT, MB004 TEXT);" + rows +
               "INSERT INTO FADMMB VALUES ('x','C1','A1');"
        << "no such column: MB001" << "0|A1|Alpha\n  1|C1|One\n";
    // A value that fails only when its row is read: the failure comes deep
    // in the second kind-0 entry, after nodes of every kind.
    QTest::newRow("bad row in the second entry")
        << std::string(kSchema).c_str() + rows +
               "INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A2'),('B3','{bad','C2','A2');"
               "ALTER TABLE FADMMB RENAME TO FADMMB_DATA;"
               "CREATE VIEW FADMMB AS SELECT MB001, CASE WHEN MB002 LIKE '{%' THEN json(MB002) ELSE MB002 END AS MB002,"
               " MB003, MB004 FROM FADMMB_DATA;"
        << "malformed JSON" << "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n0|A2|Beta\n  1|C2|Two\n";
}

void TestFilling::failureMidway()
{
    QFETCH(QString, sql);
    QFETCH(QString, message);
    QFETCH(QString, kept);
    const std::string file = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), sql.toStdString());
    DataModule dm(FileCatalog(file));
    Window w(nullptr);
    const QString caught = FillMessage(w);
    // Looks for the message inside the text, because the driver may put its own prefix before
    // SQLite's words.
    QVERIFY2(caught.contains(message), qPrintable(caught));
    // A failure does not roll the tree back: nodes added before it stay, with their records.
    QCOMPARE(PrintTree(w.tr->Items), kept);
    // The query objects of the interrupted passes are gone already.
    for (int i = 0; i < w.ComponentCount(); ++i)
        QVERIFY(!dynamic_cast<kit::TADOQuery*>(w.Components(i)));
    // Frees the records but leaves the nodes, so their data must be null afterwards, or a later
    // read would follow a dangling pointer.
    w.FreeNodeData();
    QCOMPARE(RecordPool().Live(), 0L);
    for (int i = 0; i < w.tr->Items.Count(); ++i)
        QVERIFY(!w.tr->Items.Item(i).Data());
}

void TestFilling::missingCatalogFile()
{
    // The folder is missing as well as the file, so SQLite could not have created it even if
    // asked.
    const QString path = dir_.filePath("absent/none.db");
    DataModule dm(FileCatalog(path.toStdString()));
    Window w(nullptr);
    const QString caught = FillMessage(w);
    qInfo().noquote() << caught;
    QVERIFY2(!caught.isEmpty(), "no failure raised");
    // The file's absence has to be reported first and by its full path, ahead of any other text in
    // the message.
    QVERIFY2(caught.startsWith("The catalog file " + path + " does not exist\n"), qPrintable(caught));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(w.tr->Items.Count(), 0);
    QVERIFY(!DM->Con1->Connected());
    // Nothing is created beside an existing folder either.
    const QString path2 = dir_.filePath("none.db");
    // This time the folder exists, and SQLite by default creates a missing file when it opens one.
    // Open() has to throw and leave no file behind.
    DM->Con1->ConnectionString = "Provider=SQLOLEDB.1;Data Source=" + path2.toStdString();
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, DM->Con1->Open());
    QVERIFY(!QFileInfo::exists(path2));
}

void TestFilling::serverUnreachable()
{
    TInstallation inst;
    // The port was free a moment ago, so the connection is refused at once rather than timing out.
    inst.Server = "127.0.0.1," + std::to_string(ClosedPort());
    DataModule dm(inst);
    Window w(nullptr);
    const QString caught = FillMessage(w);
    qInfo().noquote() << caught;
    QVERIFY2(caught.contains("Unable to connect", Qt::CaseInsensitive), qPrintable(caught));
    QCOMPARE(w.tr->Items.Count(), 0);
    QVERIFY(!DM->Con1->Connected());
    // The connection fails before the first query gets as far as OnCommand.
    QVERIFY(dm.commands.empty()); // no text was sent
}

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included below it.
QTEST_MAIN(TestFilling)
#include "tst_filling.moc"
