// Encrypted connections end to end: the installation's encryption settings,
// the FreeTDS driver's TLS and certificate checks, against the loopback TDS
// server offering TLS as a real one does, with certificates from a test CA
// made for the suite. Whatever the outcome, the login that reaches the server
// is the verified Kerberos one, and nothing is read over a connection the
// settings did not allow.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/sqlserver/tlspolicy.h"
#include "kit/sqlserver/tlsprobe.h"

#include <QHostInfo>
#include <QtTest>

#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testkit;
using kit::TEncrypt;
using kit::TServerTrust;

namespace {

const char* const kCatalog = R"(
INSERT INTO ADMMA VALUES ('A1','Überblick'),('A''2','倉庫');
INSERT INTO FADMMC VALUES ('C1','Orders'),('C2','Lächeln 😀');
INSERT INTO FADMMB VALUES ('B1','Create','C1','A1'),('B2','Change','C2','A1'),('B3','x','C2','A''2');
)";

enum class TrustIn { SystemCAs, TestCa, OwnCertificate, Unchecked };

} // namespace

Q_DECLARE_METATYPE(TEncrypt)
Q_DECLARE_METATYPE(TrustIn)

class TestEncryption : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void connection_data();
    void connection();
    void caFile_data();
    void caFile();
    void probe_data();
    void probe();
    void tampered_data();
    void tampered();
    void strictToTds7_data();
    void strictToTds7();
    void agreement_data();
    void agreement();

private:
    QTemporaryDir hostile_;
    QTemporaryDir dir_;
    std::string catalog_;
    QString embedded_; // the tree as read from the catalog file itself
};

void TestEncryption::initTestCase()
{
    if (HostileTextRequested()) {
        const QString why = UseHostileText(hostile_);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    catalog_ = MakeCatalog(dir_, "server.db", std::string(kSchema) + kCatalog);
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    embedded_ = PrintTree(w.tr->Items);
    QVERIFY2(embedded_.count('\n') == 8, qPrintable(embedded_));
}

void TestEncryption::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

namespace {

// Servers whose encryption is taken.
void AddAcceptedRows()
{
    const QStringList required = TlsArgs("required");
    QTest::newRow("required, CA trusted: full tree, encrypted")
        << required << TEncrypt::Yes << TrustIn::TestCa << QString() << true << true;
    QTest::newRow("server only offers it: encrypted all the same")
        << TlsArgs("off") << TEncrypt::Yes << TrustIn::TestCa << QString() << true << true;
    // TDS 8: TLS before anything, in TLS 1.3, the same login inside.
    QTest::newRow("strict: full tree, TLS first")
        << TlsArgs("strict") << TEncrypt::Strict << TrustIn::TestCa << QString() << true << true;
    QTest::newRow("strict, the self-signed certificate itself as the CA file")
        << TlsArgs("strict", "selfsigned") << TEncrypt::Strict << TrustIn::OwnCertificate << QString() << true << true;
}

void AddRefusedCertificateRows()
{
    // What the driver refuses, the probe says: each server wrong in one way,
    // encrypted in a TDS 7 handshake or strictly.
    const struct {
        const char* what;
        const char* cert;
        TrustIn trust;
        const char* failure;
    } refused[] = {
        {"self-signed certificate", "selfsigned", TrustIn::TestCa,
         "certificate was not accepted (checked against the CA file"},
        {"certificate for another host", "otherhost", TrustIn::TestCa,
         "the host localhost is not among the names of its subjectAltName (db.elsewhere.test"},
        // The default: the system's CAs, which know nothing of the test CA.
        {"default trust, certificate from a CA the system does not know", "localhost", TrustIn::SystemCAs,
         "certificate was not accepted (checked against the system's certificate authorities"},
        {"certificate for client authentication only", "clientonly", TrustIn::TestCa,
         "certificate was not accepted (checked against the CA file"},
        {"certificate with an RSA key of 1024 bits", "rsa1024", TrustIn::TestCa, "RSA key has 1024 bits"},
        {"certificate with the host in its CN only", "cnonly", TrustIn::TestCa,
         "names no DNS name in a subjectAltName"},
    };
    for (const char* offer : {"required", "strict"})
        for (const auto& r : refused)
            QTest::newRow(qPrintable(QString("%1, %2").arg(offer, r.what)))
                << TlsArgs(offer, r.cert) << (QString(offer) == "strict" ? TEncrypt::Strict : TEncrypt::Yes) << r.trust
                << r.failure << false << true;
}

// Servers refused for their TLS, their offer or the login.
void AddOtherRefusalRows()
{
    const QStringList required = TlsArgs("required");
    QTest::newRow("required, TLS 1.0 and 1.1 only")
        << required + QStringList{"--tls-version", "old"} << TEncrypt::Yes << TrustIn::TestCa
        << "offers only TLS older than 1.2" << false << true;
    QTest::newRow("required, server offers no encryption")
        << QStringList{"--encryption", "unsupported"} << TEncrypt::Yes << TrustIn::TestCa
        << "The server's answer says it cannot encrypt" << false << true;
    QTest::newRow("intranet: the self-signed certificate itself as the CA file")
        << TlsArgs("required", "selfsigned") << TEncrypt::Yes << TrustIn::OwnCertificate << QString() << true << true;
    QTest::newRow("intranet: this server's certificate as it is")
        << TlsArgs("required", "selfsigned") << TEncrypt::Yes << TrustIn::Unchecked << QString() << true << true;
    // Encrypt=no leaves it to the server: a server that only offers TLS
    // gets the login encrypted, its certificate still checked, and no more.
    QTest::newRow("not asked for: the login only")
        << TlsArgs("off") << TEncrypt::No << TrustIn::TestCa << QString() << false << true;
    QTest::newRow("not asked for, still checked") << TlsArgs("off", "otherhost") << TEncrypt::No << TrustIn::TestCa
                                                  << "is not among the names of its subjectAltName" << false << true;
    // TLS is fine, the login is not: the driver's own words, not a certificate's.
    QTest::newRow("no Kerberos ticket, encrypted")
        << required << TEncrypt::Yes << TrustIn::TestCa << "server connection failed" << false << false;
    QTest::newRow("strict, the certificate unchecked")
        << TlsArgs("strict") << TEncrypt::Strict << TrustIn::Unchecked
        << "Strict encryption always checks the server's certificate" << false << true;
#ifdef _WIN32
    // Where certificates go unchecked (see connection()), the login and the
    // server's refusal to encrypt still reach the driver; the Windows
    // program does not probe the server's TLS itself (kit/sqlserver/tlsprobe.h), so the
    // refusal is in the driver's words.
    QTest::newRow("no Kerberos ticket, encrypted, unchecked")
        << required << TEncrypt::Yes << TrustIn::Unchecked << "Adaptive Server connection failed" << false << false;
    QTest::newRow("required, server offers no encryption, unchecked")
        << QStringList{"--encryption", "unsupported"} << TEncrypt::Yes << TrustIn::Unchecked
        << "Unable to connect to data source" << false << true;
#endif
}

} // namespace

void TestEncryption::connection_data()
{
    QTest::addColumn<QStringList>("server"); // what the server offers, and its certificate
    QTest::addColumn<TEncrypt>("encrypt");
    QTest::addColumn<TrustIn>("trust");
    QTest::addColumn<QString>("failure"); // part of the message; empty: the full tree
    QTest::addColumn<bool>("everything"); // when it connects: all encrypted, not just the login
    QTest::addColumn<bool>("ticket");     // the user has a Kerberos ticket
    AddAcceptedRows();
    AddRefusedCertificateRows();
    AddOtherRefusalRows();
}

namespace {

// The settings' encryption: encrypt, with the certificates trusted as trust says.
kit::TEncryption EncryptionOf(TEncrypt encrypt, TrustIn trust)
{
    switch (trust) {
    case TrustIn::TestCa:
        return {encrypt, TServerTrust::CaFile, (realm->certs + "/ca.pem").toStdString()};
    case TrustIn::SystemCAs:
        return {encrypt, TServerTrust::SystemCAs, {}};
    case TrustIn::OwnCertificate:
        return {encrypt, TServerTrust::CaFile, (realm->certs + "/selfsigned.pem").toStdString()};
    case TrustIn::Unchecked:
        break;
    }
    return {encrypt, TServerTrust::Unchecked, {}};
}

// The login l the server took, the user's own and encrypted (everything
// after it too, when everything), strictly in TDS 8 where encrypt says.
void EncryptedLogin(const QJsonObject& l, const QList<QJsonObject>& strict, TEncrypt encrypt, bool everything)
{
    QVERIFY(l.value("accepted").toBool());
    QVERIFY(l.value("integrated").toBool());
    QVERIFY(l.value("sspi").toBool());
    QCOMPARE(l.value("principal").toString(), realm->env.value("REALM_USER"));
    QVERIFY(!l.value("password_given").toBool());
    QVERIFY(l.value("login_encrypted").toBool());
    QCOMPARE(l.value("encrypted").toBool(), everything);
    // TLS 1.3 with TDS 8 only, begun before any TDS and asked for by its name.
    QCOMPARE(l.value("tls_version").toString(), QString(strict.isEmpty() ? "TLSv1.2" : "TLSv1.3"));
    QCOMPARE(strict.size(), encrypt == TEncrypt::Strict ? 1 : 0);
    for (const QJsonObject& s : strict) {
        QCOMPARE(s.value("first").toString(), QString("TLS"));
        QCOMPARE(s.value("alpn").toString(), QString("tds/8.0"));
    }
}

} // namespace

void TestEncryption::connection()
{
    QFETCH(QStringList, server);
    QFETCH(TEncrypt, encrypt);
    QFETCH(TrustIn, trust);
    QFETCH(QString, failure);
    QFETCH(bool, everything);
    QFETCH(bool, ticket);

    // The Windows program gives the FreeTDS driver ("SQL Server" under wine)
    // no certificate checks: whatever asks for them is refused before
    // anything is sent.
    bool checksRefused = false;
#ifdef _WIN32
    checksRefused = trust != TrustIn::Unchecked;
    if (checksRefused)
        failure = "Certificate checks with the FreeTDS driver need Linux here. On Windows, name \"ODBC Driver 18 for "
                  "SQL Server\" (or 17) as the driver (Driver=), which checks the certificate against the Windows "
                  "certificate store (add the CA there), or, on a network you trust as you would trust clear text, "
                  "set Trust=unchecked.";
#endif
    Server srv(catalog_, server, dir_);
    QVERIFY(srv.port);
    TInstallation inst = srv.Installation();
    inst.Encryption = EncryptionOf(encrypt, trust);

    QString message, tree;
    {
        std::optional<NoTicket> none;
        if (!ticket)
            none.emplace(dir_);
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    qInfo().noquote() << message;
    const auto logins = srv.Events("login");
    if (!failure.isEmpty()) {
        QVERIFY2(message.contains(failure), qPrintable(message));
        if (!ticket && !checksRefused)
            QVERIFY2(!message.contains("certificate") && !message.contains("offers no encryption"),
                     qPrintable(message));
        // With a ticket at hand, a refusal of the server's TLS is no login's.
        if (ticket)
            QVERIFY2(!message.contains("klist"), qPrintable(message));
        QCOMPARE(tree, QString());
        QVERIFY(srv.Events("batch").isEmpty());
        // Nothing of the login went over a connection the settings refused.
        QCOMPARE(logins.size(), 0);
        return;
    }
    QCOMPARE(message, QString());
    QCOMPARE(tree, embedded_);
    QCOMPARE(logins.size(), 1);
    EncryptedLogin(logins.first(), srv.Events("strict"), encrypt, everything);
}

// A CA file is taken as a path to a regular file that holds CA
// certificates: anything else is refused at once, before anything reaches
// the server, in words about the CA file and not about the login.
void TestEncryption::caFile_data()
{
    QTest::addColumn<QString>("name");    // the file, made by caFile()
    QTest::addColumn<QString>("failure"); // part of the message
    QTest::newRow("missing") << "missing"
                             << "does not exist";
    QTest::newRow("a folder") << "folder"
                              << "is a folder, not a file";
    QTest::newRow("a FIFO, which would block the login") << "fifo"
                                                         << "is a FIFO, not a regular file";
    QTest::newRow("a device, which would be read for ever") << "/dev/zero"
                                                            << "is a device, not a regular file";
    QTest::newRow("relative") << "ca.pem"
                              << "is not an absolute path";
    // FreeTDS reads a settings line into 256 bytes and the rest as a line of
    // its own: written there, this name would add a dump of every packet.
    QTest::newRow("a real file, blanks and a key of FreeTDS's") << "injected"
                                                                << "cannot be opened";
    QTest::newRow("a file that holds no certificate") << "empty"
                                                      << "holds no CA certificate";
    // Whoever may change it chooses whom the viewer takes for the server.
    QTest::newRow("the test CA, others can write it (0666)") << "mode 0666"
                                                             << "can be written by others (mode 0666): chmod 644 ";
    QTest::newRow("the test CA, its group can write it (0664)")
        << "mode 0664"
        << "can be written by its group (mode 0664): chmod 644 ";
    QTest::newRow("the test CA, another's in a folder anyone can write (sticky)") << "another's"
                                                                                  << "is owned by user 65534";
    QTest::newRow("the test CA, in a folder others can write") << "shared"
                                                               << "which can be written by others (mode 0777)";
}

void TestEncryption::caFile()
{
    QFETCH(QString, name);
    QFETCH(QString, failure);
#ifdef _WIN32
    if (name != "ca.pem")
        QSKIP("a CA file is taken by the FreeTDS driver on Linux only");
#endif
    QTemporaryDir files;
    const QString dump = files.filePath("dump.log");
    QString path = name.startsWith('/') || name == "ca.pem" ? name : files.filePath(name);
    if (name == "folder")
        QVERIFY(QDir().mkpath(path));
    else if (name == "fifo")
        QVERIFY(MakeFifo(path));
    else if (name == "empty")
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    else if (name == "injected")
        path = realm->certs + "/ca.pem" + QString(240, ' ') + "dump file = " + dump;
#ifndef _WIN32
    else if (name.startsWith("mode ") || name == "another's" || name == "shared") {
        if (name == "another's" && !IsRoot())
            QSKIP("giving a file to another user needs root");
        const QString folder = files.filePath(name == "mode 0666" || name == "mode 0664" ? "own" : "shared");
        QVERIFY(QDir().mkpath(folder));
        path = folder + "/ca.pem";
        QVERIFY(QFile::copy(realm->certs + "/ca.pem", path));
        const QByteArray p = QFile::encodeName(path), f = QFile::encodeName(folder);
        QVERIFY(chmod(p.constData(), name.startsWith("mode ") ? mode_t(name.mid(5).toInt(nullptr, 8)) : 0644) == 0);
        QVERIFY(chmod(f.constData(), name == "shared" ? 0777 : name == "another's" ? 01777 : 0755) == 0);
        if (name == "another's")
            QVERIFY(chown(p.constData(), 65534, gid_t(-1)) == 0);
    }
#endif

    Server srv(catalog_, TlsArgs("required"), dir_);
    QVERIFY(srv.port);
    TInstallation inst = srv.Installation();
    inst.Encryption = {TEncrypt::Yes, TServerTrust::CaFile, path.toStdString()};
    QElapsedTimer took;
    took.start();
    QString message, tree;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    qInfo().noquote() << message;
    QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(message.contains(failure), qPrintable(message));
    QVERIFY2(message.contains("CA file") || message.contains("CAFile"), qPrintable(message));
    QVERIFY2(!message.contains("klist") && !message.contains("Kerberos"), qPrintable(message));
    QCOMPARE(tree, QString());
    QCOMPARE(srv.Events("login").size(), 0);
    QVERIFY(srv.Events("batch").isEmpty());
    QVERIFY2(!QFile::exists(dump), qPrintable(dump));
}

// The program's own TLS probe, which says why FreeTDS could not connect,
// takes what an encrypted connection must have and no less: each of these
// servers is wrong in one way only, and the server sees the handshake end.
void TestEncryption::probe_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("certificate"); // of the test CA's, as testca.sh names them
    QTest::addColumn<QString>("tls");         // the server's --tls-version
    QTest::addColumn<int>("outcome");         // kit::TTlsProbe::TOutcome
    QTest::addColumn<QString>("detail");      // part of the reason

    const int accepted = kit::TTlsProbe::CertificateAccepted, rejected = kit::TTlsProbe::CertificateRejected;
    QTest::newRow("right in every way") << "localhost"
                                        << "localhost"
                                        << "1.2" << accepted << "";
    QTest::newRow("by its address, in the subjectAltName") << "127.0.0.1"
                                                           << "localhost"
                                                           << "1.2" << accepted << "";
    // No extended key usage allows any use.
    QTest::newRow("no extended key usage") << "localhost"
                                           << "noeku"
                                           << "1.2" << accepted << "";
    QTest::newRow("for client authentication only") << "localhost"
                                                    << "clientonly"
                                                    << "1.2" << rejected << "does not match the intended purpose";
    QTest::newRow("an RSA key of 1024 bits") << "localhost"
                                             << "rsa1024"
                                             << "1.2" << rejected << "RSA key has 1024 bits; at least 2048";
    QTest::newRow("the host in the CN only") << "localhost"
                                             << "cnonly"
                                             << "1.2" << rejected << "names no DNS name in a subjectAltName";
    QTest::newRow("TLS 1.0 and 1.1 only") << "localhost"
                                          << "localhost"
                                          << "old" << int(kit::TTlsProbe::OldTls) << "it chose TLS1.1";
}

void TestEncryption::probe()
{
    QFETCH(QString, host);
    QFETCH(QString, certificate);
    QFETCH(QString, tls);
    QFETCH(int, outcome);
    QFETCH(QString, detail);
#ifdef _WIN32
    QSKIP("the Windows program has no TLS probe of its own");
#endif
    Server srv(catalog_, TlsArgs("required", certificate) + QStringList{"--tls-version", tls}, dir_);
    QVERIFY(srv.port);
    const kit::TEncryption e{TEncrypt::Yes, TServerTrust::CaFile, (realm->certs + "/ca.pem").toStdString()};
    const kit::TTlsProbe p = kit::ProbeTls((host + "," + QString::number(srv.port)).toStdString(), e, 10);
    qInfo().noquote() << p.Outcome << QString::fromStdString(p.Detail);
    QCOMPARE(int(p.Outcome), outcome);
    QVERIFY2(QString::fromStdString(p.Detail).contains(detail), p.Detail.c_str());
    QCOMPARE(QString::fromStdString(p.Host), host);
    QCOMPARE(p.Port, std::to_string(srv.port));
    // The server's record: a refused handshake ended there, and a probe
    // never logs in either way.
    QList<QJsonObject> refused;
    for (int i = 0;
         i < 50 && (refused = srv.Events("handshake")).isEmpty() && outcome != kit::TTlsProbe::CertificateAccepted; ++i)
        QTest::qWait(100);
    if (outcome == kit::TTlsProbe::CertificateAccepted) {
        QVERIFY(refused.isEmpty());
    } else {
        QCOMPARE(refused.size(), 1);
        QVERIFY(!refused.first().value("accepted").toBool(true));
    }
    QVERIFY(srv.Events("login").isEmpty());
}

// A man in the middle rewrites the PRELOGIN exchange with a server that can
// encrypt but does not insist (a server's default), relaying the rest. Asked
// to encrypt, the connection ends before the login leaves, with words that
// say encryption was turned off on the way; not asked, it goes on as the
// answer says.
void TestEncryption::tampered_data()
{
    QTest::addColumn<QString>("mode"); // relay.py's
    QTest::addColumn<TEncrypt>("encrypt");
    QTest::addColumn<QString>("failure"); // part of the message; "-" any failure; empty: the full tree
    QTest::addColumn<bool>("loginEncrypted");

    const QString offOnTheWay = "Encryption was turned off on the way";
#ifdef _WIN32
    const QString cannot = "-"; // the host's FreeTDS under wine refuses in its own words
#else
    const QString cannot = "The server's answer says it cannot encrypt (or someone or something on the way";
#endif
    // Strictly, TLS comes first: there is no PRELOGIN in clear to rewrite,
    // and a TDS 7 server hangs up on a TLS handshake.
#ifdef _WIN32
    const QString noStrict = "Strict encryption always checks the server's certificate"; // nothing checks it there
#else
    const QString noStrict = "did not answer the TLS handshake that strict encryption";
#endif
    QTest::newRow("our ON rewritten to OFF, yes") << "client-off" << TEncrypt::Yes << offOnTheWay << false;
    QTest::newRow("the server's ON rewritten to OFF, yes") << "server-off" << TEncrypt::Yes << offOnTheWay << false;
    QTest::newRow("the server's answer rewritten to NOT_SUP, yes")
        << "server-notsup" << TEncrypt::Yes << cannot << false;
    QTest::newRow("PRELOGIN stripped, yes") << "strip" << TEncrypt::Yes << cannot << false;
    for (const char* mode : {"client-off", "server-off", "server-notsup", "strip"})
        QTest::newRow(qPrintable(QString(mode) + ", strict")) << mode << TEncrypt::Strict << noStrict << false;
    // Encrypt=no: what the server (or the man in the middle) wants.
    QTest::newRow("our OFF kept, no: the login only") << "client-off" << TEncrypt::No << QString() << true;
    QTest::newRow("the server's OFF kept, no: the login only") << "server-off" << TEncrypt::No << QString() << true;
    QTest::newRow("NOT_SUP to a server that wants the login encrypted, no")
        << "server-notsup" << TEncrypt::No << "-" << false;
    QTest::newRow("PRELOGIN stripped, no: nothing encrypted") << "strip" << TEncrypt::No << QString() << false;
}

void TestEncryption::tampered()
{
    QFETCH(QString, mode);
    QFETCH(TEncrypt, encrypt);
    QFETCH(QString, failure);
    QFETCH(bool, loginEncrypted);

    Server srv(catalog_, TlsArgs("off"), dir_);
    QVERIFY(srv.port);
    Relay relay(srv.port, mode);
    QVERIFY(relay.port);
    TInstallation inst = srv.Installation();
    inst.Server = "localhost," + std::to_string(relay.port);
    inst.Encryption.Encrypt = encrypt;

    QString message, tree;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    const auto logins = srv.Events("login");
    if (!failure.isEmpty()) {
        QVERIFY2(failure == "-" ? !message.isEmpty() : message.contains(failure), qPrintable(message));
        QCOMPARE(tree, QString());
        if (encrypt != TEncrypt::No) {
            // Not a byte of the login, let alone a statement, reached the server.
            QCOMPARE(logins.size(), 0);
            QVERIFY(!message.contains("klist"));
        }
        QVERIFY(srv.Events("batch").isEmpty());
        return;
    }
    QCOMPARE(message, QString());
    QCOMPARE(tree, embedded_);
    QCOMPARE(logins.size(), 1);
    const QJsonObject& l = logins.first();
    QVERIFY(l.value("accepted").toBool());
    QCOMPARE(l.value("login_encrypted").toBool(), loginEncrypted);
    QVERIFY(!l.value("encrypted").toBool());
    QVERIFY(!srv.Events("batch").isEmpty());
}

// Strict encryption to a server that speaks only TDS 7, whatever it offers
// there: refused, and nothing but TLS records ever left the client, the
// driver's attempt and the probe's alike, as the relay between them saw.
void TestEncryption::strictToTds7_data()
{
    QTest::addColumn<QStringList>("server");
    QTest::newRow("TLS offered") << TlsArgs("off");
    QTest::newRow("TLS required") << TlsArgs("required");
    QTest::newRow("no TLS at all") << QStringList{"--encryption", "unsupported"};
}

void TestEncryption::strictToTds7()
{
    QFETCH(QStringList, server);
#ifdef _WIN32
    QSKIP("strict encryption with the FreeTDS driver needs Linux here");
#endif
    Server srv(catalog_, server, dir_);
    QVERIFY(srv.port);
    Relay relay(srv.port, "watch", dir_.filePath(QString("crossed-%1.jsonl").arg(QTest::currentDataTag())));
    QVERIFY(relay.port);
    TInstallation inst = srv.Installation();
    inst.Server = "localhost," + std::to_string(relay.port);
    inst.Encryption.Encrypt = TEncrypt::Strict;
    QString message, tree;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    qInfo().noquote() << message;
    QVERIFY2(message.contains("did not answer the TLS handshake that strict encryption (TDS 8) begins with"),
             qPrintable(message));
    QVERIFY2(!message.contains("klist"), qPrintable(message));
    QCOMPARE(tree, QString());
    QVERIFY(srv.Events("login").isEmpty());
    // The driver's connection and the probe's, each once it ended.
    QList<QJsonObject> crossed;
    for (int i = 0; i < 50 && (crossed = relay.Crossed()).size() < 2; ++i)
        QTest::qWait(100);
    QCOMPARE(crossed.size(), 2);
    for (const QJsonObject& c : crossed) {
        QCOMPARE(c.value("client_first").toString(), QString("TLS"));
        QVERIFY2(c.value("client_tls_only").toBool(), qPrintable(QJsonDocument(c).toJson()));
    }
}

namespace {

bool Resolves(const QString& host)
{
    const QHostInfo found = QHostInfo::fromName(host);
    return found.error() == QHostInfo::NoError && !found.addresses().isEmpty();
}

} // namespace

namespace {

// Keys, and the policy's suites.
void AddKeyAndSuiteRows()
{
    const QString dh = "--dh";
    // Keys: RSA and DSA of 2048 bits, elliptic curves of 256.
    QTest::newRow("P-256 key") << "localhost"
                               << "localhost" << QStringList{} << "";
    QTest::newRow("P-224 key") << "localhost"
                               << "ec224" << QStringList{} << "elliptic-curve key has 224 bits; at least 256";
    QTest::newRow("RSA 2048 key") << "localhost"
                                  << "rsa2048" << QStringList{} << "";
    QTest::newRow("RSA 1024 key") << "localhost"
                                  << "rsa1024" << QStringList{} << "RSA key has 1024 bits";
    // TLS 1.2's suites: forward secrecy and AEAD, each of the policy's, and
    // each kind that is not.
    for (const kit::TTlsSuite& suite : kit::kTls12Suites) {
        const QString name = suite.OpenSsl;
        QStringList tls{"--ciphers", name};
        if (name.startsWith("DHE"))
            tls << dh;
        QTest::newRow(qPrintable("suite " + name))
            << "localhost" << (name.contains("ECDSA") ? "localhost" : "rsa2048") << tls << "";
    }
}

// The suites that are not the policy's, named as the probe names them.
void AddWeakSuiteRows()
{
    const QString chose = "offers no TLS 1.2 suite this installation takes: it chose ";
    const struct {
        const char* suite; // as OpenSSL names it
        const char* name;  // as IANA does
        const char* why;
    } weak[] = {
        {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA", "no forward secrecy"},
        {"AES256-SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA256", "no forward secrecy"},
        {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256", "no forward secrecy"},
        {"CAMELLIA128-SHA", "TLS_RSA_WITH_CAMELLIA_128_CBC_SHA", "no forward secrecy"},
        {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "not AEAD"},
        {"ECDHE-RSA-NULL-SHA:@SECLEVEL=0", "TLS_ECDHE_RSA_WITH_NULL_SHA", "no encryption"},
        {"AECDH-AES128-SHA:@SECLEVEL=0", "TLS_ECDH_anon_WITH_AES_128_CBC_SHA", "no authentication"},
    };
    for (const auto& w : weak)
        QTest::newRow(qPrintable(QString("suite ") + w.suite))
            << "localhost"
            << "rsa2048" << QStringList{"--ciphers", w.suite} << chose + w.name + ", " + w.why;
}

// Names in the certificate, and TLS versions.
void AddNameAndVersionRows()
{
    const QString chose = "offers no TLS 1.2 suite this installation takes: it chose ";
    // Names: a correct wildcard, and each wrong one.
    QTest::newRow("wildcard for one label") << "db.korvalun.localhost"
                                            << "wildcard" << QStringList{} << "";
    QTest::newRow("wildcard for two labels")
        << "a.db.korvalun.localhost"
        << "wildcard" << QStringList{} << "is not among the names of its subjectAltName";
    QTest::newRow("wildcard for part of a label")
        << "db.korvalun.localhost"
        << "wildpartial" << QStringList{} << "is not among the names of its subjectAltName";
    QTest::newRow("wildcard over a top-level name")
        << "korvalun.localhost"
        << "wildbroad" << QStringList{} << "is not among the names of its subjectAltName";
    QTest::newRow("wildcard not left-most")
        << "db.korvalun.localhost"
        << "wildinner" << QStringList{} << "is not among the names of its subjectAltName";
    // Versions: TLS 1.2 in TDS 7, as its servers have it; 1.3 with TDS 8.
    QTest::newRow("TLS 1.2 and 1.3 in TDS 7: 1.2") << "localhost"
                                                   << "localhost" << QStringList{"--tls-version", "1.2-1.3"} << "";
    QTest::newRow("TLS 1.3 only in TDS 7")
        << "localhost"
        << "localhost" << QStringList{"--tls-version", "1.3"} << "speaks TLS 1.3 inside the TDS 7 handshake";
    QTest::newRow("TLS 1.0 and 1.1 only")
        << "localhost"
        << "localhost" << QStringList{"--tls-version", "old"} << "offers only TLS older than 1.2";
    QTest::newRow("strict, TLS 1.3") << "localhost"
                                     << "localhost" << QStringList{"--encryption", "strict"} << "";
    QTest::newRow("strict, TLS 1.2") << "localhost"
                                     << "rsa2048" << QStringList{"--encryption", "strict", "--tls-version", "1.2"}
                                     << "";
    QTest::newRow("strict, a weak TLS 1.2 suite")
        << "localhost"
        << "rsa2048" << QStringList{"--encryption", "strict", "--tls-version", "1.2", "--ciphers", "AES128-SHA"}
        << chose + "TLS_RSA_WITH_AES_128_CBC_SHA, no forward secrecy";
    QTest::newRow("strict, wildcard for part of a label")
        << "db.korvalun.localhost"
        << "wildpartial" << QStringList{"--encryption", "strict"} << "is not among the names of its subjectAltName";
}

} // namespace

// The one TLS policy, held by the driver and by the probe alike: each
// server is refused or taken by both, as the policy says, and a refusal
// names what failed. A drift between the driver and the probe fails here.
void TestEncryption::agreement_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QStringList>("tls"); // the server's switches of its TLS
    QTest::addColumn<QString>("failure"); // the probe's words in the message; empty: both take it
    AddKeyAndSuiteRows();
    AddWeakSuiteRows();
    AddNameAndVersionRows();
}

void TestEncryption::agreement()
{
    QFETCH(QString, host);
    QFETCH(QString, certificate);
    QFETCH(QStringList, tls);
    QFETCH(QString, failure);
#ifdef _WIN32
    QSKIP("the Windows program has no TLS probe of its own");
#endif
    if (!Resolves(host))
        QSKIP(qPrintable(host + " does not resolve to this machine (libnss-myhostname resolves x.localhost)"));
    const bool strict = tls.contains("strict");
    const int dh = tls.indexOf("--dh");
    if (dh >= 0)
        tls.insert(dh + 1, realm->certs + "/dh.pem");
    Server srv(catalog_, TlsArgs(strict ? "strict" : "required", certificate) + tls, dir_);
    if (!srv.port && dh >= 0)
        QSKIP("this machine's OpenSSL offers no DHE (its system settings turn finite-field DH off)");
    QVERIFY(srv.port);
    if (host != "localhost")
        srv.AddHost(host);
    TInstallation inst = srv.Installation();
    inst.Server = (host + "," + QString::number(srv.port)).toStdString();
    inst.Encryption.Encrypt = strict ? TEncrypt::Strict : TEncrypt::Yes;

    // The driver, as the program uses it, and then the probe on its own.
    QString message, tree;
    {
        DataModule dm(inst);
        Window w(nullptr);
        message = FillMessage(w);
        tree = PrintTree(w.tr->Items);
    }
    const kit::TTlsProbe p = kit::ProbeTls(inst.Server, inst.Encryption, 10);
    const bool driverTook = message.isEmpty() && tree == embedded_;
    const bool probeTook = p.Outcome == kit::TTlsProbe::CertificateAccepted;
    qInfo().noquote() << "driver:" << (driverTook ? "takes it" : "refuses it") << "| probe:" << p.Outcome
                      << QString::fromStdString(p.Detail) << "|" << message;
    QCOMPARE(driverTook, probeTook);
    QCOMPARE(driverTook, failure.isEmpty());
    if (!driverTook) {
        QVERIFY2(message.contains(failure), qPrintable(message));
        QVERIFY2(!message.contains("klist"), qPrintable(message));
        QVERIFY(srv.Events("login").isEmpty());
    }
}

QTEST_MAIN(TestEncryption)
#include "tst_encryption.moc"
