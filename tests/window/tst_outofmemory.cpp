// Memory that runs out during a filling: in a child of this suite whose
// address space is limited to a little more than it holds once connected,
// a catalog too large for what is left fails as a failure does, saying how
// many nodes were read, with the Tried line; then the window paints and
// closes, and every record is given back. So does F5 with the whole tree
// already shown, which keeps that tree.
#include "testkit.h"
#include "kit/ui/application.h"

#include <QAbstractButton>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KORVALUN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALUN_ASAN 1
#endif
#endif

using namespace testkit;

namespace {

#ifndef _WIN32
// The child's own address space now, in bytes (0 where it cannot be told).
long long AddressSpace()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoll(line.substr(7)) * 1024;
    return 0;
}

// How much more the child may take once connected: far less than the
// catalog's tree needs, enough for the window and its box.
constexpr long long kRoom = 32LL << 20;

bool WholeImageOneColour(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
    return true;
}

// Prints the text of every box shown while it exists, as "FAILURE: ...",
// and dismisses it.
struct BoxPrinter : QObject {
    BoxPrinter()
    {
        connect(&timer, &QTimer::timeout, this, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("seen").toBool())
                return;
            box->setProperty("seen", true);
            std::printf("FAILURE: %s\n", box->text().toUtf8().constData());
            box->button(QMessageBox::Ok)->click();
        });
        timer.start(10);
    }
    QTimer timer;
};
#endif

} // namespace

class TestOutOfMemory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fillingRunsOutOfMemory_data();
    void fillingRunsOutOfMemory();
    // Run by the test above in a child of its own; skips otherwise.
    void child();

private:
    QTemporaryDir dir_;
};

void TestOutOfMemory::initTestCase()
{
#ifdef KORVALUN_ASAN
    QSKIP("a sanitizer build reserves terabytes of address space: RLIMIT_AS cannot bound it");
#endif
#ifdef _WIN32
    QSKIP("no RLIMIT_AS on Windows");
#endif
}

void TestOutOfMemory::fillingRunsOutOfMemory_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("after"); // what the message says became of the tree

    QTest::newRow("at the start") << "start"
                                  << "the tree was emptied to give it back.";
    // The tree shown is kept: what is given back is the one read aside.
    QTest::newRow("on F5, the whole tree shown") << "refresh"
                                                 << "what had been read again was dropped to give it back; "
                                                    "the tree shown is kept.";
}

void TestOutOfMemory::fillingRunsOutOfMemory()
{
    QFETCH(QString, when);
    QFETCH(QString, after);
    // 300 groups of 30 modules of 100 entries: 909,300 nodes.
    const QString catalog = dir_.filePath("large.db");
    if (!QFile::exists(catalog)) {
        QProcess gen;
        gen.start("python3", {KORVALUN_GENCATALOG, catalog, "300", "30", "100"});
        QVERIFY(gen.waitForFinished(120000));
        QCOMPARE(gen.exitCode(), 0);
    }
    // F5 reads korvalun.ini again: it names the same catalog.
    const QString config = dir_.filePath("config");
    QVERIFY(QDir().mkpath(config + "/korvalun"));
    QFile ini(config + "/korvalun/korvalun.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(("[Catalog]\nFile=" + catalog + "\n").toUtf8());
    ini.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALUN_OOM_CATALOG", catalog);
    env.insert("KORVALUN_OOM_WHEN", when);
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_CONFIG_DIRS", dir_.filePath("system"));
    // One heap: the address space other threads' heaps hold in reserve
    // would otherwise take the tree, and the limit would bound nothing.
    env.insert("MALLOC_ARENA_MAX", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"child"});
    const QString out = OutputAtEnd(child);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, qPrintable(out));
    const QRegularExpression ran(
        R"(FAILURE: The memory ran out after (\d+) nodes of the catalog had been read; (.*)\n)");
    const QRegularExpressionMatch m = ran.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    const long read = m.captured(1).toLong();
    QVERIFY2(read > 0 && read < 909300, qPrintable(m.captured(1)));
    QCOMPARE(m.captured(2), after);
    QVERIFY2(out.contains("\nTried "), qPrintable(out));
    QVERIFY2(out.contains(when == "refresh" ? "SHOWN 909300\n" : "SHOWN 0\n"), qPrintable(out));
    QVERIFY2(out.contains("PAINTED\n") && out.contains("CLOSED 0\n"), qPrintable(out));
}

void TestOutOfMemory::child()
{
    const QByteArray catalog = qgetenv("KORVALUN_OOM_CATALOG");
    if (catalog.isEmpty())
        QSKIP("run by fillingRunsOutOfMemory only");
#ifndef _WIN32
    // As the program starts: the application first.
    kit::TApplication application;
    application.Initialize();
    const bool refresh = qgetenv("KORVALUN_OOM_WHEN") == "refresh";
    // As korvalun.ini says, which F5 reads again.
    DataModule dm(refresh ? TInstallation::Load() : FileCatalog(catalog.toStdString()));
    Window w(nullptr);
    // Connected, and the connection's thread started, before the limit;
    // for F5, the whole tree shown first.
    DM->Con1->Open();
    if (refresh) {
        w.FormCreate(nullptr);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
    }
    const long long now = AddressSpace();
    QVERIFY(now > 0);
    const rlimit limit{static_cast<rlim_t>(now + kRoom), static_cast<rlim_t>(now + kRoom)};
    QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
    if (refresh) {
        const BoxPrinter boxes;
        w.Refresh();
    } else {
        try {
            w.FormCreate(nullptr);
            std::printf("FILLED %d\n", w.tr->Items.Count());
        } catch (const std::exception& e) {
            std::printf("FAILURE: %s\n", e.what());
        }
    }
    std::printf("SHOWN %d\n", w.tr->Items.Count());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage shown = w.grab().toImage();
    if (!shown.isNull() && !WholeImageOneColour(shown))
        std::printf("PAINTED\n");
    QVERIFY(w.close());
    std::printf("CLOSED %ld\n", RecordPool().Live());
    std::fflush(stdout);
#endif
}

QTEST_MAIN(TestOutOfMemory)
#include "tst_outofmemory.moc"
