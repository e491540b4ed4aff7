// The server value's forms against the loopback TDS server, and the
// instance form (host\instance): its port asked of a browser on 127.0.0.1
// (tests/tds/browser.py), an answer taken from that address only, however
// early another address answers, and the TLS probe asking the port the
// browser named. Whatever goes wrong, nothing reaches a port someone else
// named.
#include "tdsfixture.h"
#include "testkit.h"

#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <optional>

using namespace testkit;

namespace {

const char* const kCatalog = R"(
INSERT INTO ADMMA VALUES ('A1','Überblick');
INSERT INTO FADMMC VALUES ('C1','Orders');
INSERT INTO FADMMB VALUES ('B1','Create','C1','A1');
)";

const QString kInstance = "KORVALUN";

// A browser on UDP 1434 of 127.0.0.1 for one instance, until this goes.
struct Browser {
    QProcess proc;
    QString record;
    bool ready = false;

    Browser(const QStringList& args, const QTemporaryDir& dir) : record(dir.filePath("browser.jsonl"))
    {
        QFile::remove(record);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start("/usr/bin/python3", QStringList{kTdsDir + "/browser.py", "--instance", kInstance, "--record", record,
                                                   "--max-seconds", "120"} +
                                           args);
        if (!proc.waitForStarted(10000))
            return;
        while (!proc.canReadLine() && proc.waitForReadyRead(10000)) {
        }
        ready = proc.readLine().trimmed() == "READY";
    }
    ~Browser()
    {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }
    QList<QJsonObject> Events(const QString& kind) const
    {
        QList<QJsonObject> out;
        QFile f(record);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n')) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o.value("event").toString() == kind)
                    out << o;
            }
        return out;
    }
};

} // namespace

class TestInstance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serverForms_data();
    void serverForms();
    void instance_data();
    void instance();

private:
    // The tree, or the failure's message, of a filling from `server`.
    QString Fill(const Server& srv, const QString& server, QString& tree);

    QTemporaryDir dir_;
    std::string catalog_;
    QString embedded_;
};

void TestInstance::initTestCase()
{
#ifndef __linux__
    QSKIP("the program asks the browser itself with the FreeTDS driver on Linux only");
#endif
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    catalog_ = MakeCatalog(dir_, "server.db", std::string(kSchema) + kCatalog);
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    embedded_ = PrintTree(w.tr->Items);
    QVERIFY(!embedded_.isEmpty());
}

void TestInstance::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

QString TestInstance::Fill(const Server& srv, const QString& server, QString& tree)
{
    TInstallation inst = srv.Installation();
    inst.Server = server.toStdString();
    DataModule dm(inst);
    Window w(nullptr);
    QString message = FillMessage(w);
    tree = PrintTree(w.tr->Items);
    qInfo().noquote() << message;
    return message;
}

// Each form reaches the driver and the probe alike: a "tcp:" in any case,
// an address. With a certificate for another host, the probe says why, for
// the host and port the value names.
void TestInstance::serverForms_data()
{
    QTest::addColumn<QString>("server"); // %1: the server's port
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host"); // the probe's, when it refuses

    QTest::newRow("Tcp:, the tree") << "Tcp:localhost,%1"
                                    << "localhost"
                                    << "";
    QTest::newRow("tcp:, probed") << "tcp:localhost,%1"
                                  << "otherhost"
                                  << "localhost";
    QTest::newRow("Tcp:, probed") << "Tcp:localhost,%1"
                                  << "otherhost"
                                  << "localhost";
    QTest::newRow("tCP: and an address, probed") << "tCP:127.0.0.1,%1"
                                                 << "otherhost"
                                                 << "127.0.0.1";
}

void TestInstance::serverForms()
{
    QFETCH(QString, server);
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    Server srv(catalog_, TlsArgs("required", certificate), dir_);
    QVERIFY(srv.port);
    QString tree;
    const QString message = Fill(srv, server.arg(srv.port), tree);
    if (host.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(tree, embedded_);
        return;
    }
    QVERIFY2(message.contains("for the host " + host + " at port " + QString::number(srv.port) + "): "),
             qPrintable(message));
    QVERIFY2(!message.contains("klist"), qPrintable(message));
    QCOMPARE(tree, QString());
    QCOMPARE(srv.Events("login").size(), 0);
}

void TestInstance::instance_data()
{
    QTest::addColumn<QStringList>("browser"); // browser.py's switches; none: no browser
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("failure"); // part of the message ("%1": the server's port); empty: the tree

    const QString asked = "The SQL Server browser of localhost (UDP port 1434), asked for the port of the instance "
                          "\"KORVALUN\", ";
    QTest::newRow("the browser answers: the tree") << QStringList() << "localhost" << QString();
    QTest::newRow("another address answers first: the tree all the same")
        << QStringList{"--spoof-from", "127.0.0.2"} << "localhost" << QString();
    QTest::newRow("only another address answers: refused")
        << QStringList{"--spoof-from", "127.0.0.2", "--spoof-only"} << "localhost"
        << asked + "did not answer within 5 seconds (an answer from any other address is not taken)";
    QTest::newRow("an answer for another instance: refused")
        << QStringList{"--answer-as", "OTHER"} << "localhost"
        << asked + "answered for the instance \"OTHER\", not for \"KORVALUN\": the connection is refused.";
    QTest::newRow("an answer without a TCP port: refused")
        << QStringList{"--no-tcp"} << "localhost"
        << asked + "names no TCP port for it: the instance takes no TCP connections";
    QTest::newRow("no browser: refused") << QStringList{"none"} << "localhost"
                                         << asked + "is not there: nothing listens at that port.";
    // The probe asks the port the browser named.
    QTest::newRow("a certificate for another host: probed on the browser's port")
        << QStringList() << "otherhost"
        << "for the host localhost at port %1): ";
}

void TestInstance::instance()
{
    QFETCH(QStringList, browser);
    QFETCH(QString, certificate);
    QFETCH(QString, failure);
    Server srv(catalog_, TlsArgs("required", certificate), dir_);
    QVERIFY(srv.port);
    std::optional<Browser> b;
    if (browser != QStringList{"none"}) {
        b.emplace(QStringList{"--tcp", QString::number(srv.port)} + browser, dir_);
        QVERIFY2(b->ready, "the browser did not start (is UDP port 1434 of 127.0.0.1 taken?)");
    }
    QString tree;
    const QString message = Fill(srv, "localhost\\" + kInstance, tree);
    if (b) {
        const auto asked = b->Events("request");
        QVERIFY(!asked.isEmpty());
        QCOMPARE(asked.first().value("instance").toString(), kInstance);
        // Whatever came of it, nothing went to the port another address named.
        QCOMPARE(b->Events("hostile").size(), 0);
    }
    if (failure.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(tree, embedded_);
        QCOMPARE(srv.Events("login").size(), 1);
        return;
    }
    QVERIFY2(message.contains(QString(failure).replace("%1", QString::number(srv.port))), qPrintable(message));
    QVERIFY2(!message.contains("klist"), qPrintable(message));
    QCOMPARE(tree, QString());
    QCOMPARE(srv.Events("login").size(), 0);
}

QTEST_MAIN(TestInstance)
#include "tst_instance.moc"
