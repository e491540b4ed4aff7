// F5 in the running window, started as the program starts it: the catalog
// changed under the window, korvalun.ini read again, a failure and a Cancel
// during the refresh (the tree shown stays, whole), a failed start and then
// F5, a batched server filling; what was expanded, selected and scrolled to
// kept for the nodes still there.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/sqlserver/encryption.h"
#include "kit/ui/application.h"
#include "kit/settings/settings.h"

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace testkit;
using kit::Application;

namespace {

// The texts of every standard box shown while it exists, each dismissed.
struct Boxes : QObject {
    Boxes()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("seen").toBool())
                return;
            box->setProperty("seen", true);
            texts << box->text();
            box->button(QMessageBox::Ok)->click();
        });
        timer.start(10);
    }
    QTimer timer;
    QStringList texts;
};

// Cancels the progress window as soon as it shows.
struct CancelWhenShown : QObject {
    CancelWhenShown()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            if (QWidget* w = ShownProgress(); w && !cancelled) {
                cancelled = true;
                CancelProgress(w, "button");
            }
        });
        timer.start(10);
    }
    QTimer timer;
    bool cancelled = false;
};

// The tree as the person sees it: a line a node, "+" before an expanded
// one, "*" before the current one.
QString Shown(const kit::TTreeView& tree)
{
    QString out;
    const kit::TTreeNodes& items = tree.Items;
    const kit::TTreeNode current = items.NodeOf(tree.currentIndex());
    for (int i = 0; i < items.Count(); ++i) {
        const kit::TTreeNode n = items.Item(i);
        const trec* rec = RecordOf(n);
        out += QString(n.Level() * 2, ' ') + (tree.isExpanded(items.IndexOf(n)) ? "+" : "") +
               (n == current ? "*" : "") + (rec ? QString::fromUtf8(rec->Code().data(), rec->Code().size()) : "-") +
               " " + QString::fromUtf8(n.Text().data(), n.Text().size()) + "\n";
    }
    return out;
}

// The node at a path of top-level and child rows.
QModelIndex At(const kit::TTreeView& tree, std::initializer_list<int> rows)
{
    QModelIndex i;
    for (int r : rows)
        i = tree.model()->index(r, 0, i);
    return i;
}

// F5 as a person presses it, in the window, active again after a progress
// window that was shown.
bool PressF5()
{
    FTreeView->activateWindow();
    if (!QTest::qWaitForWindowActive(FTreeView))
        return false;
    QTest::keyClick(FTreeView->tr, Qt::Key_F5);
    return true;
}

const char* const kRows = R"(
    INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');
    INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
    INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A1'),('B2','y2','C2','A1'),('B3','z','C1','A2');
)";

} // namespace

class TestRefresh : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void catalogChanged_data();
    void catalogChanged();
    void failureKeepsTheTree_data();
    void failureKeepsTheTree();
    void failedStartThenF5_data();
    void failedStartThenF5();
    void scrollKept();
    void server_data();
    void server();

private:
    void WriteSettings(const QString& text);
    void Start();
    void Stop();
    std::unique_ptr<kit::TApplication> app_;
    QTemporaryDir dir_;
    QString ini_;
    std::string file_;
};

void TestRefresh::initTestCase()
{
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/korvalun.ini"));
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir_.filePath("system").toUtf8());
    ini_ = QString::fromStdString(kit::SettingsCandidates("korvalun", "korvalun.ini").at(1));
    QVERIFY(QDir().mkpath(QFileInfo(ini_).path()));
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
}

void TestRefresh::cleanupTestCase()
{
    QFile::remove(ini_);
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestRefresh::cleanup()
{
    Stop();
    QCOMPARE(RecordPool().Live(), 0L);
}

void TestRefresh::WriteSettings(const QString& text)
{
    QFile f(ini_);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

// As the program starts: the data module, then the window, filled while created.
void TestRefresh::Start()
{
    app_ = std::make_unique<kit::TApplication>();
    Application->Initialize();
    Application->CreateForm(DM);
    Application->CreateForm(FTreeView);
    FTreeView->show();
    FTreeView->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FTreeView));
}

void TestRefresh::Stop()
{
    app_.reset();
    DM = nullptr;
    FTreeView = nullptr;
}

void TestRefresh::catalogChanged_data()
{
    QTest::addColumn<QString>("change"); // SQL run on the catalog under the window
    QTest::addColumn<QString>("shown");  // after F5

    // Before F5, A1, its C1 and A2 are expanded, the second of A1's two B2 current.
    QTest::newRow("nothing changed") << ""
                                     << "+A1 Alpha\n  +C1 One\n    B1 x\n  +C2 Two\n    B2 y\n    *B2 y2\n"
                                        "+A2 Beta\n  C1 One\n    B3 z\n";
    QTest::newRow("a group added") << "INSERT INTO ADMMA VALUES ('A0','New'); "
                                      "INSERT INTO FADMMB VALUES ('B9','n','C1','A0');"
                                   << "A0 New\n  C1 One\n    B9 n\n+A1 Alpha\n  +C1 One\n    B1 x\n  +C2 Two\n"
                                      "    B2 y\n    *B2 y2\n+A2 Beta\n  C1 One\n    B3 z\n";
    QTest::newRow("a group renamed") << "UPDATE ADMMA SET MA002='Alpha, renamed' WHERE MA001='A1';"
                                     << "+A1 Alpha, renamed\n  +C1 One\n    B1 x\n  +C2 Two\n    B2 y\n    *B2 y2\n"
                                        "+A2 Beta\n  C1 One\n    B3 z\n";
    QTest::newRow("a group removed") << "DELETE FROM ADMMA WHERE MA001='A2';"
                                     << "+A1 Alpha\n  +C1 One\n    B1 x\n  +C2 Two\n    B2 y\n    *B2 y2\n";
    // Of duplicate codes, the second is still the second.
    QTest::newRow("the first duplicate gone") << "DELETE FROM FADMMB WHERE MB002='y';"
                                              << "+A1 Alpha\n  +C1 One\n    B1 x\n  +C2 Two\n    B2 y2\n"
                                                 "+A2 Beta\n  C1 One\n    B3 z\n";
    QTest::newRow("a group's code changed") << "UPDATE ADMMA SET MA001='A3' WHERE MA001='A1';"
                                            << "+A2 Beta\n  C1 One\n    B3 z\nA3 Alpha\n";
}

void TestRefresh::catalogChanged()
{
    QFETCH(QString, change);
    QFETCH(QString, shown);
    file_ = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kSchema) + kRows);
    WriteSettings("[Catalog]\nFile=" + QString::fromStdString(file_) + "\n");
    Start();
    kit::TTreeView& tree = *FTreeView->tr;
    tree.expand(At(tree, {0}));
    tree.expand(At(tree, {0, 0}));
    tree.expand(At(tree, {0, 1}));
    tree.expand(At(tree, {1}));
    tree.setCurrentIndex(At(tree, {0, 1, 1}));
    QCOMPARE(Shown(tree), QString("+A1 Alpha\n  +C1 One\n    B1 x\n  +C2 Two\n    B2 y\n    *B2 y2\n"
                                  "+A2 Beta\n  C1 One\n    B3 z\n"));
    if (!change.isEmpty())
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), change.toStdString());
    Boxes boxes;
    QVERIFY(PressF5());
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(Shown(tree), shown);
    QCOMPARE(tree.accessibleDescription(), QString("Refreshed: %1 nodes. The catalog's groups, their modules and the "
                                                   "modules' entries")
                                               .arg(tree.Items.Count()));
    QCOMPARE(RecordPool().Live(), long(tree.Items.Count()));
}

void TestRefresh::failureKeepsTheTree_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("box"); // part of the box's text

    QTest::newRow("a column gone midway") << "ALTER TABLE FADMMB RENAME COLUMN MB001 TO MBX;"
                                          << "no such column";
    QTest::newRow("the catalog file gone") << "rm"
                                           << "does not exist";
    QTest::newRow("korvalun.ini broken") << "ini"
                                         << "korvalun.ini";
}

// The tree shown stays whole, with what was open; the failure says why in
// the box the start shows.
void TestRefresh::failureKeepsTheTree()
{
    QFETCH(QString, how);
    QFETCH(QString, box);
    file_ = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kSchema) + kRows);
    WriteSettings("[Catalog]\nFile=" + QString::fromStdString(file_) + "\n");
    Start();
    kit::TTreeView& tree = *FTreeView->tr;
    tree.expand(At(tree, {0}));
    tree.setCurrentIndex(At(tree, {0, 1}));
    const QString before = Shown(tree);
    if (how == "rm")
        QVERIFY(QFile::remove(QString::fromStdString(file_)));
    else if (how == "ini")
        WriteSettings("[Catalog]\nFile=" + QString::fromStdString(file_) + "\nTypo\n");
    else
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), how.toStdString());
    Boxes boxes;
    QVERIFY(PressF5());
    QCOMPARE(Shown(tree), before);
    QCOMPARE(RecordPool().Live(), long(tree.Items.Count()));
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts[0].contains(box), qPrintable(boxes.texts[0]));
}

void TestRefresh::failedStartThenF5_data()
{
    QTest::addColumn<QString>("fault"); // what made the start fail, mended before F5

    QTest::newRow("the catalog file not there yet") << "file";
    QTest::newRow("a typo in korvalun.ini") << "ini";
}

void TestRefresh::failedStartThenF5()
{
    QFETCH(QString, fault);
    const std::string name = QTest::currentDataTag() + std::string(".db");
    const QString path = dir_.filePath(QString::fromStdString(name));
    WriteSettings("[Catalog]\nFile=" + path + (fault == "ini" ? "\nServr=db\n" : "\n"));
    if (fault == "ini")
        MakeCatalog(dir_, name, std::string(kSchema) + kRows);
    Boxes boxes;
    Start();
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(FTreeView->tr->Items.Count(), 0);
    if (fault == "ini")
        WriteSettings("[Catalog]\nFile=" + path + "\n");
    else
        MakeCatalog(dir_, name, std::string(kSchema) + kRows);
    QVERIFY(PressF5());
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(Shown(*FTreeView->tr), QString("A1 Alpha\n  C1 One\n    B1 x\n  C2 Two\n    B2 y\n    B2 y2\n"
                                            "A2 Beta\n  C1 One\n    B3 z\n"));
}

// The node at the top of the view is there again after F5, groups added above it.
void TestRefresh::scrollKept()
{
    file_ = MakeCatalog(dir_, "scroll.db",
                        std::string(kSchema) + "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM n WHERE "
                                               "i<400) INSERT INTO ADMMA SELECT 'G'||i,'g' FROM n;");
    WriteSettings("[Catalog]\nFile=" + QString::fromStdString(file_) + "\n");
    Start();
    kit::TTreeView& tree = *FTreeView->tr;
    tree.scrollTo(At(tree, {150}), QAbstractItemView::PositionAtTop);
    QCOMPARE(tree.indexAt(QPoint(0, 0)).data().toString(), QString("g"));
    QCOMPARE(tree.Items.NodeOf(tree.indexAt(QPoint(0, 0))).Index(), 150);
    MakeCatalog(dir_, "scroll.db", "INSERT INTO ADMMA VALUES ('G0','new'),('G1','new');");
    QVERIFY(PressF5());
    const kit::TTreeNode top = tree.Items.NodeOf(tree.indexAt(QPoint(0, 0)));
    QVERIFY(top);
    QCOMPARE(RecordOf(top)->Code(), std::string_view("G250"));
    QCOMPARE(top.Index(), 152);
}

void TestRefresh::server_data()
{
    QTest::addColumn<bool>("batched");
    QTest::newRow("one by one") << false;
    QTest::newRow("batched") << true;
}

// On a server far away: the connection kept, the tree read again by the
// same filling; then a Cancel during the refresh keeps the tree.
void TestRefresh::server()
{
    QFETCH(bool, batched);
    file_ = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kSchema) + kRows);
    Server server(file_, {"--latency", "700"}, dir_);
    QVERIFY(server.port);
    const TInstallation inst = server.Installation();
    WriteSettings(QString("[Catalog]\nServer=%1\nDatabase=%2\n[ODBC]\nDriver=%3\n[Encryption]\nTrust=%4\n%5"
                          "[Filling]\nBatched=%6\n")
                      .arg(QString::fromStdString(inst.Server), QString::fromStdString(inst.Database),
                           QString::fromStdString(inst.Driver), kit::ServerTrustWord(inst.Encryption.Trust),
                           inst.Encryption.CaFile.empty()
                               ? QString()
                               : "CAFile=" + QString::fromStdString(inst.Encryption.CaFile) + "\n",
                           batched ? "yes" : "no"));
    Boxes boxes;
    Start();
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(DM->BatchedFilling, batched);
    const TDM* module = DM;
    kit::TTreeView& tree = *FTreeView->tr;
    tree.expand(At(tree, {1}));
    tree.setCurrentIndex(At(tree, {1, 0}));
    MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), "INSERT INTO ADMMA VALUES ('A0','New');");
    QVERIFY(PressF5());
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(DM, module); // the settings are the same: so is the connection
    const QString refreshed = "A0 New\nA1 Alpha\n  C1 One\n    B1 x\n  C2 Two\n    B2 y\n    B2 y2\n"
                              "+A2 Beta\n  *C1 One\n    B3 z\n";
    QCOMPARE(Shown(tree), refreshed);
    QCOMPARE(server.Events("login").size(), 1);

    MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), "DELETE FROM ADMMA WHERE MA001='A0';");
    CancelWhenShown cancel;
    QVERIFY(PressF5());
    QVERIFY(cancel.cancelled);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(Shown(tree), refreshed);
}

QTEST_MAIN(TestRefresh)
#include "tst_refresh.moc"
