// The built program as a person runs it: a copy with its korvalun.ini beside
// it, on the sample catalog, on a real (virtual) X display; it is closed the
// way a window manager closes a window, and must end with exit code 0. A
// start that cannot complete shows its failure and ends with exit code 1.
// Installed in a folder whose name is not UTF-8, it finds what is beside it.
// And the screenshot script, whose picture must show the window with nodes
// expanded.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "tdsfixture.h"
#include "testkit.h"

#include <filesystem>
#include <fstream>

namespace {

// The environment of a program on the display: not this test's offscreen one.
QProcessEnvironment DisplayEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    return env;
}

QString Output(QProcess& p) { return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()); }

// Runs `script` in a new virtual display with the program and the window
// tool as $1 and $2; false, with the process killed, when it does not end.
bool RunOnDisplay(QProcess& run, const char* script, const QString& program)
{
    run.setProcessEnvironment(DisplayEnvironment());
    run.start("xvfb-run", {"-a", "sh", "-c", script, "sh", program, KORVALUN_XWINDOW});
    if (!run.waitForStarted())
        return false;
    if (run.waitForFinished(120000))
        return true;
    run.kill();
    run.waitForFinished();
    return false;
}

// Inside the display: start the program, wait for its window, note where
// it is, close it, and hand back the program's own exit code.
const char* const kShowAndClose = R"(
    "$1" & pid=$!
    if ! "$2" geometry Korvalun 60; then kill $pid; wait $pid; exit 125; fi
    "$2" close Korvalun 10 || { kill $pid; wait $pid; exit 126; }
    wait $pid
)";

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void runAndCloseThroughTheWindow_data();
    void runAndCloseThroughTheWindow();
    void startThatCannotCompleteFails();
    void settingsFailureThenTheWindow();
    void folderNameNotUtf8();
    void serverWithKerberosLogin();
    void displayThatCannotBeOpened_data();
    void displayThatCannotBeOpened();
    void screenshot();

private:
    // The program copied into a folder of its own beside a korvalun.ini.
    QString Installed(const QString& folder, const QByteArray& ini);
    QTemporaryDir dir_;
};

QString TestProgram::Installed(const QString& folder, const QByteArray& ini)
{
    QString program = dir_.filePath(folder + "/korvalun");
    QFile settings(dir_.filePath(folder + "/korvalun.ini"));
    QFile::remove(program);
    if (!QDir(dir_.path()).mkpath(folder) || !QFile::copy(KORVALUN_PROGRAM, program) ||
        !settings.open(QIODevice::WriteOnly) || settings.write(ini) != ini.size())
        return {};
    return program;
}

void TestProgram::initTestCase()
{
    for (const char* tool : {"xvfb-run", "xdotool", "python3"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP(qPrintable(QString("%1 is not installed (tests/window/packages.txt)").arg(tool)));
    QVERIFY(dir_.isValid());
}

void TestProgram::runAndCloseThroughTheWindow_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("scale"); // QT_SCALE_FACTOR
    QTest::addColumn<QByteArray>("geometry");
    // With no window manager to frame it, the client area is where the
    // frame was put.
    QTest::newRow("as designed") << "1024x768"
                                 << "1" << QByteArray("303 189 688 453");
    // At 200 % the designed place would put it off the right and the
    // bottom: moved inside (960 x 600 in the toolkit's pixels).
    QTest::newRow("1920 x 1200 at 200 %") << "1920x1200"
                                          << "2" << QByteArray("528 240 1376 906");
}

void TestProgram::runAndCloseThroughTheWindow()
{
    QFETCH(QString, screen);
    QFETCH(QString, scale);
    QFETCH(QByteArray, geometry);
    // As installed by hand: the program, its settings and its catalog in one
    // folder, the catalog named relative to the settings.
    QProcess gen;
    gen.start("python3", {KORVALUN_GENCATALOG, dir_.filePath("sample.db"), "--sample"});
    QVERIFY(gen.waitForFinished(60000));
    QVERIFY2(gen.exitStatus() == QProcess::NormalExit && gen.exitCode() == 0, qPrintable(Output(gen)));
    const QString program = dir_.filePath("korvalun");
    QFile::remove(program);
    QVERIFY(QFile::copy(KORVALUN_PROGRAM, program));
    QFile ini(dir_.filePath("korvalun.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Catalog]\nFile=sample.db\n");
    ini.close();

    QProcess run;
    QProcessEnvironment env = DisplayEnvironment();
    env.insert("QT_SCALE_FACTOR", scale);
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(QDir::tempPath()); // not the program's folder
    run.start("xvfb-run",
              {"-a", "-s", "-screen 0 " + screen + "x24", "sh", "-c", kShowAndClose, "sh", program, KORVALUN_XWINDOW});
    QVERIFY(run.waitForStarted());
    if (!run.waitForFinished(120000)) {
        run.kill();
        run.waitForFinished();
        QFAIL(qPrintable("did not end after its window was closed:\n" + Output(run)));
    }
    const QByteArray out = run.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() != 125, qPrintable("its window never showed:\n" + err));
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(err)));
    QCOMPARE(out.trimmed(), geometry);
}

void TestProgram::startThatCannotCompleteFails()
{
    // The box, titled after the program file "korvalun", is closed as a
    // window manager closes it; no main window is left to close.
    const char* script = R"(
        "$1" & pid=$!
        if ! "$2" close korvalun 60; then kill $pid; wait $pid; exit 125; fi
        wait $pid
    )";
    QProcess run;
    QVERIFY2(RunOnDisplay(run, script, KORVALUN_FAILING_START),
             qPrintable("did not end after its box was closed:\n" + Output(run)));
    const QString out = Output(run);
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() != 125, qPrintable("its box never showed:\n" + out));
    QVERIFY2(run.exitCode() == 1, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(out)));
}

void TestProgram::settingsFailureThenTheWindow()
{
    // A typo in the settings: the box, then the window with an empty tree,
    // which closes as usual; that is no failure of the program.
    const QString program = Installed("typo", "[Catalog]\nFiel=sample.db\n");
    QVERIFY(!program.isEmpty());
    const char* script = R"(
        "$1" & pid=$!
        "$2" close korvalun 60 || { kill $pid; wait $pid; exit 125; }
        "$2" geometry Korvalun 60 || { kill $pid; wait $pid; exit 126; }
        "$2" close Korvalun 10 || { kill $pid; wait $pid; exit 127; }
        wait $pid
    )";
    QProcess run;
    QVERIFY2(RunOnDisplay(run, script, program), qPrintable("did not end:\n" + Output(run)));
    const QString out = Output(run);
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() != 125, qPrintable("no box:\n" + out));
    QVERIFY2(run.exitCode() != 126, qPrintable("no window after the box:\n" + out));
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(out)));
}

void TestProgram::folderNameNotUtf8()
{
    // As installed by hand, in a folder named in Latin-1 with a byte no
    // encoding takes: its settings and the catalog they name relatively are
    // found by the folder's own bytes. Anything else would show a failure's
    // box before the window (the defaults' server is not there).
    namespace fs = std::filesystem;
    const QString catalog = dir_.filePath("latin1.db");
    QProcess gen;
    gen.start("python3", {KORVALUN_GENCATALOG, catalog, "--sample"});
    QVERIFY(gen.waitForFinished(60000));
    QVERIFY2(gen.exitStatus() == QProcess::NormalExit && gen.exitCode() == 0, qPrintable(Output(gen)));
    const fs::path base(QFile::encodeName(dir_.path()).toStdString());
    const fs::path folder = base / "k\xE4se-\xFF";
    fs::create_directory(folder);
    const auto remove = qScopeGuard([&] { fs::remove_all(folder); }); // a name QTemporaryDir cannot spell
    fs::copy_file(KORVALUN_PROGRAM, folder / "korvalun", fs::copy_options::overwrite_existing);
    fs::copy_file(QFile::encodeName(catalog).toStdString(), folder / "sample.db", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "korvalun.ini") << "[Catalog]\nFile=sample.db\n";
    // Started by a name that is UTF-8; the program knows itself by its file.
    const fs::path launch = base / "latin1-launch";
    fs::remove(launch);
    fs::create_symlink(folder / "korvalun", launch);
    // Nothing elsewhere to fall back on.
    QVERIFY(QDir(dir_.path()).mkpath("latin1-none"));
    const QByteArray none = dir_.filePath("latin1-none").toUtf8();
    const QByteArray home = qgetenv("XDG_CONFIG_HOME"), dirs = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_HOME", none);
    qputenv("XDG_CONFIG_DIRS", none);
    const auto restore = qScopeGuard([&] {
        home.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", home);
        dirs.isNull() ? qunsetenv("XDG_CONFIG_DIRS") : qputenv("XDG_CONFIG_DIRS", dirs);
    });

    QProcess run;
    QVERIFY2(RunOnDisplay(run, kShowAndClose, QFile::decodeName(launch.c_str())),
             qPrintable("did not end:\n" + Output(run)));
    const QString out = Output(run);
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() != 125, qPrintable("a box before the window, or no window:\n" + out));
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(out)));
}

void TestProgram::serverWithKerberosLogin()
{
    // The program as installed, not a suite linking the data layer: the
    // driver it loads must bring everything its login needs with it.
    testkit::Realm kdc;
    testkit::realm = &kdc;
    const auto done = qScopeGuard([&] {
        kdc.Stop();
        testkit::realm = nullptr;
    });
    QVERIFY2(kdc.Start(), "the private Kerberos realm did not start");
    const std::string catalog = testkit::MakeCatalog(
        dir_, "server.db", std::string(testkit::kSchema) + "INSERT INTO ADMMA VALUES ('A1','One');");
    testkit::Server server(catalog, {}, dir_);
    QVERIFY(server.port);
    const QString program = Installed("server", QString("[Catalog]\nServer=localhost,%1\nDatabase=KORVALUN\n"
                                                        "[Encryption]\nEncrypt=yes\nTrust=file\nCAFile=%2/ca.pem\n")
                                                    .arg(server.port)
                                                    .arg(kdc.certs)
                                                    .toUtf8());
    QVERIFY(!program.isEmpty());
    QProcess run; // the display's environment holds the realm's variables
    QVERIFY2(RunOnDisplay(run, kShowAndClose, program), qPrintable("did not end:\n" + Output(run)));
    const QString out = Output(run);
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(out)));
    const QList<QJsonObject> logins = server.Events("login");
    QVERIFY2(!logins.isEmpty(), qPrintable("no login reached the server:\n" + out));
    QVERIFY(logins.first().value("sspi").toBool());
    QVERIFY(logins.first().value("accepted").toBool());
    QVERIFY(logins.first().value("encrypted").toBool());
    bool top = false;
    for (const QJsonObject& b : server.Events("batch"))
        top = top || b.value("sql").toString().contains("from ADMMA");
    QVERIFY2(top, "the top query never reached the server");
}

void TestProgram::displayThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("display"); // empty: DISPLAY not set
    QTest::addColumn<QString>("line");
    QTest::newRow("nothing there") << ":9371"
                                   << "korvalun: could not open the display :9371\n";
    QTest::newRow("not set") << ""
                             << "korvalun: no display to open: DISPLAY is not set\n";
}

void TestProgram::displayThatCannotBeOpened()
{
    // One line saying which display, and a failure: not the toolkit's abort
    // with its advice to reinstall.
    QFETCH(QString, display);
    QFETCH(QString, line);
    if (!display.isEmpty() && QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1)))
        QSKIP("a display of that number is there");
    QProcessEnvironment env = DisplayEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (!display.isEmpty())
        env.insert("DISPLAY", display);
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(KORVALUN_PROGRAM, {});
    QVERIFY(run.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    QVERIFY2(run.exitStatus() == QProcess::NormalExit, qPrintable(err));
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(err, line);
}

void TestProgram::screenshot()
{
    // Left in the build folder for a person to look at.
    const QString png = KORVALUN_BUILD_DIR "/screenshot.png";
    QFile::remove(png);
    QProcess shot;
    shot.setProcessEnvironment(DisplayEnvironment());
    const QString script = QString(KORVALUN_SOURCE_DIR) + "/tools/screenshot.sh";
    shot.start("bash", {script, "--build-dir", KORVALUN_BUILD_DIR, "--no-install", png});
    QVERIFY(shot.waitForStarted());
    if (!shot.waitForFinished(240000)) {
        shot.kill();
        shot.waitForFinished();
        QFAIL(qPrintable(Output(shot)));
    }
    QVERIFY2(shot.exitStatus() == QProcess::NormalExit && shot.exitCode() == 0, qPrintable(Output(shot)));

    const QImage img(png);
    QVERIFY(!img.isNull());
    QCOMPARE(img.size(), QSize(688, 453));
    // The first node's button, at the top of the tree's level-0 column
    // (inside its 2-pixel edge), shows a minus: the keys expanded it.
    const int cx = 2 + 9;
    int cy = -1;
    for (int y = 2; y < 40 && cy < 0; ++y)
        if (qGray(img.pixel(cx - 2, y)) < 64 && qGray(img.pixel(cx + 2, y)) < 64)
            cy = y;
    QVERIFY2(cy > 0, "no button on the first node");
    QVERIFY(qGray(img.pixel(cx, cy - 2)) > 192);
    QVERIFY(qGray(img.pixel(cx, cy + 2)) > 192);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
