// The Debian package as the archive and a person's machine would take it,
// read from its own contents, never installed here: lintian finds no error;
// it holds the program, its FreeTDS driver, the desktop entry and icon, the
// example settings, the sample catalog and how to open it, and a copyright
// file with a licence for every short name it uses; every library its files
// link, and every one the program loads by name, comes from a package its
// Depends names; and the program, run from the unpacked tree under Xvfb on
// the sample with the settings the package gives, shows the sample's tree.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

QString Output(QProcess& p) { return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()); }

// A command's standard output, or a null string when it fails.
QString Run(const QString& program, const QStringList& args, QString* err = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (err)
            *err = Output(p);
        return {};
    }
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return out.isNull() ? QString("") : out;
}

// The package that holds a file of this machine, as dpkg knows it: by the
// path as given or as it resolves (/lib is a link to /usr/lib); a bare name,
// as a driver list gives one for the loader to find, in any folder.
QString OwnerOf(const QString& path)
{
    QStringList tries = {path, QFileInfo(path).canonicalFilePath()};
    if (!path.startsWith('/'))
        tries = {"*/" + path};
    for (const QString& p : tries) {
        const QString out = Run("dpkg-query", {"-S", p});
        if (!out.isEmpty())
            return out.section(':', 0, 0).trimmed();
    }
    return {};
}

// The packages a Depends line names, alternatives included, without
// versions or architectures.
QSet<QString> Named(const QString& depends)
{
    QSet<QString> names;
    for (const QString& part : depends.split(QRegularExpression("[,|]"), Qt::SkipEmptyParts))
        names.insert(part.trimmed().section(' ', 0, 0).section(':', 0, 0));
    return names;
}

// Top-level nodes' buttons in a grab of the window: the short dark bar each
// one's sign has across the tree's first column.
int Buttons(const QImage& img)
{
    const int cx = 2 + 9;
    int buttons = 0;
    bool inside = false;
    for (int y = 2; y < img.height() - 2; ++y) {
        const bool bar = qGray(img.pixel(cx - 2, y)) < 64 && qGray(img.pixel(cx + 2, y)) < 64;
        buttons += bar && !inside ? 1 : 0;
        inside = bar;
    }
    return buttons;
}

} // namespace

class TestDebPackage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void lintianFindsNoError();
    void holds_data();
    void holds();
    void copyrightHasEveryLicence();
    void everyLinkedLibraryFromDepends();
    void loadedByNameFromDepends_data();
    void loadedByNameFromDepends();
    void showsTheSampleFromTheUnpackedTree();

private:
    QString Control(const QString& field) const;
    QTemporaryDir dir_;
    QString deb_, root_, depends_;
};

void TestDebPackage::initTestCase()
{
    for (const char* tool : {"dpkg-deb", "lintian", "xvfb-run", "odbcinst"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QFAIL(qPrintable(QString("%1 is not installed (tests/package/packages.txt)").arg(tool)));
    const QStringList debs = QDir(KORVALUN_BUILD_DIR).entryList({"korvalun_*_amd64.deb"}, QDir::Files);
    QVERIFY2(debs.size() == 1, qPrintable("not one package in " KORVALUN_BUILD_DIR ": " + debs.join(", ")));
    deb_ = QDir(KORVALUN_BUILD_DIR).filePath(debs.first());
    QVERIFY(dir_.isValid());
    root_ = dir_.filePath("root");
    QString err;
    QVERIFY2(!Run("dpkg-deb", {"-x", deb_, root_}, &err).isNull(), qPrintable(err));
    depends_ = Control("Depends");
    QVERIFY(!depends_.isEmpty());
}

QString TestDebPackage::Control(const QString& field) const { return Run("dpkg-deb", {"-f", deb_, field}).trimmed(); }

void TestDebPackage::lintianFindsNoError()
{
    QProcess lintian;
    lintian.start("lintian", {"--allow-root", deb_});
    QVERIFY(lintian.waitForFinished(300000));
    const QString out = Output(lintian);
    QVERIFY2(!out.contains(QRegularExpression("^E: ", QRegularExpression::MultilineOption)), qPrintable(out));
    QVERIFY2(lintian.exitCode() == 0, qPrintable(out));
}

void TestDebPackage::holds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("program") << "usr/bin/korvalun" << true;
    QTest::newRow("FreeTDS driver") << "usr/lib/korvalun/libtdsodbc.so" << false;
    QTest::newRow("desktop entry") << "usr/share/applications/korvalun.desktop" << false;
    QTest::newRow("icon") << "usr/share/icons/hicolor/scalable/apps/korvalun.svg" << false;
    QTest::newRow("example settings") << "usr/share/doc/korvalun/korvalun.ini.example" << false;
    QTest::newRow("sample catalog") << "usr/share/korvalun/sample.db" << false;
    QTest::newRow("sample's settings") << "usr/share/korvalun/sample.ini" << false;
    QTest::newRow("how to open it") << "usr/share/doc/korvalun/README.Debian" << false;
    QTest::newRow("manual page") << "usr/share/man/man1/korvalun.1.gz" << false;
    QTest::newRow("copyright") << "usr/share/doc/korvalun/copyright" << false;
    QTest::newRow("FreeTDS changes") << "usr/share/doc/korvalun/freetds.patch.gz" << false;
}

void TestDebPackage::holds()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo f(QDir(root_).filePath(path));
    QVERIFY2(f.isFile() && f.size() > 0, qPrintable(path + " is not in the package"));
    QCOMPARE(f.isExecutable(), executable);
}

void TestDebPackage::copyrightHasEveryLicence()
{
    QFile file(QDir(root_).filePath("usr/share/doc/korvalun/copyright"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QSet<QString> used, given;
    QString driverLicence;
    for (const QString& paragraph : text.split(QRegularExpression("\n\\s*\n"))) {
        const auto m = QRegularExpression("^License: *(.+)$", QRegularExpression::MultilineOption).match(paragraph);
        if (!m.hasMatch())
            continue;
        // A licence's text follows its name, in its own paragraph or in the
        // files' own.
        const bool standalone = paragraph.startsWith("License:");
        const QStringList names = m.captured(1).split(QRegularExpression(" +(and|or) +"));
        if (paragraph.mid(m.capturedEnd()).startsWith("\n "))
            given.insert(names.first().trimmed());
        if (!standalone)
            used.unite(QSet<QString>(names.begin(), names.end()));
        if (paragraph.contains("usr/lib/korvalun/libtdsodbc.so"))
            driverLicence = m.captured(1);
    }
    QVERIFY2(driverLicence.contains("LGPL-2+"), "the FreeTDS driver's licence is not named");
    for (const QString& name : used)
        QVERIFY2(given.contains(name.trimmed()), qPrintable("no text for the licence " + name));
}

void TestDebPackage::everyLinkedLibraryFromDepends()
{
    const QSet<QString> named = Named(depends_);
    for (const QString file : {"usr/bin/korvalun", "usr/lib/korvalun/libtdsodbc.so"}) {
        const QString path = QDir(root_).filePath(file);
        const QString ldd = Run("ldd", {path});
        QVERIFY2(!ldd.isEmpty() && !ldd.contains("not found"), qPrintable(file + ":\n" + ldd));
        // Those it names itself; what they link in turn is their packages'.
        const QString dynamic = Run("readelf", {"-d", path});
        const auto needed = QRegularExpression("\\(NEEDED\\).*\\[(.+)\\]").globalMatch(dynamic);
        QVERIFY(needed.hasNext());
        for (auto it = needed; it.hasNext();) {
            const QString name = it.next().captured(1);
            const auto m = QRegularExpression("^\\s*" + QRegularExpression::escape(name) + " => (/\\S+)",
                                              QRegularExpression::MultilineOption)
                               .match(ldd);
            QVERIFY2(m.hasMatch(), qPrintable(file + " needs " + name + ", not found:\n" + ldd));
            const QString owner = OwnerOf(m.captured(1));
            QVERIFY2(!owner.isEmpty(), qPrintable(m.captured(1) + " belongs to no package"));
            QVERIFY2(named.contains(owner), qPrintable(QString("%1 links %2 of %3, which Depends does not name: %4")
                                                           .arg(file, m.captured(1), owner, depends_)));
        }
    }
}

void TestDebPackage::loadedByNameFromDepends_data()
{
    // Found as the program finds them: the driver "SQLite3" the sample's
    // settings take by default through the driver manager's list, Qt's
    // plugins through Qt's own plugin folder.
    QTest::addColumn<QString>("path");
    const QString list = Run("odbcinst", {"-q", "-d", "-n", "SQLite3"});
    const QString driver =
        QRegularExpression("^Driver *= *(\\S+)", QRegularExpression::MultilineOption).match(list).captured(1);
    QTest::newRow("SQLite3 ODBC driver") << driver;
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    QTest::newRow("X11 platform") << plugins + "/platforms/libqxcb.so";
    QTest::newRow("SVG icon engine") << plugins + "/iconengines/libqsvgicon.so";
}

void TestDebPackage::loadedByNameFromDepends()
{
    QFETCH(QString, path);
    const QString owner = OwnerOf(path);
    QVERIFY2(!owner.isEmpty(), qPrintable("not from a package of this machine: '" + path + "'"));
    QVERIFY2(Named(depends_).contains(owner),
             qPrintable(QString("%1 comes from %2, which Depends does not name: %3").arg(path, owner, depends_)));
}

void TestDebPackage::showsTheSampleFromTheUnpackedTree()
{
    // The settings as the package's README has them copied, its absolute
    // paths moved to where the package was unpacked; nothing else to find.
    QFile sample(QDir(root_).filePath("usr/share/korvalun/sample.ini"));
    QVERIFY(sample.open(QIODevice::ReadOnly));
    QByteArray ini = sample.readAll();
    QVERIFY(ini.contains("File=/usr/share/korvalun/sample.db"));
    ini.replace("=/usr/", "=" + QFile::encodeName(root_) + "/usr/");
    QVERIFY(QDir(dir_.path()).mkpath("config/korvalun") && QDir(dir_.path()).mkpath("none"));
    QFile settings(dir_.filePath("config/korvalun/korvalun.ini"));
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(ini) == ini.size());
    settings.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env.insert("XDG_CONFIG_DIRS", dir_.filePath("none"));
    // A failure's box would come first, and the window would not show. Once
    // it shows, it is grabbed again and again (its first paint may still be
    // on its way) until this side has seen the tree, or the run ends.
    const char* script = R"(
        "$1" & pid=$!
        if ! "$2" geometry Korvalun 60 >/dev/null; then kill $pid; wait $pid; exit 125; fi
        for i in $(seq 240); do
          [ -e "$3/seen" ] && break
          "$2" grab Korvalun "$3/grab.png" 5 && mv "$3/grab.png" "$3/window-$i.png"
          sleep 0.5
        done
        "$2" close Korvalun 10 || { kill $pid; wait $pid; exit 126; }
        wait $pid
    )";
    QProcess run;
    run.setProcessEnvironment(env);
    run.start("xvfb-run", {"-a", "sh", "-c", script, "sh", QDir(root_).filePath("usr/bin/korvalun"), KORVALUN_XWINDOW,
                           dir_.path()});
    int most = 0;
    while (!run.waitForFinished(500) && run.state() == QProcess::Running)
        for (const QString& png : QDir(dir_.path()).entryList({"window-*.png"}, QDir::Files)) {
            most = std::max(most, Buttons(QImage(dir_.filePath(png))));
            QFile::remove(dir_.filePath(png));
            if (most >= 10)
                QFile(dir_.filePath("seen")).open(QIODevice::WriteOnly);
        }
    const QString out = Output(run);
    QVERIFY2(run.exitCode() == 0, qPrintable(QString("exit code %1:\n%2").arg(run.exitCode()).arg(out)));
    // The sample's 36 groups fill the tree from top to bottom.
    QVERIFY2(most >= 10, qPrintable(QString("at most %1 groups shown").arg(most)));
}

QTEST_GUILESS_MAIN(TestDebPackage)
#include "tst_debpackage.moc"
