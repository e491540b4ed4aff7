// The tree's context menu in the real window: opened by the right button,
// the menu key and Shift+F10 where a person expects it, its entries with
// their keys and the names a screen reader says, each entry doing what its
// key does.
#include "testkit.h"
#include "kit/ui/contextmenu.h"
#include "kit/settings/settings.h"
#include "kit/ui/findbox.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QtTest>

using namespace testkit;

namespace {

const char* const kRows = R"(
INSERT INTO ADMMA VALUES ('G1','Purchasing'),('G2','Sales'),('G3','Stock & more');
INSERT INTO FADMMC VALUES ('M1','Orders'),('M2','Invoices');
INSERT INTO FADMMB VALUES ('E1','Create order','M1','G1'),('E2','Print orders','M1','G1'),
  ('E3','Send invoice','M2','G1'),('E4','Credit note','M2','G2');
)";

QModelIndex At(const kit::TTreeView* tr, std::initializer_list<int> rows)
{
    QModelIndex i;
    for (int r : rows)
        i = tr->model()->index(r, 0, i);
    return i;
}

// What a command can change: the clipboard, the nodes shown expanded, the
// current node, the find box.
struct TState {
    QString clipboard;
    QStringList expanded;
    QString current;
    bool finding = false;
    bool operator==(const TState&) const = default;
};

void Expanded(const kit::TTreeView* tr, const QModelIndex& parent, QStringList& out)
{
    for (int r = 0; r < tr->model()->rowCount(parent); ++r) {
        const QModelIndex i = tr->model()->index(r, 0, parent);
        if (tr->isExpanded(i))
            out << i.data().toString();
        Expanded(tr, i, out);
    }
}

TState StateOf(Window& w)
{
    TState s;
    s.clipboard = QGuiApplication::clipboard()->text();
    Expanded(w.tr, {}, s.expanded);
    s.current = w.tr->currentIndex().data().toString();
    const kit::TFindBox* box = kit::TFindBox::Of(&w);
    s.finding = box && box->isVisible();
    return s;
}

// The same start for each way: the second group open, its first module
// current, the focus in the tree, the clipboard holding something else.
void Start(Window& w)
{
    if (kit::TFindBox* box = kit::TFindBox::Of(&w))
        box->Close();
    w.tr->collapseAll();
    w.tr->expand(At(w.tr, {0}));
    w.tr->setCurrentIndex(At(w.tr, {0, 1}));
    w.tr->setFocus();
    QGuiApplication::clipboard()->setText("before");
}

QMenu* MenuOf(const Window& w)
{
    const kit::TContextMenu* menu = kit::TContextMenu::Of(w.tr);
    return menu ? menu->Menu() : nullptr;
}

QAction* Entry(const QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

} // namespace

class TestTreeMenu : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void opens_data();
    void opens();
    void entries();
    void entryDoesWhatItsKeyDoes_data();
    void entryDoesWhatItsKeyDoes();
    void refresh();

private:
    QTemporaryDir dir_;
    std::string catalog_;
    QString ini_;
};

void TestTreeMenu::initTestCase()
{
    catalog_ = MakeCatalog(dir_, "menu.db", std::string(kSchema) + kRows);
    // What Refresh reads again: settings naming the same catalog.
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/korvalun.ini"));
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir_.filePath("system").toUtf8());
    ini_ = QString::fromStdString(kit::SettingsCandidates("korvalun", "korvalun.ini").at(1));
    QVERIFY(QDir().mkpath(QFileInfo(ini_).path()));
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(("[Catalog]\nFile=" + catalog_ + "\n").c_str());
}

void TestTreeMenu::cleanupTestCase() { QFile::remove(ini_); }

void TestTreeMenu::opens_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("right button") << "right button";
    QTest::newRow("menu key") << "menu key";
    QTest::newRow("Shift+F10") << "Shift+F10";
}

// Through the window, as the platform hands on a click or a key; a click
// makes the node under the pointer current first, and the menu opens at the
// pointer, from the keyboard under the current node.
void TestTreeMenu::opens()
{
    QFETCH(QString, how);
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    Start(s.w);
    kit::TTreeView* tr = s.w.tr;
    QMenu* menu = MenuOf(s.w);
    QVERIFY(menu);
    QVERIFY(!menu->isVisible());
    QWindow* window = s.w.windowHandle();
    const QModelIndex clicked = At(tr, {1});
    QPoint expected = tr->viewport()->mapToGlobal(tr->visualRect(At(tr, {0, 1})).bottomLeft());
    if (how == "right button") {
        const QPoint in = tr->visualRect(clicked).center();
        QTest::mouseClick(window, Qt::RightButton, {}, tr->viewport()->mapTo(&s.w, in));
        expected = tr->viewport()->mapToGlobal(in);
    } else if (how == "menu key") {
        QTest::keyClick(window, Qt::Key_Menu);
    } else {
        QTest::keyClick(window, Qt::Key_F10, Qt::ShiftModifier);
    }
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->pos(), expected);
    if (how == "right button")
        QCOMPARE(tr->currentIndex(), clicked);
    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    // Opened once: the keys that open it do nothing else.
    QCOMPARE(QGuiApplication::clipboard()->text(), "before");
}

// Every command a person looks for, beside its key, named as it reads.
void TestTreeMenu::entries()
{
    ShownWindow s(catalog_);
    QMenu* menu = MenuOf(s.w);
    QVERIFY(menu);
    QStringList shown;
    for (const QAction* a : menu->actions())
        shown << (a->isSeparator() ? QString("-") : a->text() + "\t" + a->shortcut().toString());
    QCOMPARE(shown, (QStringList{"Copy name\tCtrl+C", "Copy code\tCtrl+Shift+C", "Find\u2026\tCtrl+F", "Refresh\tF5",
                                 "-", "Expand all below\t*", "Collapse all\tCtrl+-"}));
    QCOMPARE(menu->accessibleName(), "Catalog commands");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(menu);
    QVERIFY(iface);
    QStringList said;
    for (int i = 0; i < iface->childCount(); ++i)
        if (QAccessibleInterface* item = iface->child(i); item && item->role() == QAccessible::MenuItem)
            said << item->text(QAccessible::Name) + "\t" + item->text(QAccessible::Accelerator);
    QCOMPARE(said, (QStringList{"Copy name\tCtrl+C", "Copy code\tCtrl+Shift+C", "Find\u2026\tCtrl+F", "Refresh\tF5",
                                "Expand all below\t*", "Collapse all\tCtrl+-"}));
    // No menu bar: the window keeps its three controls.
    QCOMPARE(s.w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly),
             (QList<QWidget*>{s.w.tr, s.w.Splitter1, s.w.Panel1}));
}

void TestTreeMenu::entryDoesWhatItsKeyDoes_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("Copy name") << "Copy name" << QKeySequence(QKeySequence::Copy);
    QTest::newRow("Copy code") << "Copy code" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C);
    QTest::newRow("Find") << "Find\u2026" << QKeySequence(Qt::CTRL | Qt::Key_F);
    QTest::newRow("Expand all below") << "Expand all below" << QKeySequence(Qt::Key_Asterisk);
    QTest::newRow("Collapse all") << "Collapse all" << QKeySequence(Qt::CTRL | Qt::Key_Minus);
}

// From the same start, the key through the window and the entry clicked in
// the open menu leave the same state, and one that differs from the start.
void TestTreeMenu::entryDoesWhatItsKeyDoes()
{
    QFETCH(QString, entry);
    QFETCH(QKeySequence, keys);
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    Start(s.w);
    const TState before = StateOf(s.w);
    QTest::keySequence(s.w.windowHandle(), keys);
    const TState byKey = StateOf(s.w);
    QVERIFY2(!(byKey == before), "the key changed nothing");

    Start(s.w);
    QMenu* menu = MenuOf(s.w);
    QVERIFY(menu);
    QTest::keyClick(s.w.windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(menu->isVisible());
    QAction* a = Entry(menu, entry);
    QVERIFY(a && a->isEnabled());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
    QTRY_VERIFY(!menu->isVisible());
    const TState byMenu = StateOf(s.w);
    QCOMPARE(byMenu.clipboard, byKey.clipboard);
    QCOMPARE(byMenu.expanded, byKey.expanded);
    QCOMPARE(byMenu.current, byKey.current);
    QCOMPARE(byMenu.finding, byKey.finding);
}

// Refresh reads the catalog again, as F5 does: the tree then tells a screen
// reader so, and keeps what was open.
void TestTreeMenu::refresh()
{
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    QMenu* menu = MenuOf(s.w);
    QVERIFY(menu);
    for (bool byMenu : {false, true}) {
        Start(s.w);
        kit::SetAccessibleDescription(s.w.tr, "before");
        if (byMenu) {
            QTest::keyClick(s.w.windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
            QTRY_VERIFY(menu->isVisible());
            QAction* entry = Entry(menu, "Refresh");
            QVERIFY(entry && entry->isEnabled());
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
        } else {
            QTest::keyClick(s.w.windowHandle(), Qt::Key_F5);
        }
        QTRY_VERIFY2(s.w.tr->accessibleDescription().startsWith("Refreshed: 10 nodes"),
                     qPrintable(s.w.tr->accessibleDescription()));
        QVERIFY(s.w.tr->isExpanded(At(s.w.tr, {0})));
    }
}

QTEST_MAIN(TestTreeMenu)
#include "tst_treemenu.moc"
