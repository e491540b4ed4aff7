// What reaches the server's login whatever korvalun.ini says, as the loopback
// TDS server records it: always the integrated login, no user name, no
// password, the application's name; a value that could add keys never
// reaches a driver at all. And what a failed login tells the person.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/settings/settings.h"

#include <QOperatingSystemVersion>
#include <QtTest>

#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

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
    void floodedLogin_data();
    void floodedLogin();
    void serverName_data();
    void serverName();
    void environment_data();
    void environment();
    void traceFile_data();
    void traceFile();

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
    bool traced_ = false; // a login had TDSDUMP set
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
    const QJsonObject& l = logins.first();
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

// What a server says when it refuses a login reaches the person bounded,
// and as soon as a short refusal would: the program's driver cuts a message
// to what the driver manager keeps of one and keeps 16 of a flood, and the
// data layer reads a few KB of what the driver passes on, each saying what
// it cut. A driver that kept a message it had handed out cut would be asked
// for it for good: the box would say the login did not finish, and the
// login's thread would spin on.
void TestLogin::floodedLogin_data()
{
    QTest::addColumn<QString>("errors");    // tds_server.py --login-errors
    QTest::addColumn<QStringList>("lines"); // the driver's text, a pattern a line

    const QString prefix = QRegularExpression::escape("[FreeTDS][SQL Server]");
    const QString unable = prefix + "Unable to connect to data source";
    // A message of the server's cut by the driver: the xs it kept, and how
    // many characters it says it cut, in the groups.
    auto cut = [&](int i, int of) {
        return prefix + QRegularExpression::escape(QString("Login failed (record %1 of %2).").arg(i).arg(of)) +
               "(x+) \\.\\.\\. \\(cut by the driver: (\\d+) more characters\\)";
    };
    QTest::newRow("a message of 32,000 characters") << "1x32000" << QStringList{cut(1, 1), unable};

    QStringList flood;
    for (int i = 1; i <= 16; ++i)
        flood << prefix + QRegularExpression::escape(QString("Login failed (record %1 of 10000).").arg(i));
    flood << unable << prefix + "\\.\\.\\. and 9984 more messages from the server, dropped by the driver";
    QTest::newRow("10,000 messages") << "10000" << flood;

    // Eight of 511 characters fill the data layer's 4,096; the other eight
    // and the driver's own line are left.
    QStringList few;
    for (int i = 1; i <= 8; ++i)
        few << cut(i, 16);
    few << QRegularExpression::escape(QString::fromUtf8("\u2026 (the driver's text was cut: 9 more records)"));
    QTest::newRow("16 messages of 32,000 characters") << "16x32000" << few;

    // Thirteen of 300 leave 196 for the fourteenth.
    QStringList part;
    auto record = [&](int i, int size) {
        return QString("[FreeTDS][SQL Server]Login failed (record %1 of 16).").arg(i).leftJustified(size, 'x');
    };
    for (int i = 1; i <= 13; ++i)
        part << QRegularExpression::escape(record(i, 300));
    part << QRegularExpression::escape(record(14, 196))
         << QRegularExpression::escape(
                QString::fromUtf8("\u2026 (the driver's text was cut: 104 more characters and 3 more records)"));
    QTest::newRow("16 messages of 279 characters") << "16x279" << part;
}

void TestLogin::floodedLogin()
{
    QFETCH(QString, errors);
    QFETCH(QStringList, lines);
#ifdef _WIN32
    // Debian's FreeTDS (wine's "SQL Server") returns a message longer than
    // the driver manager's buffer as cut and keeps it, and unixODBC asks for
    // the next one until there is none.
    QSKIP("under wine the host's FreeTDS never lets go of a long message");
#endif
    Server server(catalog_, {"--login-errors", errors}, dir_);
    QVERIFY(server.port);
    QFile f(Ini());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write((QString("[Catalog]\nServer=localhost,%1\n").arg(server.port) + Encrypted()).toUtf8());
    f.close();
    QString message;
    {
        DataModule dm(TInstallation::Load());
        DM->Con1->ConnectionTimeout = 60; // far beyond a loaded machine's login: only an endless one ends so
        Window w(nullptr);
        message = FillMessage(w);
    }
    QVERIFY2(!message.startsWith("The login did not finish"), qPrintable(message));
    QStringList shown = message.split('\n');
    QVERIFY2(shown.size() >= 2, qPrintable(message));
    QCOMPARE(shown.takeLast(),
             QString("The login uses your Kerberos ticket: check it with klist, and get one with kinit."));
    QVERIFY2(shown.takeLast().startsWith("Tried server"), qPrintable(message));
    QCOMPARE(shown.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = QRegularExpression("^" + lines[i] + "$").match(shown[i]);
        QVERIFY2(m.hasMatch(), qPrintable(QString("line %1: %2").arg(i + 1).arg(shown[i].left(300))));
        if (m.lastCapturedIndex() < 2)
            continue;
        // All the driver manager keeps of one, with what was cut told right.
        QCOMPARE(shown[i].size(), 511);
        QCOMPARE(m.capturedEnd(1) - shown[i].indexOf("Login") + m.captured(2).toInt(), 32000);
    }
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
    traced_ = traced_ || name == "TDSDUMP";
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

#ifndef _WIN32
namespace {

// Standard error, where the driver says why it writes no trace, into a file
// while this lives.
class CaughtStderr {
public:
    explicit CaughtStderr(const QString& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CaughtStderr() { Restore(); }
    CaughtStderr(const CaughtStderr&) = delete;
    CaughtStderr& operator=(const CaughtStderr&) = delete;
    QByteArray Text()
    {
        Restore();
        QFile f(path_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(not read)");
    }

private:
    void Restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QString path_;
    int saved_ = -1;
};

QByteArray Contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool Write(const QString& path, const QByteArray& text, QFile::Permissions mode)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size() && f.setPermissions(mode);
}

// The person's own file mine, holding before, and at the trace's name what
// planted says was put there.
void Plant(const QString& planted, const QString& trace, const QString& mine, const QByteArray& before,
           QFile::Permissions owner)
{
    QVERIFY(Write(mine, before, owner));
    if (planted == "link")
        QVERIFY(QFile::link(mine, trace));
    else if (planted == "hard link")
        QCOMPARE(link(QFile::encodeName(mine).constData(), QFile::encodeName(trace).constData()), 0);
    else if (planted == "fifo")
        QVERIFY(MakeFifo(trace));
    else if (planted == "0666")
        QVERIFY(
            Write(trace, before, owner | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    else
        QVERIFY(Write(trace, before, owner));
}

// The filling from server with FreeTDS's trace asked for at trace: its
// message, and in said what standard error was told meanwhile.
QString FillTraced(const Server& server, const QString& trace, const QString& stderrPath, QByteArray& said)
{
    const QByteArray saved = qgetenv("TDSDUMP");
    qputenv("TDSDUMP", QFile::encodeName(trace));
    QString message;
    {
        CaughtStderr err(stderrPath);
        DataModule dm(server.Installation());
        Window w(nullptr);
        message = FillMessage(w);
        said = err.Text();
    }
    if (saved.isNull())
        qunsetenv("TDSDUMP");
    else
        qputenv("TDSDUMP", saved);
    return message;
}

} // namespace
#endif

// The trace holds every statement and result in clear: whatever was put at
// its name beforehand in a folder others can write, a link to another file,
// a file they can read or own, a second name of the person's file or a FIFO,
// gets nothing (the file a link names stays as it was, nothing is waited
// for), and standard error says why in one line. Only the person's own
// private file is written, as FreeTDS asks (from the start).
void TestLogin::traceFile_data()
{
    QTest::addColumn<QString>("planted"); // at the trace's name before the login
    QTest::addColumn<QString>("refused"); // why, on standard error; empty: written

    QTest::newRow("a link to the person's file") << "link"
                                                 << "it is a symbolic link";
    QTest::newRow("a file anyone can write, mode 0666") << "0666"
                                                        << "others have access to it (mode 0666)";
    QTest::newRow("a file of another user") << "nobody"
                                            << "it belongs to another user (uid %UID)";
    QTest::newRow("a second name of the person's file") << "hard link"
                                                        << "it has other names (2 hard links)";
    QTest::newRow("a FIFO") << "fifo"
                            << "it is not a regular file";
    QTest::newRow("the person's own file, mode 0600") << "own"
                                                      << "";
}

void TestLogin::traceFile()
{
    QFETCH(QString, planted);
    QFETCH(QString, refused);
#ifdef _WIN32
    QSKIP("under wine FreeTDS reads wine's Unix environment, not the program's");
#else
    // The driver stays loaded, and keeps the first trace it opened.
    if (traced_)
        QSKIP("a trace is open already in this process (tst_login_trace runs these alone)");
    // A name of each case's own: the driver says a name once.
    const QString trace = dir_.filePath("trace-" + QString(planted).replace(' ', '-') + ".log");
    const QString mine = dir_.filePath("mine.txt");
    QFile::remove(trace);
    QFile::remove(mine);
    const QByteArray before = "the person's own text\n";
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    Plant(planted, trace, mine, before, owner);
    if (QTest::currentTestFailed())
        return;
    if (planted == "nobody") {
        if (!IsRoot())
            QSKIP("only root can give a file to another user");
        const passwd* nobody = getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(chown(QFile::encodeName(trace).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        refused.replace("%UID", QString::number(nobody->pw_uid));
    }

    Server server(catalog_, TlsArgs("required"), dir_);
    QVERIFY(server.port);
    QByteArray said;
    const QString message = FillTraced(server, trace, dir_.filePath("stderr.txt"), said);
    QCOMPARE(message, QString()); // the login goes ahead, traced or not
    if (refused.isEmpty()) {
        QCOMPARE(said, QByteArray());
        const QByteArray written = Contents(trace);
        QVERIFY2(written.contains("Starting log file for FreeTDS"), written.left(200).constData());
        QVERIFY(!written.contains(before));
        QCOMPARE(QFile::permissions(trace), owner);
        return;
    }
    QCOMPARE(said, ("FreeTDS: no trace is written to " + trace + ": " + refused + "\n").toUtf8());
    QCOMPARE(Contents(mine), before);
    if (planted == "link")
        QVERIFY(QFileInfo(trace).isSymLink());
    else if (planted != "fifo" && planted != "hard link")
        QCOMPARE(Contents(trace), before);
#endif
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
