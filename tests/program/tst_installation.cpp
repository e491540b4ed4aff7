// The installation's settings: where korvalun.ini is looked for, what it
// gives in each encoding a person may save it in, what it may not hold (each
// refusal naming the file, the line and the setting), that it is taken only
// as the person's own and never past a folder that cannot be searched, which
// SQL Server driver an installation that names none gets, and what a failed
// connection says it tried.
#include "testkit.h"

#include "kit/data/drivers.h"
#include "kit/sqlserver/driverkind.h"
#include "kit/settings/settings.h"

#include <QFile>
#include <QOperatingSystemVersion>
#include <QRegularExpression>
#include <QtTest>

#include <fstream>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The tests work on real files: most write settings text into dir_, read it back through
// TInstallation, and compare the fields or the exact message. Those that go through Load() steer
// the search with XDG_CONFIG_HOME and XDG_CONFIG_DIRS. These belong to the whole process, so a
// test that sets them unsets them again before the next one runs.
class TestInstallation : public QObject {
    Q_OBJECT
private slots:
    void iniFile_data();
    void iniFile();
    void encodings_data();
    void encodings();
    void exampleIsTaken();
    void windowsReadmeIsTaken();
    void driverChoice_data();
    void driverChoice();
    void refused_data();
    void refused();
    void notARegularFile();
    void swappedForFifo();
    void searchOrder();
    void notOwnFile_data();
    void notOwnFile();
    void unsearchableFolder_data();
    void unsearchableFolder();
    void thisPlatform();
    void loadKeepsTheFailure();
    void tried_data();
    void tried();
    void encryptionSettings_data();
    void encryptionSettings();

private:
    std::string Write(const QString& text);
    // Kept out of the slots section, from which Qt Test takes its test functions: driverChoice()
    // calls it for the rows of a catalog file's driver.
    void FileDriverChoice(const std::vector<std::string>& names, const QString& driver, bool found);
    // Shared by the tests and removed with the object. A file written under a name used before
    // replaces the earlier one, so a test has to read its file before the next write under that
    // name.
    QTemporaryDir dir_;
};

// Writes the text as UTF-8 under the current row's tag and gives the path. Binary mode keeps LF
// and CR LF as the row has them. The stream is a temporary, so the file is flushed and closed at
// the end of that statement, before a caller can open it.
std::string TestInstallation::Write(const QString& text)
{
    std::string path = dir_.filePath(QTest::currentDataTag() + QString(".ini")).toStdString();
    std::ofstream(path, std::ios::binary) << text.toStdString();
    return path;
}

void TestInstallation::iniFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");
    QTest::addColumn<QString>("file"); // relative to the ini's folder when not absolute
    QTest::addColumn<QString>("driver");

    // Asked of the platform rather than written out, because the default differs: FreeTDS outside
    // Windows, a choice among the installed drivers on Windows.
    const QString driver = QString::fromStdString(kit::DefaultServerDriver());
    QTest::newRow("empty file gives the defaults") << ""
                                                   << "localhost"
                                                   << "KORVALUN"
                                                   << "" << driver;
    // Both comment signs, an empty line and blanks around the equals sign are passed over. The
    // port is not split off: "db01,1433" stays one value, as the connection takes it.
    QTest::newRow("server, port, catalog, driver")
        << "; comment\n# another\n\n[Catalog]\nServer = db01,1433\nDatabase=Sales\n[ODBC]\nDriver=ODBC Driver 18 for "
           "SQL Server\n"
        << "db01,1433"
        << "Sales"
        << ""
        << "ODBC Driver 18 for SQL Server";
    // Section and key names match in any case, while the value keeps its own: "FreeTDS" comes back
    // as written. The FileDriver line has to be accepted, but iniFile() does not compare its
    // value.
    QTest::newRow("names in any case") << "[catalog]\nSERVER=db\n[odbc]\ndriver=FreeTDS\nfiledriver=SQLite3\n"
                                       << "db"
                                       << "KORVALUN"
                                       << ""
                                       << "FreeTDS";
    // The mark stands right before the first bracket and a CR before each LF. Were either kept,
    // the section would not be recognised or the path would end in a CR. The escape \xBF ends at
    // the bracket, which is no hex digit.
    QTest::newRow("relative catalog file, BOM and CR LF") << "\xEF\xBB\xBF[Catalog]\r\nfile=data/sample.db\r\n"
                                                          << "localhost"
                                                          << "KORVALUN"
                                                          << "data/sample.db" << driver;
    // The path is joined to the settings file's folder and then cleaned. With the file in /tmp/a,
    // "../x/./y.db" becomes /tmp/x/y.db, which is what cleanPath makes of the expected "../x/y.db"
    // too.
    QTest::newRow("catalog file in another folder") << "[Catalog]\nFile=../x/./y.db\n"
                                                    << "localhost"
                                                    << "KORVALUN"
                                                    << "../x/y.db" << driver;
    // A path goes into the connection string percent-encoded: any character may stand in it.
    QTest::newRow("catalog file with braces and semicolons") << "[Catalog]\nFile=a};b{;c.db\n"
                                                             << "localhost"
                                                             << "KORVALUN"
                                                             << "a};b{;c.db" << driver;
    // Without the quotes the blanks at the ends would be taken for padding, as those around the
    // equals sign are. The quotes themselves are not part of the value.
    QTest::newRow("quoted value keeps blanks") << "[Catalog]\nDatabase=\" odd \"\n"
                                               << "localhost"
                                               << " odd "
                                               << "" << driver;
    QTest::newRow("non-ASCII names") << "[Catalog]\nServer=sörver\nDatabase=目录\n"
                                     << "sörver"
                                     << "目录"
                                     << "" << driver;
    // The longest values taken; the refused rows hold one character more. The limit counts
    // characters, not bytes: 128 times é is 256 bytes in UTF-8 and still passes.
    QTest::newRow("at the length limits")
        << "[Catalog]\nServer=" + QString(255, 's') + "\nDatabase=" + QString(128, u'é') << QString(255, 's')
        << QString(128, u'é') << "" << driver;
}

void TestInstallation::iniFile()
{
    QFETCH(QString, text);
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    QFETCH(QString, file);
    QFETCH(QString, driver);
    const std::string path = Write(text);
    const TInstallation inst = TInstallation::FromFile(path);
    QCOMPARE(QString::fromStdString(inst.Server), server);
    QCOMPARE(QString::fromStdString(inst.Database), catalog);
    QCOMPARE(QString::fromStdString(inst.Driver), driver);
    // An installation without File= must keep an empty path. Joining the empty text to the folder
    // would give the folder itself, and a path that is not empty is what makes it a catalog file's
    // installation.
    QCOMPARE(QString::fromStdString(inst.File), file.isEmpty() ? QString() : QDir::cleanPath(dir_.filePath(file)));
    QCOMPARE(inst.SettingsFile, path);
    // FromFile() reports a refusal by throwing, so a returned installation has no failure to tell.
    // Load() is the one that catches and keeps the message here.
    QVERIFY(inst.Failure.empty());
}

// UTF-16 as Notepad saves "Unicode": its mark, then the units.
static QByteArray Utf16(const QString& text, bool little = true)
{
    // The length is given because the marks are bytes, not text. The reader has nothing but these
    // two bytes to tell the byte order by.
    QByteArray out = little ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
    // The loop goes by UTF-16 units, not characters, so 😀 is written as its two surrogates, each
    // in the chosen byte order.
    for (const QChar c : text) {
        const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
        // QByteArray{1, lo} is one byte of that value, which also holds when the byte is zero. For
        // ö (U+00F6) lo is F6 and hi is 00: F6 00 in little-endian, 00 F6 in big-endian.
        out += little ? QByteArray{1, lo} + QByteArray{1, hi} : QByteArray{1, hi} + QByteArray{1, lo};
    }
    return out;
}

void TestInstallation::encodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("catalog");

    // One text for the first four rows, with something for each step of decoding: a letter beyond
    // ASCII in a comment, a backslash in the server's name, characters of two and three bytes in
    // UTF-8, and one outside the basic plane, which takes a surrogate pair in UTF-16.
    const QString text = QString::fromUtf8("; Ä comment\r\n[Catalog]\r\nServer=sörver\\SQL\r\nDatabase=目录😀\r\n");
    QTest::newRow("UTF-8") << text.toUtf8() << QString::fromUtf8("sörver\\SQL") << QString::fromUtf8("目录😀");
    QTest::newRow("UTF-8 with its mark") << "\xEF\xBB\xBF" + text.toUtf8() << QString::fromUtf8("sörver\\SQL")
                                         << QString::fromUtf8("目录😀");
    QTest::newRow("UTF-16 LE with its mark (Notepad's Unicode)")
        << Utf16(text) << QString::fromUtf8("sörver\\SQL") << QString::fromUtf8("目录😀");
    QTest::newRow("UTF-16 BE with its mark")
        << Utf16(text, false) << QString::fromUtf8("sörver\\SQL") << QString::fromUtf8("目录😀");
    // The last value ends with the file instead of a line end and must still be taken whole.
    QTest::newRow("UTF-16, LF only, no last line end") << Utf16("[Catalog]\nServer=db\nDatabase=K") << "db"
                                                       << "K";
    // With the mark taken off nothing is left, so this has to behave as the empty file does and
    // give the defaults.
    QTest::newRow("UTF-16, just its mark") << Utf16("") << "localhost"
                                           << "KORVALUN";
}

void TestInstallation::encodings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, server);
    QFETCH(QString, catalog);
    // Written here and not through Write(), which takes a QString and would encode it as UTF-8,
    // while these rows are about the very bytes in the file.
    const std::string path = dir_.filePath(QTest::currentDataTag() + QString(".ini")).toStdString();
    std::ofstream(path, std::ios::binary) << bytes.toStdString();
    const TInstallation inst = TInstallation::FromFile(path);
    QCOMPARE(QString::fromStdString(inst.Server), server);
    QCOMPARE(QString::fromStdString(inst.Database), catalog);
}

void TestInstallation::driverChoice_data()
{
    QTest::addColumn<bool>("file"); // a catalog file's driver, else a server's
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("found");

    // The SQLite driver in the list is no candidate for a server, even where it would be the only
    // other one.
    QTest::newRow("only the one every Windows has")
        << false << QStringList{"SQL Server", "SQLite3 ODBC Driver"} << "SQL Server" << true;
    // The list is in the reverse order of preference, so taking the first known name found would
    // give "SQL Server" and fail.
    QTest::newRow("18 before 17 before SQL Server, in any order")
        << false << QStringList{"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"}
        << "ODBC Driver 18 for SQL Server" << true;
    QTest::newRow("17 without 18") << false << QStringList{"ODBC Driver 17 for SQL Server", "SQL Server"}
                                   << "ODBC Driver 17 for SQL Server" << true;
    // The match ignores case, but the name given back is the program's own spelling, not the one
    // in the list.
    QTest::newRow("names in another case")
        << false << QStringList{"odbc driver 17 for sql server"} << "ODBC Driver 17 for SQL Server" << true;
    // With no known name in the list the choice falls back to "SQL Server" and says that it is not
    // installed, rather than taking a stranger or giving an empty name. The row after this one
    // asks the same of an empty list.
    QTest::newRow("older and unknown ones are not taken")
        << false << QStringList{"ODBC Driver 13 for SQL Server", "SQL Server Native Client 11.0", "FreeTDS"}
        << "SQL Server" << false;
    QTest::newRow("none at all") << false << QStringList{} << "SQL Server" << false;
#ifdef _WIN32
    // The name a catalog file falls back to when no SQLite 3 driver is listed depends on the
    // platform; the last row expects it.
    const QString platformSqlite = "SQLite3 ODBC Driver";
#else
    const QString platformSqlite = "SQLite3";
#endif
    // A catalog file's: SQLite 3's driver as Windows' installer registers it,
    // before the name Debian gives it; SQLite 2's cannot read the file.
    QTest::newRow("file: the SQLite installer's")
        << true << QStringList{"SQL Server", "SQLite ODBC Driver", "SQLite3 ODBC Driver"} << "SQLite3 ODBC Driver"
        << true;
    // Preference decides, not the order of the list, and again the known spelling comes back in
    // place of the lower-case one.
    QTest::newRow("file: Windows' name before Debian's")
        << true << QStringList{"SQLite3", "sqlite3 odbc driver"} << "SQLite3 ODBC Driver" << true;
    QTest::newRow("file: Debian's") << true << QStringList{"SQLite", "SQLite3"} << "SQLite3" << true;
    // Names are compared whole: "SQLite" is the start of "SQLite3" and must not pass for it.
    QTest::newRow("file: only SQLite 2's")
        << true << QStringList{"SQLite ODBC Driver", "SQLite"} << platformSqlite << false;
}

void TestInstallation::driverChoice()
{
    QFETCH(bool, file);
    QFETCH(QStringList, installed);
    QFETCH(QString, driver);
    QFETCH(bool, found);
    std::vector<std::string> names;
    for (const QString& n : installed)
        names.push_back(n.toStdString());
    if (file) {
        FileDriverChoice(names, driver, found);
        return;
    }
    // The list is handed in, so the rows do not depend on the drivers of the machine that runs
    // them. thisPlatform() covers the call with the real list on Windows.
    const kit::TDriverChoice choice = kit::ChooseServerDriver(names);
    QCOMPARE(QString::fromStdString(choice.Driver), driver);
    QCOMPARE(QString::fromStdString(choice.Why),
             found ? "the newest SQL Server driver installed"
                   : "though neither it nor ODBC Driver 18 or 17 for SQL Server is installed");

    // Said on the Tried line of a server, not of a catalog file, nor once
    // the settings name the driver.
    TInstallation s;
    s.Server = "db";
    // Driver and ChosenDriver have to be equal for Tried() to speak of the choice. The steps below
    // change Driver alone, see the wording go, and put it back before the catalog file's turn.
    s.Driver = s.ChosenDriver = choice.Driver;
    s.DriverChoice = choice.Why;
    // With no settings file and no folders looked in, the sentence ends after the reason for the
    // driver. The catalog is the default that a new TInstallation carries.
    QCOMPARE(QString::fromStdString(s.Tried()), "Tried server \"db\", catalog \"KORVALUN\" with the driver \"" +
                                                    driver + "\", " + QString::fromStdString(choice.Why) + ".");
    // Nor once another driver was set in its place.
    s.Driver = "FreeTDS";
    // The driver is now FreeTDS while ChosenDriver still holds the choice. The reason kept in
    // DriverChoice would be untrue of it, so the line drops the driver altogether.
    QVERIFY(!QString::fromStdString(s.Tried()).contains("driver"));
    s.Driver = choice.Driver;
    // Server stays set, but a path in File makes the line a catalog file's.
    s.File = "/srv/c.db";
    // A catalog file's line may name its own driver (on Windows), never the server's.
    const QString fileTried = QString::fromStdString(s.Tried());
    // The driver is looked for within its quotes, as the line would print it, and the reason on
    // its own, so that either one slipping into a file's line is caught.
    QVERIFY2(!fileTried.contains('"' + driver + '"') && !fileTried.contains(QString::fromStdString(choice.Why)),
             qPrintable(fileTried));
    const std::string path = Write("[ODBC]\nDriver=ODBC Driver 17 for SQL Server\n");
    const TInstallation named = TInstallation::FromFile(path);
    // A driver named in the settings is the person's choice, so no reason is recorded and Tried()
    // has none to give.
    QCOMPARE(named.DriverChoice, std::string());
    QVERIFY(!QString::fromStdString(named.Tried()).contains("with the driver"));
}

// The SQLite driver taken, and said on a catalog file's Tried line until
// the settings name another.
void TestInstallation::FileDriverChoice(const std::vector<std::string>& names, const QString& driver, bool found)
{
    const kit::TDriverChoice choice = kit::ChooseFileDriver(names);
    QCOMPARE(QString::fromStdString(choice.Driver), driver);
    QCOMPARE(QString::fromStdString(choice.Why),
             found ? "the newest SQLite ODBC driver installed" : "though it is not installed");
    TInstallation s;
    s.File = "/srv/c.db";
    // The same pairing as for a server, with fields of its own: the line mentions the driver while
    // FileDriver equals ChosenFileDriver.
    s.FileDriver = s.ChosenFileDriver = choice.Driver;
    s.FileDriverChoice = choice.Why;
    // The conversion may run over the whole phrase because the path holds the only slashes in it.
    QCOMPARE(QString::fromStdString(s.Tried()), QDir::toNativeSeparators("Tried the catalog file /srv/c.db") +
                                                    " with the driver \"" + driver + "\", " +
                                                    QString::fromStdString(choice.Why) + ".");
    s.FileDriver = "Other";
    QVERIFY(!QString::fromStdString(s.Tried()).contains("driver"));
    s.FileDriver = choice.Driver;
    s.File.clear();
    // With File cleared the line is a server's again. The reason is looked for here, not the word
    // "driver", since a server's line may name a driver of its own.
    QVERIFY(!QString::fromStdString(s.Tried()).contains(QString::fromStdString(choice.Why)));
    const TInstallation named = TInstallation::FromFile(Write("[Catalog]\nFile=c.db\n[ODBC]\nFileDriver=SQLite3\n"));
    QCOMPARE(named.FileDriverChoice, std::string());
    QVERIFY(!QString::fromStdString(named.Tried()).contains("with the driver"));
}

void TestInstallation::exampleIsTaken()
{
    const TInstallation s = TInstallation::FromFile(KORVALUN_EXAMPLE_INI);
    QCOMPARE(s.Server, std::string("db01.example.com,1433"));
    QCOMPARE(s.Database, std::string("KORVALUN"));
    // The example as shipped names no driver, so reading it must give the platform's default, just
    // as an empty file does.
    QCOMPARE(s.Driver, kit::DefaultServerDriver());
    QVERIFY(s.File.empty());
    QVERIFY(s.Encryption == kit::TEncryption{});
    // Its paths and drivers are the platform's own, in every line a person
    // would uncomment.
    QFile f(KORVALUN_EXAMPLE_INI);
    // Opened without the text flag, so that the CR of each line end is still there for the
    // line-end check on Windows.
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // Matches the settings that are commented out with the semicolon right before the key. The
    // second group is the path after the equals sign.
    QRegularExpression file(";(File|CAFile)=(.*)\r?\n");
    int paths = 0;
    // The matches are counted as they are checked. Without the count compared below, an example
    // that lost these lines would pass with nothing looked at.
    for (auto m = file.globalMatch(text); m.hasNext(); ++paths) {
        const QString path = m.next().captured(2);
#ifdef _WIN32
        // A drive letter, a colon and a backslash: an absolute path in Windows' own form.
        QVERIFY2(QRegularExpression("^[A-Z]:\\\\").match(path).hasMatch(), qPrintable(path));
#else
        QVERIFY2(path.startsWith('/'), qPrintable(path));
#endif
    }
#ifdef _WIN32
    // No Windows driver takes a CA file, and nothing of Linux's belongs here.
    QCOMPARE(paths, 1);
    QVERIFY(text.contains(";Driver=ODBC Driver 18 for SQL Server\r\n"));
    // Finds an LF that follows something other than a CR, so one bare line end in the file is
    // enough to fail.
    QVERIFY2(!text.contains(QRegularExpression("[^\r]\n")), "CR LF throughout, for Notepad");
    for (const char* foreign : {"Trust=file", "CAFile", "FreeTDS", "kinit", "Linux", "XDG"})
        QVERIFY2(!text.contains(foreign), foreign);
#else
    // One File= and one CAFile= line outside Windows, where a CA file can be used.
    QCOMPARE(paths, 2);
#endif
}

void TestInstallation::windowsReadmeIsTaken()
{
    // The settings the Windows README shows (its indented lines) are read
    // as they stand.
    QFile f(KORVALUN_SOURCE_DIR "/packaging/windows/README-Windows.txt");
    // The text flag turns CR LF into LF, so splitting at LF leaves no CR at the end of a line.
    QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
    // Gathers the lines indented by four blanks, without the indent, in the order of the document.
    // They form one settings file, so an indented line that is no setting makes FromFile() throw
    // and the test fail.
    QString ini;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.startsWith("    "))
            ini += line.mid(4) + "\n";
    // Guards the gathering itself: if the README's indent changed, the text could come out empty,
    // and an empty file is accepted with the defaults.
    QVERIFY(ini.contains("FileDriver="));
    const TInstallation s = TInstallation::FromFile(Write(ini));
    QCOMPARE(s.FileDriver, std::string("SQLite3 ODBC Driver"));
    QVERIFY(QString::fromStdString(s.File).endsWith("sample.db"));
}

namespace {

// Lines that are no setting, and text that is not the file's.
void AddRefusedLines()
{
    // The first of the rows that reach refused() as raw bytes, the line number the message must
    // give, and the message after it. The offending line is quoted as it stands, so the person can
    // find it by its text too.
    QTest::newRow("section without its bracket")
        << QByteArray("[Catalog\nServer=db\n") << 1 << "a section name must end with ']': [Catalog";
    // The number is that of the faulty line, not of the last good section: [Katalog] is the third
    // line.
    QTest::newRow("unknown section") << QByteArray("[Catalog]\nServer=db\n[Katalog]\n") << 3
                                     << "unknown section [Katalog] (known: Catalog, ODBC, Encryption, Filling)";
    QTest::newRow("misspelt key") << QByteArray("[catalog]\nFiel=x.db\n") << 2
                                  << "unknown key \"Fiel\" in [Catalog] (known: Server, Database, File)";
    QTest::newRow("key of another section")
        << QByteArray("[ODBC]\nServer=db\n") << 2 << "unknown key \"Server\" in [ODBC] (known: Driver, FileDriver)";
    // A login has no key of its own, so it is refused like a misspelling. The message names the
    // key and leaves out the value.
    QTest::newRow("credentials are no setting") << QByteArray("[Catalog]\nServer=db\nPWD=secret\n") << 3
                                                << "unknown key \"PWD\" in [Catalog] (known: Server, Database, File)";
    QTest::newRow("key before any section") << QByteArray("Server=db\n") << 1 << "key \"Server\" before any [section]";
    QTest::newRow("neither key nor section")
        << QByteArray("[Catalog]\nServer db\n") << 2 << "neither a [section], a Key=value nor a comment: Server db";
    QTest::newRow("value without a key") << QByteArray("[Catalog]\n=db\n") << 2 << "a value without a key name";
    QTest::newRow("key given twice") << QByteArray("[Catalog]\nServer=a\n[catalog]\nserver=b\n") << 4
                                     << "Server is given twice (also on line 2)";
    QTest::newRow("empty value") << QByteArray("[Catalog]\nServer=\n") << 2 << "[Catalog] Server is empty";
    // Saved as ANSI, say: the person is told how to save it as the reader takes it.
    QTest::newRow("not UTF-8") << QByteArray("[Catalog]\nServer=db\nDatabase=K\xE4se\n") << 3
                               << "not UTF-8 text: save it as UTF-8 (in Notepad, Save As with the encoding \"UTF-8\" "
                                  "or \"Unicode\")";
    // The length is needed because the text holds NUL bytes: without it QByteArray would stop
    // after the first bracket. Ten characters of two bytes each make the 20.
    QTest::newRow("UTF-16 without its mark")
        << QByteArray("[\0C\0a\0t\0a\0l\0o\0g\0]\0\n\0", 20) << 1
        << "holds NUL bytes, as UTF-16 without its byte-order mark does: save it as UTF-8 or as Unicode (UTF-16 "
           "with its mark)";
    // A high surrogate (D800, low byte first) is followed by a line end instead of its other half.
    // The 30 bytes are the mark, nine units of [Catalog], a line end, S and =, the surrogate and
    // the last line end: 2 + 18 + 2 + 4 + 2 + 2.
    QTest::newRow("UTF-16 with a lone surrogate")
        << QByteArray("\xFF\xFE[\0C\0a\0t\0a\0l\0o\0g\0]\0\n\0S\0=\0\x00\xD8\n\0", 30) << 2 << "not UTF-16 text";
    // The length cuts the last S after its first byte: 2 for the mark, 18 for [Catalog], 2 for the
    // line end and 1 left over make 23. The odd byte is reported on the line it stands on.
    QTest::newRow("UTF-16 ending in half a character") << QByteArray("\xFF\xFE[\0C\0a\0t\0a\0l\0o\0g\0]\0\n\0S", 23)
                                                       << 2 << "not UTF-16 text: it ends in half a character";
    // Each line is fine by itself and the pair is not. The error goes to the line of Server, and
    // the message gives that of File as well.
    QTest::newRow("file and server") << QByteArray("[Catalog]\nFile=x.db\nServer=db\n") << 3
                                     << "Server is for a server, but File= (line 2) names a catalog file: give one or "
                                        "the other";
}

void AddRefusedValues()
{
    // Values no driver carries safely: each would end its value or start a key.
    const QString unsafe = "', which no ODBC driver carries safely in a connection string";
    // The message names the first character that cannot be carried: in this value the closing
    // brace after K comes before any semicolon. A catalog file's path is not held to this rule, as
    // a row of iniFile_data() shows.
    QTest::newRow("database adds keys and swallows the login's own")
        << QByteArray("[Catalog]\nDatabase=K}};APP=INJ;UID=sa;PWD=x;{\n") << 2
        << "[Catalog] Database holds '}" + unsafe;
    // A semicolon ends a value in a connection string, so the text after it would be read as keys
    // of its own.
    QTest::newRow("server adds keys") << QByteArray("[Catalog]\nServer=db;UID=sa;PWD=x\n") << 2
                                      << "[Catalog] Server holds ';" + unsafe;
    QTest::newRow("server opens a brace")
        << QByteArray("[Catalog]\nServer={db\n") << 2 << "[Catalog] Server holds '{" + unsafe;
    QTest::newRow("driver names another file")
        << QByteArray("[ODBC]\nDriver=FreeTDS};Database=/tmp/x.db;{\n") << 2 << "[ODBC] Driver holds '}" + unsafe;
    QTest::newRow("file driver names another file") << QByteArray("[ODBC]\nFileDriver=SQLite3};Database=/tmp/x.db;{\n")
                                                    << 2 << "[ODBC] FileDriver holds '}" + unsafe;
    // The tab stands between two letters, so trimming blanks at the ends cannot take it away
    // before the check.
    QTest::newRow("tab inside a value") << QByteArray("[Catalog]\nServer=db\tx\n") << 2
                                        << "[Catalog] Server holds a control character (U+0009)";
    QTest::newRow("C0 control") << QByteArray("[Catalog]\nDatabase=a\x01\n") << 2
                                << "[Catalog] Database holds a control character (U+0001)";
    QTest::newRow("DEL") << QByteArray("[ODBC]\nDriver=a\x7F\n") << 2
                         << "[ODBC] Driver holds a control character (U+007F)";
    // C2 85 is the UTF-8 form of U+0085. The message must name the decoded character, not one of
    // its two bytes.
    QTest::newRow("C1 control") << QByteArray("[Catalog]\nServer=a\xC2\x85\n") << 2
                                << "[Catalog] Server holds a control character (U+0085)";
    // One more than the 255 that iniFile_data() has accepted.
    QTest::newRow("server over-long") << QByteArray("[Catalog]\nServer=") + QByteArray(256, 's') + "\n"
                                      << 2 << "[Catalog] Server is 256 characters long; at most 255 are taken";
    // A server value read as every part of the program reads it (kit/data/servername.h).
    QTest::newRow("server, a comma and no port")
        << QByteArray("[Catalog]\nServer=db,\n") << 2 << "[Catalog] Server names no port after its comma";
    // Server stands on the third line, below a valid Database, so the number in the message has to
    // come from the setting that failed.
    QTest::newRow("server, a colon for its port")
        << QByteArray("[Catalog]\nDatabase=K\nServer=db:1433\n") << 3
        << "[Catalog] Server holds ':' outside an IPv6 address: a port follows a comma (host,port), and no prefix "
           "but tcp: is taken";
    // The count in the message is of characters: 129 times é takes 258 bytes, and 258 would be the
    // wrong number to show.
    QTest::newRow("database over-long") << QByteArray("[Catalog]\nDatabase=") + QString(129, u'é').toUtf8() + "\n"
                                        << 2 << "[Catalog] Database is 129 characters long; at most 128 are taken";
    // Far over the limit, to see that the length is reported in full and the value is not cut
    // before it is counted.
    QTest::newRow("database of 100 kB") << QByteArray("[Catalog]\nDatabase=") + QByteArray(100000, 'd') + "\n"
                                        << 2 << "[Catalog] Database is 100000 characters long; at most 128 are taken";
    // 65538 is 65536 + 2: a length kept in 16 bits would come out as 2 and let the value through.
    QTest::newRow("database of 64 kB and 2")
        << QByteArray("[Catalog]\nDatabase=") + QByteArray(65538, 'd') + "\n"
        << 2 << "[Catalog] Database is 65538 characters long; at most 128 are taken";
    // The slash counts as well: 1 + 4096 = 4097, one over the limit.
    QTest::newRow("path over-long") << QByteArray("[Catalog]\nFile=/") + QByteArray(4096, 'p') + "\n"
                                    << 2 << "[Catalog] File is 4097 characters long; at most 4096 are taken";
    QTest::newRow("encrypt, a word it does not take")
        << QByteArray("[Encryption]\nEncrypt=maybe\n") << 2
        << "[Encryption] Encrypt is \"maybe\"; it takes no, yes or strict";
    QTest::newRow("trust, a word it does not take")
        << QByteArray("[Encryption]\nTrust=everyone\n") << 2
        << "[Encryption] Trust is \"everyone\"; it takes system, file or unchecked";
    // Trust is not given at all here, and the default stands for the system's CAs, so a CA file
    // would go unused without a word.
    QTest::newRow("CA file without Trust=file") << QByteArray("[Encryption]\nCAFile=ca.pem\n") << 2
                                                << "[Encryption] CAFile is given, but Trust is not \"file\"";
    QTest::newRow("Trust=file without a CA file") << QByteArray("[Encryption]\nEncrypt=yes\nTrust=file\n") << 3
                                                  << "[Encryption] Trust=file needs the CA file named (CAFile=)";
}

} // namespace

void TestInstallation::refused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message"); // after "<file>, line <n>: "
    AddRefusedLines();
    AddRefusedValues();
}

void TestInstallation::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, message);
    // The bytes are written directly, since several rows hold NULs or text that is not UTF-8 and
    // would not come through a QString unchanged.
    const std::string path = dir_.filePath(QTest::currentDataTag() + QString(".ini")).toStdString();
    std::ofstream(path, std::ios::binary) << text.toStdString();
    try {
        TInstallation::FromFile(path);
        // Reached when the text was accepted: the installation is dropped and the row fails.
        QFAIL("taken");
    } catch (const kit::ESettingsError& e) {
        // The whole message is compared, with the file's path in the platform's form in front, so
        // a change to the wording, the number or the punctuation shows up here.
        QCOMPARE(QString::fromStdString(e.what()), QDir::toNativeSeparators(QString::fromStdString(path)) + ", line " +
                                                       QString::number(line) + ": " + message);
    }
}

void TestInstallation::notARegularFile()
{
    const QString folder = dir_.filePath("korvalun.ini.d");
    QVERIFY(QDir().mkpath(folder));
    const QString missing = dir_.filePath("missing.ini");
    // The two cases every platform has. The messages differ because the person has to do something
    // different: a folder sits at the name, or nothing does.
    std::vector<std::pair<QString, QString>> cases{{folder, "not a regular file"}, {missing, "no such file"}};
    // Where the platform has them: a FIFO would block a reader, a device never end.
    const QString fifo = dir_.filePath("fifo.ini");
    if (testkit::MakeFifo(fifo))
        cases.emplace_back(fifo, "not a regular file");
    if (QFileInfo::exists("/dev/zero"))
        cases.emplace_back("/dev/zero", "not a regular file");
    for (const auto& [path, why] : cases) {
        // Asks first that the path is refused at all; the block below would pass in silence if
        // nothing were thrown. It reads the path again for the message, which has no line number,
        // as no line was read.
        QVERIFY_THROWS_EXCEPTION(kit::ESettingsError, TInstallation::FromFile(path.toStdString()));
        try {
            TInstallation::FromFile(path.toStdString());
        } catch (const kit::ESettingsError& e) {
            QCOMPARE(QString::fromStdString(e.what()), QDir::toNativeSeparators(path) + ": " + why);
        }
    }
    // One the user may not read (the check is pointless as root, who may).
    if (!testkit::IsRoot()) {
        // An ordinary file with valid settings, so the permissions taken away below are the one
        // reason left to refuse it.
        const std::string locked = dir_.filePath("locked.ini").toStdString();
        std::ofstream(locked) << "[Catalog]\nServer=db\n";
        // Where permissions can take reading away (not Windows').
        if (QFile::setPermissions(QString::fromStdString(locked), {}) &&
            !QFile(QString::fromStdString(locked)).open(QIODevice::ReadOnly))
            QVERIFY_THROWS_EXCEPTION(kit::ESettingsError, TInstallation::FromFile(locked));
    }
}

void TestInstallation::swappedForFifo()
{
    // Whatever is at the name when it is opened is what is read or refused;
    // a FIFO there at that moment must not hold the reading.
    const std::string path = dir_.filePath("swapped.ini").toStdString();
    std::ofstream(path) << "[Catalog]\nServer=db\nDatabase=c\n";
    // From here on what stands at the path can change between a settings file and a FIFO while the
    // loop reads it. Where the platform has no FIFOs the test skips.
    testkit::FifoSwapper swapper(QString::fromStdString(path));
    if (!swapper.Usable())
        QSKIP("no FIFOs on this platform");
    int taken = 0, refused = 0;
    // Goes on while either outcome has been seen fewer than 100 times, and gives up after 20000
    // rounds. With 100 read and 40 refused, for example, it continues.
    for (int i = 0; i < 20000 && (taken < 100 || refused < 100); ++i) {
        try {
            const TInstallation s = swapper.Reading([&] { return TInstallation::FromFile(path); });
            QVERIFY2(swapper.Held() == 0, "held in its open for over a second");
            QCOMPARE(QString::fromStdString(s.Server), "db");
            ++taken;
        } catch (const kit::ESettingsError& e) {
            // The one refusal allowed. A "no such file" would fail here, as would any complaint
            // about the text of the file.
            QCOMPARE(QString::fromStdString(e.what()),
                     QDir::toNativeSeparators(QString::fromStdString(path)) + ": not a regular file");
            ++refused;
        }
    }
    QCOMPARE(swapper.Held(), 0);
    // One of each outcome is enough to pass, though the loop aims for 100, so a machine that
    // favours one of them does not fail the test for its timing.
    QVERIFY2(taken > 0 && refused > 0, qPrintable(QString("%1 read, %2 refused").arg(taken).arg(refused)));
}

void TestInstallation::searchOrder()
{
    // The user's folder wins over the machine's; with neither, the defaults.
    // On Linux both are the XDG ones, here made private; on Windows they are
    // the known folders, which a test run has to itself.
    const bool windows = QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows;
    QTemporaryDir xdgUser, xdgSystem;
    // Each variable names one private folder, so the search has three places: beside the program,
    // the user's and the machine's, in that order. The indexes 1 and 2 below rest on it.
    qputenv("XDG_CONFIG_HOME", xdgUser.path().toUtf8());
    qputenv("XDG_CONFIG_DIRS", xdgSystem.path().toUtf8());
    const std::vector<std::string> candidates = kit::SettingsCandidates("korvalun", "korvalun.ini");
    QCOMPARE(candidates.size(), size_t(3));
    const QString user = QString::fromStdString(candidates[1]), system = QString::fromStdString(candidates[2]);
    if (!windows) {
        QCOMPARE(user, xdgUser.filePath("korvalun/korvalun.ini"));
        QCOMPARE(system, xdgSystem.filePath("korvalun/korvalun.ini"));
    }
    // The test writes to these two paths and later deletes them. On Windows they are the real
    // folders, so a file already there must stop the test before it is overwritten.
    for (const QString& f : {user, system})
        QVERIFY2(!QFileInfo::exists(f), qPrintable(f + " is there already"));
    TInstallation none = TInstallation::Load();
    QCOMPARE(none.Server, std::string("localhost"));
    QCOMPARE(none.SettingsFile, std::string());
    // All three places are reported even though nothing was found, for the message that tells a
    // person where to put the file.
    QCOMPARE(none.LookedIn, candidates);

    // The folder has to be made first: opening a stream creates a file but not the folders above
    // it, and would fail without a sound.
    auto write = [](const QString& path, const char* text) {
        QDir().mkpath(QFileInfo(path).path());
        std::ofstream(path.toStdString()) << text;
    };
    write(system, "[Catalog]\nServer=from-system\n");
    QCOMPARE(TInstallation::Load().Server, std::string("from-system"));

    // One that is there but is no file is reported, not passed over.
    QDir().mkpath(user);
    // The machine's file is still there and valid. Load() must not go on to it when something that
    // is no file stands at the user's name.
    QVERIFY(!TInstallation::Load().Failure.empty());
    // The folder has to go before the user's file can be written at the same path.
    QDir().rmdir(user);

    // Both files exist now, so the answer shows which of them wins.
    write(user, "[Catalog]\nServer=from-user\n");
    const TInstallation found = TInstallation::Load();
    QCOMPARE(found.Server, std::string("from-user"));
    QCOMPARE(found.SettingsFile, user.toStdString());
    // Both are taken away so that the file in the working folder is the one left to find in the
    // part below.
    QFile::remove(user);
    QFile::remove(system);

    // Relative XDG entries are ignored: a file in the working directory never counts.
    QTemporaryDir work;
    write(work.filePath("korvalun/korvalun.ini"), "[Catalog]\nServer=from-cwd\n");
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // Each pair would lead to the planted file if relative entries were followed. "korvalun/..",
    // for one, is the working folder itself, as the folder korvalun exists in it.
    for (const auto& [home, dirs] : {std::pair{".", "."}, std::pair{"", "korvalun/..:."}, std::pair{"./", ""}}) {
        qputenv("XDG_CONFIG_HOME", home);
        qputenv("XDG_CONFIG_DIRS", dirs);
        const TInstallation s = TInstallation::Load();
        QVERIFY2(s.Server != "from-cwd", qPrintable(QString("%1 | %2").arg(home, dirs)));
    }
    // Going back comes before the temporary folder is removed at the end of the test: a process
    // should not be left standing in a deleted folder, and Windows would not delete it.
    QVERIFY(QDir::setCurrent(cwd));
    // Later tests in this process read the same variables, thisPlatform() among them, and would
    // otherwise look in folders that are gone.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_DIRS");
}

#ifndef _WIN32
namespace {
// Someone else: the account every Debian system has for no one.
constexpr uid_t kOther = 65534;

// Gives the owner as the messages do: "user 65534 (name)" where the system knows the account, and
// "user 65534" where it has no entry for it.
QString UserText(uid_t uid)
{
    const passwd* pw = getpwuid(uid);
    return QString("user %1").arg(uid) + (pw ? QString(" (%1)").arg(pw->pw_name) : QString());
}

// The system call rather than QFile::setPermissions, which has no flag for the sticky bit that the
// mode 01777 needs. It also sets the mode exactly, whatever the umask is.
bool Chmod(const QString& path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; }
} // namespace
#endif

void TestInstallation::notOwnFile_data()
{
    // The user's settings are <up>/config/korvalun/korvalun.ini, in a
    // private temporary folder under /tmp (sticky and root's).
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");  // config/korvalun, the file's folder
    QTest::addColumn<int>("upMode");      // a folder higher up
    QTest::addColumn<QString>("other");   // given to someone else: "file", "folder" or neither
    QTest::addColumn<QString>("link");    // the file a link: "name" in its folder, "target" in shared/
    QTest::addColumn<QString>("problem"); // after the file's name; %F the file, %K its folder, %U up, %S
                                          // shared; empty: taken

    const QString others = "is in the folder %1, which can be written by %2 (mode %3): chmod 755 %1";
    // The remedy named differs from row to row: here the file's own mode is to be changed, in the
    // rows on folders the folder's.
    QTest::newRow("the file others can write (0666)") << 0666 << 0755 << 0755 << ""
                                                      << ""
                                                      << "can be written by others (mode 0666): chmod 644 %F";
    QTest::newRow("the file its group can write (0664)") << 0664 << 0755 << 0755 << ""
                                                         << ""
                                                         << "can be written by its group (mode 0664): chmod 644 %F";
    // The folder passes, as the sticky bit keeps others from replacing one's files, but the file
    // itself belongs to someone else. Making the row true takes a chown, so it needs root.
    QTest::newRow("another's file in a folder anyone can write (sticky)")
        << 0644 << 01777 << 0755 << "file"
        << ""
        << "is owned by %O, not by you or root: put a copy of your own in its place, or have root own it "
           "(chown root %F)";
    // The file's mode is in order, yet whoever can write its folder can put another file under the
    // name. The arguments are filled in one pass, so %K is left in the text until notOwnFile()
    // puts the path there.
    QTest::newRow("its folder others can write (0777)") << 0644 << 0777 << 0755 << ""
                                                        << "" << others.arg("%K", "others", "0777");
    QTest::newRow("its folder its group can write (0775)") << 0644 << 0775 << 0755 << ""
                                                           << "" << others.arg("%K", "its group", "0775");
    // The folder is two levels above the file's own, and whoever can write it can exchange
    // everything below, so the check has to go up the whole path.
    QTest::newRow("a folder higher up others can write") << 0644 << 0755 << 0777 << ""
                                                         << "" << others.arg("%U", "others", "0777");
    QTest::newRow("its folder someone else's")
        << 0644 << 0755 << 0755 << "folder"
        << ""
        << "is in the folder %K, which is owned by %O, not by you or root: move it into a folder of your own";
    // The file linked to lies in a folder of mode 0755 and would pass; what counts here is the
    // folder holding the link, where the link could be exchanged.
    QTest::newRow("a link to one's own file, in a folder others can write")
        << 0644 << 0777 << 0755 << ""
        << "name" << others.arg("%K", "others", "0777");
    // The reverse case: the link's own folder is in order and the folder of the file it leads to
    // is not. Checking the name alone would miss it.
    QTest::newRow("a link to a file in a folder others can write") << 0644 << 0755 << 0755 << ""
                                                                   << "target" << others.arg("%S", "others", "0777");
    // The one row with no problem text: mode 01777 with the file and folders one's own must be
    // accepted, or settings under /tmp could not be read at all.
    QTest::newRow("a sticky folder anyone can write, as /tmp: taken") << 0644 << 01777 << 0755 << ""
                                                                      << ""
                                                                      << "";
}

void TestInstallation::notOwnFile()
{
#ifdef _WIN32
    QSKIP("owners and modes are Linux's; on Windows the owner and the ACL are asked (README)");
#else
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(int, upMode);
    QFETCH(QString, other);
    QFETCH(QString, link);
    QFETCH(QString, problem);
    if (!other.isEmpty() && !testkit::IsRoot())
        QSKIP("giving a file to another user needs root");
    QTemporaryDir base;
    const QString up = base.filePath("up"), config = up + "/config", folder = config + "/korvalun";
    const QString ini = folder + "/korvalun.ini", shared = base.filePath("shared"), own = base.filePath("own");
    for (const QString& d : {folder, shared, own})
        QVERIFY(QDir().mkpath(d));
    // The file that holds the text and takes the mode and owner of the row: the name searched for
    // when there is no link, otherwise the far end of the link.
    const QString file = link == "name" ? own + "/korvalun.ini" : link == "target" ? shared + "/real.ini" : ini;
    std::ofstream(file.toStdString()) << "[Catalog]\nServer=from-file\n";
    if (!link.isEmpty())
        QVERIFY(QFile::link(file, ini));
    // The modes are set after the files are written and do not depend on the umask. They include
    // the folders above, so the row's fault is the one thing that differs from an accepted path.
    QVERIFY(Chmod(file, mode_t(fileMode)) && Chmod(folder, mode_t(folderMode)) && Chmod(up, mode_t(upMode)));
    QVERIFY(Chmod(shared, 0777) && Chmod(own, 0755));
    // A group of -1 leaves the group as it is; the owner alone changes.
    if (other == "file" || other == "folder")
        QVERIFY(::chown(QFile::encodeName(other == "file" ? file : folder).constData(), kOther, gid_t(-1)) == 0);
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    // This folder is not created, so there is no machine's file that could be taken in place of
    // the user's.
    qputenv("XDG_CONFIG_DIRS", base.filePath("system").toUtf8());
    // The check macros return from the function when they fail, so the variables are unset by a
    // guard and not by lines at the end.
    const auto unset = qScopeGuard([] {
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_CONFIG_DIRS");
    });

    const TInstallation s = TInstallation::Load();
    // The name that was searched for, even when it is a link, and also when the file is refused:
    // the person has to be told which file is meant.
    QCOMPARE(s.SettingsFile, ini.toStdString());
    if (problem.isEmpty()) {
        QCOMPARE(s.Failure, std::string());
        QCOMPARE(s.Server, std::string("from-file"));
        return;
    }
    problem.replace("%F", ini).replace("%K", folder).replace("%U", up).replace("%S", shared);
    // The owner is filled in last; a row without %O in its text is not changed by that step.
    QCOMPARE(QString::fromStdString(s.Failure), ini + " " + problem.replace("%O", UserText(kOther)));
    // Nothing of it is taken, nor the defaults tried: the connection
    // refuses to open with that message.
    QCOMPARE(s.Server, std::string("localhost"));
    TDM dm(nullptr, s);
    // The failure has to stop the connection as well: the defaults are in the fields, and opening
    // with them would go to a server nobody asked for.
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, dm.Con1->Open());
    QVERIFY(!dm.Con1->Connected());
#endif
}

void TestInstallation::unsearchableFolder_data()
{
    // <base>/config/korvalun/korvalun.ini is the user's, and
    // <base>/system/korvalun/korvalun.ini the machine's.
    QTest::addColumn<QString>("locked"); // what is made mode 000, under <base>
    QTest::addColumn<bool>("file");      // config/korvalun is a file, not a folder
    QTest::addColumn<QString>("server"); // what is taken; empty: the failure
    // The file is there and valid, but in a folder that may not be entered, so the search can tell
    // neither that it exists nor that it does not.
    QTest::newRow("the settings folder at mode 000") << "config/korvalun" << false << "";
    QTest::newRow("XDG_CONFIG_HOME itself at mode 000") << "config" << false << "";
    // Something that is not a folder cannot hold the file, so this counts as a plain "not there"
    // and the search goes on to the machine's file.
    QTest::newRow("a file where the settings folder would be: missing") << "" << true << "from-system";
}

void TestInstallation::unsearchableFolder()
{
#ifdef _WIN32
    QSKIP("modes are Linux's");
#else
    QFETCH(QString, locked);
    QFETCH(bool, file);
    QFETCH(QString, server);
    QTemporaryDir base;
    const QString config = base.filePath("config");
    QVERIFY(QDir().mkpath(base.filePath("system/korvalun")));
    // There in every row, so that a search that wrongly goes past the locked folder shows itself
    // as "from-system".
    std::ofstream(base.filePath("system/korvalun/korvalun.ini").toStdString()) << "[Catalog]\nServer=from-system\n";
    if (file) {
        QVERIFY(QDir().mkpath(config));
        std::ofstream(config.toStdString() + "/korvalun") << "[Catalog]\nServer=from-user\n";
    } else {
        QVERIFY(QDir().mkpath(config + "/korvalun"));
        std::ofstream(config.toStdString() + "/korvalun/korvalun.ini") << "[Catalog]\nServer=from-user\n";
    }
    const QString lockedPath = base.filePath(locked);
    // Locked after the file has been written into it, since nothing could be created there
    // afterwards without root's powers.
    if (!locked.isEmpty())
        QVERIFY(Chmod(lockedPath, 0));
    // Runs on every way out, a failed check or a skip included. It is declared after base and so
    // runs before base removes its folder, which could not be emptied while part of it is locked.
    const auto restore = qScopeGuard([&] {
        if (!locked.isEmpty())
            Chmod(lockedPath, 0755);
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_CONFIG_DIRS");
    });
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("XDG_CONFIG_DIRS", base.filePath("system").toUtf8());

    TInstallation s;
    {
        // Root may enter a folder whatever its mode, and the test would then find the file. These
        // powers are put aside for the call to Load() alone; the block ends before the checks and
        // the unlocking.
        const testkit::PermissionsApply asAnyone;
        if (!asAnyone.Usable())
            QSKIP("this thread's powers over file permissions could not be put aside");
        s = TInstallation::Load();
    }
    if (!server.isEmpty()) {
        QCOMPARE(s.Failure, std::string());
        QCOMPARE(QString::fromStdString(s.Server), server);
        return;
    }
    // Neither the machine's file nor the defaults.
    QCOMPARE(QString::fromStdString(s.Failure),
             "The folder " + lockedPath + " cannot be searched (Permission denied), so whether " + config +
                 "/korvalun/korvalun.ini is there cannot be told, and no other settings are taken in its place: let "
                 "yourself in (chmod u+rx " +
                 lockedPath + ")");
    // No file is named, unlike in notOwnFile(), where the file was seen and then refused: here it
    // is not known whether there is one.
    QCOMPARE(s.SettingsFile, std::string());
    QCOMPARE(s.Server, std::string("localhost"));
    TDM dm(nullptr, s);
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, dm.Con1->Open());
#endif
}

void TestInstallation::thisPlatform()
{
    QStringList folders;
    for (const std::string& f : kit::ConfigFolders())
        folders << QString::fromStdString(f);
    if (QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows) {
        // The user's local application data, then the machine's program data.
        QStringList qt;
        // Qt also lists folders beside the program, which the settings search treats on its own,
        // so they are left out before the two lists are compared.
        for (const QString& d : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
            if (!QDir::fromNativeSeparators(d).startsWith(QCoreApplication::applicationDirPath(), Qt::CaseInsensitive))
                qt << QDir::fromNativeSeparators(d);
        QCOMPARE(folders, qt);
        QCOMPARE(folders.size(), 2);
        // The newest SQL Server driver the driver manager lists.
        qInfo() << "default driver" << kit::DefaultServerDriver().c_str();
        QCOMPARE(kit::DefaultServerDriver(), kit::ChooseServerDriver(kit::InstalledDrivers()).Driver);
    } else {
        // The expected list comes from the same rule given the three variables by hand; one that
        // is unset arrives as an empty string. This checks that ConfigFolders() reads the right
        // variables, in the right places.
        QStringList xdg;
        for (const std::string& f :
             kit::XdgConfigFolders(qgetenv("XDG_CONFIG_HOME").toStdString(), qgetenv("XDG_CONFIG_DIRS").toStdString(),
                                   qgetenv("HOME").toStdString()))
            xdg << QString::fromStdString(f);
        QCOMPARE(folders, xdg);
        QCOMPARE(kit::DefaultServerDriver(), std::string("FreeTDS"));
    }
    // Beside the program comes first, whatever the platform.
    QCOMPARE(kit::SettingsCandidates("korvalun", "korvalun.ini").front(),
             (QCoreApplication::applicationDirPath() + "/korvalun.ini").toStdString());
}

void TestInstallation::loadKeepsTheFailure()
{
    QTemporaryDir user;
    qputenv("XDG_CONFIG_HOME", user.path().toUtf8());
    // Index 0 is beside the program. Asking for the path, instead of building it from the
    // variable, also works on Windows, where the user's folder is not set by XDG_CONFIG_HOME.
    const std::string path = kit::SettingsCandidates("korvalun", "korvalun.ini").at(1); // the user's
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    std::ofstream(path) << "[Catalog]\nFiel=x.db\n";
    const TInstallation s = TInstallation::Load();
    // Removed before the first check, so that a failing one does not leave a broken settings file
    // behind; on Windows it would lie in the user's real folder.
    QFile::remove(QString::fromStdString(path));
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(s.SettingsFile, path);
    // FromFile() throws this message, while Load() hands it back in Failure with the file's name
    // kept. The list of known keys that follows is left to refused().
    QVERIFY2(QString::fromStdString(s.Failure).startsWith(QDir::toNativeSeparators(QString::fromStdString(path)) +
                                                          ", line 2: unknown key \"Fiel\""),
             s.Failure.c_str());
    // The connection refuses to open with it, before any driver is asked.
    TDM dm(nullptr, s);
    try {
        dm.Con1->Open();
        QFAIL("opened");
    } catch (const kit::EDatabaseError& e) {
        // The same text word for word, so the person reads about the line in the settings file and
        // not about a driver or a server.
        QCOMPARE(std::string(e.what()), s.Failure);
    }
    QVERIFY(!dm.Con1->Connected());
}

void TestInstallation::tried_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QStringList>("lookedIn");
    QTest::addColumn<QString>("line"); // %D, %F: what it says of the driver, a server's or a file's

    // A settings file was read, so the line ends by naming it, and the places looked in do not
    // come into it.
    QTest::newRow("server from a file") << ""
                                        << "/etc/xdg/korvalun/korvalun.ini" << QStringList{}
                                        << "Tried server \"db01,1433\", catalog \"Sales\"%D, as "
                                           "/etc/xdg/korvalun/korvalun.ini says.";
    QTest::newRow("catalog file from a file")
        << "/srv/c.db"
        << "/opt/k/korvalun.ini" << QStringList{} << "Tried the catalog file /srv/c.db%F, as /opt/k/korvalun.ini says.";
    // Without a settings file the values are the defaults, and the line lists every place that was
    // searched, in order.
    QTest::newRow("no file found")
        << ""
        << "" << QStringList{"/opt/k/korvalun.ini", "/home/u/.config/korvalun/korvalun.ini"}
        << "Tried server \"db01,1433\", catalog \"Sales\"%D, the defaults: no korvalun.ini was "
           "found (looked for /opt/k/korvalun.ini, /home/u/.config/korvalun/korvalun.ini).";
}

void TestInstallation::tried()
{
    QFETCH(QString, file);
    QFETCH(QString, settings);
    QFETCH(QStringList, lookedIn);
    QFETCH(QString, line);
    TInstallation s;
    // Server and Database are set in every row, the catalog file's too, whose expected line
    // mentions neither: a path in File takes precedence.
    s.Server = "db01,1433";
    s.Database = "Sales";
    s.File = file.toStdString();
    s.SettingsFile = settings.toStdString();
    for (const QString& p : lookedIn)
        s.LookedIn.push_back(p.toStdString());
    // The driver as the platform chooses it, when it does (driverChoice).
    line.replace("%D", testkit::ChosenDriverText());
    // The two placeholders stand for texts that depend on the machine, so they are filled in when
    // the test runs and not in the table.
    line.replace("%F", testkit::ChosenFileDriverText());
    // Paths as the platform writes them for a person.
    for (const QString& p : lookedIn + QStringList{file, settings})
        if (!p.isEmpty())
            line.replace(p, QDir::toNativeSeparators(p));
    QCOMPARE(QString::fromStdString(s.Tried()), line);
}

void TestInstallation::encryptionSettings_data()
{
    QTest::addColumn<QString>("text");
    // The two enums travel through the table as plain ints, and the test casts what it reads in
    // the same way.
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("trust");
    QTest::addColumn<QString>("caFile"); // relative to the settings' folder
    using kit::TEncrypt;
    using kit::TServerTrust;
    // With no [Encryption] section the connection is encrypted and the server's certificate is
    // checked against the system's CAs; anything weaker has to be asked for.
    QTest::newRow("none: encrypted, system CAs") << "[Catalog]\nServer=db\n"
                                                 << int(TEncrypt::Yes) << int(TServerTrust::SystemCAs) << "";
    QTest::newRow("words in any case") << "[encryption]\nencrypt=NO\ntrust=Unchecked\n"
                                       << int(TEncrypt::No) << int(TServerTrust::Unchecked) << "";
    // Setting one key leaves the other at its default: Trust still means the system's CAs.
    QTest::newRow("strict") << "[Encryption]\nEncrypt=strict\n"
                            << int(TEncrypt::Strict) << int(TServerTrust::SystemCAs) << "";
    // Resolved like File=: joined to the settings file's folder and cleaned, so certs/../ca.pem
    // becomes ca.pem. Neither the folder nor the file is created here, so reading the settings
    // does not ask for them.
    QTest::newRow("relative CA file") << "[Encryption]\nTrust=file\nCAFile=certs/../ca.pem\n"
                                      << int(TEncrypt::Yes) << int(TServerTrust::CaFile) << "ca.pem";
}

void TestInstallation::encryptionSettings()
{
    QFETCH(QString, text);
    QFETCH(int, encrypt);
    QFETCH(int, trust);
    QFETCH(QString, caFile);
    const TInstallation inst = TInstallation::FromFile(Write(text));
    QCOMPARE(int(inst.Encryption.Encrypt), encrypt);
    QCOMPARE(int(inst.Encryption.Trust), trust);
    // As with File, an unset CA file has to stay empty and not turn into the folder's path.
    QCOMPARE(QString::fromStdString(inst.Encryption.CaFile), caFile.isEmpty() ? QString() : dir_.filePath(caFile));
    // Carried to the connection, never into its stored string.
    TDM dm(nullptr, inst);
    QVERIFY(dm.Con1->Target().Encryption == inst.Encryption);
    // The fragment matches both Encrypt and Encryption, so neither word may show up in the string
    // under any key.
    QVERIFY(!QString::fromStdString(dm.Con1->ConnectionString).contains("ncrypt", Qt::CaseInsensitive));
}

QTEST_MAIN(TestInstallation)
#include "tst_installation.moc"
