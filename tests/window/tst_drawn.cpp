// What the window system shows of the tree is what the tree holds: the main
// window started as the program starts it, on a catalog whose names need
// fonts other than the window's, a row clicked, Right and Down pressed;
// then the rows down to the current one and the panel beside, as the
// window system has them, are those drawn afresh, and Qt never found a
// paint left unfinished.
// A paint that fails midway (a font's first load faulting inside the
// window system's paint message, whose dispatcher swallows the fault)
// leaves its painter open, and from then on nothing the tree draws reaches
// the screen.
#include "testkit.h"

#include "kit/settings/settings.h"
#include "kit/ui/application.h"

#include <QFile>
#include <QMutex>
#include <QScreen>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace testkit;
using kit::Application;

namespace {

// Qt's complaints of a paint left unfinished, from any thread.
QMutex complaintsLock;
QStringList complaints;
QtMessageHandler previousHandler = nullptr;

void Record(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains("endPaint() called with active painter") || message.contains("being painted")) {
        const QMutexLocker lock(&complaintsLock);
        complaints << message;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

QStringList Complaints()
{
    const QMutexLocker lock(&complaintsLock);
    return complaints;
}

// The rows from the top down to the current one: where the keys went. The
// rows below are not drawn again here, which would load their fonts (the
// emoji's) outside the window system's paint message.
QRect UpToCurrent(const kit::TTreeView& tree)
{
    return QRect(0, 0, tree.viewport()->width(), tree.visualRect(tree.currentIndex()).bottom() + 1);
}

// That part of a widget as the window system holds it, read back from the
// top-level window, not drawn again.
QImage OnScreen(const QWidget* widget, const QRect& part)
{
    const QWidget* top = widget->window();
    const QPoint at = widget->mapTo(top, part.topLeft());
    const QPixmap shot = top->screen()->grabWindow(top->winId(), at.x(), at.y(), part.width(), part.height());
    return shot.toImage().convertToFormat(QImage::Format_RGB32);
}

// That part drawn now, from what the widget holds.
QImage Fresh(QWidget* widget, const QRect& part)
{
    return widget->grab(part).toImage().convertToFormat(QImage::Format_RGB32);
}

// The rows whose pixels differ, as "row N (name)" where a row is there.
QString RowsThatDiffer(const kit::TTreeView& tree, const QImage& shown, const QImage& fresh)
{
    if (shown.size() != fresh.size())
        return QString("the sizes: %1x%2 shown, %3x%4 drawn")
            .arg(shown.width())
            .arg(shown.height())
            .arg(fresh.width())
            .arg(fresh.height());
    QStringList rows;
    for (int y = 0; y < shown.height(); ++y) {
        if (std::equal(shown.constScanLine(y), shown.constScanLine(y) + shown.bytesPerLine(), fresh.constScanLine(y)))
            continue;
        const QModelIndex at = tree.indexAt(QPoint(tree.viewport()->width() / 2, y));
        const QString row = at.isValid() ? at.data().toString() : QString("below the rows");
        if (rows.isEmpty() || rows.last() != row)
            rows << row;
    }
    return rows.join(", ");
}

// What the window system shows otherwise than drawn now, of the tree's rows
// down to the current one and of the panel beside; empty when nothing.
QString Stale(const kit::TTreeView& tree, QWidget* panel)
{
    QWidget* viewport = tree.viewport();
    const QRect rows = UpToCurrent(tree);
    const QImage shown = OnScreen(viewport, rows);
    const QImage fresh = Fresh(viewport, rows);
    QStringList stale;
    if (shown != fresh)
        stale << "the rows " + RowsThatDiffer(tree, shown, fresh);
    if (OnScreen(panel, panel->rect()) != Fresh(panel, panel->rect()))
        stale << "the panel";
    return stale.join("; ");
}

// The current node's name and its parent's, and whether that parent is expanded.
QString Held(const kit::TTreeView& tree)
{
    const QModelIndex current = tree.currentIndex();
    return QString("%1 under %2 (%3)")
        .arg(current.data().toString(), current.parent().data().toString(),
             tree.isExpanded(current.parent()) ? "expanded" : "collapsed");
}

// Whether a widget has been sent a paint event.
struct Painted : QObject {
    explicit Painted(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        seen = seen || e->type() == QEvent::Paint;
        return false;
    }
    bool seen = false;
};

// The memory a program that has run for a while leaves: its small blocks in
// use, and freed ones that held text. Qt's GDI font engine as released
// reads past the block it takes for a font's outline metrics where the font
// has none (a colour emoji font under wine) and takes what it finds there
// for an offset: text there faults, as it did in the program, where this
// suite's own heap would leave pointers into memory that happens to be
// mapped, and nothing would show.
class ProgramHeap {
public:
    ProgramHeap()
    {
        used_.reserve(kUsed);
        for (int i = 0; i < kUsed; ++i)
            used_.push_back(std::malloc(16));
        Freed('A');
    }
    // The text wiped: Qt reads there again where its first load failed.
    ~ProgramHeap()
    {
        for (void* b : used_)
            std::free(b);
        Freed(0);
    }
    ProgramHeap(const ProgramHeap&) = delete;
    ProgramHeap& operator=(const ProgramHeap&) = delete;

private:
    static void Freed(char fill)
    {
        std::vector<void*> blocks(kFreed);
        for (void*& b : blocks) {
            b = std::malloc(kFreedSize);
            std::memset(b, fill, kFreedSize);
        }
        for (void* b : blocks)
            std::free(b);
    }
    static constexpr int kUsed = 200000;
    static constexpr int kFreed = 2000;
    static constexpr std::size_t kFreedSize = 4000;
    std::vector<void*> used_;
};

// Groups that draw with the window's font, then ones that need others: CJK
// and an emoji, on screen from the first paint. The first row is plain, so
// that the height of the rows, measured on it alone, loads no other font.
const char* const kRows = R"(
    INSERT INTO ADMMA VALUES ('A1','Controlling'),('A2','Purchasing'),('A3','倉庫'),('A4','📦 Versand'),
      ('A5','Réclamations'),('A6','Planning');
    INSERT INTO FADMMC VALUES ('C1','Prices'),('C2','Suppliers');
    INSERT INTO FADMMB VALUES ('B1','Create','C1','A1'),('B2','List','C2','A1'),('B3','Print','C1','A4');
)";

} // namespace

class TestDrawn : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void clickRightDown();

private:
    void Start();
    void Stop();
    std::unique_ptr<kit::TApplication> app_;
    std::unique_ptr<ProgramHeap> heap_;
    QTemporaryDir dir_;
    QString ini_;
};

void TestDrawn::initTestCase()
{
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/korvalun.ini"));
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir_.filePath("system").toUtf8());
    ini_ = QString::fromStdString(kit::SettingsCandidates("korvalun", "korvalun.ini").at(1));
    QVERIFY(QDir().mkpath(QFileInfo(ini_).path()));
    const std::string file = MakeCatalog(dir_, "drawn.db", std::string(kSchema) + kRows);
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(("[Catalog]\nFile=" + file + "\n").c_str());
    previousHandler = qInstallMessageHandler(Record);
}

void TestDrawn::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    QFile::remove(ini_);
}

void TestDrawn::cleanup() { Stop(); }

// As the program starts: the data module, then the window, filled while created.
void TestDrawn::Start()
{
    app_ = std::make_unique<kit::TApplication>();
    Application->Initialize();
    Application->CreateForm(DM);
    Application->CreateForm(FTreeView);
    heap_ = std::make_unique<ProgramHeap>(); // before the first paint
    // Clicked once it shows, as a person does.
    const Painted painted(FTreeView->tr->viewport());
    FTreeView->show();
    FTreeView->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FTreeView));
    QVERIFY(QTest::qWaitFor([&] { return painted.seen; }));
    heap_.reset();
    QTest::qWait(100);
}

void TestDrawn::Stop()
{
    app_.reset();
    heap_.reset();
    DM = nullptr;
    FTreeView = nullptr;
}

// Nothing here measures the rows' names before the window's first paint
// does: where a font's first load is what fails, that load must be the
// paint's, as it is in the program.
void TestDrawn::clickRightDown()
{
    Start();
    kit::TTreeView& tree = *FTreeView->tr;
    const QModelIndex first = tree.model()->index(0, 0);
    const QRect row = tree.visualRect(first);
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(row.left() + 10, row.center().y()));
    QTest::keyClick(&tree, Qt::Key_Right);
    QTest::keyClick(&tree, Qt::Key_Down);
    QCOMPARE(Held(tree), QString("Prices under Controlling (expanded)"));

    // The window system has it once Qt has painted and flushed what changed;
    // a stale copy stays stale however long one waits.
    QString stale = Stale(tree, FTreeView->Panel1);
    for (int i = 0; i < 50 && !stale.isEmpty(); ++i) {
        QTest::qWait(100);
        stale = Stale(tree, FTreeView->Panel1);
    }
    Stop(); // a painter left open is told as its device goes
    QVERIFY2(stale.isEmpty(), qPrintable("the screen is not what the window holds: " + stale));
    QCOMPARE(Complaints(), QStringList());
}

QTEST_MAIN(TestDrawn)
#include "tst_drawn.moc"
