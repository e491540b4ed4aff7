// The server value read once: its forms and what is refused in it; what the
// FreeTDS driver and another driver are told of it, an instance's port
// coming from the browser; and the browser's answer, taken only when it is
// one for the instance asked that names a TCP port.
#include "kit/sqlserver/browser.h"
#include "kit/core/dberrors.h"
#include "kit/sqlserver/freetdsconf.h"
#include "kit/data/servername.h"
#include "kit/data/target.h"
#include "kit/sqlserver/sqlserverhook.h"

#include <QtTest>

// Checks the whole way of a Server value in table-driven Qt tests: parsing, the text handed to a
// driver, the reading of a browser datagram, and the guard before FreeTDS. Qt runs each slot
// ending in _data first, then calls the slot of the same name once for each row, which reads its
// columns with QFETCH. A row's expected column holds either the result joined into one string or
// the words of the refusal, so one test body serves both outcomes. The tests share no members;
// each builds its own input, and the last one needs no rows.
class TestServerName : public QObject {
    Q_OBJECT
private slots:
    void serverName_data();
    void serverName();
    void driverIsTold_data();
    void driverIsTold();
    void browserAnswer_data();
    void browserAnswer();
    void unaskedInstanceRefused();
};

namespace {

// The forms read, and what each says.
void AddReadForms()
{
    // A port of 0 in the expected text means the value gave none. The fourth part is what Text()
    // writes, and it leaves out a comma and port when there is none.
    QTest::newRow("a host") << "db01"
                            << "db01|0||db01";
    QTest::newRow("a host and a port") << "db01.example.com,1433"
                                       << "db01.example.com|1433||db01.example.com,1433";
    QTest::newRow("an instance") << "db01\\SQLEXPRESS"
                                 << "db01|0|SQLEXPRESS|db01\\SQLEXPRESS";
    // As the vendor's drivers have it: the port decides.
    QTest::newRow("an instance and a port") << "db01\\SQLEXPRESS,1500"
                                            << "db01|1500|SQLEXPRESS|db01,1500";
    // The next rows differ in the case of the prefix, which is matched without regard to case and
    // is gone from both the host and Text().
    QTest::newRow("tcp:") << "tcp:db01,1433"
                          << "db01|1433||db01,1433";
    QTest::newRow("TCP:") << "TCP:db01"
                          << "db01|0||db01";
    QTest::newRow("Tcp:, an instance") << "Tcp:db01\\A"
                                       << "db01|0|A|db01\\A";
    QTest::newRow("tCP:, an address") << "tCP:10.0.0.7,1433"
                                      << "10.0.0.7|1433||10.0.0.7,1433";
    // Brackets are dropped from the host and from Text(), so "::1,1433" must itself be readable:
    // serverName() parses it again.
    QTest::newRow("IPv6 in brackets, a port") << "[::1],1433"
                                              << "::1|1433||::1,1433";
    // Without brackets the comma still marks the port. Once tcp: is off, the colons left in
    // 2001:db8::7 belong to the address and are no ground for refusal.
    QTest::newRow("IPv6 bare, a port") << "tcp:2001:db8::7,1433"
                                       << "2001:db8::7|1433||2001:db8::7,1433";
    QTest::newRow("IPv6 with a zone, an instance") << "[fe80::1%eth0]\\INST"
                                                   << "fe80::1%eth0|0|INST|fe80::1%eth0\\INST";
    // The upper edge of the range; 65536 is among the refusals, so the pair pins the limit from
    // both sides.
    QTest::newRow("the highest port") << "db,65535"
                                      << "db|65535||db,65535";
    // Sixteen letters, A to P, the longest name taken. The refusal with Q added has seventeen.
    QTest::newRow("an instance name as long as they are") << "db\\ABCDEFGHIJKLMNOP"
                                                          << "db|0|ABCDEFGHIJKLMNOP|db\\ABCDEFGHIJKLMNOP";
}

// The values refused, and why.
void AddRefusals()
{
    // The common start of each refusal as the exception words it. In the rows + binds tighter than
    // <<, so the joined text goes in as a single column.
    const QString v = "The Server value ";
    QTest::newRow("empty") << "" << v + "names no host";
    // With the prefix taken off nothing is left, so the words are those for an empty value.
    QTest::newRow("tcp: alone") << "tcp:" << v + "names no host";
    QTest::newRow("a port alone") << ",1433" << v + "names no host before its comma";
    QTest::newRow("an instance alone") << "\\SQLEXPRESS" << v + "names no host before its backslash";
    QTest::newRow("a comma and nothing") << "db01," << v + "names no port after its comma";
    QTest::newRow("a backslash and nothing") << "db01\\" << v + "names no instance after its backslash";
    // The missing instance is refused even though a port follows that would otherwise decide the
    // place.
    QTest::newRow("a backslash, then a port") << "db01\\,1433" << v + "names no instance after its backslash";
    QTest::newRow("port 0") << "db01,0" << v + "has the port \"0\"; a port is 1 to 65535";
    // Five digits are read as a number and then fail the range, whereas the six digits of 143300
    // in the next row are turned down as no number at all. The two messages must stay apart.
    QTest::newRow("a port beyond 65535") << "db01,65536" << v + "has the port \"65536\"; a port is 1 to 65535";
    QTest::newRow("a port of six digits") << "db01,143300" << v + "has the port \"143300\", which is not a number";
    QTest::newRow("a negative port") << "db01,-1" << v + "has the port \"-1\", which is not a number";
    // The value is cut at its first comma and all that follows is the port text, here "1433,1434".
    // The same cut gives "1433\A" in the next row, which is why an instance must stand before the
    // port.
    QTest::newRow("two ports") << "db01,1433,1434" << v + "has the port \"1433,1434\", which is not a number";
    QTest::newRow("a port, then an instance")
        << "db01,1433\\A" << v + "has the port \"1433\\A\", which is not a number";
    // The blank is reported rather than a bad port " 1433", so the check for blanks has to win
    // over the check of the port's digits.
    QTest::newRow("a blank before the port") << "db01, 1433" << v + "holds a blank";
    QTest::newRow("a blank at the start") << " db01" << v + "holds a blank";
    QTest::newRow("a blank at the end") << "db01 " << v + "holds a blank";
    const QString colon = v + "holds ':' outside an IPv6 address: a port follows a comma (host,port), and no "
                              "prefix but tcp: is taken";
    QTest::newRow("a colon for the port") << "db01:1433" << colon;
    QTest::newRow("another protocol's prefix") << "np:db01" << colon;
    // The prefix is taken off once only; the "tcp:db01" that remains has a colon and is no IPv6
    // address.
    QTest::newRow("tcp: twice") << "tcp:tcp:db01" << colon;
    QTest::newRow("a name in brackets") << "[db01],1433"
                                        << v + "has \"db01\" in brackets, which are for an IPv6 address only";
    QTest::newRow("IPv4 in brackets") << "[10.0.0.7]"
                                      << v + "has \"10.0.0.7\" in brackets, which are for an IPv6 address only";
    QTest::newRow("a bracket not closed") << "[::1,1433" << v + "opens '[' and does not close it";
    QTest::newRow("a colon for the port after brackets")
        << "[::1]:1433" << v + "has \":1433\" after its brackets, where only ,port or \\instance may follow";
    // The first backslash ends the host, so the second one falls inside the instance name and is
    // refused there.
    QTest::newRow("two instances") << "db01\\A\\B" << v + "has the instance name \"A\\B\", which holds '\\' or ':'";
    QTest::newRow("an instance name too long")
        << "db\\ABCDEFGHIJKLMNOPQ"
        << v + "has the instance name \"ABCDEFGHIJKLMNOPQ\" of 17 characters; SQL Server's are at most 16";
}

} // namespace

void TestServerName::serverName_data()
{
    // Columns must be declared before a helper adds rows, and each row must stream its values in
    // this order and with these types. The helpers work outside the slot because newRow() adds to
    // the table of the test now being set up.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("read"); // "host|port|instance|Text()", or the refusal
    AddReadForms();
    AddRefusals();
}

void TestServerName::serverName()
{
    QFETCH(QString, value);
    QFETCH(QString, read);
    // Asked outside the try block: this call must report a refusal by the string it returns, not
    // by throwing. It is then held against what ParseServerName() does with the same value.
    const std::string problem = kit::ServerNameProblem(value.toStdString());
    try {
        const kit::TServerName n = kit::ParseServerName(value.toStdString());
        // The two entry points must agree: a value that parses may have no problem reported for
        // it.
        QVERIFY2(problem.empty(), problem.c_str());
        QCOMPARE(QString::fromStdString(n.Host + "|" + std::to_string(n.Port) + "|" + n.Instance + "|" + n.Text()),
                 read);
        // What it writes for FreeTDS reads back as the same place.
        const kit::TServerName back = kit::ParseServerName(n.Text());
        // The instance is left out of this comparison because Text() may drop it:
        // "db01\SQLEXPRESS,1500" is written as "db01,1500", which reads back with the same host
        // and TCP port but no instance.
        QCOMPARE(QString::fromStdString(back.Host), QString::fromStdString(n.Host));
        QCOMPARE(back.TcpPort(), n.TcpPort());
    } catch (const kit::EConnectionString& e) {
        // A row meant to be read also lands here if parsing throws, or if its own Text() is
        // refused, and then fails because the message is not the expected text.
        QCOMPARE(QString::fromStdString(e.what()), read);
        // The returned problem lacks the opening "The Server value ", which only the exception
        // adds. Cutting those 17 characters from the expected text leaves, for "db01:1433", words
        // that start at "holds ':'".
        QCOMPARE(QString::fromStdString(problem), read.mid(int(strlen("The Server value "))));
    }
    // The settings take a value by the same words (target.h).
    QCOMPARE(kit::ValueProblem(kit::TDatum::Server, value.toStdString()), problem);
}

// The FreeTDS driver is told the host and the port in its section, never an
// instance: the instance's port comes from the browser before FreeTDS reads
// the section. Another driver takes the value as written, in its own syntax.
void TestServerName::driverIsTold_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("browserPort"); // the browser's answer, 0: not asked yet
    QTest::addColumn<QString>("told");    // the connection string's server key, then the section's server lines
    QTest::addColumn<QString>("browser"); // the instance still to ask the browser for

    const QString freetds = "FreeTDS", odbc18 = "ODBC Driver 18 for SQL Server";
    // Pieces are joined by '|': first the key from the connection string, then the host and port
    // lines of the section, in the order they stand there.
    QTest::newRow("tcp: in any case") << freetds << "tCp:db01,1433" << 0 << "Servername=db01|host = db01|port = 1433"
                                      << "";
    QTest::newRow("an IPv6 address") << freetds << "[::1],1433" << 0 << "Servername=::1|host = ::1|port = 1433"
                                     << "";
    QTest::newRow("an instance, the browser not asked yet")
        << freetds << "db01\\SQLEXPRESS" << 0 << "Servername=db01|host = db01"
#ifdef _WIN32
        << "";
#else
        << "SQLEXPRESS";
#endif
    // The same value as the row before, now with the browser's answer at hand: 51433 becomes the
    // section's port line.
    QTest::newRow("an instance, the browser's port")
        << freetds << "db01\\SQLEXPRESS" << 51433 << "Servername=db01|host = db01|port = 51433"
        << "";
    // The written port 1500 goes to the section as it is, so the instance name has no part in
    // finding the place.
    QTest::newRow("an instance and its port: no browser asked")
        << freetds << "tcp:db01\\SQLEXPRESS,1500" << 0 << "Servername=db01|host = db01|port = 1500"
        << "";
    // The prefix, brackets and instance all survive in the Server key, and no host or port line is
    // expected after it.
    QTest::newRow("another driver, as written")
        << odbc18 << "tcp:[::1]\\SQLEXPRESS" << 0 << "Server=tcp:[::1]\\SQLEXPRESS"
        << "";
    QTest::newRow("a value that is none") << freetds << "db01:1433" << 0 << "holds ':' outside an IPv6 address"
                                          << "";
}

void TestServerName::driverIsTold()
{
    QFETCH(QString, driver);
    QFETCH(QString, server);
    QFETCH(int, browserPort);
    QFETCH(QString, told);
    QFETCH(QString, browser);
    kit::TConnectionTarget t;
    t.Server = server.toStdString();
    // 0 stands for a browser not asked yet, the same meaning as in the row's column.
    t.InstancePort = static_cast<unsigned>(browserPort);
    t.Database = std::string("K");
    t.Driver = driver.toStdString();
    // Any driver name in a row other than "FreeTDS" is tested as the Microsoft driver; a third
    // kind of driver would need its own library name here.
    kit::SetServerDriver(t, kit::SqlServerDriverOfLibrary(driver == "FreeTDS" ? "libtdsodbc.so" : "msodbcsql18.dll"));
    t.DriverLibrary = "/opt/korvalun/lib/korvalun/libtdsodbc.so";
    t.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::SystemCAs, {}};
    try {
        const kit::TOdbcConnect c = kit::OdbcConnect(t);
        const QString cs = QString::fromStdString(c.ConnectionString);
        const QStringList keys = cs.split(';');
        // The server key is the second one in the connection string. value() gives an empty string
        // if there is no such key, so the comparison fails instead of the test crashing.
        QStringList got{keys.value(1)};
        // Only these three settings are gathered, so other lines of the section can change without
        // touching the rows. Instance lines are gathered although no row expects one: should one
        // be written, it shows up in the joined text and fails the row.
        for (const QString& line : QString::fromStdString(c.DriverConf).split('\n'))
            if (line.startsWith("\thost") || line.startsWith("\tport") || line.startsWith("\tinstance"))
                got << line.mid(1);
        QCOMPARE(got.join('|'), told);
        QCOMPARE(QString::fromStdString(c.BrowserInstance), browser);
    } catch (const kit::EConnectionString& e) {
        // The row holds just a part of the message, hence contains(). A row that expects settings
        // fails here too, as no refusal contains its "Servername=" text.
        QVERIFY2(QString::fromStdString(e.what()).contains(told), e.what());
    }
}

void TestServerName::browserAnswer_data()
{
    QTest::addColumn<QByteArray>("data"); // after the head, which the test adds with its length
    QTest::addColumn<int>("head");        // the first byte
    QTest::addColumn<int>("lengthOff");   // added to the length the head says
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("found"); // the port, or the problem

    // 86 bytes long, so the head built for it says 86 unless lengthOff shifts it.
    const QByteArray one = "ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;51433;;";
    const QString notOne = "answered with what is not a SQL Server browser's answer";
    QTest::newRow("the instance asked, its port") << one << 5 << 0 << "SQLEXPRESS"
                                                  << "51433";
    QTest::newRow("its name in another case") << one << 5 << 0 << "SqlExpress"
                                              << "51433";
    // Fields must be found by name and not by position. The explicit QByteArray is needed because
    // Qt Test would store a bare literal as a QString, which does not match the column's type.
    QTest::newRow("the port before the name")
        << QByteArray("ServerName;DB01;tcp;1500;InstanceName;A;;") << 5 << 0 << "A"
        << "1500";
    QTest::newRow("another instance") << one << 5 << 0 << "PROD"
                                      << "answered for the instance \"SQLEXPRESS\", not for \"PROD\"";
    QTest::newRow("named pipes only")
        << QByteArray("ServerName;DB01;InstanceName;A;IsClustered;No;np;\\\\DB01\\pipe\\MSSQL$A\\sql\\query;;") << 5
        << 0 << "A"
        << "names no TCP port for it: the instance takes no TCP connections";
    QTest::newRow("port 0") << QByteArray("InstanceName;A;tcp;0;;") << 5 << 0 << "A"
                            << "names the TCP port \"0\", which is none";
    QTest::newRow("a port beyond 65535") << QByteArray("InstanceName;A;tcp;65536;;") << 5 << 0 << "A"
                                         << "names the TCP port \"65536\", which is none";
    QTest::newRow("a port that is no number") << QByteArray("InstanceName;A;tcp;14x;;") << 5 << 0 << "A"
                                              << "names the TCP port \"14x\", which is none";
    QTest::newRow("no instance named") << QByteArray("ServerName;DB01;tcp;1500;;") << 5 << 0 << "A" << notOne;
    // Dropping 8 bytes leaves the text ending at "tcp", with no value and no closing semicolons.
    // The length is taken from the cut text, so head and data agree and the refusal must come from
    // the text itself.
    QTest::newRow("cut short") << one.left(one.size() - 8) << 5 << 0 << "SQLEXPRESS" << notOne;
    QTest::newRow("a head of another kind") << one << 4 << 0 << "SQLEXPRESS" << notOne;
    // The head says 85 for 86 bytes of data, and 87 in the next row; the length has to match
    // exactly in both directions.
    QTest::newRow("longer than its head says") << one << 5 << -1 << "SQLEXPRESS" << notOne;
    QTest::newRow("shorter than its head says") << one << 5 << 1 << "SQLEXPRESS" << notOne;
    QTest::newRow("nothing after the head") << QByteArray() << 5 << 0 << "SQLEXPRESS" << notOne;
}

void TestServerName::browserAnswer()
{
    QFETCH(QByteArray, data);
    QFETCH(int, head);
    QFETCH(int, lengthOff);
    QFETCH(QString, asked);
    QFETCH(QString, found);
    const int length = int(data.size()) + lengthOff;
    // The datagram is the kind byte, the length in two bytes with the low one first, then the
    // text. For 86 bytes of text the first three bytes are 5, 0x56 and 0.
    const QByteArray datagram = QByteArray(1, char(head)) + char(length & 0xFF) + char(length >> 8) + data;
    const kit::TBrowserAnswer a = kit::ReadBrowserAnswer(datagram.toStdString(), asked.toStdString());
    QCOMPARE(a.Problem.empty() ? QString::number(a.Port) : QString::fromStdString(a.Problem), found);
    // A refused answer must leave the port at 0, so that a caller who looks at the port alone
    // cannot take up a bad number such as 65536.
    if (!a.Problem.empty())
        QCOMPARE(a.Port, 0u);
}

// A section without the browser's port would have FreeTDS take the default
// one: the settings are refused before FreeTDS could read them.
void TestServerName::unaskedInstanceRefused()
{
#ifndef __linux__
    QSKIP("FreeTDS reads a section of the program's on Linux only");
#endif
    // Built by hand in the state to be refused: a section with a host but no port line, and an
    // instance name still waiting for the browser.
    kit::TOdbcConnect odbc;
    odbc.DriverConf = "[db01]\n\thost = db01\n\tencryption = require\n";
    odbc.BrowserInstance = "SQLEXPRESS";
    try {
        const kit::TFreeTdsConfScope scope(odbc);
        // Reached only if the constructor of the scope did not throw, which means the guard let
        // the section through.
        QFAIL("the section was handed to FreeTDS");
    } catch (const kit::EDatabaseError& e) {
        QVERIFY2(QString::fromStdString(e.what()).contains("\"SQLEXPRESS\" was not asked of the SQL Server browser"),
                 e.what());
    }
}

QTEST_MAIN(TestServerName)
#include "tst_servername.moc"
