// Where a settings file is looked for on Linux: the XDG folders, from the
// variables as the XDG rules read them.
#include "kit/settings/settings.h"

#include <QtTest>

// Feeds kit::XdgConfigFolders its three inputs as plain arguments, row by row, so no environment
// variable has to be set; Qt Test runs the _data slot first, then the test slot once for each row.
class TestConfigFolders : public QObject {
    Q_OBJECT
private slots:
    void xdgFolders_data();
    void xdgFolders();
};

void TestConfigFolders::xdgFolders_data()
{
    // Column names and types must match the QFETCH lines in xdgFolders(), and each row streams its
    // values in this order.
    QTest::addColumn<QString>("configHome");
    QTest::addColumn<QString>("configDirs");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QStringList>("folders");

    QTest::newRow("unset") << ""
                           << ""
                           << "/home/u" << QStringList{"/home/u/.config", "/etc/xdg"};
    QTest::newRow("set") << "/cfg"
                         << "/a:/b"
                         << "/home/u" << QStringList{"/cfg", "/a", "/b"};
    QTest::newRow("relative home entry is as if unset") << "."
                                                        << "/a"
                                                        << "/home/u" << QStringList{"/home/u/.config", "/a"};
    // Split at the colons this is ".", "rel/x", "/a", "", "/b" and ""; just the two absolute
    // entries stay, in their order.
    QTest::newRow("relative dirs dropped") << "/cfg"
                                           << ".:rel/x:/a::/b:"
                                           << "/h" << QStringList{"/cfg", "/a", "/b"};
    // Both entries are dropped, and the list left empty falls back to /etc/xdg.
    QTest::newRow("only relative dirs is as if unset") << "/cfg"
                                                       << ".:x"
                                                       << "/h" << QStringList{"/cfg", "/etc/xdg"};
    QTest::newRow("no home at all") << ""
                                    << ""
                                    << "" << QStringList{"/etc/xdg"};
    // A relative home adds no folder, where "home/.config" would depend on the working directory.
    QTest::newRow("relative home") << ""
                                   << ""
                                   << "home" << QStringList{"/etc/xdg"};
}

void TestConfigFolders::xdgFolders()
{
    QFETCH(QString, configHome);
    QFETCH(QString, configDirs);
    QFETCH(QString, home);
    QFETCH(QStringList, folders);
    QStringList got;
    for (const std::string& f :
         kit::XdgConfigFolders(configHome.toStdString(), configDirs.toStdString(), home.toStdString()))
        got << QString::fromStdString(f);
    // Compares order as well as content, so the user's folder must come before the system ones.
    QCOMPARE(got, folders);
}

QTEST_MAIN(TestConfigFolders)
#include "tst_configfolders.moc"
