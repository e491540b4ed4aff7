// The main window as designed: its controls found by name, where they sit
// and how they follow the window, its colour, font and caption, the tree's
// settings and drawing, names of every script drawn with glyphs, the
// splitter, the panel, and editing a label.
#include "testkit.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QLineEdit>
#include <QPointer>
#include <QTextLayout>
#include <QtTest>

using namespace testkit;

namespace {

const char* const kRows = R"(
INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta'),('A3','Gamma');
INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C1','A1'),('B3','z','C2','A1'),('B4','w','C1','A2');
)";
const char* const kTree = "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n    2|B2|y\n  1|C2|Two\n    2|B3|z\n"
                          "0|A2|Beta\n  1|C1|One\n    2|B4|w\n0|A3|Gamma\n";

// The window on the fixture catalog, filled as at start-up and shown.
struct Shown {
    explicit Shown(const std::string& file) : dm(FileCatalog(file)), w(nullptr)
    {
        w.FillTree();
        w.show();
    }
    QModelIndex Index(std::initializer_list<int> rows) const
    {
        QModelIndex i;
        for (int r : rows)
            i = w.tr->model()->index(r, 0, i);
        return i;
    }
    DataModule dm;
    Window w;
};

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void structure();
    void placeAndFrame();
    void layout_data();
    void layout();
    void colourAndFont();
    void treeSettings();
    void namesOfEveryScript_data();
    void namesOfEveryScript();
    void tabOrder();
    void modelUnderTester();
    void splitterDrag_data();
    void splitterDrag();
    void panelLook();
    void linesAndButtons();
    void editing_data();
    void editing();
    void doubleClickExpands();

private:
    QTemporaryDir dir_;
    std::string catalog_;
};

void TestWindow::initTestCase() { catalog_ = MakeCatalog(dir_, "window.db", std::string(kSchema) + kRows); }

// The window shows its three controls and nothing else (no widget a
// control made on the side), and the form owns just those.
void TestWindow::structure()
{
    Shown s(catalog_);
    TFTreeView& w = s.w;
    const QList<QWidget*> kids = w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(kids, (QList<QWidget*>{w.tr, w.Splitter1, w.Panel1}));
    QCOMPARE(w.ComponentCount(), 3);
    QVERIFY(w.Panel1->findChildren<QWidget*>().isEmpty());
    QCOMPARE(w.Splitter1->cursor().shape(), Qt::SplitHCursor);
    QCOMPARE(PrintTree(w.tr->Items), kTree);
}

void TestWindow::placeAndFrame()
{
    Shown s(catalog_);
    TFTreeView& w = s.w;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    qInfo() << "platform" << QGuiApplication::platformName() << "frame" << w.frameGeometry() << "client"
            << w.geometry();
    QCOMPARE(w.size(), QSize(688, 453));
    QCOMPARE(w.frameGeometry().topLeft(), QPoint(303, 189));
    QCOMPARE(w.windowState(), Qt::WindowNoState);
    const Qt::WindowFlags f = w.windowFlags();
    QVERIFY(f & Qt::Window);
    for (Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
                                Qt::WindowMaximizeButtonHint, Qt::WindowCloseButtonHint})
        QVERIFY2(f.testFlag(hint), qPrintable(QString::number(hint, 16)));
    QVERIFY(!f.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    // Sizeable both ways.
    w.resize(900, 600);
    QTRY_COMPARE(w.size(), QSize(900, 600));
    w.resize(400, 300);
    QTRY_COMPARE(w.size(), QSize(400, 300));
}

void TestWindow::layout_data()
{
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("geometry");

    const QSize designed(688, 453), large(900, 600), narrow(250, 120);
    QTest::newRow("designed tr") << designed << "tr" << QRect(0, 0, 305, 453);
    QTest::newRow("designed Splitter1") << designed << "Splitter1" << QRect(305, 0, 2, 453);
    QTest::newRow("designed Panel1") << designed << "Panel1" << QRect(307, 0, 381, 453);
    // The tree keeps its width; the panel takes what is left.
    QTest::newRow("larger tr") << large << "tr" << QRect(0, 0, 305, 600);
    QTest::newRow("larger Splitter1") << large << "Splitter1" << QRect(305, 0, 2, 600);
    QTest::newRow("larger Panel1") << large << "Panel1" << QRect(307, 0, 593, 600);
    QTest::newRow("narrower than the tree tr") << narrow << "tr" << QRect(0, 0, 305, 120);
    QTest::newRow("narrower than the tree Panel1") << narrow << "Panel1" << QRect(307, 0, 0, 120);
}

void TestWindow::layout()
{
    QFETCH(QSize, client);
    QFETCH(QString, control);
    QFETCH(QRect, geometry);
    Shown s(catalog_);
    QVERIFY(QTest::qWaitForWindowExposed(&s.w));
    if (client != s.w.size()) {
        s.w.resize(client);
        QTRY_COMPARE(s.w.size(), client);
    }
    auto* c = s.w.findChild<QWidget*>(control);
    QVERIFY(c);
    QCOMPARE(c->geometry(), geometry);
}

void TestWindow::colourAndFont()
{
    Shown s(catalog_);
    TFTreeView& w = s.w;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The button face, as the system has it now, fills the client area.
    QCOMPARE(w.backgroundRole(), QPalette::Button);
    const QRgb face = QApplication::palette().color(QPalette::Button).rgb();
    const QImage shot = w.grab().toImage();
    QCOMPARE(shot.pixel(306, 200), face); // the splitter shows the form's colour
    QCOMPARE(shot.pixel(500, 100), face); // inside the panel

    // The face is requested, the platform picks what it has.
    QCOMPARE(w.font().family(), "MS Sans Serif");
    QCOMPARE(w.font().pixelSize(), 11);
    for (QWidget* c : {static_cast<QWidget*>(w.tr), static_cast<QWidget*>(w.Panel1)}) {
        QCOMPARE(c->font().family(), "MS Sans Serif");
        QCOMPARE(c->font().pixelSize(), 11);
    }
    const QFontInfo used(w.font());
    qInfo() << "MS Sans Serif 11 px is drawn with" << used.family() << used.pixelSize() << "px";
    QVERIFY(!used.family().isEmpty());
}

void TestWindow::treeSettings()
{
    Shown s(catalog_);
    kit::TTreeView* tr = s.w.tr;
    QCOMPARE(tr->indentation(), 19);
    QVERIFY(tr->rootIsDecorated());
    QVERIFY(tr->isHeaderHidden());
    QVERIFY(!tr->isSortingEnabled());
    QVERIFY(tr->itemsExpandable());
    QVERIFY(tr->expandsOnDoubleClick());
    QCOMPARE(tr->editTriggers(), QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    QCOMPARE(tr->model(), &tr->Items);
    // Every node starts collapsed.
    int withChildren = 0;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < tr->model()->rowCount(parent); ++r) {
            const QModelIndex i = tr->model()->index(r, 0, parent);
            if (tr->model()->hasChildren(i)) {
                ++withChildren;
                QVERIFY2(!tr->isExpanded(i), qPrintable(i.data().toString()));
            }
            walk(i);
        }
    };
    walk({});
    QCOMPARE(withChildren, 5);
}

void TestWindow::namesOfEveryScript_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Japanese") << QString("倉庫の見積もり");
    QTest::newRow("Chinese") << QString("生产管理");
    QTest::newRow("Korean") << QString("재고 관리");
    QTest::newRow("emoji") << QString("📦");
}

void TestWindow::namesOfEveryScript()
{
    // A catalog holds whatever its users typed: each character of a name is
    // drawn with a glyph of some installed font, not the missing-glyph box
    // (glyph 0) of the tree's own.
#ifdef Q_OS_WIN
    // Windows' own fonts draw them there. Under wine they would be the
    // host's, through wine's font mapping, which reports a glyph for kana
    // with no font that has one, and crashes on an emoji.
    QSKIP("the fonts are the system's own on Windows");
#endif
    QFETCH(QString, name);
    const std::string file =
        MakeCatalog(dir_, std::string(QTest::currentDataTag()) + ".db",
                    std::string(kSchema) + "INSERT INTO ADMMA VALUES ('S1','" + name.toStdString() + "');");
    Shown s(file);
    kit::TTreeView* tr = s.w.tr;
    QVERIFY(QTest::qWaitForWindowExposed(&s.w));
    const QModelIndex node = s.Index({0});
    const QString label = node.data().toString();
    QVERIFY2(label.contains(name), qPrintable(label));
    // The font the delegate draws with: the tree's, unless the node has one.
    const QVariant own = node.data(Qt::FontRole);
    const QFont font = own.isValid() ? own.value<QFont>() : tr->font();
    QTextLayout layout(name, font, tr->viewport());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    QVERIFY(!runs.isEmpty());
    for (const QGlyphRun& run : runs) {
        const QString family = run.rawFont().familyName();
        for (quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable(QString("a box in %1, from %2").arg(label, family)));
    }
}

void TestWindow::tabOrder()
{
    Shown s(catalog_);
    TFTreeView& w = s.w;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The tree is first and takes the focus; the panel is next but, like
    // the splitter, takes none.
    QCOMPARE(QApplication::focusWidget(), w.tr);
    QCOMPARE(w.Panel1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(w.Splitter1->focusPolicy(), Qt::NoFocus);
    QList<QWidget*> order;
    for (QWidget* c = w.nextInFocusChain(); c != &w; c = c->nextInFocusChain())
        if (c == w.tr || c == w.Splitter1 || c == w.Panel1)
            order << c;
    QCOMPARE(order.indexOf(w.tr), 0);
    QVERIFY(order.indexOf(w.Panel1) > 0);
    QTest::keyClick(w.tr, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.tr);
}

void TestWindow::modelUnderTester()
{
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    // From empty, through every append of the filling, to a shown, expanded
    // and edited tree.
    QAbstractItemModelTester tester(&w.tr->Items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    w.FillTree();
    if (QTest::currentTestFailed())
        return;
    w.show();
    w.tr->expandAll();
    const QModelIndex entry = w.tr->model()->index(0, 0, w.tr->model()->index(0, 0, w.tr->model()->index(0, 0)));
    QVERIFY(w.tr->model()->setData(entry, "edited"));
    w.tr->collapseAll();
}

void TestWindow::splitterDrag_data()
{
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("width");

    QTest::newRow("wider") << 40 << 345;
    QTest::newRow("narrower") << -100 << 205;
    QTest::newRow("not below MinSize") << -400 << 30;
    QTest::newRow("leaves MinSize for the panel") << 1000 << 688 - 2 - 30;
}

void TestWindow::splitterDrag()
{
    QFETCH(int, dx);
    QFETCH(int, width);
    Shown s(catalog_);
    TFTreeView& w = s.w;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.Splitter1->Control(), w.tr);
    const QPoint at(1, 200);
    QTest::mousePress(w.Splitter1, Qt::LeftButton, {}, at);
    QTest::mouseMove(w.Splitter1, at + QPoint(dx, 0));
    QTest::mouseRelease(w.Splitter1, Qt::LeftButton, {}, at + QPoint(dx, 0));
    QCOMPARE(w.tr->geometry(), QRect(0, 0, width, 453));
    QCOMPARE(w.Splitter1->geometry(), QRect(width, 0, 2, 453));
    QCOMPARE(w.Panel1->geometry(), QRect(width + 2, 0, 688 - width - 2, 453));
    // The new width holds when the window is resized.
    w.resize(800, 453);
    QTRY_COMPARE(w.Panel1->geometry(), QRect(width + 2, 0, 800 - width - 2, 453));
    QCOMPARE(w.tr->width(), width);
}

void TestWindow::panelLook()
{
    Shown s(catalog_);
    kit::TPanel* p = s.w.Panel1;
    QVERIFY(QTest::qWaitForWindowExposed(&s.w));
    QCOMPARE(p->frameShape(), QFrame::Panel);
    QCOMPARE(p->frameShadow(), QFrame::Raised);
    QCOMPARE(p->lineWidth(), 1);

    const QImage img = p->grab().toImage();
    const QPalette& pal = p->palette();
    const QRgb face = pal.color(QPalette::Button).rgb();
    // Raised: lit along the top and left, shaded along the bottom and right.
    QCOMPARE(img.pixel(0, img.height() / 2), pal.color(QPalette::Light).rgb());
    QCOMPARE(img.pixel(img.width() / 2, 0), pal.color(QPalette::Light).rgb());
    QCOMPARE(img.pixel(img.width() - 1, img.height() / 2), pal.color(QPalette::Dark).rgb());
    QCOMPARE(img.pixel(img.width() / 2, img.height() - 1), pal.color(QPalette::Dark).rgb());
    QCOMPARE(img.pixel(1, 1), face);

    // The caption's ink sits in the middle of the panel.
    QRect ink;
    for (int y = 1; y < img.height() - 1; ++y)
        for (int x = 1; x < img.width() - 1; ++x)
            if (img.pixel(x, y) != face)
                ink |= QRect(x, y, 1, 1);
    QVERIFY(!ink.isEmpty());
    QVERIFY2(qAbs(ink.center().x() - img.width() / 2) <= 2, qPrintable(QString::number(ink.center().x())));
    QVERIFY2(qAbs(ink.center().y() - img.height() / 2) <= 3, qPrintable(QString::number(ink.center().y())));
    QVERIFY(ink.width() < 100);
}

namespace {

// A selected node (node, its sign's column at c1) is highlighted on its
// label only, not across the lines, nor to the far right.
void SelectedOnItsLabel(kit::TTreeView* tr, const QModelIndex& node, int c1)
{
    const QRgb base = tr->palette().color(QPalette::Base).rgb();
    const QRect r1 = tr->visualRect(node);
    const int mid = r1.top() + r1.height() / 2;
    tr->setCurrentIndex(node);
    const QImage sel = tr->viewport()->grab().toImage();
    const QColor highlight = tr->palette().color(QPalette::Highlight);
    const QColor label = sel.pixelColor(r1.left() + 1, mid);
    // The style shades its highlight a little; Windows' own style paints the
    // selection in its theme's colour instead.
    if (tr->style()->name().compare("windowsvista", Qt::CaseInsensitive) == 0)
        QVERIFY2(label.rgb() != base && label != tr->palette().color(QPalette::Text), qPrintable(label.name()));
    else
        QVERIFY2(qAbs(label.red() - highlight.red()) + qAbs(label.green() - highlight.green()) +
                         qAbs(label.blue() - highlight.blue()) <=
                     12,
                 qPrintable(label.name()));
    QCOMPARE(sel.pixel(3, mid), base);
    QCOMPARE(sel.pixel(c1 + 2, r1.top() + 1), base);
    QCOMPARE(sel.pixel(r1.right() - 1, mid), base);
}

} // namespace

void TestWindow::linesAndButtons()
{
    Shown s(catalog_);
    kit::TTreeView* tr = s.w.tr;
    QVERIFY(QTest::qWaitForWindowExposed(&s.w));
    const QModelIndex alpha = s.Index({0}), one = s.Index({0, 0}), two = s.Index({0, 1}), gamma = s.Index({2});
    tr->expand(alpha);
    tr->clearSelection();
    tr->setCurrentIndex({});
    const QImage img = tr->viewport()->grab().toImage();
    const QRgb line = tr->palette().color(QPalette::Dark).rgb(), sign = tr->palette().color(QPalette::Text).rgb();
    const QRgb base = tr->palette().color(QPalette::Base).rgb();
    const int c0 = 9, c1 = 19 + 9; // centres of the level-0 and level-1 columns
    auto row = [&](const QModelIndex& i) { return tr->visualRect(i); };
    auto mid = [](const QRect& r) { return r.top() + r.height() / 2; };
    auto dots = [&](int x, int y0, int y1) { // line pixels in x over [y0, y1]
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            n += img.pixel(x, y) == line;
        return n;
    };

    // Alpha: expanded, a minus; nothing above it, the first node.
    const int a = mid(row(alpha));
    QCOMPARE(img.pixel(c0 - 2, a), sign);
    QCOMPARE(img.pixel(c0, a - 2), base);
    QCOMPARE(img.pixel(c0 - 4, a), line); // the box
    QCOMPARE(dots(c0, row(alpha).top(), a - 5), 0);
    // One: collapsed with children, a plus; Alpha's line runs past it,
    // dotted, down to Beta.
    const QRect r1 = row(one);
    QCOMPARE(img.pixel(c1, mid(r1) - 2), sign);
    const int through = dots(c0, r1.top(), r1.bottom());
    QVERIFY2(through >= r1.height() / 2 - 1 && through <= r1.height() / 2 + 1, qPrintable(QString::number(through)));
    QVERIFY(img.pixel(c0, r1.top()) != img.pixel(c0, r1.top() + 1));
    // One's connector runs right towards its label.
    QVERIFY(dots(c1 + 6, mid(r1), mid(r1)) + dots(c1 + 7, mid(r1), mid(r1)) == 1);
    // Two: the last child, its line stops at its middle.
    const QRect r2 = row(two);
    QVERIFY(dots(c1, r2.top(), mid(r2)) > 0);
    QCOMPARE(dots(c1, mid(r2) + 6, r2.bottom()), 0);
    // Gamma: the last node, no children: no box, the line ends at its middle.
    const QRect rg = row(gamma);
    QVERIFY(img.pixel(c0 - 2, mid(rg)) != sign);
    QVERIFY(dots(c0, rg.top(), mid(rg)) > 0);
    QCOMPARE(dots(c0, mid(rg) + 1, rg.bottom()), 0);

    SelectedOnItsLabel(tr, one, c1);
}

void TestWindow::editing_data()
{
    QTest::addColumn<bool>("byClick");
    QTest::newRow("F2") << false;
    QTest::newRow("click on the selected node") << true;
}

void TestWindow::editing()
{
    QFETCH(bool, byClick);
    Shown s(catalog_);
    kit::TTreeView* tr = s.w.tr;
    s.w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    const QModelIndex beta = s.Index({1});
    tr->setCurrentIndex(beta);
    if (byClick)
        QTest::mouseClick(tr->viewport(), Qt::LeftButton, {}, tr->visualRect(beta).center());
    else
        QTest::keyClick(tr, Qt::Key_F2);
    QPointer<QLineEdit> editor;
    QTRY_VERIFY((editor = tr->viewport()->findChild<QLineEdit*>()) && editor->isVisible());
    editor->selectAll();
    QTest::keyClicks(editor, "Renamed");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_VERIFY(!editor || !editor->isVisible());

    // Shown as edited; the record keeps what the catalog said.
    QCOMPARE(beta.data().toString(), "Renamed");
    const auto* rec = RecordOf(tr->Items.NodeOf(beta));
    QCOMPARE(rec->Name(), "Beta");
    QCOMPARE(rec->Code(), "A2");
    QCOMPARE(PrintTree(tr->Items), kTree);
}

void TestWindow::doubleClickExpands()
{
    Shown s(catalog_);
    kit::TTreeView* tr = s.w.tr;
    s.w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    const QModelIndex beta = s.Index({1});
    QVERIFY(!tr->isExpanded(beta));
    // What the platform delivers for a double-click: a click, then a press
    // that comes with a double-click event (QTest's double-click alone
    // lacks the first click).
    const QPoint at = tr->visualRect(beta).center();
    QTest::mouseClick(tr->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tr->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(tr->isExpanded(beta));
    // ...and starts no editing, however long one waits.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    QVERIFY(!tr->viewport()->findChild<QLineEdit*>() || !tr->viewport()->findChild<QLineEdit*>()->isVisible());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
