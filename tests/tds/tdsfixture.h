// The SQL Server fixture shared by the suites that talk to the loopback TDS
// server (tests/tds): the private Kerberos realm and one server process.
#pragma once

#include "UDM.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

#ifdef _WIN32
#include <QTcpSocket>

#include <memory>
#endif

namespace testkit {

// tests/tds in the source tree: the server, realm.sh and their helpers.
extern const QString kTdsDir;

// The private realm, for a whole suite; Start() puts its variables into this
// process's environment, where the driver's GSSAPI library reads them. It
// also makes the suite's test CA (tests/tds/testca.sh) into `certs`.
// A Windows suite under wine (tests/wine/run.sh) has both made on the host
// by the runner's helper instead, whose realm the runner's Unix environment
// names before wine starts: `dir`, `certs` and `env` are host paths then.
struct Realm {
    QTemporaryDir base;
    QString dir;
    QString certs;
    QMap<QString, QString> env;

    bool Start();
    void Stop();
};

// The suite's realm, set by its initTestCase before any Server is made.
extern Realm* realm;

// One fixture server on a catalog file; `args` are extra switches of
// tds_server.py (faults, collations, ...). Unless they say --encryption, it
// offers TLS as a server does by default (--encryption off) with the test
// CA's certificate for localhost. Stops when this object goes (its stdin
// closes). port is 0 when it did not start.
struct Server {
    QProcess proc;
#ifdef _WIN32
    // To the runner's helper, which runs the server until this closes.
    std::unique_ptr<QTcpSocket> link;
#endif
    QString record;
    int port = 0;

    Server(const std::string& catalog, const QStringList& args, const QTemporaryDir& dir);
    ~Server();
    // Connects to this server, encrypted, trusting the test CA only (on
    // Windows, checking no certificate).
    TInstallation Installation() const;
    // The record file's events of one kind ("login", "batch", ...), in order.
    QList<QJsonObject> Events(const QString& kind) const;
    // The realm knows the server's service under another host name too
    // (one that resolves to loopback, as "x.localhost" does).
    void AddHost(const QString& host) const;
};

// A man in the middle between the driver and a Server (tests/tds/relay.py),
// tampering with the PRELOGIN exchange as `mode` says; the realm knows the
// server's service under its port too. Stops when this object goes. port
// is 0 when it did not start. With a record file, what crossed from each
// client is written there (relay.py's --record).
struct Relay {
    QProcess proc;
#ifdef _WIN32
    std::unique_ptr<QTcpSocket> link; // as Server's
#endif
    int port = 0;
    QString record;

    Relay(int to, const QString& mode, const QString& record = {});
    ~Relay();
    // The record's lines, one a connection, in the order they ended.
    QList<QJsonObject> Crossed() const;
};

// While it lives, the driver finds no Kerberos ticket: KRB5CCNAME names a
// cache that is not there. Under wine the driver reads the runner's Unix
// environment instead, so there the helper moves the realm's cache aside.
class NoTicket {
public:
    explicit NoTicket(const QTemporaryDir& dir);
    ~NoTicket();
    NoTicket(const NoTicket&) = delete;
    NoTicket& operator=(const NoTicket&) = delete;

private:
    QByteArray saved_;
};

// The switches that make a server present one of the test CA's
// certificates ("localhost", "otherhost", "selfsigned"), offering `offer`.
QStringList TlsArgs(const QString& offer, const QString& cert = "localhost");

} // namespace testkit
