// The connection target: made from a stored connection string, every value
// checked by one set of limits; the ODBC connection string made from it, with
// the keys each SQL Server driver is given for encryption and the
// freetds.conf section FreeTDS reads; which driver a library or a name is;
// and a provider not known refused.
#include "kit/data/connstr.h"
#include "kit/data/db.h"
#include "kit/sqlserver/encryption.h"
#include "kit/sqlserver/sqlserverhook.h"
#include "kit/data/target.h"
#include "kit/sqlserver/tlspolicy.h"

#include <QDir>

#include <QtTest>

class TestTarget : public QObject {
    Q_OBJECT
private slots:
    void makeTarget_data();
    void makeTarget();
    void caFileName_data();
    void caFileName();
    void encryptionKeys_data();
    void encryptionKeys();
    void driverKind_data();
    void driverKind();
    void noTarget();
    void plainDriver_data();
    void plainDriver();
};

void TestTarget::makeTarget_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("file");       // a catalog file instead of a server, when set
    QTest::addColumn<QString>("fileDriver"); // its driver
    QTest::addColumn<QString>("made");       // the target as "server|database|file", or the refusal

    QTest::newRow("server and catalog") << "db01,1433"
                                        << "KORVALUN"
                                        << ""
                                        << ""
                                        << "db01,1433|KORVALUN|";
    QTest::newRow("quotes and blanks kept") << "db\"1"
                                            << " odd "
                                            << ""
                                            << ""
                                            << "db\"1| odd |";
    QTest::newRow("catalog file, relative") << ""
                                            << ""
                                            << "dir/../c.db"
                                            << "SQLite3"
                                            << "||" + QDir::currentPath() + "/c.db";
    QTest::newRow("catalog file with braces in its path") << ""
                                                          << ""
                                                          << "a};{b.db"
                                                          << "SQLite3"
                                                          << "||" + QDir::currentPath() + "/a};{b.db";
    // One set of limits, in characters as the server counts them (UTF-16).
    QTest::newRow("catalog at the limit, characters beyond the first plane")
        << "db" << QString("\U0001F600").repeated(64) << ""
        << ""
        << "db|" + QString("\U0001F600").repeated(64) + "|";
    QTest::newRow("catalog over the limit by one beyond the first plane")
        << "db"
        << "c" + QString("\U0001F600").repeated(64) << ""
        << ""
        << "The Database value is 129 characters long; at most 128 are taken";
    QTest::newRow("catalog one over") << "db" << QString(129, 'c') << ""
                                      << ""
                                      << "The Database value is 129 characters long; at most 128 are taken";
    QTest::newRow("server adds a key") << "db;UID=sa"
                                       << "K"
                                       << ""
                                       << ""
                                       << "The Server value holds ';', which no ODBC driver carries safely in a "
                                          "connection string";
    QTest::newRow("file driver ends its braces") << ""
                                                 << ""
                                                 << "c.db"
                                                 << "SQLite3};Database=x;{"
                                                 << "The FileDriver value holds '}', which no ODBC driver carries "
                                                    "safely in a connection string";
    QTest::newRow("path over-long") << ""
                                    << ""
                                    << "/" + QString(4096, 'p') << "SQLite3"
                                    << "The File value is 4097 characters long; at most 4096 are taken";
}

void TestTarget::makeTarget()
{
    QFETCH(QString, server);
    QFETCH(QString, database);
    QFETCH(QString, file);
    QFETCH(QString, fileDriver);
    QFETCH(QString, made);
    kit::TConnectionTarget wanted;
    wanted.IsFile = !file.isEmpty();
    wanted.Driver = wanted.IsFile ? fileDriver.toStdString() : std::string("FreeTDS");
    wanted.Server = server.toStdString();
    wanted.Database = database.toStdString();
    wanted.File = file.toStdString();
    wanted.Encryption = {kit::TEncrypt::No, kit::TServerTrust::Unchecked, {}};
    try {
        const kit::TConnectionTarget t = kit::MakeTarget(wanted);
        const QString path = QDir::fromNativeSeparators(QString::fromStdString(t.File));
        QCOMPARE(QString::fromStdString(t.Server) + "|" + QString::fromStdString(t.Database) + "|" + path, made);
        QCOMPARE(t.IsFile, !fileDriver.isEmpty());
        QCOMPARE(QString::fromStdString(t.Driver), fileDriver.isEmpty() ? QString("FreeTDS") : fileDriver);
    } catch (const kit::EConnectionString& e) {
        QCOMPARE(QString::fromStdString(e.what()), made);
    }
}

// A CA file is named by a path a person wrote; anything that could not be
// seen in it or would be lost at its ends, and a path relative to nothing,
// is refused. What FreeTDS's settings could not carry is no matter: its
// name never goes there (freetdsconf.h).
void TestTarget::caFileName_data()
{
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("refusal"); // empty: taken
    QTest::newRow("plain") << "/etc/ssl/our ca.pem"
                           << "";
    QTest::newRow("FreeTDS's comment signs") << "/a;b #c.pem"
                                             << "";
    QTest::newRow("a line of FreeTDS's after it") << "/a.pem\n\tcheck certificate hostname = no"
                                                  << "The CAFile value holds a control character (U+000A)";
    QTest::newRow("a tab") << "/a\t.pem"
                           << "The CAFile value holds a control character (U+0009)";
    QTest::newRow("a C1 control") << QString("/a") + QChar(0x85) + ".pem"
                                  << "The CAFile value holds a control character (U+0085)";
    QTest::newRow("blanks at its end") << "/a.pem "
                                       << "The CAFile value has blanks at its start or end";
    QTest::newRow("blanks at its start") << " /a.pem"
                                         << "The CAFile value has blanks at its start or end";
    QTest::newRow("relative") << "certs/ca.pem"
                              << "The CAFile value \"certs/ca.pem\" is not an absolute path";
    // FreeTDS's word for the system's CAs, which a relative name must not become.
    QTest::newRow("the word system") << "system"
                                     << "The CAFile value \"system\" is not an absolute path";
}

void TestTarget::caFileName()
{
    QFETCH(QString, caFile);
    QFETCH(QString, refusal);
#ifdef _WIN32
    if (caFile.startsWith('/'))
        caFile.prepend("C:");
#endif
    kit::TConnectionTarget wanted;
    wanted.Server = "db";
    wanted.Database = "K";
    wanted.Driver = "FreeTDS";
    wanted.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, caFile.toStdString()};
    try {
        const kit::TConnectionTarget t = kit::MakeTarget(wanted);
        QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
        QCOMPARE(QString::fromStdString(t.Encryption.CaFile), caFile);
    } catch (const kit::EConnectionString& e) {
        QCOMPARE(QString::fromStdString(e.what()), refusal);
    }
}

using kit::TEncrypt;
using kit::TServerTrust;
using kit::TSqlServerDriver;

namespace {

// The rows of encryptionKeys' table, with the values they are made of.
struct KeyRows {
    const int freetds = int(TSqlServerDriver::FreeTds), odbc18 = int(TSqlServerDriver::Odbc18),
              odbc17 = int(TSqlServerDriver::Odbc17), legacy = int(TSqlServerDriver::LegacySql);
    const int yes = int(TEncrypt::Yes), no = int(TEncrypt::No), strict = int(TEncrypt::Strict);
    const int system = int(TServerTrust::SystemCAs), file = int(TServerTrust::CaFile),
              unchecked = int(TServerTrust::Unchecked);
    const QString tds = ";Database=K;Trusted_Connection=yes;TDS_Version=7.4;ClientCharset=UTF-8;";
    // The section is named after the host: the login's server name.
    const QString section = "Servername=db01" + tds;

    // FreeTDS's settings: encryption and trust.
    void FreeTdsSettings() const
    {
        QTest::newRow("FreeTDS, the defaults")
            << "FreeTDS" << freetds << "db01,1433" << yes << system << "" << section + "Encryption=require;"
            << "[db01]\n\thost = db01\n\tport = 1433\n\tencryption = require\n"
               "\tcheck certificate hostname = yes\n\tca file = system\n";
        // The CA file's own line is the scope's, which names the file it opened;
        // an instance's port is the browser's to say, before FreeTDS reads this.
        QTest::newRow("FreeTDS, a CA file, a named instance")
            << "FreeTDS" << freetds << "tcp:db01\\SQLEXPRESS" << yes << file << "/etc/ssl/our ca.pem"
            << section + "Encryption=require;"
            << "[db01]\n\thost = db01\n\tencryption = require\n"
               "\tcheck certificate hostname = yes\n";
        QTest::newRow("FreeTDS, not asked for, still checked")
            << "FreeTDS" << freetds << "db01" << no << system << "" << section + "Encryption=request;"
            << "[db01]\n\thost = db01\n\tencryption = request\n\tcheck certificate hostname = yes\n"
               "\tca file = system\n";
#ifndef _WIN32
        // Unchecked, FreeTDS still reads only the section it is given.
        QTest::newRow("FreeTDS, unchecked")
            << "FreeTDS" << freetds << "db01,1433" << yes << unchecked << "" << section + "Encryption=require;"
            << "[db01]\n\thost = db01\n\tport = 1433\n\tencryption = require\n";
        QTest::newRow("FreeTDS under another name")
            << "SQL Server" << freetds << "db01" << no << unchecked << "" << section + "Encryption=request;"
            << "[db01]\n\thost = db01\n\tencryption = request\n";
        // Without the program's own FreeTDS, another may be used only unencrypted.
        QTest::newRow("FreeTDS, none of the program's own") << "FreeTDS" << freetds << "db01" << yes << unchecked << ""
                                                            << "not installed with this program"
                                                            << "";
        QTest::newRow("FreeTDS, none of the program's own, not asked for")
            << "FreeTDS" << freetds << "db01" << no << unchecked << ""
            << "Own:" + section + "Encryption=request;"
            << "[db01]\n\thost = db01\n\tencryption = request\n";
#endif
    }
    // What FreeTDS's settings file cannot hold of a server's name.
    void FreeTdsServerNames() const
    {
        QTest::newRow("FreeTDS, a server with a section's bracket")
            << "FreeTDS" << freetds << "db]x" << yes << system << ""
            << "The server name \"db]x\" cannot be given"
            << "";
        QTest::newRow("FreeTDS, strict") << "FreeTDS" << freetds << "db" << strict << system << ""
                                         << "Servername=db" + tds + "Encryption=strict;"
                                         << "[db]\n\thost = db\n\tencryption = strict\n"
                                            "\tcheck certificate hostname = yes\n\tca file = system\n";
        QTest::newRow("FreeTDS, strict cannot go unchecked")
            << "FreeTDS" << freetds << "db" << strict << unchecked << ""
            << "Trust=unchecked cannot go with Encrypt=strict"
            << "";
        // Its name never goes into the file, so it may hold what FreeTDS would cut.
        QTest::newRow("FreeTDS, a CA file with a comment sign")
            << "FreeTDS" << freetds << "db01" << yes << file << "/a;b #c.pem" << section + "Encryption=require;"
            << "[db01]\n\thost = db01\n\tencryption = require\n\tcheck certificate hostname = yes\n";
        QTest::newRow("FreeTDS, a server with a comment sign") << "FreeTDS" << freetds << "db#x" << yes << system << ""
                                                               << "The server name \"db#x\" cannot be given"
                                                               << "";
        // FreeTDS reads a line into 256 bytes and takes what is left over as a
        // line of its own: here a dump file of every packet.
        QTest::newRow("FreeTDS, a server name that would cut its line")
            << "FreeTDS" << freetds << QString("db") + QString(240, ' ') + "dump file = /tmp/x.log" << yes << system
            << ""
            << "The Server value holds a blank"
            << "";
        QTest::newRow("FreeTDS, a server name longer than a line")
            << "FreeTDS" << freetds << QString(240, 'd') + ".example.com" << yes << system << ""
            << "is too long for a line of FreeTDS's settings"
            << "";
        // "\thost = ", the name and its newline in the 255 bytes a line is read into.
        QTest::newRow("FreeTDS, a server name that fills its line")
            << "FreeTDS" << freetds << QString(246, 'd') << no << system << ""
            << "Servername=" + QString(246, 'd') + tds + "Encryption=request;"
            << "[" + QString(246, 'd') + "]\n\thost = " + QString(246, 'd') +
                   "\n\tencryption = request\n\tcheck certificate hostname = yes\n\tca file = system\n";
        // FreeTDS reads a section's name up to '=': this one would match no
        // section, and the name would be taken for a host, checked by nothing.
        QTest::newRow("FreeTDS, a server name with an equals sign")
            << "FreeTDS" << freetds << "db=x" << yes << system << ""
            << "The server name \"db=x\" cannot be given to the FreeTDS driver: it holds '[', ']' or '='"
            << "";
        QTest::newRow("FreeTDS, a server name one over its line")
            << "FreeTDS" << freetds << QString(247, 'd') << no << system << ""
            << "is too long for a line of FreeTDS's settings"
            << "";
        QTest::newRow("FreeTDS, a server name beyond ASCII")
            << "FreeTDS" << freetds << QString::fromUtf8("d\u00e0b") << yes << system << ""
            << "a character beyond ASCII"
            << "";
        // The instance goes to the browser, never into FreeTDS's settings.
        QTest::newRow("FreeTDS, an instance with a comment sign")
            << "FreeTDS" << freetds << "db\\A#B" << yes << system << ""
            << "Servername=db" + tds + "Encryption=require;"
            << "[db]\n\thost = db\n\tencryption = require\n\tcheck certificate hostname = yes\n\tca file = system\n";
        QTest::newRow("FreeTDS, a port that is none") << "FreeTDS" << freetds << "db,14x" << yes << system << ""
                                                      << "The Server value has the port \"14x\", which is not a number"
                                                      << "";
    }
    // The other drivers' own keys.
    void OtherDrivers() const
    {
        QTest::newRow("ODBC 18, the defaults")
            << "ODBC Driver 18 for SQL Server" << odbc18 << "db" << yes << system << ""
            << "Server=db;Database=K;Trusted_Connection=yes;Encrypt=yes;"
               "TrustServerCertificate=no;"
            << "";
        QTest::newRow("ODBC 18, strict") << "ODBC Driver 18 for SQL Server" << odbc18 << "db" << strict << system << ""
                                         << "Server=db;Database=K;Trusted_Connection=yes;Encrypt=strict;"
                                         << "";
        QTest::newRow("ODBC 18, unchecked")
            << "ODBC Driver 18 for SQL Server" << odbc18 << "db" << yes << unchecked << ""
            << "Server=db;Database=K;Trusted_Connection=yes;Encrypt=yes;"
               "TrustServerCertificate=yes;"
            << "";
        QTest::newRow("ODBC 18, strict cannot go unchecked")
            << "ODBC Driver 18 for SQL Server" << odbc18 << "db" << strict << unchecked << ""
            << "Trust=unchecked cannot go with Encrypt=strict"
            << "";
        QTest::newRow("ODBC 18, no CA file")
            << "ODBC Driver 18 for SQL Server" << odbc18 << "db" << yes << file << "/ca.pem"
            << "takes no CA file"
            << "";
        QTest::newRow("ODBC 17, no strict")
            << "ODBC Driver 17 for SQL Server" << odbc17 << "db" << strict << system << ""
            << "ODBC Driver 17 for SQL Server cannot encrypt strictly"
            << "";
        QTest::newRow("SQL Server (Windows' own), not asked for")
            << "SQL Server" << legacy << "db" << no << system << ""
            << "Server=db;Database=K;Trusted_Connection=yes;Encrypt=no;TrustServerCertificate=no;"
            << "";
        QTest::newRow("a driver whose keys are not known") << "Acme TDS" << -1 << "db" << yes << system << ""
                                                           << "is not one whose encryption keys are known here"
                                                           << "";
        QTest::newRow("a driver whose keys are not known, asked nothing")
            << "Acme TDS" << -1 << "db" << no << unchecked << ""
            << "Server=db;Database=K;Trusted_Connection=yes;"
            << "";
    }
};

} // namespace

void TestTarget::encryptionKeys_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("kind"); // TSqlServerDriver, -1: unknown
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("trust");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("expected"); // after "Driver={<driver>};", or the failure's message in part
    QTest::addColumn<QString>("conf");     // the freetds.conf FreeTDS reads
    const KeyRows rows;
    rows.FreeTdsSettings();
    rows.FreeTdsServerNames();
    rows.OtherDrivers();
}

void TestTarget::encryptionKeys()
{
    QFETCH(QString, driver);
    QFETCH(int, kind);
    QFETCH(QString, server);
    QFETCH(int, encrypt);
    QFETCH(int, trust);
    QFETCH(QString, caFile);
    QFETCH(QString, expected);
    QFETCH(QString, conf);
    kit::TConnectionTarget t;
    t.Server = server.toStdString();
    t.Database = std::string("K"); // MinGW GCC 12 warns (-Wrestrict) on assigning the literal itself
    t.IntegratedLogin = true;
    t.Driver = driver.toStdString();
    t.Encryption = {kit::TEncrypt(encrypt), kit::TServerTrust(trust), caFile.toStdString()};
    kit::SetServerDriver(t, kind >= 0 ? std::optional(kit::TSqlServerDriver(kind)) : std::nullopt);
    // The program's own FreeTDS stands in for any FreeTDS, unless a row says
    // it has none ("Own:").
    const QString own = "/opt/korvalun/lib/korvalun/libtdsodbc.so";
    const bool none = expected.startsWith("Own:") || expected.contains("not installed with this program");
    if (none)
        expected.remove(0, expected.startsWith("Own:") ? 4 : 0);
    else if (kind == int(kit::TSqlServerDriver::FreeTds))
        t.DriverLibrary = own.toStdString();
    const bool fails = !expected.startsWith("Server");
    try {
        const kit::TOdbcConnect c = kit::OdbcConnect(t);
        QVERIFY2(!fails, qPrintable(QString::fromStdString(c.ConnectionString)));
        QCOMPARE(QString::fromStdString(c.ConnectionString),
                 "Driver={" + (t.DriverLibrary.empty() ? driver : own) + "};" + expected);
        // Every section names the TLS policy's suites after its encryption.
        const QString suites = "\topenssl ciphers = " + QString::fromStdString(kit::OpenSslTls12Ciphers()) + "\n";
        const qsizetype level = conf.indexOf("\tencryption = ");
        if (level >= 0)
            conf.insert(conf.indexOf('\n', level) + 1, suites);
        QCOMPARE(QString::fromStdString(c.DriverConf), conf);
        QCOMPARE(QString::fromStdString(c.CaFile),
                 kit::TServerTrust(trust) == kit::TServerTrust::CaFile ? caFile : QString());
    } catch (const kit::EConnectionString& e) {
        QVERIFY2(fails, e.what());
        QVERIFY2(QString::fromStdString(e.what()).contains(expected), e.what());
    }
}

void TestTarget::driverKind_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind"); // -1: unknown
    QTest::newRow("FreeTDS by its name") << ""
                                         << "FreeTDS" << int(kit::TSqlServerDriver::FreeTds);
    QTest::newRow("the library beats the name") << "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
                                                << "SQL Server" << int(kit::TSqlServerDriver::FreeTds);
    QTest::newRow("an unknown library under a known name") << "/opt/acme/libacme.so"
                                                           << "SQL Server" << -1;
    QTest::newRow("ODBC 18 on Linux") << "/opt/microsoft/msodbcsql18/lib64/libmsodbcsql-18.3.so.2.1"
                                      << "ODBC Driver 18 for SQL Server" << int(kit::TSqlServerDriver::Odbc18);
    QTest::newRow("ODBC 17 by its name") << ""
                                         << "ODBC Driver 17 for SQL Server" << int(kit::TSqlServerDriver::Odbc17);
    QTest::newRow("Windows' own") << "C:\\Windows\\system32\\SQLSRV32.dll"
                                  << "SQL Server" << int(kit::TSqlServerDriver::LegacySql);
    QTest::newRow("FreeTDS with its version") << "/usr/local/lib/libtdsodbc.so.0.0.0"
                                              << "FreeTDS" << int(kit::TSqlServerDriver::FreeTds);
    // The file's name, not the folder's, nor the name it is registered under.
    QTest::newRow("another driver in FreeTDS's folder") << "/opt/freetds/lib/libsqlite3odbc.so"
                                                        << "FreeTDS" << -1;
    QTest::newRow("a name that merely starts like FreeTDS's") << "/usr/lib/odbc/libtdsodbc.so-old/libacme.so"
                                                              << "FreeTDS" << -1;
    QTest::newRow("a library named like FreeTDS's, and more") << "/usr/lib/libtdsodbcx.so"
                                                              << "FreeTDS" << -1;
}

void TestTarget::driverKind()
{
    QFETCH(QString, library);
    QFETCH(QString, name);
    QFETCH(int, kind);
    const auto k = kit::SqlServerDriverOf(library.toStdString(), name.toStdString());
    QCOMPARE(k ? int(*k) : -1, kind);
}

// A connection goes only where its target says: none, or one refused, and
// it does not open, whatever its stored string says.
void TestTarget::noTarget()
{
    kit::TADOConnection con(nullptr);
    con.ConnectionString = "Provider=SQLOLEDB.1;Data Source=x";
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, con.Open());
    QVERIFY(!con.Connected());
    kit::TConnectionTarget t;
    t.Driver = "FreeTDS";
    t.Server = "db;UID=sa";
    con.SetTarget(t);
    try {
        con.Open();
        QFAIL("opened");
    } catch (const kit::EDatabaseError& e) {
        QVERIFY2(QString(e.what()).startsWith("The Server value holds ';'"), e.what());
    }
    QVERIFY(!con.Connected());
}

// A target with no hook names a driver of no server known here: it gets
// the plain keys, and nothing it could only ignore.
void TestTarget::plainDriver_data()
{
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("trust");
    QTest::addColumn<QString>("expected"); // the connection string, or the refusal in part
    using kit::TEncrypt;
    using kit::TServerTrust;
    QTest::newRow("nothing asked") << int(TEncrypt::No) << int(TServerTrust::Unchecked)
                                   << "Driver={Acme};Server=db,1433;Database=K;Trusted_Connection=yes;APP=viewer;";
    QTest::newRow("encryption asked") << int(TEncrypt::Yes) << int(TServerTrust::Unchecked)
                                      << "is given no encryption keys here";
    QTest::newRow("a check asked") << int(TEncrypt::No) << int(TServerTrust::SystemCAs)
                                   << "is given no encryption keys here";
}

void TestTarget::plainDriver()
{
    QFETCH(int, encrypt);
    QFETCH(int, trust);
    QFETCH(QString, expected);
    kit::TConnectionTarget wanted;
    wanted.Driver = "Acme";
    wanted.Server = "db,1433";
    wanted.Database = "K";
    wanted.IntegratedLogin = true;
    wanted.ApplicationName = "viewer";
    wanted.Encryption = {kit::TEncrypt(encrypt), kit::TServerTrust(trust), {}};
    const kit::TConnectionTarget t = kit::MakeTarget(wanted);
    QCOMPARE(t.DriverKind, -1);
    try {
        QCOMPARE(QString::fromStdString(kit::OdbcConnectionString(t)), expected);
    } catch (const kit::EConnectionString& e) {
        QVERIFY2(QString(e.what()).contains(expected), e.what());
        QVERIFY(!expected.startsWith("Driver="));
    }
}

QTEST_MAIN(TestTarget)
#include "tst_target.moc"
