// A temporary folder that fills up while a catalog file is read: the top
// query of a catalog without an index on ADMMA sorts more than SQLite keeps
// in memory, in a child of this suite whose SQLITE_TMPDIR is a file system
// of 1 MiB, mounted in a mount namespace of the child's own (so as root
// only; elsewhere the test skips). The failure names that folder and says
// the catalog is fine.
#include "testkit.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>

using namespace testkit;

class TestFullTemp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void temporaryFolderFull();
    // Run by the test above in a child of its own; skips otherwise.
    void child();

private:
    QTemporaryDir dir_;
};

void TestFullTemp::initTestCase()
{
#ifdef _WIN32
    QSKIP("no small file system of its own to fill on Windows");
#else
    if (!IsRoot())
        QSKIP("a file system of its own to fill needs root (a private mount namespace)");
    QProcess unshare;
    unshare.start("unshare", {"--mount", "true"});
    if (!unshare.waitForFinished(30000) || unshare.exitStatus() != QProcess::NormalExit || unshare.exitCode() != 0)
        QSKIP("no private mount namespace here (unshare --mount failed): no file system of its own to fill");
#endif
}

void TestFullTemp::temporaryFolderFull()
{
    // 200,000 groups of 100-character names in no order: about 25 MB to sort.
    const std::string catalog = MakeCatalog(dir_, "unsorted.db", std::string(kSchema) + R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO ADMMA SELECT printf('G%07d', (i * 7919) % 200000), printf('%0100d', i) FROM n;
)");
    QVERIFY(dir_.path().size() > 0 && QDir(dir_.path()).mkdir("tmp"));
    const QString tmp = dir_.filePath("tmp");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALUN_FULLTEMP_CATALOG", QString::fromStdString(catalog));
    env.insert("SQLITE_TMPDIR", tmp);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The file system is the child's alone, and goes with it.
    child.start("unshare", {"--mount", "sh", "-c", R"(mount -t tmpfs -o size=1m tmpfs "$1" && exec "$2" child)", "sh",
                            tmp, QCoreApplication::applicationFilePath()});
    const QString out = OutputAtEnd(child);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, qPrintable(out));
    QVERIFY2(out.contains("database or disk is full"), qPrintable(out));
    QVERIFY2(out.contains("The temporary folder " + tmp + " is full"), qPrintable(out));
    QVERIFY2(out.contains("The catalog file " + QString::fromStdString(catalog) + " is fine"), qPrintable(out));
    QVERIFY2(out.contains("Tried the catalog file"), qPrintable(out));
}

void TestFullTemp::child()
{
    const QByteArray catalog = qgetenv("KORVALUN_FULLTEMP_CATALOG");
    if (catalog.isEmpty())
        QSKIP("run by temporaryFolderFull only");
    DataModule dm(FileCatalog(catalog.toStdString()));
    Window w(nullptr);
    std::printf("FAILURE: %s\n", FillMessage(w).toUtf8().constData());
    std::fflush(stdout);
}

QTEST_MAIN(TestFullTemp)
#include "tst_fulltemp.moc"
