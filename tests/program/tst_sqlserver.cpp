// The SQL Server path end to end: our components, unixODBC and the FreeTDS
// driver against a loopback TDS server (tests/tds) that answers from a
// catalog file and checks a real Kerberos login from a private realm.
#include "tdsfixture.h"
#include "testkit.h"

#include <QElapsedTimer>
#include <QtTest>

#ifdef _WIN32
#include "kit/core/winapi.h"
#else
#include <iconv.h>
#endif

#include <cstdlib>
#include <stdexcept>

using namespace testkit;

namespace {

const char* const kCatalog = R"(
INSERT INTO ADMMA VALUES ('A1','Überblick'),('A''2','倉庫'),('A3',NULL),('A4','Unused');
INSERT INTO FADMMC VALUES ('C1','Orders'),('C2','Lächeln 😀'),('C3','Never tied');
INSERT INTO FADMMB VALUES ('B1','Create','C1','A1'),('B2','Change','C1','A1'),('B3','x','C2','A1'),
  ('B4','Quote''s','C2','A''2'),('B5',NULL,'C1','A3');
)";

// Every character a code page holds, from 0x20 on in byte order, as the C
// library's converter reads its one- and two-byte sequences (two-byte only
// for a code page that has them). Leaves out the euro sign of CP936 (0x80):
// the driver reads that code page as GB18030, which has none there, and
// gives '?' whichever calls carry the text.
QString CodePageText(const char* codepage)
{
    const bool cp936 = std::string_view(codepage) == "CP936";
#ifdef _WIN32
    // Windows' own tables, where the driver's converter is out of reach.
    // They also map what the C library's leaves undefined: the C1 controls
    // a single-byte code page lacks, and private use for a two-byte one's
    // user-defined areas.
    const UINT cp = static_cast<UINT>(std::atoi(codepage + 2));
    QString out;
    auto take = [&](std::string seq) {
        wchar_t w[4];
        if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, seq.data(), int(seq.size()), w, 4) != 1)
            return;
        const QChar ch(static_cast<char16_t>(w[0]));
        if ((ch >= QChar(0x80) && ch <= QChar(0x9F)) || (ch >= QChar(0xE000) && ch <= QChar(0xF8FF)) ||
            (cp936 && ch == QChar(0x20AC)))
            return;
        out += ch;
    };
#else
    iconv_t cd = iconv_open("UTF-8", codepage);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("no converter for ") + codepage);
    QString out;
    auto take = [&](std::string seq) {
        char buf[8];
        char* in = seq.data();
        char* o = buf;
        size_t inLeft = seq.size(), outLeft = sizeof buf;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1) || inLeft)
            return;
        const QString ch = QString::fromUtf8(buf, o - buf);
        if (ch.size() == 1 && !(cp936 && ch == QChar(0x20AC)))
            out += ch;
    };
#endif
    for (int b = 0x20; b <= 0xFF; ++b)
        if (b != 0x7F)
            take(std::string(1, char(b)));
    if (cp936)
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x40; trail <= 0xFE; ++trail)
                if (trail != 0x7F)
                    take({char(lead), char(trail)});
#ifndef _WIN32
    iconv_close(cd);
#endif
    return out;
}

} // namespace

class TestSqlServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fullFilling();
    void integratedLogin();
    void noTicketNoLogin();
    void exactText_data();
    void exactText();
    void faults_data();
    void faults();

private:
    QTemporaryDir hostile_;
    QTemporaryDir dir_;
    std::string catalog_;
};

void TestSqlServer::initTestCase()
{
    if (HostileTextRequested()) {
        const QString why = UseHostileText(hostile_);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // Only the private registrations are in effect.
        const QStringList installed = InstalledDrivers();
        QVERIFY2(installed.contains(QString::fromStdString(drivers.server)), qPrintable(installed.join(", ")));
        QVERIFY2(!installed.contains("FreeTDS", Qt::CaseInsensitive), qPrintable(installed.join(", ")));
    }
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    catalog_ = MakeCatalog(dir_, "server.db", std::string(kSchema) + kCatalog);
}

void TestSqlServer::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestSqlServer::fullFilling()
{
    QString embedded;
    {
        DataModule dm(FileCatalog(catalog_));
        Window w(nullptr);
        QCOMPARE(FillMessage(w), QString());
        embedded = PrintTree(w.tr->Items);
    }
    Server server(catalog_, {}, dir_);
    QVERIFY(server.port);
    DataModule dm(server.Installation());
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    QCOMPARE(PrintTree(w.tr->Items), embedded);
    QVERIFY(embedded.contains("😀"));

    // The server saw exactly our command texts, one batch each, in order,
    // after whatever the driver itself sent at login.
    QStringList sent, seen;
    for (const auto& c : dm.commands)
        sent << QString::fromStdString(c);
    for (const auto& b : server.Events("batch"))
        seen << b.value("sql").toString();
    QCOMPARE(sent.size(), 1 + 4 + 4); // top pass + kind-0 rows + kind-1 rows
    QVERIFY(seen.size() >= sent.size());
    QCOMPARE(seen.mid(seen.size() - sent.size()), sent);
    QVERIFY(seen.contains("SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\n"
                          "WHERE MB004='A''2'\r\nGROUP BY MB003) \r\nORDER BY MC001\r\n"));
}

void TestSqlServer::integratedLogin()
{
    Server server(catalog_, {}, dir_);
    DataModule dm(server.Installation());
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    const auto logins = server.Events("login");
    QCOMPARE(logins.size(), 1);
    const QJsonObject& l = logins.first();
    QVERIFY(l.value("integrated").toBool());
    QVERIFY(l.value("sspi").toBool());
    QVERIFY(l.value("accepted").toBool());
    QCOMPARE(l.value("principal").toString(), realm->env.value("REALM_USER"));
    QCOMPARE(l.value("user_name").toString(), QString());
    QVERIFY(!l.value("password_given").toBool());
    QCOMPARE(l.value("database").toString(), QString("KORVALUN"));
    // The suite's installations encrypt by default, though the server only offers it.
    QCOMPARE(l.value("encryption").toInt(), 1);
    QVERIFY(l.value("encrypted").toBool());
    QCOMPARE(l.value("tls_version").toString(), QString("TLSv1.2"));
}

void TestSqlServer::noTicketNoLogin()
{
    Server server(catalog_, {}, dir_);
    QString message;
    {
        const NoTicket none(dir_);
        DataModule dm(server.Installation());
        Window w(nullptr);
        QElapsedTimer t;
        t.start();
        message = FillMessage(w);
        QVERIFY(t.elapsed() < 15000); // failed, did not wait for a prompt
        QCOMPARE(w.tr->Items.Count(), 0);
        QVERIFY(!DM->Con1->Connected());
    }
    qInfo().noquote() << message;
    QVERIFY2(!message.isEmpty(), "logged in without a ticket");
    for (const auto& l : server.Events("login"))
        QVERIFY(!l.value("accepted").toBool());
}

void TestSqlServer::exactText_data()
{
    QTest::addColumn<QString>("collation"); // the database's, for VARCHAR columns; none for NVARCHAR
    QTest::addColumn<QString>("column");    // how the name columns are declared
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("code");
    for (const char* column : {"NVARCHAR(40)", "NVARCHAR(MAX)"}) {
        QTest::addRow("%s CJK", column) << "" << column << QString::fromUtf8("倉庫管理") << "A1";
        QTest::addRow("%s emoji", column) << "" << column << QString::fromUtf8("📦 Versand 😀") << "A1";
        QTest::addRow("%s NULL", column) << "" << column << QString() << "A1";
        QTest::addRow("%s quote and umlaut in code", column) << "" << column << "x" << QString::fromUtf8("Ä'ß''1");
    }
    const QString latin = "Latin1_General_CI_AS";
    for (int len : {1, 257, 511, 4001, 70000})
        QTest::addRow("NVARCHAR(MAX) %d", len) << ""
                                               << "NVARCHAR(MAX)" << QString(len, QChar(u'é')) << "A1";
    QTest::newRow("NVARCHAR(MAX) emoji 70000")
        << ""
        << "NVARCHAR(MAX)" << QString::fromUtf8("😀").repeated(35000) << QString::fromUtf8("倉");
    // NULs inside a value are part of it, wherever the pieces it is read in end.
    // No run repeats another, so that text out of place shows.
    auto withNuls = [](int length, std::initializer_list<int> nuls) {
        QString s;
        for (int i = 0; i < length; ++i)
            s += i % 97 == 0 ? QChar(u'é') : QChar(u'a' + (i / 7) % 26);
        for (int at : nuls)
            s[at] = QChar(0);
        return s;
    };
    QTest::newRow("NVARCHAR(40) NUL inside") << ""
                                             << "NVARCHAR(40)" << withNuls(9, {4}) << "A1";
    for (const char* column : {"NVARCHAR(MAX)", "VARCHAR(MAX)"}) {
        const QString coll = QString(column).startsWith('V') ? latin : QString();
        QTest::addRow("%s NUL at 1000 of 5007", column) << coll << column << withNuls(5007, {1000}) << "A1";
        QTest::addRow("%s NULs first, last and in every piece", column)
            << coll << column << withNuls(300000, {0, 1, 1023, 1024, 4000, 8001, 65536, 299999}) << "A1";
    }

    // What real catalogs mostly hold: VARCHAR in the database's code page.
    // Codes are VARCHAR(20) in it too.
    const QString chinese = "Chinese_PRC_CI_AS";
    const QString cp1252 = CodePageText("CP1252");
    for (const char* column : {"VARCHAR(255)", "VARCHAR(MAX)"}) {
        QTest::addRow("%s CP1252 every character", column) << latin << column << cp1252 << "A1";
        QTest::addRow("%s CP1252 NULL", column) << latin << column << QString() << "A1";
        QTest::addRow("%s CP1252 quote and umlaut in code", column)
            << latin << column << QString::fromUtf8("Größe €") << QString::fromUtf8("Ä'ß''1");
    }
    QTest::newRow("VARCHAR(MAX) CP1252 70000") << latin << "VARCHAR(MAX)" << QString(70000, QChar(u'é')) << "A1";
    QTest::newRow("VARCHAR(40) CP936 CJK and Latin")
        << chinese << "VARCHAR(40)" << QString::fromUtf8("倉庫管理 é ü · —") << "A1";
    QTest::newRow("VARCHAR(40) CP936 NULL") << chinese << "VARCHAR(40)" << QString() << "A1";
    QTest::newRow("VARCHAR(40) CP936 quotes and CJK in code") << chinese << "VARCHAR(40)"
                                                              << "x" << QString::fromUtf8("倉'庫''1");
    // All of it, past the 8000 bytes of one PLP chunk, which splits a character.
    QTest::newRow("VARCHAR(MAX) CP936 every character")
        << chinese << "VARCHAR(MAX)" << CodePageText("CP936") << QString::fromUtf8("倉'é");
}

void TestSqlServer::exactText()
{
    QFETCH(QString, collation);
    QFETCH(QString, column);
    QFETCH(QString, name);
    QFETCH(QString, code);
    const std::string c = code.toStdString();
    // A NUL cannot stand in the SQL text: the engine puts it between the pieces.
    std::string n = "NULL";
    if (!name.isNull()) {
        n.clear();
        for (const QString& piece : name.split(QChar(0)))
            n += (n.empty() ? "" : " || char(0) || ") + kit::QuotedStr(piece.toStdString());
    }
    // SQLite takes a quoted type name as it stands, parentheses and all.
    const std::string nameType = '"' + column.toStdString() + '"';
    const std::string codeType = collation.isEmpty() ? "NVARCHAR(20)" : "VARCHAR(20)";
    QTemporaryDir dir;
    const std::string file = MakeCatalog(
        dir, "t.db",
        "CREATE TABLE ADMMA (MA001 " + codeType + ", MA002 " + nameType + ");" + "CREATE TABLE FADMMC (MC001 " +
            codeType + ", MC002 " + nameType + ");" + "CREATE TABLE FADMMB (MB001 " + codeType + ", MB002 " + nameType +
            ", MB003 " + codeType + ", MB004 " + codeType + ");" + "INSERT INTO ADMMA VALUES (" + kit::QuotedStr(c) +
            "," + n + ");" + "INSERT INTO FADMMC VALUES ('C1'," + n + ");" + "INSERT INTO FADMMB VALUES ('B1'," + n +
            ",'C1'," + kit::QuotedStr(c) + ");");
    // A VARCHAR catalog on a server that reads '...' literals in its code
    // page, as a real one does.
    Server server(
        file, collation.isEmpty() ? QStringList{} : QStringList{"--collation", collation, "--narrow-literals"}, dir);
    QVERIFY(server.port);
    DataModule dm(server.Installation());
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    QCOMPARE(w.tr->Items.Count(), 3); // the code reached the server unchanged, or nothing would match
    for (int i = 0; i < 3; ++i) {
        const auto* r = RecordOf(w.tr->Items.Item(i));
        QCOMPARE(r->Name().size(), name.toStdString().size());
        QVERIFY(r->Name() == name.toStdString());
        QCOMPARE(int(r->Kind), i);
    }
    QCOMPARE(std::string(RecordOf(w.tr->Items.Item(0))->Code()), c);
}

void TestSqlServer::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("kept"); // nodes appended before the failure
    QTest::addColumn<int>("loginTimeout");

    QTest::newRow("server refused") << QStringList{"closed-port"} << "Unable to connect" << 0 << 15;
    QTest::newRow("server silent") << QStringList{"--silent"} << "timeout" << 0 << 2;
    QTest::newRow("login refused") << QStringList{"--refuse-login"} << "Login failed for user" << 0 << 15;
    QTest::newRow("catalog missing") << QStringList{"--missing-catalog"} << "Cannot open database" << 0 << 15;
    // Batches count from the server's first; the driver sends none of its own
    // before ours here, so batch 3 is the first kind-2 step.
    QTest::newRow("SQL error in the third query")
        << QStringList{"--fail-batch", "@3"} << "Invalid column name 'MB004'." << 2 << 15;
    // The same query's rows all arrive, then a failure in what follows them:
    // the query fails as a whole and none of its rows is appended.
    QTest::newRow("SQL error after the third query's rows")
        << QStringList{"--fail-after-rows", "@3"} << "Arithmetic overflow error" << 2 << 15;
    // Top pass, then A'2 (its FADMMC row and step), then A1 and its FADMMC
    // row: the fifth query is that row's step.
    QTest::newRow("connection dropped midway")
        << QStringList{"--drop-after", "@5"} << "Unexpected EOF from the server" << 5 << 15;
    // However it ends, a connection lost is told as such, not as the
    // driver's "Unknown error".
    QTest::newRow("connection reset midway")
        << QStringList{"--reset-after", "@5"} << "The connection to the server was lost" << 5 << 15;
    QTest::newRow("connection closed after the login")
        << QStringList{"--close-after-login"} << "The connection to the server was lost" << 0 << 15;
}

void TestSqlServer::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, message);
    QFETCH(int, kept);
    QFETCH(int, loginTimeout);

    std::unique_ptr<Server> server;
    const ClosedPort closed;
    TInstallation inst;
    if (faults == QStringList{"closed-port"}) {
        inst.Server = "localhost," + std::to_string(closed.Port());
#ifdef _WIN32
        // As the fixture's own: the Windows program names no CA file to FreeTDS.
        inst.Encryption.Trust = kit::TServerTrust::Unchecked;
#endif
    } else {
        // Fault switches that count batches count from the first of ours.
        QStringList args;
        int offset = 0;
        {
            Server probe(catalog_, {}, dir_);
            DataModule dm(probe.Installation());
            Window w(nullptr);
            FillMessage(w);
            offset = int(probe.Events("batch").size() - dm.commands.size());
        }
        for (const QString& a : faults)
            args << (a.startsWith('@') ? QString::number(a.mid(1).toInt() + offset) : a);
        server = std::make_unique<Server>(catalog_, args, dir_);
        QVERIFY(server->port);
        inst = server->Installation();
    }
    QString caught;
    {
        DataModule dm(inst);
        DM->Con1->ConnectionTimeout = loginTimeout;
        Window w(nullptr);
        QElapsedTimer t;
        t.start();
        caught = FillMessage(w);
        QVERIFY2(t.elapsed() < (loginTimeout + 5) * 1000, qPrintable(QString::number(t.elapsed())));
        qInfo().noquote() << caught;
        QVERIFY2(!caught.isEmpty(), "the filling did not fail");
        QVERIFY2(caught.contains(message, Qt::CaseInsensitive), qPrintable(caught));
        QCOMPARE(w.tr->Items.Count(), kept);
        // At most the one statement kept for the next query outlives a failure.
        QVERIFY2(DM->Con1->StatementHandles() <= 1, qPrintable(QString::number(DM->Con1->StatementHandles())));
    }                                  // the data module closes its connection and goes, whatever state it was left in
    QCOMPARE(RecordPool().Live(), 0L); // and the window its records
}

QTEST_MAIN(TestSqlServer)
#include "tst_sqlserver.moc"
