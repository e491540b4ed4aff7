// The query component over a real catalog file: text arriving exactly
// whatever its length and alphabet (also with the driver under another name
// and a Latin-1 locale), NULLs, empty results, nested queries on one
// connection, and failures carrying the driver's diagnostics. Statements
// read ahead on the connection's thread: their results in order, a failure
// told where it is reached with nothing sent after it, a reading ended by
// its query, its connection, a Cancel or a statement's own timeout, each
// statement bounded on its own. Each on a connection of its own, made as
// the program makes one, without the program's data module.
#include "catalogkit.h"

#include "kit/core/abort.h"
#include "kit/data/connection.h"
#include "kit/data/driverthread.h"
#include "kit/data/query.h"
#include "kit/data/sqltext.h"
#include "kit/sqlserver/sqlserverhook.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace testkit;

namespace {
const std::string kTried = "Tried the catalog here.";

// A connection of its own to a catalog file, or to a server when server
// names one, and the command texts it sent (on the connection's thread:
// read them once nothing runs).
struct Db {
    kit::TADOConnection con{nullptr};
    std::vector<std::string> commands;
    explicit Db(const std::string& file, const std::string& server = {})
    {
        kit::TConnectionTarget t;
        if (server.empty()) {
            t.IsFile = true;
            t.Driver = drivers.file;
            t.File = file;
        } else {
            t.Hook = &kit::SqlServerHook();
            t.Driver = drivers.server;
            t.Server = server;
            t.Database = "KORVALUN";
            t.IntegratedLogin = true;
            // No certificate check to set up: on Windows FreeTDS can take
            // none, and the driver's own records are what a server is for here.
            t.Encryption.Trust = kit::TServerTrust::Unchecked;
        }
        con.SetTarget(t);
        con.Tried = kTried;
        con.OnCommand = [this](std::string_view t) { commands.emplace_back(t); };
    }
    std::unique_ptr<kit::TADOQuery> Query(std::initializer_list<std::string> lines)
    {
        auto q = std::make_unique<kit::TADOQuery>(nullptr);
        q->Connection = &con;
        for (const auto& l : lines)
            q->SQL.Add(l);
        return q;
    }
};

// A result's rows, "a,b;c,d".
QString Printed(kit::TADOQuery& q)
{
    QStringList rows;
    for (; !q.Eof(); q.Next()) {
        QStringList fields;
        for (int i = 0; i < q.FieldCount(); ++i)
            fields << QString::fromStdString(q.Fields(i));
        rows << fields.join(',');
    }
    return rows.join(';');
}

// Every result read ahead, printed, in order; the failure that NextRecordset
// threw at the end in failure ("abort" for a Cancel), empty when none.
QStringList Results(kit::TADOQuery& q, QString& failure)
{
    QStringList out;
    failure.clear();
    try {
        while (q.NextRecordset())
            out << Printed(q);
    } catch (const kit::EAbort&) {
        failure = "abort";
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        if (failure.isEmpty())
            failure = "(empty failure)";
    }
    return out;
}

// What follow sends after a row of the result of texts[master]:
// templates[master] with each {NAME} replaced by the row's NAME, quoted.
kit::TADOQuery::TFollow FollowOf(const QStringList& templates)
{
    kit::TADOQuery::TFollow follow;
    for (const QString& t : templates) {
        std::vector<std::string>& pieces = follow.Pieces.emplace_back();
        for (const QString& piece : t.split(QRegularExpression("[{}]")))
            pieces.push_back(piece.toStdString());
    }
    return follow;
}

// The connection's OnCommand (on its thread): every text seen, in order;
// the throwAt'th (from 0) throws once seen, and each calls seen(index).
struct Sent {
    std::mutex m;
    QStringList texts;
    int throwAt = -1;
    std::function<void(int)> seen;
    explicit Sent(kit::TADOConnection& c)
    {
        c.OnCommand = [this](std::string_view t) {
            int n;
            {
                const std::lock_guard lock(m);
                n = int(texts.size());
                texts << QString::fromUtf8(t.data(), qsizetype(t.size()));
            }
            if (seen)
                seen(n);
            if (n == throwAt)
                throw kit::EDatabaseError("refused by the command hook");
        };
    }
    QStringList Texts()
    {
        const std::lock_guard lock(m);
        return texts;
    }
    int Count() { return int(Texts().size()); }
    // Waits (up to 10 s) until count texts were seen.
    bool WaitFor(int count)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Count() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Count() >= count;
    }
};

// Waits (up to 10 s) until flag is set; whether it was.
bool WaitUntil(const std::atomic<bool>& flag)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return flag;
}

// The statements a reading ahead sends, the results read before the one
// without end among them, and how many are sent up to that one.
struct Statements {
    std::vector<std::string> texts;
    QStringList results;
    int sends = 0;
};

const char* const kEndless = "select count(*) from ENDLESS";
// Well under the 20 s a statement without end is bounded by where a test
// stops it at once, however loaded the machine.
constexpr int kUnwaited = 10000;
const QString kTimedOut = "The query did not finish within %1 seconds (the command timeout), and was stopped.";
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
    void aheadInOrder_data();
    void aheadInOrder();
    void aheadFailureWhereReached_data();
    void aheadFailureWhereReached();
    void aheadEndedInFlight_data();
    void aheadEndedInFlight();
    void aheadWaitedForByAnotherOpen();
    void aheadEachStatementBounded_data();
    void aheadEachStatementBounded();
    void aheadLeftBehind();

private:
    // A statement on file_ that takes about ms milliseconds.
    std::string Slow(int ms) const;
    // Of "A" (ADMMA's codes), "slow" (Slow(300)) and "endless".
    Statements Made(const QStringList& names) const;
    QTemporaryDir hostile_;
    QTemporaryDir dir_;
    std::string file_;
    double rowsPerMs_ = 0; // of ENDLESS, as counted here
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
        INSERT INTO FADMMB VALUES ('B1','Entry one','C1','A1'), ('B2','Entry two','C1','A1'),
                                  ('B3','Entry three','C2','A2');
        CREATE VIEW ENDLESS AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n;
    )");
    // How fast the engine counts here and now, for statements that take a
    // given time: the quickest of a few runs.
    Db db(file_);
    constexpr int kRows = 200000;
    auto q = db.Query({"select count(*) from (select i from ENDLESS limit " + std::to_string(kRows) + ")"});
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        q->Open();
        QCOMPARE(q->Fields(0), std::to_string(kRows));
        rowsPerMs_ = std::max(rowsPerMs_, kRows / std::max(1.0, double(t.nsecsElapsed()) / 1e6));
    }
}

std::string TestQuery::Slow(int ms) const
{
    return "select count(*) from (select i from ENDLESS limit " + std::to_string(qint64(rowsPerMs_ * ms)) + ")";
}

Statements TestQuery::Made(const QStringList& names) const
{
    const std::string slow = Slow(300);
    const QString slowResult = QString::number(qint64(rowsPerMs_ * 300));
    Statements s;
    int endlessAt = -1;
    for (const QString& name : names) {
        if (name == "endless")
            endlessAt = int(s.texts.size());
        s.texts.push_back(name == "A" ? "select MA001 from ADMMA order by MA001" : name == "slow" ? slow : kEndless);
        if (endlessAt < 0)
            s.results << (name == "A" ? "A1;A2;A3" : slowResult);
    }
    s.sends = endlessAt < 0 ? int(s.texts.size()) : endlessAt + 1;
    return s;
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
    Db db(file);
    auto q = db.Query({"select V, V as W from T"});
    q->Open();
    QVERIFY(!q->Eof());
    QCOMPARE(q->Fields(0).size(), v.size());
    QVERIFY(q->Fields(0) == v);
    QVERIFY(q->FieldByName("W") == v);
    // The literal carries the value to the engine unchanged.
    auto q2 = db.Query({"select count(*) from T where V=" + kit::QuotedStr(v)});
    q2->Open();
    QCOMPARE(q2->Fields(0), std::string("1"));
}

// Bytes a catalog holds as text that are not UTF-8 arrive replaced, one
// U+FFFD for each bad sequence, never cutting the text short; a bad byte
// is found wherever it stands, the last bytes of a longer value too.
void TestQuery::illFormedReplaced()
{
    QTemporaryDir dir;
    const std::string file = MakeCatalog(dir, "bad.db",
                                         "CREATE TABLE T (V TEXT); INSERT INTO T VALUES "
                                         "(CAST(X'41FF42C3' AS TEXT) || 'z'), (CAST(X'C328' AS TEXT)), "
                                         "('abcdefghi' || CAST(X'FF' AS TEXT)), "
                                         "('abcdefghijklmnop' || CAST(X'FF' AS TEXT));");
    Db db(file);
    auto q = db.Query({"select V from T"});
    q->Open();
    QCOMPARE(q->Fields(0), std::string("A\xEF\xBF\xBD"
                                       "B\xEF\xBF\xBDz"));
    q->Next();
    QCOMPARE(q->Fields(0), std::string("\xEF\xBF\xBD("));
    q->Next();
    QCOMPARE(q->Fields(0), std::string("abcdefghi\xEF\xBF\xBD"));
    q->Next();
    QCOMPARE(q->Fields(0), std::string("abcdefghijklmnop\xEF\xBF\xBD"));
}

void TestQuery::nullAndEmpty()
{
    Db db(file_);
    auto q = db.Query({"select MC001, MC002 from FADMMC", " order by MC001"});
    q->Open();
    QCOMPARE(q->RecordCount(), 2);
    QCOMPARE(q->Fields(1), std::string()); // NULL
    q->Next();
    QCOMPARE(q->Fields(1), std::string()); // empty text
    q->Next();
    QVERIFY(q->Eof());
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Fields(0));

    auto none = db.Query({"select MA001, MA002 from ADMMA where MA001='none'"});
    none->Open();
    QVERIFY(none->Active());
    QVERIFY(none->Eof());
    QCOMPARE(none->FieldCount(), 2);
    QCOMPARE(db.commands.back(), std::string("select MA001, MA002 from ADMMA where MA001='none'\r\n"));
}

void TestQuery::byName()
{
    Db db(file_);
    auto q = db.Query({"select MA002, MA001 from ADMMA order by MA001"});
    q->Open();
    QCOMPARE(q->FieldByName("MA001"), std::string("A1"));
    QCOMPARE(q->FieldByName("ma002"), std::string("one"));
    QCOMPARE(q->Fields(0), std::string("one"));
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->FieldByName("MA003"));
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Fields(2));
}

void TestQuery::nestedOnOneConnection()
{
    Db db(file_);
    auto outer = db.Query({"select MA001 from ADMMA order by MA001"});
    outer->Open();
    void* handle = db.con.OdbcHandle();
    QStringList seen;
    while (!outer->Eof()) {
        {
            auto inner = db.Query({"select MA002 from ADMMA where MA001=" + kit::QuotedStr(outer->Fields(0))});
            inner->Open();
            seen << QString::fromStdString(outer->Fields(0) + "=" + inner->Fields(0));
        }
        outer->Next();
    }
    QCOMPARE(seen, QStringList({"A1=one", "A2=two", "A3=three"}));
    QCOMPARE(db.con.OdbcHandle(), handle); // opened once, stayed open
    QVERIFY(db.con.Connected());
}

void TestQuery::sqlErrorCarriesDriverMessage()
{
    Db db(file_);
    auto q = db.Query({"select NOPE from ADMMA"});
    try {
        q->Open();
        QFAIL("no failure raised");
    } catch (const kit::EDatabaseError& e) {
        QVERIFY2(QString(e.what()).contains("no such column: NOPE"), e.what());
    }
    QVERIFY(!q->Active());
    QCOMPARE(db.con.StatementHandles(), 0); // the failed one's freed
    // The connection is still good for the next query.
    auto ok = db.Query({"select MA001 from ADMMA"});
    ok->Open();
    QCOMPARE(ok->RecordCount(), 3);
    QCOMPARE(db.con.StatementHandles(), 1); // kept for the next query
    for (int i = 0; i < 3; ++i)
        QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Open());
    ok->Open();
    QCOMPARE(db.con.StatementHandles(), 1);
}

void TestQuery::failedConnectCanBeRetried()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("later.db").toStdString();
    Db db(path);
    auto q = db.Query({"select MA001 from ADMMA"});
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, q->Open());
    QVERIFY(!db.con.Connected());
    MakeCatalog(dir, "later.db", std::string(kSchema) + "INSERT INTO ADMMA VALUES ('A','a');");
    q->Open();
    QCOMPARE(q->RecordCount(), 1);
    QVERIFY(db.con.Connected());
}

void TestQuery::allDiagnosticsInOrder()
{
    // FreeTDS reports an unreachable server as two records: both arrive, in
    // its order, one per line, then what was tried.
    const ClosedPort closed;
    Db db({}, "127.0.0.1," + std::to_string(closed.Port()));
    auto q = db.Query({"select 1"});
    try {
        q->Open();
        QFAIL("no failure raised");
    } catch (const kit::EDatabaseError& e) {
        const QStringList lines = QString(e.what()).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("[FreeTDS][SQL Server]Unable to connect: "), e.what());
        QCOMPARE(lines[1], QString("[FreeTDS][SQL Server]Unable to connect to data source"));
        QCOMPARE(lines[2], QString::fromStdString(kTried));
    }
    QVERIFY(!db.con.Connected());
}

void TestQuery::aheadInOrder_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("follow"); // templates, per text (FollowOf); none for no follow
    QTest::addColumn<QStringList>("results");

    QTest::newRow("texts alone, in order")
        << QStringList{"select MA002 from ADMMA where MA001='A2'", "select MC001 from FADMMC order by MC001",
                       "select MA001, MA002 from ADMMA order by MA001"}
        << QStringList() << QStringList{"two", "C1;C2", "A1,one;A2,two;A3,three"};
    QTest::newRow("each row followed, one by nothing")
        << QStringList{"select MA001 from ADMMA order by MA001"}
        << QStringList{"select MB001, MB002 from FADMMB where MB004={MA001} order by MB001"}
        << QStringList{"A1;A2;A3", "B1,Entry one;B2,Entry two", "B3,Entry three", ""};
    QTest::newRow("each text its own follow, by a name in other case")
        << QStringList{"select MA001 from ADMMA where MA001 in ('A1','A3') order by MA001",
                       "select MC001 from FADMMC order by MC001"}
        << QStringList{"select count(*) from FADMMB where MB004={ma001}",
                       "select MB001 from FADMMB where MB003={Mc001} order by MB001"}
        << QStringList{"A1;A3", "2", "0", "C1;C2", "B1;B2", "B3"};
    // A bad follow for the text without rows: never made, never sent.
    QTest::newRow("a text without rows") << QStringList{"select MA001 from ADMMA where MA001='none'",
                                                        "select MA002 from ADMMA where MA001='A1'"}
                                         << QStringList{"select NOPE from NOWHERE",
                                                        "select count(*) from FADMMB where MB002 like '%' || {MA002}"}
                                         << QStringList{"", "one", "1"};
    QTest::newRow("nothing to read") << QStringList() << QStringList{"select NOPE"} << QStringList();
}

void TestQuery::aheadInOrder()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, follow);
    QFETCH(QStringList, results);
    Db db(file_);
    Sent sent(db.con);
    auto q = db.Query({});
    // Wider results read before on the same query: what is read next into
    // their room shows nothing of them.
    q->OpenAhead({"select MA001, MA002, 'x', 'y' from ADMMA", "select * from FADMMB"},
                 FollowOf({"select MA001, MA002, 'z' from ADMMA where MA001={MA001}", "select 1"}));
    QString failure;
    QCOMPARE(Results(*q, failure).size(), 8);
    QCOMPARE(failure, QString());
    const int before = sent.Count();

    std::vector<std::string> t;
    for (const QString& text : texts)
        t.push_back(text.toStdString());
    q->OpenAhead(t, FollowOf(follow));
    QVERIFY(q->WaitAhead());
    // Each statement is a result of its own, none current before NextRecordset.
    QCOMPARE(q->RecordCount(), 0);
    QCOMPARE(Results(*q, failure), results);
    QCOMPARE(failure, QString());
    QCOMPARE(sent.Count() - before, int(results.size()));
    if (!texts.isEmpty())
        QCOMPARE(sent.Texts().value(before), texts[0]); // sent exactly as given
    QVERIFY(!q->NextRecordset());
    QCOMPARE(db.con.StatementHandles(), 1);
}

void TestQuery::aheadFailureWhereReached_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("follow");
    QTest::addColumn<int>("throwAt"); // the statement (from 0) whose OnCommand throws, -1 none
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("message");

    const QStringList three{"select MA001 from ADMMA order by MA001", "select MC001 from FADMMC order by MC001",
                            "select MA002 from ADMMA where MA001='A3'"};
    const QStringList entries{"select MB001 from FADMMB where MB004={MA001} order by MB001"};
    QTest::newRow("bad SQL in the middle") << QStringList{three[0], "select NOPE from ADMMA", three[2]} << QStringList()
                                           << -1 << QStringList{"A1;A2;A3"} << "no such column: NOPE";
    QTest::newRow("a table missing, first") << QStringList{"select X from MISSING", three[0]} << QStringList() << -1
                                            << QStringList() << "no such table: MISSING";
    QTest::newRow("bad SQL last") << QStringList{three[0], three[1], "select from"} << QStringList() << -1
                                  << QStringList{"A1;A2;A3", "C1;C2"} << "syntax error";
    QTest::newRow("a follow statement bad, between others")
        << QStringList{three[0], three[1]} << QStringList{entries[0], "select NOPE from FADMMB where MB003={MC001}"}
        << -1 << QStringList{"A1;A2;A3", "B1;B2", "B3", "", "C1;C2"} << "no such column: NOPE";
    QTest::newRow("follow asks its row for a field it has not")
        << QStringList{three[0], three[1]} << QStringList{"select MB001 from FADMMB where MB004={MX001}"} << -1
        << QStringList{"A1;A2;A3"} << "Field 'MX001' not found";
    QTest::newRow("OnCommand throws for the first")
        << three << QStringList() << 0 << QStringList() << "refused by the command hook";
    QTest::newRow("OnCommand throws for the second")
        << three << QStringList() << 1 << QStringList{"A1;A2;A3"} << "refused by the command hook";
    QTest::newRow("OnCommand throws for a follow statement")
        << three << entries << 3 << QStringList{"A1;A2;A3", "B1;B2", "B3"} << "refused by the command hook";
}

// The results before a failure are read; NextRecordset onto it throws it,
// told as Open tells its failures; nothing after it was sent.
void TestQuery::aheadFailureWhereReached()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, follow);
    QFETCH(int, throwAt);
    QFETCH(QStringList, results);
    QFETCH(QString, message);
    Db db(file_);
    Sent sent(db.con);
    sent.throwAt = throwAt;
    auto q = db.Query({});
    std::vector<std::string> t;
    for (const QString& text : texts)
        t.push_back(text.toStdString());
    q->OpenAhead(t, FollowOf(follow));
    QVERIFY(!q->WaitAhead()); // said, not thrown: it is told where it is reached
    QString failure;
    QCOMPARE(Results(*q, failure), results);
    QVERIFY2(failure.contains(message), qPrintable(failure));
    QVERIFY2(failure.contains(QString::fromStdString("\n" + kTried)), qPrintable(failure));
    // Sent: one statement for each result, then the failing one (but where
    // follow failed before making it).
    const bool unsent = message.startsWith("Field");
    QCOMPARE(sent.Count(), int(results.size()) + (unsent ? 0 : 1));
    QVERIFY(!q->NextRecordset()); // told once

    // The connection goes on.
    sent.throwAt = -1;
    auto ok = db.Query({"select count(*) from ADMMA"});
    ok->Open();
    QCOMPARE(ok->Fields(0), std::string("3"));
    QCOMPARE(db.con.StatementHandles(), 1);
}

void TestQuery::aheadEndedInFlight_data()
{
    QTest::addColumn<QString>("how");
    for (const char* how : {"Close", "destroyed", "OpenAhead again", "RollbackTrans", "CommitTrans", "read scope ends",
                            "connection Close"})
        QTest::newRow(how) << how;
}

// A reading still running (a statement without end) is stopped by its
// query's end and by its connection's next step of its own: at once, what
// it read dropped, nothing after it sent, the connection fit for the next.
void TestQuery::aheadEndedInFlight()
{
    QFETCH(QString, how);
    Db db(file_);
    db.con.CommandTimeout = 20;
    Sent sent(db.con);
    auto q = db.Query({});
    auto scope = how == "read scope ends" ? std::make_unique<kit::TReadScope>(&db.con) : nullptr;
    if (how.endsWith("Trans"))
        db.con.BeginTrans();
    q->OpenAhead({"select MA001 from ADMMA order by MA001", kEndless, "select 1"}, {});
    QVERIFY(sent.WaitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // well in it

    QElapsedTimer clock;
    clock.start();
    if (how == "Close")
        q->Close();
    else if (how == "destroyed")
        q.reset();
    else if (how == "OpenAhead again")
        q->OpenAhead({"select MC001 from FADMMC order by MC001"}, {});
    else if (how == "RollbackTrans")
        db.con.RollbackTrans();
    else if (how == "CommitTrans")
        db.con.CommitTrans();
    else if (how == "read scope ends")
        scope.reset();
    else
        db.con.Close();
    // Stopped, not waited for: the statement would run its 20 s bound.
    QVERIFY2(clock.elapsed() < kUnwaited, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!db.con.InTransaction());

    if (q) {
        QString failure;
        const QStringList left = Results(*q, failure);
        QCOMPARE(failure, QString());
        QCOMPARE(left, how == "OpenAhead again" ? QStringList{"C1;C2"} : QStringList());
    }
    QCOMPARE(sent.Texts().mid(0, 3),
             QStringList({"select MA001 from ADMMA order by MA001", kEndless}) +
                 (how == "OpenAhead again" ? QStringList{"select MC001 from FADMMC order by MC001"} : QStringList()));
    QCOMPARE(db.con.StatementHandles(), how == "OpenAhead again" ? 1 : 0);
    // Nothing of it runs on: the next query is answered at once.
    clock.restart();
    auto next = db.Query({"select count(*) from ADMMA"});
    next->Open();
    QCOMPARE(next->Fields(0), std::string("3"));
    QVERIFY2(clock.elapsed() < kUnwaited, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(db.con.StatementHandles(), 1);
}

// Another query's Open on the connection waits for a reading in flight,
// which keeps what it read.
void TestQuery::aheadWaitedForByAnotherOpen()
{
    Db db(file_);
    Sent sent(db.con);
    auto ahead = db.Query({});
    const std::string slow = Slow(300);
    ahead->OpenAhead({slow, "select MA001 from ADMMA order by MA001"},
                     FollowOf({"select 1", "select MB001 from FADMMB where MB004={MA001} order by MB001"}));
    auto q = db.Query({"select MC001 from FADMMC order by MC001"});
    q->Open();
    QCOMPARE(Printed(*q), QString("C1;C2"));
    QCOMPARE(sent.Count(), 7);
    QCOMPARE(sent.Texts().back(), QString("select MC001 from FADMMC order by MC001\r\n"));
    QVERIFY(ahead->WaitAhead());
    QString failure;
    QCOMPARE(Results(*ahead, failure),
             QStringList({QString::number(qint64(rowsPerMs_ * 300)), "1", "A1;A2;A3", "B1;B2", "B3", ""}));
    QCOMPARE(failure, QString());
}

void TestQuery::aheadEachStatementBounded_data()
{
    // "A": ADMMA's codes; "slow": a statement of about 300 ms; "endless": one without end.
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("timeout");     // CommandTimeout, seconds
    QTest::addColumn<bool>("cancel");     // WhileWaiting throws EAbort once the endless one is sent
    QTest::addColumn<QString>("failure"); // "" none, "timeout", "abort"
    QTest::addColumn<int>("minMs");       // the whole reading's time, at least
    QTest::addColumn<int>("lastMin");     // the last statement's, from when it was sent to the end
    QTest::addColumn<int>("lastMax");     // and less

    // A bound is 1 s, and the half second Deadline adds. Each statement well
    // within its own, together well past one: not stopped. Twenty, so that
    // together they are past it even when the machine runs them twice as
    // fast as it did when they were measured. (A machine slow enough to
    // take one past its bound fails the row by its timeout.)
    const QStringList many(20, "slow");
    QTest::newRow("each within the timeout, together past it") << many << 1 << false << "" << 1700 << 0 << kUnwaited;
    // Its bound counted from its own start, however long those before took:
    // not before it, and not left to run on.
    QTest::newRow("one past the timeout, after others") << QStringList{"A", "slow", "slow", "slow", "endless", "A"} << 1
                                                        << false << "timeout" << 0 << 1450 << kUnwaited;
    QTest::newRow("cancelled in the middle")
        << QStringList{"A", "slow", "endless", "A"} << 20 << true << "abort" << 0 << 0 << kUnwaited;
}

void TestQuery::aheadEachStatementBounded()
{
    QFETCH(QStringList, texts);
    QFETCH(int, timeout);
    QFETCH(bool, cancel);
    QFETCH(QString, failure);
    QFETCH(int, minMs);
    QFETCH(int, lastMin);
    QFETCH(int, lastMax);
    const Statements statements = Made(texts);
    const int sends = statements.sends;
    Db db(file_);
    db.con.CommandTimeout = timeout;
    Sent sent(db.con);
    auto q = db.Query({"select 1"});
    q->Open(); // connected before: what follows times the reading alone
    const int before = sent.Count();

    QElapsedTimer clock;
    std::atomic<qint64> lastSent{-1};
    // The first statement waits until OpenAhead has returned: one that
    // waited for the reading would hold it here until the wait gave up.
    std::atomic<bool> handedOver{false}, waitedFor{false};
    sent.seen = [&](int n) {
        if (n == before)
            waitedFor = !WaitUntil(handedOver);
        if (n - before == sends - 1)
            lastSent = clock.elapsed();
    };
    if (cancel)
        db.con.WhileWaiting = [&] {
            if (lastSent >= 0)
                throw kit::EAbort();
        };
    clock.start();
    q->OpenAhead(statements.texts, {});
    handedOver = true;
    QCOMPARE(q->WaitAhead(), failure.isEmpty());
    QVERIFY(!waitedFor);
    const qint64 took = clock.elapsed();
    const qint64 last = took - lastSent;
    QString got;
    QCOMPARE(Results(*q, got), statements.results);
    if (failure == "timeout")
        QVERIFY2(got.startsWith(kTimedOut.arg(timeout)), qPrintable(got));
    else
        QCOMPARE(got, failure);
    QVERIFY2(took >= minMs, qPrintable(QString::number(took)));
    QVERIFY2(lastSent >= 0 && last >= lastMin && last < lastMax, qPrintable(QString("%1 of %2").arg(last).arg(took)));
    // Nothing sent after the statement stopped.
    QCOMPARE(sent.Count() - before, sends);
    db.con.WhileWaiting = nullptr;
    q->SQL.Clear();
    q->SQL.Add("select count(*) from ADMMA");
    q->Open();
    QCOMPARE(q->Fields(0), std::string("3"));
    QCOMPARE(db.con.StatementHandles(), 1);
}

// A statement that answers neither its timeout nor the stop in time (held
// here in OnCommand, on the connection's thread, as a driver may hold it)
// is left behind: the query fails with the timeout and keeps what was read
// before it, the connection goes on, and the reading left, once it ends,
// touches nothing of the query, even gone, and sends nothing more. (The
// hook it is held in is the connection's own, which stays till then.)
void TestQuery::aheadLeftBehind()
{
    auto db = std::make_unique<Db>(file_);
    db->con.CommandTimeout = 1;
    Sent sent(db->con);
    std::atomic<bool> release{false};
    sent.seen = [&](int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (n == 1 && !release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    auto q = db->Query({});
    q->OpenAhead({"select MA001 from ADMMA order by MA001", "select 1"},
                 FollowOf({"select MB001 from FADMMB where MB004={MA001} order by MB001"}));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!q->WaitAhead());
    // The bound, then the stop's grace.
    QVERIFY2(clock.elapsed() >= 1500 + kit::TDriverThread::kGrace.count() - 100,
             qPrintable(QString::number(clock.elapsed())));
    QString failure;
    QCOMPARE(Results(*q, failure), QStringList{"A1;A2;A3"});
    QVERIFY2(failure.startsWith(kTimedOut.arg(1)), qPrintable(failure));
    auto next = db->Query({"select count(*) from ADMMA"});
    next->Open();
    QCOMPARE(next->Fields(0), std::string("3"));
    QCOMPARE(db->con.StatementHandles(), 1);
    const int sentBefore = sent.Count();

    q.reset();
    next.reset();
    release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // what the reading left does, done
    QCOMPARE(sent.Count(), sentBefore);
    QCOMPARE(sent.Texts().value(1), QString("select MB001 from FADMMB where MB004='A1' order by MB001"));
    db.reset();
}

QTEST_MAIN(TestQuery)
#include "tst_query.moc"
