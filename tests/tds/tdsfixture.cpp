/*
 * Runs the programs the TDS tests talk to: a private Kerberos realm, loopback TDS servers and
 * relays in front of them. The same classes are built twice: under Windows each one sends a JSON
 * request over TCP to a helper that starts the program, elsewhere each runs a script as a child
 * process. The realm has to be started first, because servers take their keytab and certificates
 * from it. A server or relay sets its port once the program has reported it, and its destructor
 * ends the program. Servers, and relays asked to, write a record of JSON lines, which is read back
 * from disk on request.
 */
#include "tdsfixture.h"
#include "testkit.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>

#ifdef _WIN32
#include "hostlink.h"

#include <QFileInfo>
#include <QJsonArray>
#endif

namespace testkit {

const QString kTdsDir = QStringLiteral(KORVALUN_TDS_DIR);

// The test program creates, stops and deletes it. Servers and TlsArgs use it without a null check,
// so it must exist before them.
Realm* realm = nullptr;

QStringList TlsArgs(const QString& offer, const QString& cert)
{
    return {"--encryption", offer,
            "--cert",       realm->certs + "/" + cert + ".pem",
            "--key",        realm->certs + "/" + cert + ".key"};
}

#ifdef _WIN32
namespace {

// Connects to the wine runner's helper (tests/wine/hostfixture.py) and sends
// one request; false, with a warning, when there is none to ask.
bool Ask(QTcpSocket& link, const QJsonObject& request)
{
    const QString where = qEnvironmentVariable("KORVALUN_HOST_FIXTURE");
    // Splitting at the last colon leaves a host that has colons itself whole: "::1:4000" gives
    // "::1" and 4000.
    const int colon = where.lastIndexOf(':');
    if (colon < 0) {
        qWarning("The TDS fixture's host programs are started by tests/wine/run.sh's helper "
                 "(KORVALUN_HOST_FIXTURE), which this process was not given");
        return false;
    }
    link.connectToHost(where.left(colon), where.mid(colon + 1).toUShort());
    if (!link.waitForConnected(10000)) {
        qWarning().noquote() << "the fixture's helper at" << where << ":" << link.errorString();
        return false;
    }
    // Compact JSON has no line breaks in it, so the newline marks the end of the request.
    link.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return link.waitForBytesWritten(10000);
}

// Reads one line of reply. The limit of ms applies to each wait, not to the total. After a timeout
// or a lost link the line is empty or cut short and parses to an empty object, so callers then see
// empty strings and port 0.
QJsonObject Answer(QTcpSocket& link, int ms)
{
    while (!link.canReadLine() && link.waitForReadyRead(ms)) {
    }
    const QJsonObject answer = QJsonDocument::fromJson(link.readLine()).object();
    if (answer.contains("error"))
        qWarning().noquote() << "the fixture's helper:" << answer.value("error").toString();
    return answer;
}

QString Host(const QString& windowsName) { return HostFileName(QFileInfo(windowsName).absoluteFilePath()); }

} // namespace

bool Realm::Start()
{
    QTcpSocket link;
    if (!Ask(link, {{"do", "realm-start"}}))
        return false;
    const QJsonObject answer = Answer(link, 90000);
    dir = answer.value("dir").toString();
    certs = answer.value("certs").toString();
    // The variables stay in the realm's own map here; this process's environment is not changed.
    const QJsonObject vars = answer.value("env").toObject();
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env[it.key()] = it.value().toString();
    return !dir.isEmpty() && env.contains("KRB5CCNAME");
}

void Realm::Stop()
{
    QTcpSocket link;
    // An empty dir means the helper never reported a realm, so there is nothing to stop.
    if (!dir.isEmpty() && Ask(link, {{"do", "realm-stop"}}))
        Answer(link, 30000);
}

Server::Server(const std::string& catalog, const QStringList& args, const QTemporaryDir& dir)
{
    // Counts over the whole process, so servers that share one directory still get separate
    // records: record-1.jsonl, then record-2.jsonl.
    static int serial = 0;
    record = dir.filePath(QString("record-%1.jsonl").arg(++serial));
    // The record is passed under its host name, while the member keeps the name this program reads
    // it by. The default TLS arguments are left out as soon as the caller passes --encryption, so
    // such a caller brings the certificate and key too.
    const QStringList all = QStringList{"--catalog",     Host(QString::fromStdString(catalog)),
                                        "--record",      Host(dir.path()) + "/" + QFileInfo(record).fileName(),
                                        "--keytab",      realm->env.value("REALM_SERVER_KEYTAB"),
                                        "--max-seconds", "120"} +
                            (args.contains("--encryption") ? QStringList() : TlsArgs("off")) + args;
    link = std::make_unique<QTcpSocket>();
    if (Ask(*link, {{"do", "server"}, {"args", QJsonArray::fromStringList(all)}}))
        port = Answer(*link, 20000).value("port").toInt();
}

Relay::Relay(int to, const QString& mode, const QString& record) : record(record)
{
    QStringList args{"--to", QString::number(to), "--mode", mode};
    if (!record.isEmpty())
        args << "--record" << Host(record);
    link = std::make_unique<QTcpSocket>();
    if (Ask(*link, {{"do", "relay"}, {"args", QJsonArray::fromStringList(args)}}))
        port = Answer(*link, 20000).value("port").toInt();
}

void Server::AddHost(const QString&) const
{
    qWarning("a server's other host names are not known to the realm under wine");
}

Relay::~Relay()
{
    // Without a connection there is nobody to tell, and no answer to wait for.
    if (link->state() != QAbstractSocket::ConnectedState)
        return;
    link->write("stop\n");
    link->waitForBytesWritten(5000);
    Answer(*link, 8000);
}

NoTicket::NoTicket(const QTemporaryDir&)
{
    QTcpSocket link;
    // Waiting for the answer keeps a login from starting before the helper has dealt with the
    // ticket.
    if (Ask(link, {{"do", "ticket"}, {"present", false}}))
        Answer(link, 10000);
}

NoTicket::~NoTicket()
{
    QTcpSocket link;
    if (Ask(link, {{"do", "ticket"}, {"present", true}}))
        Answer(link, 10000);
}

Server::~Server()
{
    // The helper stops the server when told, or when the link goes, and
    // says so once it has gone.
    if (link->state() != QAbstractSocket::ConnectedState)
        return;
    link->write("stop\n");
    link->waitForBytesWritten(5000);
    Answer(*link, 8000);
}

#else

bool Realm::Start()
{
    // Set before the script runs, so that Stop can also clean up after a start that failed
    // halfway.
    dir = base.filePath("realm");
    QProcess p;
    p.start("bash", {kTdsDir + "/realm.sh", "start", dir});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning().noquote() << "realm.sh start:" << p.readAllStandardError();
        return false;
    }
    QFile f(dir + "/env");
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        QString l = QString::fromUtf8(line.trimmed());
        if (!l.startsWith("export "))
            continue;
        // Takes "export KRB5CCNAME='FILE:/x'" apart: dropping the 7 characters of "export " puts
        // the equals sign at 10, which gives the name KRB5CCNAME and, without its quotes, the
        // value FILE:/x.
        l = l.mid(7);
        const int eq = l.indexOf('=');
        QString v = l.mid(eq + 1);
        if (v.startsWith('\'') && v.endsWith('\''))
            v = v.mid(1, v.size() - 2);
        env[l.left(eq)] = v;
        // Kerberos code in this process, and child processes started later, find the realm through
        // the environment.
        qputenv(qPrintable(l.left(eq)), v.toUtf8());
    }
    certs = base.filePath("certs");
    if (QProcess::execute("bash", {kTdsDir + "/testca.sh", certs}) != 0) {
        qWarning() << "testca.sh failed";
        return false;
    }
    return env.contains("KRB5CCNAME");
}

void Realm::Stop()
{
    if (!dir.isEmpty())
        QProcess::execute("bash", {kTdsDir + "/realm.sh", "stop", dir});
}

Server::Server(const std::string& catalog, const QStringList& args, const QTemporaryDir& dir)
{
    static int serial = 0;
    record = dir.filePath(QString("record-%1.jsonl").arg(++serial));
    // Standard output carries the port line, so errors go straight to the test's own error output.
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start("/usr/bin/python3",
               QStringList{kTdsDir + "/tds_server.py", "--catalog", QString::fromStdString(catalog), "--record", record,
                           "--keytab", realm->env.value("REALM_SERVER_KEYTAB"), "--max-seconds", "120"} +
                   (args.contains("--encryption") ? QStringList() : TlsArgs("off")) + args);
    if (!proc.waitForStarted(10000))
        return;
    // Waits for the first full line, such as "PORT 49152". If the server exits or stays quiet for
    // 10 seconds, the line does not match and port keeps its initial value.
    while (!proc.canReadLine() && proc.waitForReadyRead(10000)) {
    }
    const QByteArray line = proc.readLine().trimmed();
    if (line.startsWith("PORT "))
        port = line.mid(5).toInt();
    // The realm knows a service by host and port, and the port is known only now. The call blocks
    // until the script is done, so a login after construction finds the service registered.
    if (port)
        QProcess::execute("bash",
                          {kTdsDir + "/realm.sh", "add-service", realm->dir, "localhost", QString::number(port)});
}

Server::~Server()
{
    // Closing its input lets the server leave by itself within 5 seconds; otherwise it is killed.
    // The second wait lets it end before the QProcess is destroyed.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(5000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

void Server::AddHost(const QString& host) const
{
    QProcess::execute("bash", {kTdsDir + "/realm.sh", "add-service", realm->dir, host, QString::number(port)});
}

Relay::Relay(int to, const QString& mode, const QString& record) : record(record)
{
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{kTdsDir + "/relay.py", "--to", QString::number(to), "--mode", mode};
    if (!record.isEmpty())
        args << "--record" << record;
    proc.start("/usr/bin/python3", args);
    if (!proc.waitForStarted(10000))
        return;
    while (!proc.canReadLine() && proc.waitForReadyRead(10000)) {
    }
    const QByteArray line = proc.readLine().trimmed();
    if (line.startsWith("PORT "))
        port = line.mid(5).toInt();
    // Clients name the relay's port, not that of the server behind it, so the relay needs a
    // registration of its own.
    if (port)
        QProcess::execute("bash",
                          {kTdsDir + "/realm.sh", "add-service", realm->dir, "localhost", QString::number(port)});
}

Relay::~Relay()
{
    proc.closeWriteChannel();
    if (!proc.waitForFinished(5000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

NoTicket::NoTicket(const QTemporaryDir& dir) : saved_(qgetenv("KRB5CCNAME"))
{
    // Points Kerberos at a cache file that does not exist. The real cache is untouched, and
    // restoring the variable brings the ticket back.
    qputenv("KRB5CCNAME", ("FILE:" + dir.filePath("no-such-ccache")).toUtf8());
}

NoTicket::~NoTicket() { qputenv("KRB5CCNAME", saved_); }

#endif

// Call it only once port is set, since the port becomes part of the server name.
TInstallation Server::Installation() const
{
    TInstallation inst;
    inst.Server = "localhost," + std::to_string(port);
    inst.Database = "KORVALUN";
    inst.Driver = drivers.server;
#ifdef _WIN32
    // The Windows program names no CA file to FreeTDS ("SQL Server" under
    // wine; freetdsconf.h): encrypted, but the certificate unchecked.
    inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::Unchecked, ""};
#else
    inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, (realm->certs + "/ca.pem").toStdString()};
#endif
    return inst;
}

namespace {
// Reads the file afresh on each call, so the result is what had been written by then, in file
// order. Blank or half-written lines parse to an empty object and are skipped, an empty kind takes
// every event, and a file that cannot be opened gives an empty list.
QList<QJsonObject> Lines(const QString& file, const QString& kind)
{
    QList<QJsonObject> out;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty() && (kind.isEmpty() || o.value("event").toString() == kind))
                out << o;
        }
    return out;
}
} // namespace

QList<QJsonObject> Server::Events(const QString& kind) const { return Lines(record, kind); }

QList<QJsonObject> Relay::Crossed() const { return Lines(record, {}); }

} // namespace testkit
