// What reaches the server's login whatever korvalun.ini says, as the loopback
// TDS server records it: always the integrated login, no user name, no
// password, the application's name; a value that could add keys never
// reaches a driver at all. And what a failed login tells the person.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/settings.h"

#include <QOperatingSystemVersion>
#include <QtTest>

#include <optional>

using namespace testkit;

class TestLogin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void hostileSettings_data();
    void hostileSettings();
    void failedLogin_data();
    void failedLogin();
    void serverName_data();
    void serverName();
    void environment_data();
    void environment();

private:
    // The user's settings file: in the private XDG folder on Linux; on
    // Windows in the known folder, which a test run has to itself.
    QString Ini() const { return ini_; }
    // As the messages name it for a person ("\\" on Windows).
    QString Shown() const { return QDir::toNativeSeparators(ini_); }
    // The fixture server's TLS, trusted through its test CA; on Windows,
    // whose program gives FreeTDS no certificate checks, unchecked.
#ifdef _WIN32
    static QString Encrypted() { return "[Encryption]\nEncrypt=yes\nTrust=unchecked\n"; }
#else
    static QString Encrypted() { return "[Encryption]\nEncrypt=yes\nTrust=file\nCAFile=" + realm->certs + "/ca.pem\n"; }
#endif
    void PrivateSettings();
    QTemporaryDir dir_;
    QString ini_;
    std::string catalog_;
    QString cwd_;
};

void TestLogin::initTestCase()
{
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    catalog_ = MakeCatalog(dir_, "server.db", std::string(kSchema) + "INSERT INTO ADMMA VALUES ('A1','One');");
    QVERIFY(QDir(dir_.path()).mkpath("config/korvalun"));
    QVERIFY(QDir(dir_.path()).mkpath("home"));
    QVERIFY(QDir(dir_.path()).mkpath("work/korvalun"));
    cwd_ = QDir::currentPath();
    PrivateSettings();
    const std::vector<std::string> candidates = kit::SettingsCandidates("korvalun", "korvalun.ini");
    QVERIFY(candidates.size() >= 2);
    ini_ = QString::fromStdString(candidates[1]);
    QVERIFY2(!QFile::exists(ini_), qPrintable(ini_ + " is there already"));
    QVERIFY(QDir().mkpath(QFileInfo(ini_).path()));
}

void TestLogin::cleanupTestCase()
{
    QDir::setCurrent(cwd_);
    if (!ini_.isEmpty())
        QFile::remove(ini_);
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestLogin::PrivateSettings()
{
    // Nothing of this machine's own settings counts.
    qputenv("HOME", dir_.filePath("home").toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir_.filePath("system").toUtf8());
}

void TestLogin::init()
{
    PrivateSettings();
    QFile::remove(Ini());
}

void TestLogin::hostileSettings_data()
{
    QTest::addColumn<QString>("ini");      // %PORT is the server's port
    QTest::addColumn<QString>("xdgHome");  // XDG_CONFIG_HOME and _DIRS, when not the test's own
    QTest::addColumn<QString>("refused");  // the failure's start; empty: the login goes ahead
    QTest::addColumn<QString>("database"); // what the login asks for

    const QString ini = Shown();
    const QString unsafe = "', which no ODBC driver carries safely in a connection string";
    const QString server = "[Catalog]\nServer=localhost,%PORT\n";
    QTest::newRow("plain") << server + "Database=KORVALUN\n"
                           << ""
                           << ""
                           << "KORVALUN";
    QTest::newRow("equals sign braced") << server + "Database=K=1\n"
                                        << ""
                                        << ""
                                        << "K=1";
    QTest::newRow("non-ASCII catalog") << server + "Database=Katalog_äß_目录\n"
                                       << ""
                                       << "" << QString::fromUtf8("Katalog_äß_目录");
    QTest::newRow("catalog at its length limit") << server + "Database=" + QString(128, 'k') + "\n"
                                                 << ""
                                                 << "" << QString(128, 'k');
    QTest::newRow("catalog adds a SQL login and swallows the integrated one")
        << server + "Database=K}};APP=INJ;UID=sa;PWD=x;{\n"
        << "" << ini + ", line 3: [Catalog] Database holds '}" + unsafe << "";
    QTest::newRow("server adds a SQL login") << "[Catalog]\nServer=localhost,%PORT;UID=sa;PWD=x\n"
                                             << "" << ini + ", line 2: [Catalog] Server holds ';" + unsafe << "";
    QTest::newRow("driver adds a SQL login")
        << server + "[ODBC]\nDriver=FreeTDS};UID=sa;PWD=x;Trusted_Connection=no;{\n"
        << "" << ini + ", line 4: [ODBC] Driver holds '}" + unsafe << "";
    QTest::newRow("credentials as keys") << server + "UID=sa\nPWD=x\n"
                                         << "" << ini + ", line 3: unknown key \"UID\" in [Catalog]"
                                         << "";
    QTest::newRow("control character") << server + "Database=K\x01;UID=sa\n"
                                       << "" << ini + ", line 3: [Catalog] Database holds a control character"
                                       << "";
    QTest::newRow("catalog of 100 kB") << server + "Database=" + QString(100000, 'k') + "\n"
                                       << "" << ini + ", line 3: [Catalog] Database is 100000 characters long"
                                       << "";
    QTest::newRow("catalog of 64 kB and 9 cannot wrap")
        << server + "Database=" + QString(65545, 'k') + "\n"
        << "" << ini + ", line 3: [Catalog] Database is 65545 characters long"
        << "";
#ifndef _WIN32
    // The working directory's korvalun/korvalun.ini never counts: with the
    // relative entries ignored, the defaults apply, and no login asks for it.
    QTest::newRow("relative XDG entries") << server + "Database=FROM_CWD\n"
                                          << "."
                                          << "[FreeTDS][SQL Server]Unable to connect"
                                          << "";
#endif
}

void TestLogin::hostileSettings()
{
    QFETCH(QString, ini);
    QFETCH(QString, xdgHome);
    QFETCH(QString, refused);
    QFETCH(QString, database);
    Server server(catalog_, {}, dir_);
    QVERIFY(server.port);
    ini.replace("%PORT", QString::number(server.port));
    ini += Encrypted();
    QFile f(xdgHome.isEmpty() ? Ini() : dir_.filePath("work/korvalun/korvalun.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
    f.close();
    if (!xdgHome.isEmpty()) {
        QVERIFY(QDir::setCurrent(dir_.filePath("work")));
        qputenv("XDG_CONFIG_HOME", xdgHome.toUtf8());
        qputenv("XDG_CONFIG_DIRS", xdgHome.toUtf8());
    }
    const TInstallation inst = TInstallation::Load();
    QString message;
    std::string odbc;
    {
        DataModule dm(inst);
        if (inst.Failure.empty())
            odbc = DM->Con1->OdbcConnectionString();
        Window w(nullptr);
        message = FillMessage(w);
    }
    QVERIFY(QDir::setCurrent(cwd_));

    const auto logins = server.Events("login");
    if (!refused.isEmpty()) {
        QVERIFY2(message.startsWith(refused), qPrintable(message));
        QCOMPARE(logins.size(), 0); // nothing reached a driver, or not this server
        return;
    }
    QCOMPARE(message, QString());
    // What the driver got: the integrated login, no credentials.
    QVERIFY2(odbc.find(";Trusted_Connection=yes;") != std::string::npos, odbc.c_str());
    for (const char* key : {"UID", "PWD", "User", "Password"})
        QVERIFY2(QString::fromStdString(odbc).indexOf(QString(";") + key, 0, Qt::CaseInsensitive) < 0, odbc.c_str());
    // What the server saw.
    QCOMPARE(logins.size(), 1);
    const QJsonObject l = logins.first();
    QVERIFY(l.value("integrated").toBool());
    QVERIFY(l.value("sspi").toBool());
    QCOMPARE(l.value("user_name").toString(), QString());
    QVERIFY(!l.value("password_given").toBool());
    QCOMPARE(l.value("app_name").toString(), QString("Korvalun"));
    QCOMPARE(l.value("database").toString(), database);
}

void TestLogin::failedLogin_data()
{
    QTest::addColumn<QStringList>("faults"); // of the server; "closed-port": none listens
    QTest::addColumn<bool>("ticket");
    QTest::addColumn<QString>("driver"); // in the driver's text
    QTest::addColumn<bool>("hint");      // the Kerberos hint follows what was tried

    QTest::newRow("no ticket") << QStringList{} << false << "connection failed" << true;
    QTest::newRow("login refused") << QStringList{"--refuse-login"} << true << "Login failed for user" << true;
    QTest::newRow("catalog missing") << QStringList{"--missing-catalog"} << true << "Cannot open database" << false;
    QTest::newRow("server unreachable") << QStringList{"closed-port"} << true << "Unable to connect" << false;
}

void TestLogin::failedLogin()
{
    QFETCH(QStringList, faults);
    QFETCH(bool, ticket);
    QFETCH(QString, driver);
    QFETCH(bool, hint);
    // Windows logs in with the session's account: no ticket to get there.
    hint = hint && QOperatingSystemVersion::currentType() != QOperatingSystemVersion::Windows;
    const bool closed = faults == QStringList{"closed-port"};
    Server server(catalog_, closed ? QStringList{} : faults, dir_);
    QVERIFY(server.port);
    const ClosedPort held;
    const int port = closed ? held.Port() : server.port;
    QFile f(Ini());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write((QString("[Catalog]\nServer=localhost,%1\n").arg(port) + Encrypted()).toUtf8());
    f.close();

    QString message;
    {
        std::optional<NoTicket> none;
        if (!ticket)
            none.emplace(dir_);
        DataModule dm(TInstallation::Load());
        Window w(nullptr);
        message = FillMessage(w);
    }

    const QString tried = QString("Tried server \"localhost,%1\", catalog \"KORVALUN\"%2, as %3 says.")
                              .arg(port)
                              .arg(ChosenDriverText())
                              .arg(Shown());
    const QString kerberos = "The login uses your Kerberos ticket: check it with klist, and get one with kinit.";
    QStringList lines = message.split('\n');
    QVERIFY2(lines.size() >= 2, qPrintable(message));
    if (hint)
        QCOMPARE(lines.takeLast(), kerberos);
    QCOMPARE(lines.takeLast(), tried);
    // The driver's own text first and whole.
    QVERIFY2(lines.join('\n').contains(driver), qPrintable(message));
    QVERIFY2(lines.first().startsWith("[FreeTDS]"), qPrintable(message));
}

// The login names the server as the settings give its host, however the
// certificate is vouched for: a server or gateway may route by that name.
void TestLogin::serverName_data()
{
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("trust");
    QTest::newRow("system's CAs") << int(kit::TEncrypt::Yes) << int(kit::TServerTrust::SystemCAs);
    QTest::newRow("CA file") << int(kit::TEncrypt::Yes) << int(kit::TServerTrust::CaFile);
    QTest::newRow("unchecked") << int(kit::TEncrypt::Yes) << int(kit::TServerTrust::Unchecked);
    QTest::newRow("not asked for, unchecked") << int(kit::TEncrypt::No) << int(kit::TServerTrust::Unchecked);
}

void TestLogin::serverName()
{
    QFETCH(int, encrypt);
    QFETCH(int, trust);
#ifdef _WIN32
    // It names the server with Server=, which FreeTDS (standing in for "SQL
    // Server" under wine) sends whole; the driver of that name sends the host.
    QSKIP("the Windows program gives FreeTDS no freetds.conf");
#endif
    Server server(catalog_, TlsArgs("required"), dir_);
    QVERIFY(server.port);
    TInstallation inst = server.Installation();
    inst.Encryption = {kit::TEncrypt(encrypt), kit::TServerTrust(trust),
                       trust == int(kit::TServerTrust::CaFile) ? (realm->certs + "/ca.pem").toStdString() : ""};
    // The system's CAs, as OpenSSL finds them, are the test CA here.
    const QByteArray saved = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", (realm->certs + "/ca.pem").toUtf8());
    QString message;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
    }
    qputenv("SSL_CERT_FILE", saved);
    QCOMPARE(message, QString());
    const auto logins = server.Events("login");
    QCOMPARE(logins.size(), 1);
    QCOMPARE(logins.first().value("server_name").toString(), QString("localhost"));
    QVERIFY(logins.first().value("encrypted").toBool());
}

// FreeTDS's variables that would change the version (TDSVER=7.0: no TLS at
// all), host, port, server name or configuration are cleared before the
// first connection (the whole suite runs once more with them set, as
// tst_login_environment) and refuse a connection when set again after it;
// TDSDUMP is kept, its file readable by its owner only.
void TestLogin::environment_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value"); // %DIR: the suite's folder
    QTest::addColumn<QString>("refused");
#ifndef _WIN32
    QTest::newRow("TDSVER=7.0") << "TDSVER"
                                << "7.0"
                                << "The environment variable TDSVER is set";
    QTest::newRow("TDSVER=70") << "TDSVER"
                               << "70"
                               << "The environment variable TDSVER is set";
    QTest::newRow("TDSHOST") << "TDSHOST"
                             << "127.0.0.2"
                             << "The environment variable TDSHOST is set";
    QTest::newRow("TDSPORT") << "TDSPORT"
                             << "1"
                             << "The environment variable TDSPORT is set";
    QTest::newRow("ASA_DATABASE") << "ASA_DATABASE"
                                  << "elsewhere"
                                  << "The environment variable ASA_DATABASE is set";
    QTest::newRow("FREETDSCONF") << "FREETDSCONF"
                                 << "%DIR/freetds.conf"
                                 << "FREETDSCONF was changed";
    QTest::newRow("FREETDS") << "FREETDS"
                             << "%DIR"
                             << "FREETDS was changed";
#endif
    QTest::newRow("TDSDUMP, kept") << "TDSDUMP"
                                   << "%DIR/dump.log"
                                   << "";
}

void TestLogin::environment()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, refused);
#ifdef _WIN32
    QSKIP("under wine FreeTDS reads wine's Unix environment, not the program's");
#endif
    value.replace("%DIR", dir_.path());
    Server server(catalog_, TlsArgs("required"), dir_);
    QVERIFY(server.port);
    {
        // The first connection has cleared the others by now.
        DataModule dm(server.Installation());
        Window w(nullptr);
        QCOMPARE(FillMessage(w), QString());
    }
    for (const char* v : {"TDSVER", "TDSHOST", "TDSPORT", "TDSQUERY", "DSQUERY", "SYBASE", "ASA_DATABASE"})
        QVERIFY2(qgetenv(v).isEmpty(), v);
    const QByteArray saved = qgetenv(qPrintable(name));
    const bool was = qEnvironmentVariableIsSet(qPrintable(name));
    QFile::remove(value);
    qputenv(qPrintable(name), value.toUtf8());
    QString message;
    {
        DataModule dm(server.Installation());
        Window w(nullptr);
        message = FillMessage(w);
    }
    if (was)
        qputenv(qPrintable(name), saved);
    else
        qunsetenv(qPrintable(name));
    const auto logins = server.Events("login");
    if (!refused.isEmpty()) {
        QVERIFY2(message.contains(refused), qPrintable(message));
        QCOMPARE(logins.size(), 1); // the first connection's only
        return;
    }
    QCOMPARE(message, QString());
    QCOMPARE(logins.size(), 2);
    QVERIFY(QFile::exists(value));
    QCOMPARE(QFile::permissions(value) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
