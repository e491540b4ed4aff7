/*
 * Builds SQLite catalogs from SQL text, points the program's data module at them and renders the
 * filled tree as text that a test can compare. A test usually goes from MakeCatalog() through
 * FileCatalog() and DataModule to a Window, whose filling reads the catalog through the global DM.
 * The driver names come from the global drivers, which UseHostileText() replaces along with the
 * process's ODBC and locale settings, so that call belongs before the first installation is made.
 * The remaining helpers answer questions about the platform or tabulate test cases.
 */
#include "testkit.h"

#include "hostlink.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#ifdef _WIN32
// Windows' ODBC headers expect its base types declared first.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <clocale>
#include <cwchar>
#include <iterator>
#include <stdexcept>

namespace testkit {

// No keys and no NOT NULL, so the cases can insert duplicate codes and NULLs.
const char* const kSchema = R"(
CREATE TABLE ADMMA (MA001 NVARCHAR(20), MA002 NVARCHAR(80));
CREATE TABLE FADMMC (MC001 NVARCHAR(20), MC002 NVARCHAR(80));
CREATE TABLE FADMMB (MB001 NVARCHAR(20), MB002 NVARCHAR(80), MB003 NVARCHAR(20), MB004 NVARCHAR(20));
)";

// Opens or creates the file and runs the statements in one go. The name must be new in dir when
// the SQL creates tables, as CREATE TABLE fails on a table left by an earlier call.
std::string MakeCatalog(const QTemporaryDir& dir, const std::string& name, const std::string& sql)
{
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + path);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Copied because the message is freed, and the database closed, before the throw.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("fixture SQL failed: " + msg);
    // An empty answer means success; any text is the reason and fails the test.
    if (const std::string why = LinkForHostDriver(path); !why.empty())
        throw std::runtime_error(why);
    return path;
}

// A node at level 1 with kind 1, code C1 and name Module prints as "  1|C1|Module". Node data is
// cast without a type check, so it must be a trec or null.
QString PrintTree(const kit::TTreeNodes& items)
{
    QString out;
    for (int i = 0; i < items.Count(); ++i) {
        const kit::TTreeNode n = items.Item(i);
        out += QString(n.Level() * 2, ' ');
        if (const auto* r = static_cast<const trec*>(n.Data()))
            out += QString::number(r->Kind) + "|" + QString::fromUtf8(r->Code()) + "|" + QString::fromUtf8(r->Name());
        else
            out += "-";
        out += "\n";
    }
    return out;
}

// Catalogs of every shape the filling must handle, and the tree each gives.
void AddFillingCases()
{
    // The query count follows one rule: one for ADMMA, one for each ADMMA row to find its FADMMC
    // rows, and one for each FADMMC node to find its entries. Two ADMMA rows with one FADMMC node
    // between them make 1 + 2 + 1 = 4.
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("queries");

    QTest::newRow("empty ADMMA") << "" << "" << 1;
    QTest::newRow("kind-0 row tied to nothing")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|Alpha\n  1|C1|Module\n    2|B1|Entry\n0|A2|Beta\n" << 1 + 2 + 1;
    // The doubled quotes are SQL escapes, so the stored code is O'Neil. The filling puts that code
    // into its next query and has to double the quote again there.
    QTest::newRow("code with a single quote")
        << "INSERT INTO ADMMA VALUES ('O''Neil','Quoted');"
           "INSERT INTO FADMMC VALUES ('C''1','Mod''ule');"
           "INSERT INTO FADMMB VALUES ('B''1','It''s','C''1','O''Neil');"
        << "0|O'Neil|Quoted\n  1|C'1|Mod'ule\n    2|B'1|It's\n" << 3;
    QTest::newRow("repeated ties listed once, entries each")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B2','Second','C1','A1'),('B1','First','C1','A1');"
        << "0|A1|Alpha\n  1|C1|Module\n    2|B1|First\n    2|B2|Second\n" << 3;
    // MC001 is not unique, so both rows match and become nodes. Entries are looked up by code
    // alone, which is why B1 appears under each and the count is 1 + 1 + 2.
    QTest::newRow("two FADMMC rows with one MC001")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha');"
           "INSERT INTO FADMMC VALUES ('C1','One'),('C1','Two');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|Alpha\n  1|C1|One\n    2|B1|Entry\n  1|C1|Two\n    2|B1|Entry\n" << 4;
    QTest::newRow("FADMMC row under two kind-0 nodes")
        << "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
           "INSERT INTO FADMMC VALUES ('C1','Shared'),('C2','Unused');"
           "INSERT INTO FADMMB VALUES ('B1','Of alpha','C1','A1'),('B2','Of beta','C1','A2');"
        << "0|A1|Alpha\n  1|C1|Shared\n    2|B1|Of alpha\n0|A2|Beta\n  1|C1|Shared\n    2|B2|Of beta\n"
        << 5;
    // A NULL code reads as empty and SQLite sorts it first. The lookup for that row then compares
    // MB004 with '', which matches B2 and brings in C2.
    QTest::newRow("NULL name and NULL code")
        << "INSERT INTO ADMMA VALUES (NULL,'No code'),('A1',NULL);"
           "INSERT INTO FADMMC VALUES ('C1',NULL),('C2','Tied to empty');"
           "INSERT INTO FADMMB VALUES ('B1',NULL,'C1','A1'),('B2','Empty code','C2','');"
        << "0||No code\n  1|C2|Tied to empty\n    2|B2|Empty code\n0|A1|\n  1|C1|\n    2|B1|\n" << 5;
    QTest::newRow("duplicate MA001")
        << "INSERT INTO ADMMA VALUES ('A1','First'),('A1','Second');"
           "INSERT INTO FADMMC VALUES ('C1','Module');"
           "INSERT INTO FADMMB VALUES ('B1','Entry','C1','A1');"
        << "0|A1|First\n  1|C1|Module\n    2|B1|Entry\n0|A1|Second\n  1|C1|Module\n    2|B1|Entry\n" << 5;
    QTest::newRow("order by each query's ORDER BY")
        << "INSERT INTO ADMMA VALUES ('A3','c'),('A1','a'),('A2','b');"
           "INSERT INTO FADMMC VALUES ('C9','z'),('C1','x'),('C5','y');"
           "INSERT INTO FADMMB VALUES ('B9','9','C9','A1'),('B3','3','C1','A1'),('B1','1','C9','A1'),"
           "('B2','2','C5','A1');"
        << "0|A1|a\n  1|C1|x\n    2|B3|3\n  1|C5|y\n    2|B2|2\n  1|C9|z\n    2|B1|1\n    2|B9|9\n0|A2|b\n0|A3|c\n"
        << 1 + 3 + 3;
    // The codes matter as much as the names, since they travel back to the driver inside the next
    // query's text. The emoji lies outside the 16-bit range and takes two QChars.
    QTest::newRow("non-ASCII names and codes")
        << "INSERT INTO ADMMA VALUES ('Ä1','Überblick');"
           "INSERT INTO FADMMC VALUES ('倉1','倉庫');"
           "INSERT INTO FADMMB VALUES ('😀','Lächeln 😀','倉1','Ä1');"
        << "0|Ä1|Überblick\n  1|倉1|倉庫\n    2|😀|Lächeln 😀\n" << 3;
    // 20,000 bytes in UTF-8, two for each character. SQLite does not enforce the declared length
    // of 80, so the whole name is stored and must come back uncut.
    const QString longName(10000, QChar(u'é'));
    QTest::newRow("name of 10,000 characters")
        << "INSERT INTO ADMMA VALUES ('A1','" + longName + "');" << "0|A1|" + longName + "\n" << 2;
}

// Catalogs whose filling fails midway, and the nodes it keeps.
void AddFailureCases()
{
    // Each case breaks a later query than the one before, so the kept trees grow: first the lookup
    // of FADMMC rows fails, then the lookup of entries, then an entry lookup under the second
    // ADMMA row. In the last case json() raises the error on '{bad', and B2 is not kept either,
    // though its own row is good.
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("kept");

    const QString rows = "INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');"
                         "INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');";
    QTest::newRow("FADMMB lacks MB004")
        << "CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);"
           "CREATE TABLE FADMMB (MB001 TEXT, MB002 TEXT, MB003 TEXT);" + rows
        << "no such column: MB004" << "0|A1|Alpha\n";
    QTest::newRow("FADMMB lacks MB001")
        << "CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);"
           "CREATE TABLE FADMMB (MB002 TEXT, MB003 TEXT, MB004 TEXT);" + rows +
               "INSERT INTO FADMMB VALUES ('x','C1','A1');"
        << "no such column: MB001" << "0|A1|Alpha\n  1|C1|One\n";
    // A value that fails only when its row is read: the failure comes deep
    // in the second kind-0 entry, after nodes of every kind.
    QTest::newRow("bad row in the second entry")
        << std::string(kSchema).c_str() + rows +
               "INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A2'),('B3','{bad','C2','A2');"
               "ALTER TABLE FADMMB RENAME TO FADMMB_DATA;"
               "CREATE VIEW FADMMB AS SELECT MB001, CASE WHEN MB002 LIKE '{%' THEN json(MB002) ELSE MB002 END AS MB002,"
               " MB003, MB004 FROM FADMMB_DATA;"
        << "malformed JSON" << "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n0|A2|Beta\n  1|C2|Two\n";
}

int ClosedPort()
{
    // Port 0 lets the system choose a free port. Once closed it may be handed to another socket,
    // so use the number soon.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

// Catches database errors only; anything else reaches the test. The nodes made before the failure
// stay in w for the caller to examine.
QString FillMessage(Window& w)
{
    try {
        w.FillTree({});
    } catch (const kit::EDatabaseError& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

// Sets the global DM, so only one may live at a time, and it must be made before a Window is
// filled. The handler captures this, so the object must stay where it was built.
DataModule::DataModule(const TInstallation& inst)
{
    DM = new TDM(nullptr, inst);
    DM->Con1->OnCommand = [this](std::string_view t) { commands.emplace_back(t); };
}

DataModule::~DataModule()
{
    // commands is destroyed after this body, so a command sent while DM is being deleted still has
    // a list to go to.
    delete DM;
    DM = nullptr;
}

// Takes the driver name at the time of the call; an installation made before UseHostileText()
// keeps the old one.
TInstallation FileCatalog(const std::string& path)
{
    TInstallation inst;
    inst.File = path;
    inst.FileDriver = drivers.file;
    return inst;
}

DriverNames drivers;

bool HostileTextRequested()
{
    // Unset, or not a number, counts as 0 and so as not requested.
    return qEnvironmentVariableIntValue("KORVALUN_HOSTILE_TEXT") != 0;
}

namespace {

// The lines of one [section] of an ini file, without the header; empty if absent.
QStringList IniSection(const QString& file, const QString& name)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList out;
    bool in = false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Each header turns collecting on or off, so the section ends at the next one. Case is
        // ignored: [sqlite3] is found for SQLite3.
        if (line.startsWith('['))
            in = line.compare('[' + name + ']', Qt::CaseInsensitive) == 0;
        else if (in && !line.isEmpty() && !line.startsWith('#') && !line.startsWith(';'))
            out << line;
    }
    return out;
}

} // namespace

// Works in an order that keeps failures cheap: the files are made first, then the environment is
// changed, and drivers is replaced last. When a reason is returned, installations therefore still
// use the old driver names, though a failure from setlocale() on comes after the environment has
// changed.
QString UseHostileText(const QTemporaryDir& dir)
{
    // The drivers as the system registers them, under names of our own.
    const QString sysini = qEnvironmentVariable("ODBCSYSINI", "/etc") + '/' +
                           qEnvironmentVariable("ODBCINSTINI", "odbcinst.ini");
    const DriverNames renamed{"SQL Server", "Catalog Files"};
    QByteArray ini;
    for (const auto& [from, to] : {std::pair{drivers.server, renamed.server}, {drivers.file, renamed.file}}) {
        const QStringList lines = IniSection(sysini, QString::fromStdString(from));
        if (lines.isEmpty())
            return QString("no driver [%1] in %2 to register under another name").arg(from.c_str(), sysini);
        ini += "[" + QByteArray::fromStdString(to) + "]\n" + lines.join('\n').toUtf8() + "\n\n";
    }
    const QString odbc = dir.filePath("odbcinst");
    QFile out(odbc + "/odbcinst.ini");
    // The folder must exist before the open, and || evaluates in that order. A short write counts
    // as a failure too.
    if (!QDir().mkpath(odbc) || !out.open(QIODevice::WriteOnly) || out.write(ini) != ini.size())
        return "cannot write " + out.fileName();
    // Flushes the buffered text, so the driver manager finds a complete file.
    out.close();

    // A Latin-1 locale, made where only this process looks.
    const QString localedef = QStandardPaths::findExecutable("localedef");
    if (localedef.isEmpty())
        return "no localedef (libc-bin) to make a Latin-1 locale";
    if (!QFile::exists("/usr/share/i18n/locales/de_DE") || !QFile::exists("/usr/share/i18n/charmaps/ISO-8859-1.gz"))
        return "no locale sources for de_DE / ISO-8859-1 (the locales package)";
    const QString locales = dir.filePath("locale");
    // Serves as both folder name and locale name, because glibc looks for a locale under LOCPATH
    // by its name. The slash in localedef's output path makes it write there and not into the
    // system's archive.
    const char* const name = "de_DE.ISO-8859-1";
    QDir().mkpath(locales);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(localedef, {"-i", "de_DE", "-f", "ISO-8859-1", locales + '/' + name});
    // Exit status 1 means warnings only; the locale is made.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1)
        return "localedef failed: " + QString::fromLocal8Bit(p.readAll()).trimmed();

    qputenv("ODBCSYSINI", odbc.toUtf8());
    // Otherwise the driver manager could look in the new folder for a file of another name.
    qunsetenv("ODBCINSTINI");
    qputenv("LOCPATH", locales.toUtf8());
    // LC_ALL would override LC_CTYPE. LOCPATH has to be in place before setlocale() searches for
    // the name.
    qunsetenv("LC_ALL");
    qputenv("LC_CTYPE", name);
    if (!std::setlocale(LC_CTYPE, name))
        return QString("setlocale(LC_CTYPE, \"%1\") failed with LOCPATH=%2").arg(name, locales);
    // The C library must now read each byte as one Latin-1 character.
    const char e4 = '\xE4';
    // In Latin-1 the byte E4 is a whole character, U+00E4, so mbrtowc() returns 1. In UTF-8 it
    // only begins a three-byte sequence, and the result would be (size_t)-2.
    wchar_t wc = 0;
    std::mbstate_t state{};
    if (std::mbrtowc(&wc, &e4, 1, &state) != 1 || wc != L'\xE4')
        return QString("the locale %1 does not read bytes as Latin-1").arg(name);
    drivers = renamed;
    return {};
}

QStringList InstalledDrivers()
{
    QStringList out;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return out;
    // ODBC wants the version set before the environment is used for other calls.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // Wide, as a UNICODE build (Windows) has no other.
    SQLWCHAR name[256], attrs[1024];
    SQLSMALLINT nameLen = 0, attrsLen = 0;
    // The first call starts the list and later ones continue it; the end comes as SQL_NO_DATA,
    // which does not count as success.
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;
         SQL_SUCCEEDED(SQLDriversW(env, dir, name, std::size(name), &nameLen, attrs, std::size(attrs), &attrsLen));
         dir = SQL_FETCH_NEXT)
        out << QString::fromUtf16(reinterpret_cast<const char16_t*>(name));
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return out;
}

bool MakeFifo(const QString& path)
{
#ifdef _WIN32
    (void)path;
    return false;
#else
    // Also false when something already exists at path, as mkfifo() does not replace it.
    return mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
#endif
}

bool IsRoot()
{
#ifdef _WIN32
    return false;
#else
    // The effective user, since that is the one file permissions are checked against.
    return geteuid() == 0;
#endif
}

} // namespace testkit
