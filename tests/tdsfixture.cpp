/*
 * Drives the helper scripts of tests/tds as child processes and keeps what they report.
 * Realm::Start() copies the realm's variables into its env map and this process's environment and
 * makes the certificates; a Server built later takes its keytab and certificate from there through
 * the global realm. The port the child prints goes into Installation(), and Events() reads back
 * the record file the child was given. So realm must be set and started before TlsArgs(), a Server
 * or Installation() is used.
 */
#include "tdsfixture.h"
#include "testkit.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>

namespace testkit {

const QString kTdsDir = QStringLiteral(KORVALUN_TDS_DIR);

Realm* realm = nullptr;

bool Realm::Start()
{
    // Set before the script runs, so Stop() still cleans up after a failed start.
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
        l = l.mid(7);
        // A line export A='x y' gives env["A"] = "x y": split at the first '=', then one outer
        // pair of quotes dropped.
        const int eq = l.indexOf('=');
        QString v = l.mid(eq + 1);
        if (v.startsWith('\'') && v.endsWith('\''))
            v = v.mid(1, v.size() - 2);
        env[l.left(eq)] = v;
        qputenv(qPrintable(l.left(eq)), v.toUtf8());
    }
    certs = base.filePath("certs");
    if (QProcess::execute("bash", {kTdsDir + "/testca.sh", certs}) != 0) {
        qWarning() << "testca.sh failed";
        return false;
    }
    return env.contains("KRB5CCNAME");
}

QStringList TlsArgs(const QString& offer, const QString& cert)
{
    return {"--encryption", offer, "--cert", realm->certs + "/" + cert + ".pem", "--key",
            realm->certs + "/" + cert + ".key"};
}

void Realm::Stop()
{
    if (!dir.isEmpty())
        QProcess::execute("bash", {kTdsDir + "/realm.sh", "stop", dir});
}

Server::Server(const std::string& catalog, const QStringList& args, const QTemporaryDir& dir)
{
    // Counts across the whole process, so servers sharing one dir write record-1.jsonl,
    // record-2.jsonl and so on.
    static int serial = 0;
    record = dir.filePath(QString("record-%1.jsonl").arg(++serial));
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start("/usr/bin/python3", QStringList{kTdsDir + "/tds_server.py", "--catalog",
                                               QString::fromStdString(catalog), "--record", record, "--keytab",
                                               realm->env.value("REALM_SERVER_KEYTAB"), "--max-seconds", "120"} +
                                       (args.contains("--encryption") ? QStringList() : TlsArgs("off")) + args);
    if (!proc.waitForStarted(10000))
        return;
    // Ends at a full line, or when 10 seconds pass without output or the child exits; port then
    // stays 0.
    while (!proc.canReadLine() && proc.waitForReadyRead(10000)) {
    }
    const QByteArray line = proc.readLine().trimmed();
    if (line.startsWith("PORT "))
        port = line.mid(5).toInt();
    if (port)
        QProcess::execute("bash", {kTdsDir + "/realm.sh", "add-service", realm->dir, "localhost", QString::number(port)});
}

Server::~Server()
{
    proc.closeWriteChannel();
    if (!proc.waitForFinished(5000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

NoTicket::NoTicket(const QTemporaryDir& dir)
    : saved_(qgetenv("KRB5CCNAME"))
{
    qputenv("KRB5CCNAME", ("FILE:" + dir.filePath("no-such-ccache")).toUtf8());
}

NoTicket::~NoTicket()
{
    qputenv("KRB5CCNAME", saved_);
}

TInstallation Server::Installation() const
{
    TInstallation inst;
    // By name, since the certificate and the Kerberos service are both for localhost: port 14330
    // gives "localhost,14330".
    inst.Server = "localhost," + std::to_string(port);
    inst.Catalog = "KORVALUN";
    inst.Driver = drivers.server;
    inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, (realm->certs + "/ca.pem").toStdString()};
    return inst;
}

QList<QJsonObject> Server::Events(const QString& kind) const
{
    QList<QJsonObject> out;
    QFile f(record);
    // A missing file gives an empty list; the blank piece after the last newline parses to an
    // object without "event".
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("event").toString() == kind)
                out << o;
        }
    return out;
}

} // namespace testkit
