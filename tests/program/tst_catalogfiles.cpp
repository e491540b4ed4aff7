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

#include <cstdio>
#include <fstream>

using namespace testkit;

namespace {

const char* const kRows = R"(
INSERT INTO ADMMA VALUES ('A1','Alpha');
INSERT INTO FADMMC VALUES ('C1','One');
INSERT INTO FADMMB VALUES ('B1','x','C1','A1');
)";
const char* const kTree = "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n";

// The tree, or the failure's text, from filling on a catalog file.
QString Fill(const QString& file, int lockTimeout)
{
    DataModule dm(FileCatalog(file.toStdString()));
    DM->Con1->CommandTimeout = lockTimeout;
    Window w(nullptr);
    const QString message = FillMessage(w);
    const QString tree = PrintTree(w.tr->Items);
    w.FreeNodeData();
    return message.isEmpty() ? tree : message;
}

// Every file of a folder (none below it) with its size and checksum.
QMap<QString, QByteArray> Listing(const QString& folder)
{
    QMap<QString, QByteArray> out;
    for (const QFileInfo& fi : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                          QDir::NoDotAndDotDot)) {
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

} // namespace

class TestCatalogFiles : public QObject {
    Q_OBJECT
private slots:
    void cases_data();
    void cases();
};

void TestCatalogFiles::cases_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("outcome");  // the tree, or the failure's text: %F is the file
    QTest::addColumn<QString>("mayChange"); // the one file a reader may change, as a reader does

    const QString tried = "\nTried the catalog file %F.";
    const QString recovery = "left by a writer that stopped before it finished: ";
    QTest::newRow("rollback journal") << "rollback" << kTree << "";
    QTest::newRow("WAL, no writer's files") << "wal" << kTree << "";
    QTest::newRow("WAL, a writer at work") << "wal-live" << QString(kTree) + "0|W1|Written\n" << "c.db-shm";
    QTest::newRow("WAL, a reader's empty leftovers") << "wal-leftovers" << kTree << "";
    QTest::newRow("WAL, left by a stopped writer")
        << "wal-crash"
        << "The catalog file %F has a write-ahead log (c.db-wal) " + recovery +
               "the catalog needs recovery by a writer first (open it once with the program that writes it, or "
               "sqlite3)" + tried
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
    QTest::newRow("FIFO") << "fifo" << "The catalog file %F is a FIFO, not a regular file" + tried << "";
    QTest::newRow("folder") << "folder" << "The catalog file %F is a folder, not a regular file" + tried << "";
    QTest::newRow("device") << "device" << "The catalog file %F is a device, not a regular file" + tried << "";
    QTest::newRow("missing") << "missing" << "The catalog file %F does not exist" + tried << "";
}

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
    if (state == "wal-leftovers") {
        std::ofstream(file.toStdString() + "-wal");
        std::ofstream(file.toStdString() + "-shm") << std::string(32768, '\0');
    }
    std::unique_ptr<Writer> writer;
    if (state == "wal-live" || state == "wal-crash" || state == "hot-journal" || state == "lock") {
        if (!QFileInfo::exists("/usr/bin/python3"))
            QSKIP("no /usr/bin/python3 to write the catalog with");
        writer = std::make_unique<Writer>(state, file);
        QVERIFY2(writer->ready, writer->proc.readAllStandardError().constData());
    }
    const bool readOnly = state.startsWith("read-only");
    if (readOnly)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
    outcome.replace("%F", file);
    const QMap<QString, QByteArray> before = Listing(folder);

    QString got;
    QElapsedTimer t;
    t.start();
    if (readOnly && IsRoot()) {
        // Root writes anywhere: read as nobody, in a process of its own.
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed: cannot read as a user who may not write the folder");
        // A copy of this program where that user may run it (the build may sit
        // in root's home); its leaks are checked in the runs as root.
        QTemporaryDir bin;
        const QString self = bin.filePath("tst_catalogfiles");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), self));
        const auto rx = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                        QFile::ExeOther;
        QVERIFY(QFile::setPermissions(bin.path(), rx | QFile::WriteOwner) && QFile::setPermissions(self, rx));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LSAN_OPTIONS");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        // It shows no window, so the platform's own screen will do: the
        // suite's screen file may be in root's home, which that user cannot read.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", self, "--fill", file});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
        got = QString::fromUtf8(child.readAllStandardOutput());
    } else {
        got = Fill(file, 2);
    }
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    if (readOnly)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    if (outcome.endsWith('\n')) {
        QCOMPARE(got, outcome);
    } else {
        // The driver's text may say more before ours; ours is exact.
        const QString ours = outcome.left(outcome.indexOf('\n'));
        QVERIFY2(got.endsWith(outcome.mid(outcome.indexOf('\n'))), qPrintable(got));
        QVERIFY2(got.contains(ours), qPrintable(got));
    }
    if (state == "device")
        return;
    QMap<QString, QByteArray> after = Listing(folder);
    if (!mayChange.isEmpty() && after.contains(mayChange))
        after[mayChange] = before.value(mayChange);
    QCOMPARE(after.keys(), before.keys());
    QCOMPARE(after, before);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The child that reads a catalog as another user: it prints what Fill gives.
    if (argc == 3 && QByteArray(argv[1]) == "--fill") {
        std::fputs(Fill(QString::fromLocal8Bit(argv[2]), 2).toUtf8().constData(), stdout);
        return 0;
    }
    TestCatalogFiles t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_catalogfiles.moc"
