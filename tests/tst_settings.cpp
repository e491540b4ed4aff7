// Installation settings: what korvalun.ini gives, the stored connection
// string of the data module, and the ODBC connection string it turns into.
#include "testkit.h"

#include "kit/connstr.h"

#include <QtTest>

#include <fstream>

// Checks how installation settings become connection strings, largely without opening a
// connection. Rows from the _data methods fill a TInstallation, a TDM is built from it, and the
// strings its Con1 holds or derives are compared in full. The ini tests begin one step earlier,
// with text written to disk and read back through FromFile or Load. Only the last test calls Open,
// and it expects that to throw. QtTest runs the slots in the order declared here, each _data
// method just before the test it feeds.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void odbcConnectionString_data();
    void odbcConnectionString();
    void storedConnectionStringReadsBack_data();
    void storedConnectionStringReadsBack();
    void iniFile_data();
    void iniFile();
    void searchOrder();
    void unknownProvider();

private:
    // One folder for the whole run, removed with the test object. Rows of iniFile share it, so
    // each needs a file name of its own.
    QTemporaryDir dir_;
};

void TestSettings::odbcConnectionString_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");

    // The keys expected after the database value when the driver is FreeTDS. It starts with a
    // semicolon because it is glued straight onto that value; + binds tighter than <<, so the
    // joined text is one column.
    const QString tds = ";Trusted_Connection=yes;TDS_Version=7.4;ClientCharset=UTF-8;";
    QTest::newRow("defaults") << "localhost" << "KORVALUN" << "FreeTDS" << ""
                              << "Driver={FreeTDS};Server=localhost;Database=KORVALUN" + tds;
    QTest::newRow("host and port") << "db01.example,1433" << "Catalog" << "FreeTDS" << ""
                                   << "Driver={FreeTDS};Server=db01.example,1433;Database=Catalog" + tds;
    QTest::newRow("named instance") << "db01\\SQLEXPRESS" << "Catalog" << "FreeTDS" << ""
                                    << "Driver={FreeTDS};Server=db01\\SQLEXPRESS;Database=Catalog" + tds;
    // Braces make the whole server text one ODBC value, so UID and PWD stay part of the server
    // name instead of becoming keys.
    QTest::newRow("a semicolon cannot add a key")
        << "x;UID=sa;PWD=secret" << "c" << "FreeTDS" << ""
        << "Driver={FreeTDS};Server={x;UID=sa;PWD=secret};Database=c" + tds;
    // Inside braces a single } would end the value, so it is written twice: we}ird=db becomes
    // {we}}ird=db}.
    QTest::newRow("closing brace doubled") << "srv" << "we}ird=db" << "FreeTDS" << ""
                                           << "Driver={FreeTDS};Server=srv;Database={we}}ird=db}" + tds;
    QTest::newRow("another driver gets no FreeTDS keys")
        << "srv" << "c" << "ODBC Driver 18 for SQL Server" << ""
        << "Driver={ODBC Driver 18 for SQL Server};Server=srv;Database=c;Trusted_Connection=yes;";
    // FreeTDS has to be recognised from the library's file name, as the path nowhere contains the
    // word FreeTDS.
    QTest::newRow("FreeTDS by library path")
        << "srv" << "c" << "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so" << ""
        << "Driver={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};Server=srv;Database=c" + tds;
    // A catalog file overrides server, catalog and driver. Blank, semicolon and percent sign
    // become %20, %3B and %25: a bare semicolon would end the ODBC value, and a bare percent sign
    // would be decoded by SQLite as an escape. mode=ro opens the file read-only.
    QTest::newRow("catalog file, read-only URI")
        << "ignored" << "c" << "FreeTDS" << "/data/my cat;1%.db"
        << "Driver={SQLite3};Database=file:/data/my%20cat%3B1%25.db?mode=ro;";
    // Escaping works on UTF-8 bytes, not characters: Ü is the two bytes C3 9C and gives %C3%9C.
    QTest::newRow("catalog file, non-ASCII path")
        << "" << "c" << "FreeTDS" << "/data/Überblick.db"
        << "Driver={SQLite3};Database=file:/data/%C3%9Cberblick.db?mode=ro;";
}

void TestSettings::odbcConnectionString()
{
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, driver);
    QFETCH(QString, file);
    QFETCH(QString, expected);
    // All four fields are overwritten, so even the "defaults" row passes its values explicitly;
    // the built-in defaults are checked by iniFile instead.
    TInstallation inst;
    inst.Server = server.toStdString();
    inst.Catalog = catalog.toStdString();
    inst.Driver = driver.toStdString();
    inst.File = file.toStdString();
    TDM dm(nullptr, inst);
    QCOMPARE(QString::fromStdString(dm.Con1->OdbcConnectionString()), expected);
    // Building the module must not connect, which is why these rows need no server or driver.
    QVERIFY(!dm.Con1->Connected());
    QVERIFY(!dm.Con1->LoginPrompt);
    QCOMPARE(dm.Con1->Provider, std::string("SQLOLEDB.1"));
}

void TestSettings::storedConnectionStringReadsBack_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << "db01,1433" << "KORVALUN"
                           << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                              "Initial Catalog=KORVALUN;Data Source=db01,1433";
    // The quote is chosen by content: a;b goes into double quotes, while c"d, which holds a double
    // quote, goes into single ones.
    QTest::newRow("semicolon quoted") << "a;b" << "c\"d"
                                      << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                                         "Initial Catalog='c\"d';Data Source=\"a;b\"";
    // With both kinds of quote in the value, double quotes enclose it and the inner one is
    // doubled: x'y"z; is stored as "x'y""z;".
    QTest::newRow("both quotes") << "x'y\"z;" << "KORVALUN"
                                 << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                                    "Initial Catalog=KORVALUN;Data Source=\"x'y\"\"z;\"";
}

void TestSettings::storedConnectionStringReadsBack()
{
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, stored);
    TInstallation inst;
    inst.Server = server.toStdString();
    inst.Catalog = catalog.toStdString();
    TDM dm(nullptr, inst);
    QCOMPARE(QString::fromStdString(dm.Con1->ConnectionString), stored);
    QCOMPARE(kit::ConnectionStringValue(dm.Con1->ConnectionString, "Data Source"), inst.Server);
    // The key is in lower case here but stored as "Initial Catalog", so lookup must ignore case.
    // It must also undo the quoting, since the result is compared with the raw input.
    QCOMPARE(kit::ConnectionStringValue(dm.Con1->ConnectionString, "initial catalog"), inst.Catalog);
    QCOMPARE(kit::ConnectionStringValue(dm.Con1->ConnectionString, "Integrated Security"), std::string("SSPI"));
}

void TestSettings::iniFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("file"); // relative to the ini's folder when not absolute
    QTest::addColumn<QString>("driver");

    QTest::newRow("empty file gives the defaults") << "" << "localhost" << "KORVALUN" << "" << "FreeTDS";
    QTest::newRow("server, port, catalog, driver")
        << "; comment\n[Catalog]\nServer = db01,1433\nDatabase=Sales\n[ODBC]\nDriver=ODBC Driver 18 for SQL Server\n"
        << "db01,1433" << "Sales" << "" << "ODBC Driver 18 for SQL Server";
    // Only Server is taken from this section, so the catalog keeps its default; iniFile then
    // searches the resulting strings for leftovers of the other keys.
    QTest::newRow("credentials are not read")
        << "[Catalog]\nServer=db\nUser=sa\nPassword=secret\nUID=sa\nPWD=secret\n"
        << "db" << "KORVALUN" << "" << "FreeTDS";
    // Lines end in CR LF, and the carriage return must not stay on the end of the path.
    QTest::newRow("relative catalog file") << "\xEF\xBB\xBF[Catalog]\r\nFile=data/sample.db\r\n"
                                           << "localhost" << "KORVALUN" << "data/sample.db" << "FreeTDS";
    // Blanks around a bare value are dropped, as in "Server = db01,1433" above; quotes keep them
    // and are themselves removed.
    QTest::newRow("quoted value keeps blanks") << "[Catalog]\nDatabase=\" odd \"\n"
                                               << "localhost" << " odd " << "" << "FreeTDS";
}

void TestSettings::iniFile()
{
    QFETCH(QString, text);
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, file);
    QFETCH(QString, driver);
    const std::string path = dir_.filePath(QTest::currentDataTag() + QString(".ini")).toStdString();
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before FromFile opens it. Binary mode keeps the line ends as the row gives them.
    std::ofstream(path, std::ios::binary) << text.toStdString();
    const TInstallation inst = TInstallation::FromFile(path);
    QCOMPARE(QString::fromStdString(inst.Server), server);
    QCOMPARE(QString::fromStdString(inst.Catalog), catalog);
    QCOMPARE(QString::fromStdString(inst.Driver), driver);
    // A relative path is resolved against the ini's folder, not the working directory, while no
    // path stays empty rather than turning into the folder itself. The catalog file need not
    // exist.
    QCOMPARE(QString::fromStdString(inst.File), file.isEmpty() ? QString() : dir_.filePath(file));
    // What reaches the connection has no credentials, whatever the file says.
    TDM dm(nullptr, inst);
    // Both spellings are sought, the ODBC keys and the OLE DB ones, in the stored string as well
    // as the derived one.
    for (const char* key : {"UID=", "PWD=", "User ID", "Password"}) {
        QVERIFY(dm.Con1->ConnectionString.find(key) == std::string::npos);
        QVERIFY(dm.Con1->OdbcConnectionString().find(key) == std::string::npos);
    }
}

void TestSettings::searchOrder()
{
    // The user's folder wins over the system's; with neither, the defaults.
    QTemporaryDir user, system;
    // Both variables are redirected before the first Load, so that settings on the machine running
    // the test cannot affect the result. They stay set for the rest of the process.
    qputenv("XDG_CONFIG_HOME", user.path().toUtf8());
    qputenv("XDG_CONFIG_DIRS", system.path().toUtf8());
    QCOMPARE(TInstallation::Load().Server, std::string("localhost"));

    QDir(system.path()).mkpath("korvalun");
    std::ofstream(system.filePath("korvalun/korvalun.ini").toStdString()) << "[Catalog]\nServer=from-system\n";
    QCOMPARE(TInstallation::Load().Server, std::string("from-system"));

    // The system file is still in place, so this shows precedence and not just a fallback. Load
    // must also read the disk on each call, since its answer changes between calls.
    QDir(user.path()).mkpath("korvalun");
    std::ofstream(user.filePath("korvalun/korvalun.ini").toStdString()) << "[Catalog]\nServer=from-user\n";
    QCOMPARE(TInstallation::Load().Server, std::string("from-user"));
}

void TestSettings::unknownProvider()
{
    kit::TADOConnection con(nullptr);
    // Assigning the string must not throw, as it stands outside the macro; the provider is
    // rejected only by Open, which must leave the connection closed.
    con.ConnectionString = "Provider=Other.1;Data Source=x";
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, con.Open());
    QVERIFY(!con.Connected());
}

// The class is declared in a .cpp file, so the moc output has to be included here for its
// meta-object to be compiled.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
