// The data module's connection: the ODBC connection string its target
// turns into, the values that can never reach a driver, and the stored
// connection string it shows.
#include "testkit.h"

#include "kit/core/utf.h"
#include "kit/sqlserver/freetdsconf.h"

#include <QUrl>
#include <QtTest>

// Drives a data module built from hand-filled settings and checks text only: what its connection
// would hand to ODBC, what it refuses, and what it stores. Each test comes as a pair: the _data
// slot declares columns and adds rows, and Qt Test then runs the slot of the same name once per
// row. A run copies the row into a TInstallation, makes a TDM from it and questions its Con1. The
// stored string is also parsed back by a small reader written here, so its quoting is checked by
// more than a literal comparison. No run expects a connection to be made.
class TestDataModule : public QObject {
    Q_OBJECT
private slots:
    void odbcConnectionString_data();
    void odbcConnectionString();
    void connectionStringRefuses_data();
    void connectionStringRefuses();
    void storedConnectionStringReadsBack_data();
    void storedConnectionStringReadsBack();
};

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. Blanks and
// tabs go, line breaks stay.
std::string_view Trim(std::string_view s)
{
    // Emptiness is tested first because front() on an empty view is undefined; a value of blanks
    // alone ends up empty here.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A quoted value from cs[at], its quote doubled inside; `at` left past the
// value's ";".
std::string Quoted(std::string_view cs, size_t& at)
{
    // The caller has checked that `at` is in range and on a quote. Whichever quote opens the value
    // is the one that closes it, so the other kind inside is plain text.
    const char q = cs[at++];
    std::string value;
    for (; at < cs.size(); ++at) {
        // A quote ends the value unless the same quote follows it. In "x'y""z;" the pair after y
        // is not an end, the last quote is, and the result is x'y"z; with its semicolon kept.
        if (cs[at] == q && (at + 1 == cs.size() || cs[at + 1] != q))
            break;
        value += cs[at];
        // Steps over the second quote of a doubled pair, which would otherwise be taken for the
        // closing one.
        if (cs[at] == q)
            ++at;
    }
    // The search starts at the closing quote, so a semicolon inside the value is not mistaken for
    // the separator. Without a separator `at` becomes the text's length, which ends the caller's
    // loop.
    const size_t semi = cs.find(';', at);
    at = semi == std::string_view::npos ? cs.size() : semi + 1;
    return value;
}

// The value of one key of the shown string, read as a person reading it
// would: keys in any case, values quoted where they need it.
std::string ShownValue(std::string_view cs, std::string_view key)
{
    size_t at = 0;
    while (at < cs.size()) {
        const size_t eq = cs.find('=', at);
        // Remaining text without "=" holds no further pair, so the key counts as absent.
        if (eq == std::string_view::npos)
            break;
        const std::string_view k = Trim(cs.substr(at, eq - at));
        // Nothing but blanks after "=" gives npos, which is turned into the text's length so that
        // the substr below stays in range.
        at = cs.find_first_not_of(' ', eq + 1);
        if (at == std::string_view::npos)
            at = cs.size();
        std::string value;
        if (at < cs.size() && (cs[at] == '"' || cs[at] == '\'')) {
            value = Quoted(cs, at);
        } else {
            // The last pair may lack its semicolon: npos is then clamped to the length, and `at`
            // goes one past it, which the loop condition stops.
            const size_t end = std::min(cs.find(';', at), cs.size());
            value = std::string(Trim(cs.substr(at, end - at)));
            at = end + 1;
        }
        // Compared only after the value has been consumed, so text inside a quoted value that
        // looks like a key is never read as one. Of duplicate keys the first wins.
        if (kit::AsciiIEquals(k, key))
            return value;
    }
    // An absent key and an empty value look the same to the caller.
    return {};
}

// On a server, through FreeTDS or another driver.
void AddServerRows()
{
    // Encrypt=no, Trust=unchecked (see odbcConnectionString) asks FreeTDS for TLS where the server wants it.
    const QString tds = ";Trusted_Connection=yes;APP=Korvalun;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=request;";
    // Any FreeTDS is the program's own, told of the server in a freetds.conf
    // section named after the host; on Windows, the one registered.
#ifdef _WIN32
    auto freetds = [](const QString&, const QString& server, const QString& driver = "FreeTDS") {
        return "Driver={" + driver + "};Server=" + server;
    };
#else
    // Takes the same arguments as the Windows form so the rows below serve both; server and driver
    // go unused, as the expected string carries the host alone.
    auto freetds = [](const QString& host, const QString&, const QString& = {}) {
        return "Driver={" + QString::fromStdString(kit::OwnFreeTdsDriver()) + "};Servername=" + host;
    };
#endif
    // Values follow the column order of odbcConnectionString_data: server, catalog, driver, file,
    // expected. An empty file means a server connection.
    QTest::newRow("defaults") << "localhost"
                              << "KORVALUN"
                              << "FreeTDS"
                              << "" << freetds("localhost", "localhost") + ";Database=KORVALUN" + tds;
    QTest::newRow("host and port") << "db01.example,1433"
                                   << "Catalog"
                                   << "FreeTDS"
                                   << "" << freetds("db01.example", "db01.example,1433") + ";Database=Catalog" + tds;
    // The host is what stands before the backslash, so Servername is db01, while the Windows form
    // keeps the instance in Server.
    QTest::newRow("named instance") << "db01\\SQLEXPRESS"
                                    << "Catalog"
                                    << "FreeTDS"
                                    << "" << freetds("db01", "db01\\SQLEXPRESS") + ";Database=Catalog" + tds;
    QTest::newRow("equals sign braced") << "srv"
                                        << "we=ird"
                                        << "FreeTDS"
                                        << "" << freetds("srv", "srv") + ";Database={we=ird}" + tds;
    // Here the No and Unchecked settings become Encrypt=no and TrustServerCertificate=yes, and the
    // server goes under Server on either platform.
    QTest::newRow("another driver gets no FreeTDS keys")
        << "srv"
        << "c"
        << "ODBC Driver 18 for SQL Server"
        << ""
        << "Driver={ODBC Driver 18 for SQL "
           "Server};Server=srv;Database=c;Trusted_Connection=yes;APP=Korvalun;Encrypt=no;"
           "TrustServerCertificate=yes;";
    // A path in place of a registered name must still bring the FreeTDS keys.
    QTest::newRow("FreeTDS by library path")
        << "srv"
        << "c"
        << "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
        << "" << freetds("srv", "srv", "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so") + ";Database=c" + tds;
}

// On a catalog file.
void AddFileRows()
{
    // The path as the platform names it absolutely ("Z:\\data\\..." on
    // Windows), every byte but the unreserved ones and "/" percent-encoded.
    auto uri = [](const QString& path) {
        const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
        // "?mode=ro" is added after encoding, since its "?" has to stay a separator. In the path
        // "my cat;1%{}.db" becomes my%20cat%3B1%25%7B%7D.db, so its semicolon cannot end the
        // Database value.
        return "Driver={SQLite3};Database=file:" + QString::fromLatin1(QUrl::toPercentEncoding(native, "/")) +
               "?mode=ro;Timeout=30000;";
    };
    // With a file given, neither the server nor the server's driver shows in the result.
    QTest::newRow("catalog file, read-only URI") << "ignored"
                                                 << "c"
                                                 << "FreeTDS"
                                                 << "/data/my cat;1%{}.db" << uri("/data/my cat;1%{}.db");
    // Encoding works on UTF-8 bytes: Ü is two of them and becomes %C3%9C.
    QTest::newRow("catalog file, non-ASCII path") << ""
                                                  << "c"
                                                  << "FreeTDS"
                                                  << "/data/Überblick.db" << uri("/data/Überblick.db");
}

} // namespace

void TestDataModule::odbcConnectionString_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    AddServerRows();
    AddFileRows();
}

void TestDataModule::odbcConnectionString()
{
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, driver);
    QFETCH(QString, file);
    QFETCH(QString, expected);
    TInstallation inst;
    inst.Server = server.toStdString();
    inst.Database = catalog.toStdString();
    inst.Driver = driver.toStdString();
    inst.File = file.toStdString();
    // Where each value goes; what encryption adds is encryptionKeys' table.
    inst.Encryption = {kit::TEncrypt::No, kit::TServerTrust::Unchecked, {}};
    TDM dm(nullptr, inst);
    QCOMPARE(QString::fromStdString(dm.Con1->OdbcConnectionString()), expected);
    // Asking for the string must not open the connection.
    QVERIFY(!dm.Con1->Connected());
}

void TestDataModule::connectionStringRefuses_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");

    // However a value reaches the connection, none can add keys or be cut:
    // the settings file's check (tst_installation's "refused") once more.
    const QString unsafe = "', which no ODBC driver carries safely in a connection string";
    QTest::newRow("semicolon in the server") << "x;UID=sa;PWD=secret"
                                             << "c"
                                             << "FreeTDS"
                                             << ""
                                             << "The Server value holds ';" + unsafe;
    // The value holds semicolons too, but the message names the brace, which comes first in it.
    QTest::newRow("braces in the catalog") << "srv"
                                           << "K}};APP=INJ;UID=sa;PWD=x;{"
                                           << "FreeTDS"
                                           << ""
                                           << "The Database value holds '}" + unsafe;
    QTest::newRow("brace in the driver") << "srv"
                                         << "c"
                                         << "FreeTDS};Database=/tmp/x.db;{"
                                         << ""
                                         << "The Driver value holds '}" + unsafe;
    // With a file set, the driver is put into FileDriver, and the message names that setting.
    QTest::newRow("brace in the file driver") << ""
                                              << "c"
                                              << "SQLite3};Database=/tmp/x.db;{"
                                              << "/tmp/c.db"
                                              << "The FileDriver value holds '}" + unsafe;
    QTest::newRow("line break in the server") << "srv\nx"
                                              << "c"
                                              << "FreeTDS"
                                              << ""
                                              << "The Server value holds a control character (U+000A)";
    QTest::newRow("catalog of 100 kB") << "srv" << QString(100000, 'c') << "FreeTDS"
                                       << ""
                                       << "The Database value is 100000 characters long; at most 128 are taken";
    // 65541 is 65536 + 5, so a length kept in 16 bits would wrap to 5 and pass the limit of 128.
    QTest::newRow("catalog of 64 kB and 5") << "srv" << QString(65541, 'c') << "FreeTDS"
                                            << ""
                                            << "The Database value is 65541 characters long; at most 128 are taken";
    // The leading slash counts: 1 + 40000 = 40001.
    QTest::newRow("path of 40 kB") << ""
                                   << "c"
                                   << "SQLite3"
                                   << "/" + QString(40000, 'p')
                                   << "The File value is 40001 characters long; at most 4096 are taken";
}

void TestDataModule::connectionStringRefuses()
{
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, driver);
    QFETCH(QString, file);
    QFETCH(QString, message);
    TInstallation inst;
    inst.Server = server.toStdString();
    inst.Database = catalog.toStdString();
    inst.File = file.toStdString();
    (file.isEmpty() ? inst.Driver : inst.FileDriver) = driver.toStdString();
    // Made outside the try block: bad settings must not throw here, only once the connection is
    // used.
    TDM dm(nullptr, inst);
    try {
        dm.Con1->OdbcConnectionString();
        // Reached only if nothing was thrown; QFAIL ends the run for this row.
        QFAIL("translated");
    } catch (const kit::EDatabaseError& e) {
        QCOMPARE(QString::fromStdString(e.what()), message);
    }
    // Opening refuses it the same way, before any driver sees it.
    try {
        dm.Con1->Open();
        QFAIL("opened");
    } catch (const kit::EDatabaseError& e) {
        // A catalog file is looked at first, and is not there.
        if (file.isEmpty())
            QVERIFY2(QString(e.what()).startsWith(message + "\nTried "), e.what());
    }
    QVERIFY(!dm.Con1->Connected());
}

void TestDataModule::storedConnectionStringReadsBack_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << "db01,1433"
                           << "KORVALUN"
                           << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                              "Initial Catalog=KORVALUN;Data Source=db01,1433";
    // The value with a semicolon gets double quotes; the one holding a double quote gets single
    // quotes, so nothing needs doubling.
    QTest::newRow("semicolon quoted") << "a;b"
                                      << "c\"d"
                                      << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                                         "Initial Catalog='c\"d';Data Source=\"a;b\"";
    // With both kinds inside, double quotes enclose the value and the inner one is doubled.
    QTest::newRow("both quotes") << "x'y\"z;"
                                 << "KORVALUN"
                                 << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                                    "Initial Catalog=KORVALUN;Data Source=\"x'y\"\"z;\"";
}

void TestDataModule::storedConnectionStringReadsBack()
{
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, stored);
    TInstallation inst;
    inst.Server = server.toStdString();
    inst.Database = catalog.toStdString();
    TDM dm(nullptr, inst);
    QCOMPARE(QString::fromStdString(dm.Con1->ConnectionString), stored);
    QCOMPARE(ShownValue(dm.Con1->ConnectionString, "Data Source"), inst.Server);
    // The key is in lower case on purpose: the lookup must not depend on case.
    QCOMPARE(ShownValue(dm.Con1->ConnectionString, "initial catalog"), inst.Database);
    QCOMPARE(ShownValue(dm.Con1->ConnectionString, "Integrated Security"), std::string("SSPI"));
}

QTEST_MAIN(TestDataModule)
#include "tst_datamodule.moc"
