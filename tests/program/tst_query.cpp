// The query component over a real catalog file: text arriving exactly
// whatever its length and alphabet (also with the driver under another name
// and a Latin-1 locale), NULLs, empty results, nested queries on one
// connection, and failures carrying the driver's diagnostics.
#include "testkit.h"

#include <QtTest>

using namespace testkit;

namespace {
std::unique_ptr<kit::TADOQuery> Query(std::initializer_list<std::string> lines)
{
    auto q = std::make_unique<kit::TADOQuery>(nullptr);
    q->Connection = DM->Con1;
    for (const auto& l : lines)
        q->SQL.Add(l);
    return q;
}
} // namespace

class TestQuery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exactText_data();
    void exactText();
    void illFormedReplaced();
    void nullAndEmpty();
    void byName();
    void nestedOnOneConnection();
    void sqlErrorCarriesDriverMessage();
    void failedConnectCanBeRetried();
    void allDiagnosticsInOrder();

private:
    QTemporaryDir hostile_;
    QTemporaryDir dir_;
    std::string file_;
};

void TestQuery::initTestCase()
{
    if (HostileTextRequested()) {
        const QString why = UseHostileText(hostile_);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    file_ = MakeCatalog(dir_, "q.db", std::string(kSchema) + R"(
        CREATE TABLE T (ID INTEGER, V TEXT);
        INSERT INTO ADMMA VALUES ('A1','one'),('A2','two'),('A3','three');
        INSERT INTO FADMMC VALUES ('C1', NULL), ('C2', '');
    )");
}

void TestQuery::exactText_data()
{
    QTest::addColumn<QString>("value");
    // Lengths around the reader's piece size, with characters of every
    // UTF-8 width so that some straddle a piece boundary.
    for (int len : {1, 255, 256, 510, 511, 512, 513, 1023, 2047, 2048, 4001, 70000}) {
        QTest::addRow("ascii %d", len) << QString(len, 'x');
        QTest::addRow("2-byte %d", len) << QString(len, QChar(u'é'));
    }
    QString mixed;
    while (mixed.size() < 9000)
        mixed += QString::fromUtf8("a倉庫😀Ü");
    QTest::newRow("mixed widths 9000") << mixed;
    QTest::newRow("emoji 4001") << QString::fromUtf8("😀").repeated(4001);
    QTest::newRow("CJK 257") << QString::fromUtf8("倉").repeated(257);
    QTest::newRow("quotes and CR LF") << QString("it's \"quoted\"\r\nnext line");
    QTest::newRow("Latin-1 letters and quotes") << QString::fromUtf8("Ä'ß''1 ÿ");
    QTest::newRow("beyond the first plane") << QString::fromUtf8("𝄞 😀 𠀋");
    // 16 MB of every width, a marker at each end: a piece lost or doubled
    // anywhere shows.
    QString huge = "<start>";
    while (huge.size() < (8 << 20))
        huge += QString::fromUtf8("aé倉😀");
    QTest::newRow("16 MB") << huge + "<end>";
}

void TestQuery::exactText()
{
    QFETCH(QString, value);
    const std::string v = value.toStdString();
    QTemporaryDir dir;
    const std::string file =
        MakeCatalog(dir, "t.db", "CREATE TABLE T (V TEXT); INSERT INTO T VALUES (" + kit::QuotedStr(v) + ");");
    DataModule dm(FileCatalog(file));
    auto q = Query({"select V, V as W from T"});
    q->Open();
    QVERIFY(!q->Eof());
    QCOMPARE(q->Fields(0).size(), v.size());
    QVERIFY(q->Fields(0) == v);
    QVERIFY(q->FieldByName("W") == v);
    // The literal carries the value to the engine unchanged.
    auto q2 = Query({"select count(*) from T where V=" + kit::QuotedStr(v)});
    q2->Open();
    QCOMPARE(q2->Fields(0), std::string("1"));
}

// Bytes a catalog holds as text that are not UTF-8 arrive replaced, one
// U+FFFD for each bad sequence, never cutting the text short.
void TestQuery::illFormedReplaced()
{
    QTemporaryDir dir;
    const std::string file = MakeCatalog(
        dir, "bad.db",
        "CREATE TABLE T (V TEXT); INSERT INTO T VALUES (CAST(X'41FF42C3' AS TEXT) || 'z'), (CAST(X'C328' AS TEXT));");
    DataModule dm(FileCatalog(file));
    auto q = Query({"select V from T"});
    q->Open();
    QCOMPARE(q->Fields(0), std::string("A\xEF\xBF\xBD"
                                       "B\xEF\xBF\xBDz"));
    q->Next();
    QCOMPARE(q->Fields(0), std::string("\xEF\xBF\xBD("));
}

void TestQuery::nullAndEmpty()
{
    DataModule dm(FileCatalog(file_));
    auto q = Query({"select MC001, MC002 from FADMMC", " order by MC001"});
    q->Open();
    QCOMPARE(q->RecordCount(), 2);
    QCOMPARE(q->Fields(1), std::string()); // NULL
    q->Next();
    QCOMPARE(q->Fields(1), std::string()); // empty text
    q->Next();
    QVERIFY(q->Eof());
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Fields(0));

    auto none = Query({"select MA001, MA002 from ADMMA where MA001='none'"});
    none->Open();
    QVERIFY(none->Active());
    QVERIFY(none->Eof());
    QCOMPARE(none->FieldCount(), 2);
    QCOMPARE(dm.commands.back(), std::string("select MA001, MA002 from ADMMA where MA001='none'\r\n"));
}

void TestQuery::byName()
{
    DataModule dm(FileCatalog(file_));
    auto q = Query({"select MA002, MA001 from ADMMA order by MA001"});
    q->Open();
    QCOMPARE(q->FieldByName("MA001"), std::string("A1"));
    QCOMPARE(q->FieldByName("ma002"), std::string("one"));
    QCOMPARE(q->Fields(0), std::string("one"));
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->FieldByName("MA003"));
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Fields(2));
}

void TestQuery::nestedOnOneConnection()
{
    DataModule dm(FileCatalog(file_));
    auto outer = Query({"select MA001 from ADMMA order by MA001"});
    outer->Open();
    void* handle = DM->Con1->OdbcHandle();
    QStringList seen;
    while (!outer->Eof()) {
        {
            auto inner = Query({"select MA002 from ADMMA where MA001=" + kit::QuotedStr(outer->Fields(0))});
            inner->Open();
            seen << QString::fromStdString(outer->Fields(0) + "=" + inner->Fields(0));
        }
        outer->Next();
    }
    QCOMPARE(seen, QStringList({"A1=one", "A2=two", "A3=three"}));
    QCOMPARE(DM->Con1->OdbcHandle(), handle); // opened once, stayed open
    QVERIFY(DM->Con1->Connected());
}

void TestQuery::sqlErrorCarriesDriverMessage()
{
    DataModule dm(FileCatalog(file_));
    auto q = Query({"select NOPE from ADMMA"});
    try {
        q->Open();
        QFAIL("no failure raised");
    } catch (const kit::EDatabaseError& e) {
        QVERIFY2(QString(e.what()).contains("no such column: NOPE"), e.what());
    }
    QVERIFY(!q->Active());
    QCOMPARE(DM->Con1->StatementHandles(), 0); // the failed one's freed
    // The connection is still good for the next query.
    auto ok = Query({"select MA001 from ADMMA"});
    ok->Open();
    QCOMPARE(ok->RecordCount(), 3);
    QCOMPARE(DM->Con1->StatementHandles(), 1); // kept for the next query
    for (int i = 0; i < 3; ++i)
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Open());
    ok->Open();
    QCOMPARE(DM->Con1->StatementHandles(), 1);
}

void TestQuery::failedConnectCanBeRetried()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("later.db").toStdString();
    DataModule dm(FileCatalog(path));
    auto q = Query({"select MA001 from ADMMA"});
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Open());
    QVERIFY(!DM->Con1->Connected());
    MakeCatalog(dir, "later.db", std::string(kSchema) + "INSERT INTO ADMMA VALUES ('A','a');");
    q->Open();
    QCOMPARE(q->RecordCount(), 1);
    QVERIFY(DM->Con1->Connected());
}

void TestQuery::allDiagnosticsInOrder()
{
    // FreeTDS reports an unreachable server as two records: both arrive, in
    // its order, one per line, then what was tried.
    TInstallation inst;
    inst.Server = "127.0.0.1," + std::to_string(ClosedPort());
    // No certificate check to set up: on Windows FreeTDS can take none, and
    // the driver's own records are what this is about.
    inst.Encryption.Trust = kit::TServerTrust::Unchecked;
    DataModule dm(inst);
    auto q = Query({"select 1"});
    try {
        q->Open();
        QFAIL("no failure raised");
    } catch (const kit::EDatabaseError& e) {
        const QStringList lines = QString(e.what()).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("[FreeTDS][SQL Server]Unable to connect: "), e.what());
        QCOMPARE(lines[1], QString("[FreeTDS][SQL Server]Unable to connect to data source"));
        QCOMPARE(lines[2], QString::fromStdString("Tried server \"" + inst.Server + "\", catalog \"KORVALUN\"") +
                               ChosenDriverText() + ".");
    }
    QVERIFY(!DM->Con1->Connected());
}

QTEST_MAIN(TestQuery)
#include "tst_query.moc"
