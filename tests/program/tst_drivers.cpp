// Which driver a connection goes through is told by what the driver is, not
// by the name it is registered under: the system's FreeTDS and SQLite
// drivers registered in a private odbcinst.ini under each other's names, in
// telling folders, behind long descriptions and in files named like another
// driver's. A SQL Server driver gets its own keys and connects encrypted,
// whatever its name; anything else is refused before the server or a file
// is touched, or, where only the driver itself can tell, closed before its
// first statement.
#include "tdsfixture.h"
#include "testkit.h"

#include <QtTest>

using namespace testkit;
using kit::TEncrypt;
using kit::TServerTrust;

namespace {

const char* const kCatalog = R"(
INSERT INTO ADMMA VALUES ('A1','Groups');
INSERT INTO FADMMC VALUES ('C1','Orders');
INSERT INTO FADMMB VALUES ('B1','Create','C1','A1');
)";

// The library a driver's registration in the system's odbcinst.ini names,
// as a file: the driver manager looks for a bare name in its own folder.
QString SystemLibrary(const QString& driver)
{
    const QString ini =
        qEnvironmentVariable("ODBCSYSINI", "/etc") + '/' + qEnvironmentVariable("ODBCINSTINI", "odbcinst.ini");
    QFile f(ini);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool in = false;
    QString library;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith('['))
            in = line.compare('[' + driver + ']', Qt::CaseInsensitive) == 0;
        else if (in && line.section('=', 0, 0).trimmed().compare("Driver", Qt::CaseInsensitive) == 0)
            library = line.section('=', 1).trimmed();
    }
    if (library.isEmpty() || library.startsWith('/'))
        return library;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                            "/usr/local/lib", "/usr/lib"})
        if (QFileInfo::exists(QString(dir) + '/' + library))
            return QString(dir) + '/' + library;
    return {};
}

} // namespace

class TestDrivers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void registration_data();
    void registration();
    void notInstalled_data();
    void notInstalled();

private:
    QTemporaryDir dir_;
    std::string catalog_;
    QString tds_;
    QString embedded_;
};

void TestDrivers::initTestCase()
{
#ifdef _WIN32
    QSKIP("the registrations would have to be made on wine's Unix side");
#endif
    tds_ = SystemLibrary("FreeTDS");
    const QString sqlite = SystemLibrary(QString::fromStdString(drivers.file));
    if (tds_.isEmpty() || sqlite.isEmpty())
        QSKIP("the system registers no FreeTDS or SQLite3 driver whose library could be found");

    // Copies of the real libraries, where their folder's or their own name
    // says something else.
    const QString folder = dir_.filePath("opt/freetds/lib"), vendor = dir_.filePath("opt/vendor/lib64");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(vendor));
    QVERIFY(QFile::copy(sqlite, folder + "/libsqlite3odbc.so"));
    QVERIFY(QFile::copy(tds_, vendor + "/libmsodbcsql-18.3.so.2.1"));

    const QByteArray description(5000, 'x');
    QByteArray ini;
    auto add = [&](const char* name, const QByteArray& lines) { ini += "[" + QByteArray(name) + "]\n" + lines + "\n"; };
    add(drivers.file.c_str(), "Driver=" + sqlite.toUtf8() + "\n");
    add("SQL Server", "Driver64=" + tds_.toUtf8() + "\n");
    add("ODBC Driver 18 for SQL Server", "Driver=" + tds_.toUtf8() + "\n");
    add("Described", "Description=" + description + "\nDriver=" + tds_.toUtf8() + "\n");
    add("FreeTDS", "Driver=" + sqlite.toUtf8() + "\n");
    add("FreeTDS Described", "Description=" + description + "\nDriver=" + sqlite.toUtf8() + "\n");
    add("Catalog Reader", "Driver=" + folder.toUtf8() + "/libsqlite3odbc.so\n");
    add("Acme SQL", "Driver=" + vendor.toUtf8() + "/libmsodbcsql-18.3.so.2.1\n");
    const QString odbc = dir_.filePath("odbcinst");
    QVERIFY(QDir().mkpath(odbc));
    QFile out(odbc + "/odbcinst.ini");
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(ini) == ini.size());
    out.close();
    // Before any ODBC call: the driver manager reads its registrations once.
    qputenv("ODBCSYSINI", odbc.toUtf8());
    qunsetenv("ODBCINSTINI");

    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    catalog_ = MakeCatalog(dir_, "server.db", std::string(kSchema) + kCatalog);
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    embedded_ = PrintTree(w.tr->Items);
    QVERIFY2(embedded_.count('\n') == 3, qPrintable(embedded_));
}

void TestDrivers::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestDrivers::registration_data()
{
    QTest::addColumn<QString>("driver");  // as the settings name it
    QTest::addColumn<bool>("unchecked");  // Trust=unchecked, else the test CA's file
    QTest::addColumn<QString>("failure"); // part of the message; empty: the whole tree, encrypted
    QTest::addColumn<bool>("connects");   // the login reaches the server before the failure

    QTest::newRow("FreeTDS with a Driver64 line only, as \"SQL Server\"") << "SQL Server" << false << "" << true;
    QTest::newRow("FreeTDS registered as the vendor's driver")
        << "ODBC Driver 18 for SQL Server" << false << "" << true;
    QTest::newRow("FreeTDS behind a description longer than the attribute list's room")
        << "Described" << false << "" << true;
    // Told by the registration: nothing is opened, no file created.
    const QString unknown = "is not one whose encryption keys are known here";
    QTest::newRow("the SQLite driver registered as FreeTDS") << "FreeTDS" << false << unknown << false;
    QTest::newRow("the SQLite driver as FreeTDS, behind a long description")
        << "FreeTDS Described" << false << unknown << false;
    QTest::newRow("the SQLite driver in a folder named freetds") << "Catalog Reader" << false << unknown << false;
    // Told only by the driver itself, once connected.
    QTest::newRow("FreeTDS in a file named as the vendor's driver")
        << "Acme SQL" << true
        << "is registered as ODBC Driver 18 for SQL Server and was given its keys, but says it is \"libtdsodbc.so\" "
           "(FreeTDS)"
        << true;
}

void TestDrivers::registration()
{
    QFETCH(QString, driver);
    QFETCH(bool, unchecked);
    QFETCH(QString, failure);
    QFETCH(bool, connects);

    Server srv(catalog_, TlsArgs("off"), dir_);
    QVERIFY(srv.port);
    TInstallation inst = srv.Installation();
    inst.Driver = driver.toStdString();
    if (unchecked)
        inst.Encryption = {TEncrypt::Yes, TServerTrust::Unchecked, ""};
    // A SQLite driver would make its database file here.
    QTemporaryDir work;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    QString message, tree;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    QVERIFY(QDir::setCurrent(before));
    qInfo().noquote() << message;
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    const auto logins = srv.Events("login");
    if (!failure.isEmpty()) {
        QVERIFY2(message.contains(failure), qPrintable(message));
        QVERIFY2(message.contains('"' + driver + '"'), qPrintable(message));
        QCOMPARE(tree, QString());
        QVERIFY(srv.Events("batch").isEmpty());
        QCOMPARE(logins.size(), connects ? 1 : 0);
        return;
    }
    QCOMPARE(message, QString());
    QCOMPARE(tree, embedded_);
    QCOMPARE(logins.size(), 1);
    QVERIFY(logins.first().value("login_encrypted").toBool());
    QVERIFY(logins.first().value("encrypted").toBool());
}

// A driver that is not installed is named so after the driver manager's
// text, with those installed of its kind, as their registrations tell them.
void TestDrivers::notInstalled_data()
{
    QTest::addColumn<bool>("file"); // a catalog file's driver, else a server's
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("line"); // after the driver manager's text

    QTest::newRow("a server's")
        << false << "ODBC Driver 17 for SQL Server"
        << "The ODBC driver \"ODBC Driver 17 for SQL Server\" is not installed here; installed: "
           "\"SQL Server\", \"ODBC Driver 18 for SQL Server\", \"Described\", \"Acme SQL\".";
    QTest::newRow("a catalog file's")
        << true << "SQLite3 ODBC Driver"
        << "The ODBC driver \"SQLite3 ODBC Driver\" is not installed here; installed: \"" +
               QString::fromStdString(drivers.file) + "\", \"FreeTDS\", \"FreeTDS Described\", \"Catalog Reader\".";
}

void TestDrivers::notInstalled()
{
    QFETCH(bool, file);
    QFETCH(QString, driver);
    QFETCH(QString, line);
    TInstallation inst = FileCatalog(catalog_);
    if (file) {
        inst.FileDriver = driver.toStdString();
    } else {
        const ClosedPort closed;
        inst = TInstallation();
        inst.Server = "127.0.0.1," + std::to_string(closed.Port());
        inst.Driver = driver.toStdString();
    }
    DataModule dm(inst);
    Window w(nullptr);
    const QString message = FillMessage(w);
    qInfo().noquote() << message;
    const QStringList lines = message.split('\n');
    QVERIFY2(lines.size() >= 3, qPrintable(message));
    QVERIFY2(!lines.first().startsWith("The ODBC driver"), "the driver manager's text comes first");
    QVERIFY2(lines.contains(line), qPrintable(message));
    QVERIFY2(lines.indexOf(line) < lines.indexOf(QRegularExpression("^Tried .*")), qPrintable(message));
}

QTEST_MAIN(TestDrivers)
#include "tst_drivers.moc"
