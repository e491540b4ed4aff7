// Catalog files are read and never created or changed, and nothing hangs
// on them: each case fills the tree from a catalog file in a state a real
// one can be in (another program writing it, or stopped while writing, a
// folder the reader cannot write, something that is not a file) and checks
// the tree or the failure's text, and that the folder lists the same files
// with the same contents afterwards.
#include "testkit.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testkit;

namespace {

const char* const kRows = R"(
INSERT INTO ADMMA VALUES ('A1','Alpha');
INSERT INTO FADMMC VALUES ('C1','One');
INSERT INTO FADMMB VALUES ('B1','x','C1','A1');
)";
const char* const kTree = "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n";

// The tree, or the failure's text, from filling on a catalog file; setUp
// may set the connection's hooks.
QString Fill(const QString& file, int lockTimeout, const std::function<void(kit::TADOConnection&)>& setUp = {})
{
    DataModule dm(FileCatalog(file.toStdString()));
    DM->Con1->CommandTimeout = lockTimeout;
    if (setUp)
        setUp(*DM->Con1);
    Window w(nullptr);
    const QString message = FillMessage(w);
    const QString tree = PrintTree(w.tr->Items);
    return message.isEmpty() ? tree : message;
}

// Every file of a folder (none below it) with its size and checksum.
QMap<QString, QByteArray> Listing(const QString& folder)
{
    QMap<QString, QByteArray> out;
    for (const QFileInfo& fi :
         QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QByteArray sum = QByteArray::number(fi.size()) + " ";
        QFile f(fi.filePath());
        if (fi.isFile() && f.open(QIODevice::ReadOnly))
            sum += QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
        out.insert(fi.fileName(), sum);
    }
    return out;
}

// Another program writing the catalog, in one of catalogwriter.py's modes.
struct Writer {
    QProcess proc;
    Writer(const QString& mode, const QString& file)
    {
        proc.start("/usr/bin/python3", {KORVALUN_FIXTURES_DIR "/catalogwriter.py", mode, file});
        proc.waitForStarted();
        while (!proc.canReadLine() && proc.state() == QProcess::Running)
            proc.waitForReadyRead(10000);
        ready = proc.readLine().trimmed() == "READY";
        // One that stops is gone, its locks with it, before the reading starts.
        if (mode == "wal-crash" || mode == "hot-journal")
            ready = ready && proc.waitForFinished(10000);
    }
    ~Writer()
    {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(10000))
            proc.kill();
        proc.waitForFinished();
    }
    bool ready = false;
};

// A catalog of many groups, each with a module and entries, so that a tree
// read partly before and partly after a change that marks every name shows it.
std::string ManyGroups()
{
    std::string sql = kSchema;
    sql += "INSERT INTO FADMMC VALUES ('C1','Module');";
    for (int g = 1; g <= 30; ++g) {
        const std::string a = "A" + std::to_string(100 + g);
        sql += "INSERT INTO ADMMA VALUES ('" + a + "','Group " + a + "');";
        for (int e = 1; e <= 3; ++e)
            sql += "INSERT INTO FADMMB VALUES ('B" + std::to_string(e) + "','Entry " + a + "." + std::to_string(e) +
                   "','C1','" + a + "');";
    }
    return sql;
}

// The tree of ManyGroups, with every name marked "*" times times by the writer.
QString ManyGroupsTree(int times)
{
    const QString mark(times, '*');
    QString out;
    for (int g = 1; g <= 30; ++g) {
        const QString a = "A" + QString::number(100 + g);
        out += "0|" + a + "|Group " + a + mark + "\n  1|C1|Module\n";
        for (int e = 1; e <= 3; ++e)
            out += "    2|B" + QString::number(e) + "|Entry " + a + "." + QString::number(e) + mark + "\n";
    }
    return out;
}

#ifndef _WIN32
// Tells the on-signal writer (catalogwriter.py) what to do through the
// FIFOs of its signal folder, and waits for its answer.
QByteArray Signal(const QString& sigDir, const QByteArray& what)
{
    const int go = ::open(QFile::encodeName(sigDir + "/go").constData(), O_WRONLY | O_CLOEXEC);
    if (go < 0)
        return "no go FIFO";
    const QByteArray line = what + "\n";
    const bool sent = ::write(go, line.constData(), static_cast<size_t>(line.size())) == line.size();
    ::close(go);
    if (!sent || what == "quit")
        return sent ? "" : "not sent";
    const int done = ::open(QFile::encodeName(sigDir + "/done").constData(), O_RDONLY | O_CLOEXEC);
    if (done < 0)
        return "no done FIFO";
    QByteArray answer;
    char buf[256];
    for (ssize_t n; (n = ::read(done, buf, sizeof buf)) > 0;)
        answer.append(buf, n);
    ::close(done);
    return answer.trimmed();
}

// The hook that has the writer change the catalog once the top query of a
// filling has been read (at the next command), at most times times.
std::function<void(std::string_view)> ChangeAfterTopQuery(const QString& sigDir, int times, QByteArrayList& answers)
{
    return [sigDir, times, &answers, afterTop = false](std::string_view text) mutable {
        if (afterTop && answers.size() < times)
            answers << Signal(sigDir, "change");
        afterTop = text.find("from ADMMA") != std::string_view::npos;
    };
}

QString FillWithChanges(const QString& file, const QString& sigDir, int times)
{
    QByteArrayList answers;
    const QString got =
        Fill(file, 2, [&](kit::TADOConnection& c) { c.OnCommand = ChangeAfterTopQuery(sigDir, times, answers); });
    return got + "\n[writer: " + QString::fromUtf8(answers.join("; ")) + "]";
}
#endif

// Root writes anywhere, so a reading that needs a folder it may not write is
// made as nobody, by a copy of this program given args: a copy where that
// user may run it, on the platform's own screen (it shows no window; the
// build and the suite's screen file may sit in root's home, which that user
// cannot read). Its leaks are checked in the runs as root. What it printed,
// or why it failed in error.
QString RunAsNobody(const QString& setpriv, const QStringList& args, QString& error)
{
    QTemporaryDir bin;
    const QString self = bin.filePath("tst_catalogfiles");
    const auto rx =
        QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!QFile::copy(QCoreApplication::applicationFilePath(), self) ||
        !QFile::setPermissions(bin.path(), rx | QFile::WriteOwner) || !QFile::setPermissions(self, rx)) {
        error = "cannot copy the program to " + bin.path();
        return {};
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("LSAN_OPTIONS");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(setpriv, QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", self} + args);
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        error = QString("as nobody: %1, exit code %2: %3")
                    .arg(child.errorString())
                    .arg(child.exitCode())
                    .arg(QString::fromLocal8Bit(child.readAllStandardError()));
        return {};
    }
    return QString::fromUtf8(child.readAllStandardOutput());
}

} // namespace

class TestCatalogFiles : public QObject {
    Q_OBJECT
private slots:
    void cases_data();
    void cases();
    void writerDuringFilling_data();
    void writerDuringFilling();
    void swappedForFifoBeforeTheDriverOpens();
    void swappedForFifoWhileOpened();
    void endlessView_data();
    void endlessView();
};

void TestCatalogFiles::cases_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("outcome");   // the tree, or the failure's text: %F is the file
    QTest::addColumn<QString>("mayChange"); // the one file a reader may change, as a reader does

    const QString tried = "\nTried the catalog file %F.";
    const QString recovery = "left by a writer that stopped before it finished: ";
    QTest::newRow("rollback journal") << "rollback" << kTree << "";
    QTest::newRow("WAL, no writer's files") << "wal" << kTree << "";
    QTest::newRow("WAL, a writer at work") << "wal-live" << QString(kTree) + "0|W1|Written\n"
                                           << "c.db-shm";
    QTest::newRow("WAL, a reader's empty leftovers") << "wal-leftovers" << kTree << "";
    QTest::newRow("WAL, left by a stopped writer")
        << "wal-crash"
        << "The catalog file %F has a write-ahead log (c.db-wal) " + recovery +
               "the catalog needs recovery by a writer first (open it once with the program that writes it, or "
               "sqlite3)" +
               tried
        << "";
    QTest::newRow("WAL, a writer in exclusive locking mode")
        << "wal-exclusive"
        << "The catalog file %F is being written by a program that keeps it and its write-ahead log (c.db-wal) for "
           "itself (exclusive locking mode): no other program can read it until that one closes it" +
               tried
        << "";
    QTest::newRow("hot journal") << "hot-journal"
                                 << "attempt to write a readonly database (8)" + tried +
                                        "\nThe catalog file %F has a journal (c.db-journal) " + recovery +
                                        "it needs recovery by a writer first (open it once with the program that "
                                        "writes it, or sqlite3)."
                                 << "";
    QTest::newRow("locked by a writer")
        << "lock"
        << "database is locked (5)" + tried +
               "\nAnother program is writing the catalog file %F and held its lock for the whole wait of 2 s."
        << "";
    QTest::newRow("read-only folder, rollback journal") << "read-only rollback" << kTree << "";
    QTest::newRow("read-only folder, WAL") << "read-only wal" << kTree << "";
    QTest::newRow("FIFO") << "fifo"
                          << "The catalog file %F is a FIFO, not a regular file" + tried << "";
    QTest::newRow("folder") << "folder"
                            << "The catalog file %F is a folder, not a regular file" + tried << "";
    QTest::newRow("device") << "device"
                            << "The catalog file %F is a device, not a regular file" + tried << "";
    QTest::newRow("missing") << "missing"
                             << "The catalog file %F does not exist" + tried << "";
}

namespace {

// A filling's message got is outcome: whole where outcome ends its line;
// else the driver's text may say more before ours, and ours is exact.
void Says(const QString& got, const QString& outcome)
{
    if (outcome.endsWith('\n')) {
        QCOMPARE(got, outcome);
        return;
    }
    const QString ours = outcome.left(outcome.indexOf('\n'));
    QVERIFY2(got.endsWith(outcome.mid(outcome.indexOf('\n'))), qPrintable(got));
    QVERIFY2(got.contains(ours), qPrintable(got));
}

// What a reader leaves beside a catalog in write-ahead log mode: an empty
// log and its index.
void WalLeftovers(const QString& file)
{
    const std::ofstream emptyLog(file.toStdString() + "-wal");
    std::ofstream(file.toStdString() + "-shm") << std::string(32768, '\0');
}

// Nothing in folder is made, removed or changed since before, but the file
// mayChange may have been written.
void Unchanged(const QString& folder, const QMap<QString, QByteArray>& before, const QString& mayChange)
{
    QMap<QString, QByteArray> after = Listing(folder);
    if (!mayChange.isEmpty() && after.contains(mayChange))
        after[mayChange] = before.value(mayChange);
    QCOMPARE(after.keys(), before.keys());
    QCOMPARE(after, before);
}

} // namespace

void TestCatalogFiles::cases()
{
    QFETCH(QString, state);
    QFETCH(QString, outcome);
    QFETCH(QString, mayChange);

    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther));
    const QString folder = dir.filePath("catalogs");
    QVERIFY(QDir().mkpath(folder));
    QString file = folder + "/c.db";
    const bool wal = state.endsWith("wal") || state.startsWith("wal");
    if (state == "fifo") {
        if (!MakeFifo(file))
            QSKIP("no FIFOs on this platform");
    } else if (state == "folder") {
        QVERIFY(QDir().mkpath(file));
    } else if (state == "device") {
        file = "/dev/zero";
        if (!QFileInfo::exists(file))
            QSKIP("no /dev/zero on this platform");
    } else if (state != "missing") {
        MakeCatalog(dir, "catalogs/c.db", std::string(kSchema) + kRows + (wal ? "PRAGMA journal_mode=WAL;" : ""));
    }
    if (state == "wal-leftovers")
        WalLeftovers(file);
    std::unique_ptr<Writer> writer;
    if (state == "wal-live" || state == "wal-crash" || state == "wal-exclusive" || state == "hot-journal" ||
        state == "lock") {
        if (!QFileInfo::exists("/usr/bin/python3"))
            QSKIP("no /usr/bin/python3 to write the catalog with");
        writer = std::make_unique<Writer>(state, file);
        QVERIFY2(writer->ready, writer->proc.readAllStandardError().constData());
    }
    const bool readOnly = state.startsWith("read-only");
    if (readOnly)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const QMap<QString, QByteArray> before = Listing(folder);

    QString got;
    QElapsedTimer t;
    t.start();
    if (readOnly && IsRoot()) {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed: cannot read as a user who may not write the folder");
        QString error;
        got = RunAsNobody(setpriv, {"--fill", file}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        got = Fill(file, 2);
    }
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    if (readOnly)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    Says(got, outcome.replace("%F", file));
    if (state != "device")
        Unchanged(folder, before, mayChange);
}

void TestCatalogFiles::writerDuringFilling_data()
{
    QTest::addColumn<QString>("journal"); // rollback, wal
    QTest::addColumn<QString>("place");   // how the reader may use it: writable, read-only folder, read-only file
    QTest::addColumn<QString>("writer");  // its flags: present at the start, closes after each change
    QTest::addColumn<int>("changes");     // how many fillings (first, then again) it changes
    QTest::addColumn<QString>("outcome"); // the tree (marks of how many changes), or the failure's text

    const QString before = ManyGroupsTree(0), after = ManyGroupsTree(1);
    const QString changed = "The catalog file %F changed while it was being read, twice: another program is "
                            "writing it. Open it again once that program has finished.";
    // A rollback-journal catalog is read under one read lock: the writer
    // cannot commit until the filling is over, and the tree is as it was.
    QTest::newRow("rollback, writer comes") << "rollback"
                                            << "writable"
                                            << "close" << 1 << before;
    QTest::newRow("rollback, writer there") << "rollback"
                                            << "writable"
                                            << "present" << 1 << before;
    QTest::newRow("rollback, read-only folder") << "rollback"
                                                << "read-only folder"
                                                << "close" << 1 << before;
    QTest::newRow("rollback, read-only file") << "rollback"
                                              << "read-only file"
                                              << "close" << 1 << before;
    // A log's reader with the writer there reads one snapshot.
    QTest::newRow("WAL, writer there") << "wal"
                                       << "writable"
                                       << "present" << 1 << before;
    QTest::newRow("WAL, writer there, read-only folder") << "wal"
                                                         << "read-only folder"
                                                         << "present" << 1 << before;
    // Read without the locks no writer was there to share: a change made
    // meanwhile is seen, and the catalog read again, once.
    QTest::newRow("WAL, writer comes and goes") << "wal"
                                                << "writable"
                                                << "close" << 1 << after;
    QTest::newRow("WAL, writer comes and stays") << "wal"
                                                 << "writable"
                                                 << "" << 1 << after;
    QTest::newRow("WAL, read-only folder") << "wal"
                                           << "read-only folder"
                                           << "close" << 1 << after;
    QTest::newRow("WAL, read-only file") << "wal"
                                         << "read-only file"
                                         << "close" << 1 << after;
    QTest::newRow("WAL, changed again while read again") << "wal"
                                                         << "writable"
                                                         << "close" << 2 << changed;
    QTest::newRow("WAL, read-only folder, changed again") << "wal"
                                                          << "read-only folder"
                                                          << "close" << 2 << changed;
}

#ifndef _WIN32
namespace {

// The FIFOs "go" and "done" in sigDir, through which the writer is told
// when to write and tells it has, open to anyone.
void MakeSignals(const QString& sigDir)
{
    const auto all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
                     QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(sigDir, all));
    for (const char* fifo : {"/go", "/done"})
        QVERIFY(MakeFifo(sigDir + fifo) &&
                QFile::setPermissions(sigDir + fifo, all & ~(QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));
}

// What the writer did, said at the end of got, for the record; then the
// tree, which must be one the catalog held (or the failure).
void HeldTree(QString got, const QString& outcome, int changes)
{
    const qsizetype mark = got.lastIndexOf("\n[writer: ");
    const QString said = got.mid(mark + 1);
    got.truncate(mark);
    QVERIFY2(said.count("done") == changes, qPrintable(said));
    if (outcome == ManyGroupsTree(0) || outcome == ManyGroupsTree(1)) {
        const bool mixed = got != ManyGroupsTree(0) && got != ManyGroupsTree(1);
        QVERIFY2(!mixed, qPrintable("a tree the catalog never held " + said + "\n" + got));
        QVERIFY2(got == outcome, qPrintable(said + "\n" + got));
    } else {
        QVERIFY2(got.contains(outcome), qPrintable(said + "\n" + got));
    }
}

} // namespace
#endif

void TestCatalogFiles::writerDuringFilling()
{
#ifdef _WIN32
    QSKIP("the writer is told when to write through FIFOs");
#else
    QFETCH(QString, journal);
    QFETCH(QString, place);
    QFETCH(QString, writer);
    QFETCH(int, changes);
    QFETCH(QString, outcome);
    if (!QFileInfo::exists("/usr/bin/python3"))
        QSKIP("no /usr/bin/python3 to write the catalog with");

    QTemporaryDir dir, signalDir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther));
    const QString sigDir = signalDir.path();
    MakeSignals(sigDir);
    if (QTest::currentTestFailed())
        return;
    const QString folder = dir.filePath("catalogs");
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + "/c.db";
    MakeCatalog(dir, "catalogs/c.db", ManyGroups() + (journal == "wal" ? "PRAGMA journal_mode=WAL;" : ""));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"c.db"});

    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{KORVALUN_FIXTURES_DIR "/catalogwriter.py", "on-signal", file, sigDir};
    args += writer.split(' ', Qt::SkipEmptyParts);
    proc.start("/usr/bin/python3", args);
    QVERIFY(proc.waitForStarted());
    QVERIFY(proc.waitForReadyRead(10000) && proc.readLine().trimmed() == "READY");

    const auto rx = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
    if (place == "read-only folder")
        QVERIFY(QFile::setPermissions(folder, rx));
    if (place == "read-only file")
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadOther));
    outcome.replace("%F", file);

    QString got;
    if (place == "read-only folder" && IsRoot()) {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed: cannot read as a user who may not write the folder");
        QString error;
        got = RunAsNobody(setpriv, {"--fill", file, sigDir, QString::number(changes)}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        got = FillWithChanges(file, sigDir, changes);
    }
    QFile::setPermissions(folder, rx | QFile::WriteOwner);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QCOMPARE(Signal(sigDir, "quit"), QByteArray());
    QVERIFY(proc.waitForFinished(10000));
    QCOMPARE(proc.exitCode(), 0);

    HeldTree(got, outcome, changes);
    // The reader left nothing beside the catalog once the writer is gone.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"c.db"});
#endif
}

void TestCatalogFiles::swappedForFifoBeforeTheDriverOpens()
{
#ifdef _WIN32
    QSKIP("no FIFOs on this platform");
#else
    // Checked, then opened by the driver by its name: a FIFO put there in
    // between must not hold the driver's open.
    QTemporaryDir dir;
    const QString file = QString::fromStdString(MakeCatalog(dir, "c.db", std::string(kSchema) + kRows));
    const QString fifo = dir.filePath("fifo");
    QVERIFY(MakeFifo(fifo));
    // Lets a reader held in its open go after a while, and says so, so that
    // a reader that would wait for ever fails here instead of hanging.
    std::atomic<bool> stop = false;
    std::atomic<int> rescued = 0;
    std::thread rescue([&] {
        QElapsedTimer t;
        t.start();
        while (!stop) {
            if (t.elapsed() > 5000) {
                const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++rescued;
                }
            }
            QThread::msleep(10);
        }
    });
    const QString got = Fill(file, 2, [&](kit::TADOConnection& c) {
        c.AfterCatalogChecked = [&] {
            ::rename(QFile::encodeName(fifo).constData(), QFile::encodeName(file).constData());
        };
    });
    stop = true;
    rescue.join();
    QCOMPARE(rescued.load(), 0); // not held in the FIFO's open
    QVERIFY2(got.startsWith("The catalog file " + file + " was replaced by another file while it was being opened"),
             qPrintable(got));
    QVERIFY(QFileInfo(file).isFile() == false); // the FIFO is still there, untouched
#endif
}

void TestCatalogFiles::swappedForFifoWhileOpened()
{
    // A FIFO and the catalog at its name by turns, whenever it is looked at
    // or opened: each filling gives the tree or refuses, and none waits.
    QTemporaryDir dir;
    const QString file = QString::fromStdString(MakeCatalog(dir, "c.db", std::string(kSchema) + kRows));
    FifoSwapper swapper(file);
    if (!swapper.Usable())
        QSKIP("no FIFOs on this platform");
    // The driver looks at the name too before it opens it: what it sees
    // there may make it refuse on its own.
    const QStringList refusals{"The catalog file " + file + " is a FIFO, not a regular file",
                               "The catalog file " + file + " was replaced by another file while it was being opened",
                               "[SQLite]connect failed"};
    int filled = 0, refused = 0;
    for (int i = 0; i < 60; ++i) {
        const QString got = swapper.Reading([&] { return Fill(file, 2); });
        QVERIFY2(swapper.Held() == 0, "held in an open for over a second");
        if (got == kTree) {
            ++filled;
        } else {
            QVERIFY2(std::any_of(refusals.begin(), refusals.end(),
                                 [&](const QString& r) { return got.startsWith(r + "\n"); }),
                     qPrintable(got));
            ++refused;
        }
    }
    qInfo("%d fillings, %d refused", filled, refused);
}

#ifndef _WIN32
namespace {
// The bytes of the engine's temporary files this process has open (they are
// removed from their folder as soon as made, so only their descriptors tell).
long long TemporaryBytes()
{
    long long bytes = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (const dirent* e = ::readdir(fds)) {
        const std::string fd = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        struct stat st {};
        if (std::strstr(target, "/etilqs_") && ::stat(fd.c_str(), &st) == 0)
            bytes += st.st_size;
    }
    ::closedir(fds);
    return bytes;
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
} // namespace
#endif

void TestCatalogFiles::endlessView_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("timeout");  // seconds
    QTest::addColumn<qint64>("bound"); // the temporary files' bound, bytes; 0 for the catalog's own
    QTest::addColumn<QString>("failure");

    // Rows without end, which the top pass's ORDER BY sorts into temporary
    // files, or the nested pass's subquery reads without end.
    const QString endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
    const QString timedOut = "The query did not finish within 2 seconds (the command timeout), and was stopped.";
    QTest::newRow("FADMMC, past the timeout")
        << "FADMMC" << endless + "SELECT 'C' || i AS MC001, 'Module' AS MC002 FROM n" << 2 << qint64(0) << timedOut;
    QTest::newRow("ADMMA, past the timeout")
        << "ADMMA" << endless + "SELECT 'A' || i AS MA001, 'G' AS MA002 FROM n" << 2 << (qint64(1) << 40) << timedOut;
    QTest::newRow("ADMMA, its temporary files past their bound")
        << "ADMMA" << endless + "SELECT 'A' || i AS MA001, printf('%.200c', 'x') AS MA002 FROM n" << 30 << qint64(64)
        << "The query filled more than 64 MB of temporary files, more than a query on this catalog "
           "file needs (a view without end?), and was stopped.";
}

void TestCatalogFiles::endlessView()
{
#ifdef _WIN32
    QSKIP("the engine's temporary files are found through /proc");
#else
    QFETCH(QString, table);
    QFETCH(QString, view);
    QFETCH(int, timeout);
    QFETCH(qint64, bound);
    QFETCH(QString, failure);
    if (bound && bound < (1 << 20))
        bound <<= 20; // given in MB
    const std::string t = table.toStdString();
    const std::string schema = std::string(kSchema) + kRows + "ALTER TABLE " + t + " RENAME TO " + t + "_DATA;" +
                               "CREATE VIEW " + t + " AS " + view.toStdString() + ";";
    QTemporaryDir dir;
    const QString file = QString::fromStdString(MakeCatalog(dir, "c.db", schema));

    // Sampled while it runs: how large the temporary files grow.
    std::atomic<bool> stop = false;
    std::atomic<long long> most = 0;
    std::thread sampler([&] {
        while (!stop) {
            most = std::max(most.load(), TemporaryBytes());
            QThread::msleep(10);
        }
    });
    QElapsedTimer clock;
    clock.start();
    const QString got = Fill(file, timeout, [&](kit::TADOConnection& c) { c.TemporaryBound = std::uint64_t(bound); });
    const qint64 took = clock.elapsed();
    stop = true;
    sampler.join();
    qInfo("ended after %lld ms; temporary files grew to %lld bytes", took, most.load());

    QVERIFY2(got.startsWith(failure + "\nTried the catalog file " + file), qPrintable(got));
    // The timeout, and the grace an interrupted statement gets to end; a
    // margin of many seconds for a loaded machine.
    QVERIFY2(took < (timeout + 10) * 1000, qPrintable(QString::number(took)));
    // Stopped at its bound, give or take what the interval between two looks
    // (tens of milliseconds, at the disk's speed) adds.
    if (bound < (qint64(1) << 40) && bound)
        QVERIFY2(most < bound * 2, qPrintable(QString::number(most)));
    // Once stopped it is over: no temporary file is kept, and nothing runs on.
    QCOMPARE(TemporaryBytes(), 0LL);
    const double before = CpuSeconds();
    QThread::msleep(500);
    QVERIFY2(CpuSeconds() - before < 0.2, qPrintable(QString::number(CpuSeconds() - before)));
#endif
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The child that reads a catalog as another user: it prints what Fill gives.
    if (argc == 3 && QByteArray(argv[1]) == "--fill") {
        std::fputs(Fill(QString::fromLocal8Bit(argv[2]), 2).toUtf8().constData(), stdout);
        return 0;
    }
#ifndef _WIN32
    // The same, telling a writer to change the catalog during the filling.
    if (argc == 5 && QByteArray(argv[1]) == "--fill") {
        const QString got = FillWithChanges(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                            QByteArray(argv[4]).toInt());
        std::fputs(got.toUtf8().constData(), stdout);
        return 0;
    }
#endif
    TestCatalogFiles t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_catalogfiles.moc"
