// Start-up as the program does it (data module, then the main window whose
// creation fills the tree, then the event loop), on catalogs that work and
// ones that fail: the standard error box, shown for real and dismissed here,
// the window hidden until the filling has ended, and closing.
#include "testkit.h"

#include "kit/ui/application.h"
#include "kit/ui/placement.h"
#include "kit/settings/settings.h"
#include "kit/sqlserver/driverkind.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <new>

using namespace testkit;
using kit::Application;

namespace {

// Every standard box shown while it exists, read and then dismissed with
// its OK button.
struct BoxWatcher : QObject {
    // The values are copied, not the box's pointer: Poll dismisses the box right after recording
    // it, and the tests read the records later.
    struct Box {
        QString text, title;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        Qt::TextFormat format;
        Qt::WindowModality modality;
        bool windowVisible; // the main window, while the box was up
    };
    BoxWatcher()
    {
        // A modal box blocks the code that raised it but runs an event loop of its own, in which
        // this timer still fires. That is how a box shown inside CreateForm gets dismissed, so the
        // watcher must exist before the call that may show one.
        connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
        timer.start(10);
    }
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The property marks a box already recorded, so that a later tick finding it still active
        // neither records it twice nor clicks again.
        if (!box || box->property("seen").toBool())
            return;
        box->setProperty("seen", true);
        // The last value is also false while FTreeView is still null, as in the tests that create
        // no main window.
        boxes.push_back({box->text(), box->windowTitle(), box->standardButtons(), box->icon(), box->textFormat(),
                         box->windowModality(), FTreeView && FTreeView->isVisible()});
        // A box without an OK button is ended as well, or the test would hang in it. Its buttons
        // are already recorded, so creationFailure can still reject it.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(0);
    }
    QTimer timer;
    std::vector<Box> boxes;
};

// Ends a loop that would otherwise never end.
struct Watchdog {
    // To be created just before Run. After 30 seconds the loop is made to return, and the checks
    // after Run then decide the result. The timer goes with the object, so it cannot end a later
    // test's loop.
    Watchdog()
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        timer.start(30000);
    }
    QTimer timer;
};

// A form or data module whose creation fails with the given failure.
int gFailure = 0;
// Throws what gFailure selects: 0 a database error, 1 a standard exception whose text already ends
// in a full stop, 2 an allocation failure, anything else a plain int, which no handler for
// std::exception catches. Tests set gFailure before creating a failing class.
[[noreturn]] void Fail()
{
    switch (gFailure) {
    case 0:
        throw kit::EDatabaseError("Login failed for the account");
    case 1:
        throw std::runtime_error("Disk full.");
    case 2:
        throw std::bad_alloc();
    default:
        throw 42;
    }
}
// The failure comes from the OnCreate handler, not from the constructor: a constructor that throws
// leaves no object, whereas here the form is whole and can outlive the failure. The flag is set
// before the throw, so a test can tell that the handler ran.
struct FailingForm : kit::TForm {
    explicit FailingForm(kit::TComponent* owner) : kit::TForm(owner)
    {
        OnCreate = [this](kit::TObject*) {
            created = true;
            Fail();
        };
    }
    bool created = false;
};
struct FailingModule : kit::TDataModule {
    explicit FailingModule(kit::TComponent* owner) : kit::TDataModule(owner)
    {
        OnCreate = [](kit::TObject*) { Fail(); };
    }
};
struct PlainForm : kit::TForm {
    using kit::TForm::TForm;
};

// The message a catalog's filling fails with, filled the plain way.
QString FillingFailure(const TInstallation& inst)
{
    // The module is declared before the window, so the window is destroyed first, as in the
    // program. No kit::TApplication is involved and no box shows: the exception arrives here
    // directly. An empty result means the filling succeeded.
    DataModule dm(inst);
    Window w(nullptr);
    QString message;
    try {
        w.FillTree();
    } catch (const std::exception& e) {
        message = QString::fromStdString(e.what());
    }
    return message;
}

} // namespace

// The slots run in the order declared, and initTestCase before them all, so the data functions can
// build their rows from the paths it sets. Each test that needs a kit::TApplication makes its own
// and must have destroyed it by the time cleanup runs.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void boxText_data();
    void boxText();
    void title_data();
    void title();
    void fitInto_data();
    void fitInto();
    void windowForEveryone();
    void creationFailure_data();
    void creationFailure();
    void onExceptionReplacesTheBox();
    void mainForm();
    void startup_data();
    void startup();
    void closing_data();
    void closing();

private:
    void WriteSettings(const QString& catalogSection);
    QTemporaryDir dir_;
    std::string good_, brokenMidway_;
    QString ini_;        // where the settings are written: the user's folder
    QStringList looked_; // every place they are looked for
    // A member, not a local of startup_data, so that it lasts from the row that names its port
    // until the test that connects to it.
    ClosedPort closed_;  // for the rows of an unreachable server
};

void TestStartup::initTestCase()
{
    // Modules appear under each group that has entries in them, so C1 is shown twice, for B1 under
    // A1 and for B3 under A2. The tree has 2 groups, 3 modules and 3 entries: 8 nodes.
    good_ = MakeCatalog(dir_, "good.db", std::string(kSchema) + R"(
        INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');
        INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
        INSERT INTO FADMMB VALUES ('B1','x','C1','A1'),('B2','y','C2','A1'),('B3','z','C1','A2');
    )");
    // FADMMB lacks MB001: the entries' query fails under the first module.
    brokenMidway_ = MakeCatalog(dir_, "midway.db", R"(
        CREATE TABLE ADMMA (MA001 TEXT, MA002 TEXT); CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT);
        CREATE TABLE FADMMB (MB002 TEXT, MB003 TEXT, MB004 TEXT);
        INSERT INTO ADMMA VALUES ('A1','Alpha'),('A2','Beta');
        INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
        INSERT INTO FADMMB VALUES ('x','C1','A1'),('y','C2','A1');
    )");
    // The program's settings come from the user's configuration folder here:
    // on Linux a private XDG one; on Windows the known folder, the run's own.
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/korvalun.ini"));
    // Set before SettingsCandidates is asked, so that the places listed below are already the
    // private ones.
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir_.filePath("system").toUtf8());
    for (const std::string& c : kit::SettingsCandidates("korvalun", "korvalun.ini"))
        looked_ << QString::fromStdString(c);
    // Index 1 below is taken as the user's folder. A change in the number of places would shift
    // that meaning, so it fails here first.
    QCOMPARE(looked_.size(), 3);
    ini_ = looked_[1];
    QVERIFY2(!QFile::exists(ini_), qPrintable(ini_ + " is there already"));
    // QFile creates a file but not the folders above it, so WriteSettings needs the folder to be
    // there.
    QVERIFY(QDir().mkpath(QFileInfo(ini_).path()));
}

void TestStartup::cleanupTestCase() { QFile::remove(ini_); }

// Runs after each row as well as each test. The application must be gone by now, and with it the
// module and window it owned, so the two globals are cleared before the next row tests them for
// null. A live record here means a tree that did not give its records back.
void TestStartup::cleanup()
{
    QCOMPARE(Application, nullptr);
    DM = nullptr;
    FTreeView = nullptr;
    QCOMPARE(RecordPool().Live(), 0L);
}

void TestStartup::WriteSettings(const QString& catalogSection)
{
    QFile f(ini_);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("[Catalog]\n" + catalogSection + "\n").toUtf8());
}

// The rule behind the rows: a full stop is added when the last character sorts after the full stop
// itself. The slash (0x2F) comes just after it (0x2E) and gets one; the hyphen (0x2D) comes just
// before and does not. An empty text stays empty.
void TestStartup::boxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letter") << "Login failed"
                            << "Login failed.";
    QTest::newRow("digit") << "error 42"
                           << "error 42.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("ellipsis") << "Wait..."
                              << "Wait...";
    QTest::newRow("slash sorts after") << "see /tmp/"
                                       << "see /tmp/.";
    QTest::newRow("colon sorts after") << "at:"
                                       << "at:.";
    QTest::newRow("question mark sorts after") << "Why?"
                                               << "Why?.";
    QTest::newRow("exclamation mark sorts before") << "Stop!"
                                                   << "Stop!";
    QTest::newRow("parenthesis sorts before") << "failed (1)"
                                              << "failed (1)";
    QTest::newRow("comma") << "a,"
                           << "a,";
    QTest::newRow("hyphen") << "a-"
                            << "a-";
    QTest::newRow("blank") << "trailing "
                           << "trailing ";
    QTest::newRow("line break") << "two\nlines\n"
                                << "two\nlines\n";
    // In UTF-8 this text ends in the byte 0xA4, negative where char is signed. Compared that way
    // it would sort before the full stop and get none, so this row and the next hold the
    // comparison to unsigned order.
    QTest::newRow("non-ASCII letter") << "Übergabe fehlgeschlagen: ä"
                                      << "Übergabe fehlgeschlagen: ä.";
    QTest::newRow("CJK") << "倉庫"
                         << "倉庫.";
    QTest::newRow("only a full stop") << "."
                                      << ".";
}

void TestStartup::boxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(kit::TApplication::ErrorBoxText(message.toStdString())), shown);
}

void TestStartup::title_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("title");

    // The first character as it is; every one after it in lower case.
    QTest::newRow("lower case") << "korvalun"
                                << "korvalun";
    QTest::newRow("capitalised") << "Korvalun"
                                 << "Korvalun";
    QTest::newRow("upper case with extension") << "KORVALUN.EXE"
                                               << "Korvalun";
    // The cut is at the first full stop, not the last: cutting only the extension would give
    // "Korva.lun".
    QTest::newRow("up to the first full stop") << "Korva.lun.bin"
                                               << "Korva";
    QTest::newRow("mixed case") << "kOrVaLuN"
                                << "korvalun";
    QTest::newRow("one letter") << "k"
                                << "k";
    QTest::newRow("one capital") << "K.exe"
                                 << "K";
    QTest::newRow("digits and underscore") << "tst_STARTUP2"
                                           << "tst_startup2";
    QTest::newRow("non-ASCII lower case") << "ärger.bin"
                                          << "ärger";
    QTest::newRow("non-ASCII upper case") << "ÄRGER.BIN"
                                          << "Ärger";
    // Such a character takes two UTF-16 units, so counting units would split it. The first one
    // stays a capital, the second is lowered, and so is the X.
    QTest::newRow("first character beyond 16 bits kept whole") << "𐐀𐐀X"
                                                               << "𐐀𐐨x";
    QTest::newRow("later ones beyond 16 bits lowered") << "𐐨𐐀"
                                                       << "𐐨𐐨";
    QTest::newRow("starts with a full stop") << ".hidden"
                                             << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestStartup::title()
{
    QFETCH(QString, fileName);
    QFETCH(QString, title);
    QCOMPARE(QString::fromStdString(kit::TApplication::TitleFromFileName(fileName.toStdString())), title);
}

// The expected rule: the size shrinks only where the area is smaller, then the window moves just
// far enough to lie inside. For the scaled screen, 960 - 696 gives the left edge 264 and 600 - 480
// the top 120.
void TestStartup::fitInto_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("placed");

    const QRect designed(303, 189, 696, 480);
    QTest::newRow("fits: kept") << QRect(0, 0, 1280, 1024) << designed;
    QTest::newRow("exactly fits") << QRect(303, 189, 696, 480) << designed;
    // 1920 x 1200 at 200 %: 960 x 600 in the toolkit's pixels.
    QTest::newRow("scaled screen: moved") << QRect(0, 0, 960, 600) << QRect(264, 120, 696, 480);
    QTest::newRow("panel at the top: moved down") << QRect(0, 200, 1280, 824) << QRect(303, 200, 696, 480);
    // The width is cut to 640, which leaves 0 as the only left edge. The top stays, since 189 +
    // 480 = 669 is within 1024.
    QTest::newRow("too narrow: shrunk and moved") << QRect(0, 0, 640, 1024) << QRect(0, 189, 640, 480);
    QTest::newRow("too small both ways") << QRect(0, 0, 640, 400) << QRect(0, 0, 640, 400);
    // This area ends where x = 0 begins, so the window's left edge goes to 0 - 696 = -696.
    // Coordinates below zero are ordinary on a screen left of the main one.
    QTest::newRow("second screen on the left") << QRect(-1280, 0, 1280, 1024) << QRect(-696, 189, 696, 480);
    QTest::newRow("no screen: kept") << QRect() << designed;
}

void TestStartup::fitInto()
{
    QFETCH(QRect, area);
    QFETCH(QRect, placed);
    const QRect got = kit::FitInto(QRect(303, 189, 696, 480), area);
    QCOMPARE(got, placed);
    // Whatever the row expects, the result must lie wholly inside the area. An empty area can
    // contain nothing, hence the exception for it.
    QVERIFY(area.isEmpty() || area.contains(got));
}

void TestStartup::windowForEveryone()
{
    // What a screen reader announces, and the window's own icon.
    Window w(nullptr);
    struct Expected {
        QObject* control;
        QAccessible::Role role;
        QString name;
    };
    for (const Expected& e :
         {Expected{w.tr, QAccessible::Tree, "Catalog"}, Expected{w.Splitter1, QAccessible::Splitter, "Catalog width"},
          Expected{w.Panel1, QAccessible::Pane, "Panel1"}}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(e.control);
        QVERIFY2(a, qPrintable(e.control->objectName()));
        QCOMPARE(a->role(), e.role);
        QCOMPARE(a->text(QAccessible::Name), e.name);
    }
    QVERIFY(!QAccessible::queryAccessibleInterface(w.tr)->text(QAccessible::Description).isEmpty());
    QVERIFY(QFile::exists(":/korvalun/korvalun.svg"));
    const QPixmap icon = w.windowIcon().pixmap(32, 32);
    // Skips only when Qt cannot read SVG at all. With SVG support a null icon still fails at the
    // next check.
    if (icon.isNull() && !QImageReader::supportedImageFormats().contains("svg"))
        QSKIP("Qt's SVG plugins are not in this Qt (libqt6svg6 on Debian): the window has Qt's own icon");
    QVERIFY(!icon.isNull());
    // One pixel near the middle of the top edge stands for the picture. Its colour is written out
    // here, so a change to the drawing in korvalun.svg may need one here.
    QCOMPARE(icon.toImage().pixelColor(16, 2), QColor("#2f5d8a"));
    // Placed as designed where that fits the screen (the suites' offscreen
    // one is 1280 x 1024), else inside its available area.
    const QRect area = kit::AvailableArea(QPoint(303, 189));
    // Qt's size() leaves out the window frame while pos() includes it. The designed 696 x 480
    // counts a frame of 8 by 27, so the widget itself is 688 x 453 and the sum gives the designed
    // size again.
    const QRect frame(w.pos(), w.size() + QSize(8, 27));
    if (area.contains(QRect(303, 189, 696, 480)))
        QCOMPARE(frame, QRect(303, 189, 696, 480));
    else
        QVERIFY2(
            area.contains(frame),
            qPrintable(QString("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
}

void TestStartup::creationFailure_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("module");
    QTest::addColumn<QString>("text");

    QTest::newRow("database error in a form") << 0 << false << "Login failed for the account.";
    QTest::newRow("standard exception ending in a full stop") << 1 << false << "Disk full.";
    // The text is what libstdc++ returns from bad_alloc's what(), plus the full stop the box adds.
    // Another standard library may word it differently.
    QTest::newRow("out of memory") << 2 << false << "std::bad_alloc.";
    QTest::newRow("not an exception class") << 3 << false << "Unknown failure.";
    QTest::newRow("database error in a data module") << 0 << true << "Login failed for the account.";
}

// A failure in OnCreate is reported in one box and goes no further: CreateForm returns normally,
// and the object stays, owned by the application. A form that failed still becomes the main form;
// a data module does not.
void TestStartup::creationFailure()
{
    QFETCH(int, failure);
    QFETCH(bool, module);
    QFETCH(QString, text);
    gFailure = failure;
    kit::TApplication app;
    app.Initialize();
    QVERIFY(!app.Title.empty());
    BoxWatcher watcher;
    FailingForm* form = nullptr;
    FailingModule* dataModule = nullptr;
    if (module)
        app.CreateForm(dataModule);
    else
        app.CreateForm(form);

    QCOMPARE(int(watcher.boxes.size()), 1);
    const BoxWatcher::Box& box = watcher.boxes[0];
    QCOMPARE(box.text, text);
    QCOMPARE(box.title, QString::fromStdString(app.Title));
    QCOMPARE(box.buttons, QMessageBox::Ok);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(box.modality, Qt::ApplicationModal);
    // Creation completed all the same.
    if (module) {
        QVERIFY(dataModule);
        QCOMPARE(app.MainForm(), nullptr);
    } else {
        QVERIFY(form && form->created);
        QCOMPARE(app.MainForm(), form);
        QVERIFY(!form->isVisible());
    }
    QCOMPARE(app.ComponentCount(), 1);
}

void TestStartup::onExceptionReplacesTheBox()
{
    gFailure = 0;
    kit::TApplication app;
    app.Initialize();
    BoxWatcher watcher;
    kit::TObject* sender = nullptr;
    QString message;
    // Set before CreateForm, since the failure is reported during that call.
    app.OnException = [&](kit::TObject* s, const std::exception_ptr& e) {
        sender = s;
        message = QString::fromStdString(kit::TApplication::ExceptionMessage(e));
    };
    FailingForm* form = nullptr;
    app.CreateForm(form);
    QCOMPARE(sender, static_cast<kit::TObject*>(form));
    // No full stop at the end: ExceptionMessage gives the bare text, and ErrorBoxText is what adds
    // one.
    QCOMPARE(message, "Login failed for the account");
    // The watcher has a second use here: should a box show after all, it is dismissed and fails
    // this check instead of blocking the test.
    QVERIFY(watcher.boxes.empty());
}

void TestStartup::mainForm()
{
    kit::TApplication app;
    app.Initialize();
    FailingModule* module = nullptr;
    PlainForm *first = nullptr, *second = nullptr;
    gFailure = 1;
    BoxWatcher watcher; // the module's failure
    app.CreateForm(module);
    QCOMPARE(app.MainForm(), nullptr);
    app.CreateForm(first);
    app.CreateForm(second);
    QCOMPARE(app.MainForm(), first);
    // Owned by the application, newest last.
    QCOMPARE(app.ComponentCount(), 3);
    QCOMPARE(app.Components(2), second);
}

void TestStartup::startup_data()
{
    QTest::addColumn<QString>("settings"); // the [Catalog] section; "-": no korvalun.ini at all
    QTest::addColumn<QString>("driver");   // what the box's driver text holds ("*": any); empty: no box
    QTest::addColumn<QString>("after");    // the box's text after the driver's; empty: the driver's alone
    QTest::addColumn<QString>("tree");

    // Paths as the messages write them for a person ("\\" on Windows).
    const auto n = [](const QString& p) { return QDir::toNativeSeparators(p); };
    const QString ini = n(ini_);
    const QString good = QString::fromStdString(good_), midway = QString::fromStdString(brokenMidway_);
    // On Windows the default driver ("SQL Server", or what stands in for it)
    // says a server's failure in its own words.
    const QString unreachable = kit::DefaultServerDriver() == "FreeTDS" ? "Unable to connect" : "*";
    const QString port = QString::number(closed_.Port());
    QTest::newRow("catalog file")
        << "File=" + good << ""
        << ""
        << "0|A1|Alpha\n  1|C1|One\n    2|B1|x\n  1|C2|Two\n    2|B2|y\n0|A2|Beta\n  1|C1|One\n    2|B3|z\n";
    // The groups are read and A1 and its first module are already in the tree when the entries'
    // query fails. Those two nodes stay, and A2 is never reached.
    QTest::newRow("catalog fails midway")
        << "File=" + midway << "MB001"
        << "Tried the catalog file " + n(midway) + ChosenFileDriverText() + ", as " + ini + " says."
        << "0|A1|Alpha\n  1|C1|One\n";
    QTest::newRow("server unreachable") << "Server=127.0.0.1," + port << unreachable
                                        << "Tried server \"127.0.0.1," + port + "\", catalog \"KORVALUN\"" +
                                               ChosenDriverText() + ", as " + ini + " says."
                                        << "";
    // A relative name is taken from the folder of korvalun.ini, not from the current one, and the
    // messages give the full path.
    QTest::newRow("catalog file missing")
        << "File=absent.db"
        << "The catalog file " + n(QFileInfo(ini_).path() + "/absent.db") + " does not exist"
        << "Tried the catalog file " + n(QFileInfo(ini_).path() + "/absent.db") + ChosenFileDriverText() + ", as " +
               ini + " says."
        << "";
    QTest::newRow("catalog file is a folder")
        << "File=" + dir_.path() << "The catalog file " + n(dir_.path()) + " is a folder, not a regular file"
        << "Tried the catalog file " + n(dir_.path()) + ChosenFileDriverText() + ", as " + ini + " says."
        << "";
    // Refused while the settings are read, before anything is tried, so the box has no "Tried"
    // part and the third column is empty.
    QTest::newRow("settings with a typo")
        << "Fiel=x.db" << ini + ", line 2: unknown key \"Fiel\" in [Catalog] (known: Server, Database, File)"
        << ""
        << "";
    QTest::newRow("settings adding keys")
        << "Database=K}};APP=INJ;UID=sa;PWD=x;{"
        << ini + ", line 2: [Catalog] Database holds '}', which no ODBC driver carries safely in a connection string"
        << ""
        << "";
    QTest::newRow("no settings file") << "-" << unreachable
                                      << "Tried server \"localhost\", catalog \"KORVALUN\"" + ChosenDriverText() +
                                             ", the defaults: no korvalun.ini was found (looked for " +
                                             n(looked_.join(", ")) + ")."
                                      << "";
}

namespace {

// The error box's text the settings now written lead to, empty when the
// filling succeeds (driver empty): the driver's text first and whole
// (driver, or any for "*"), then what was tried (after, when given).
QString ExpectedBoxText(const QString& driver, const QString& after)
{
    // Driver wording differs between systems, so the expected text is not written out in full: the
    // same filling is run once without an application, and the box must later show exactly what
    // that produced.
    if (driver.isEmpty())
        return {};
    QString text =
        QString::fromStdString(kit::TApplication::ErrorBoxText(FillingFailure(TInstallation::Load()).toStdString()));
    // QVERIFY2 and QCOMPARE return without a value when they fail, which a function returning
    // QString does not allow. Inside the lambda they leave only the lambda, so the caller has to
    // ask whether the test has failed.
    [&] {
        QVERIFY2(driver == "*" || text.contains(driver, Qt::CaseInsensitive), qPrintable(text));
        // ErrorBoxText is applied to the expected text too, since the ending decides: the typo's
        // message ends in a parenthesis and stays as it is, the one ending in "connection string"
        // gets a full stop.
        if (after.isEmpty())
            QCOMPARE(text, QString::fromStdString(kit::TApplication::ErrorBoxText(driver.toStdString())));
        else
            QVERIFY2(text.endsWith("\n" + after) && !text.startsWith("Tried"), qPrintable(text));
    }();
    return text;
}

// The one error box of a start: text, the program's title, critical, and
// shown while the window was not.
void ErrorBoxWhileHidden(const BoxWatcher::Box& box, const QString& text)
{
    QCOMPARE(box.text, text);
    QCOMPARE(box.title, QString::fromStdString(Application->Title));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!box.windowVisible);
}

} // namespace

void TestStartup::startup()
{
    QFETCH(QString, settings);
    QFETCH(QString, driver);
    QFETCH(QString, after);
    QFETCH(QString, tree);
    if (settings == "-")
        QFile::remove(ini_);
    else
        WriteSettings(settings);
    // Has to follow the writing of the settings, which it loads, and comes before the application
    // exists, so that its own module and window are gone when the real start begins.
    const QString expectedText = ExpectedBoxText(driver, after);
    if (QTest::currentTestFailed())
        return;

    auto app = std::make_unique<kit::TApplication>();
    Application->Initialize();
    BoxWatcher watcher;
    Application->CreateForm(DM);
    QVERIFY(!DM->Con1->Connected());
    QCOMPARE(Application->MainForm(), nullptr);
    std::vector<bool> visibleAtCommand;
    // Hooked in between the two CreateForm calls: the module must exist, and the filling, which
    // sends the commands, happens while the window is created.
    DM->Con1->OnCommand = [&](std::string_view) { visibleAtCommand.push_back(FTreeView && FTreeView->isVisible()); };
    Application->CreateForm(FTreeView);

    // Filled while hidden; at most one box, also while hidden.
    QCOMPARE(Application->MainForm(), FTreeView);
    QVERIFY(!FTreeView->isVisible());
    QCOMPARE(std::count(visibleAtCommand.begin(), visibleAtCommand.end(), true), 0);
    // Guards the check above: with no command seen, a count of zero would prove nothing. Rows that
    // expect an empty tree may have sent none.
    QVERIFY(tree.isEmpty() || !visibleAtCommand.empty());
    QCOMPARE(int(watcher.boxes.size()), driver.isEmpty() ? 0 : 1);
    if (!driver.isEmpty())
        ErrorBoxWhileHidden(watcher.boxes[0], expectedText);
    QCOMPARE(PrintTree(FTreeView->tr->Items), tree);

    // The window opens with what was filled; closing it ends the loop.
    const int nodes = FTreeView->tr->Items.Count();
    bool shown = false;
    int rows = -1;
    // Fires only once Run has started the event loop, so the window is looked at as the person
    // would first see it. If it never runs, shown stays false and rows stays -1, and the checks
    // fail.
    QTimer::singleShot(0, FTreeView, [&] {
        shown = FTreeView->isVisible();
        rows = FTreeView->tr->model() ? FTreeView->tr->model()->rowCount() : -1;
        FTreeView->close();
    });
    Watchdog watchdog;
    Application->Run();
    QVERIFY(shown);
    QCOMPARE(rows, FTreeView->tr->Items.TopCount());
    QCOMPARE(int(watcher.boxes.size()), driver.isEmpty() ? 0 : 1);
    QCOMPARE(RecordPool().Live(), 0L);
    // Closing frees the records but leaves the nodes, so after Run the tree can be counted but its
    // nodes' records must not be used.
    QCOMPARE(FTreeView->tr->Items.Count(), nodes);

    // The window goes first, while the data module is still there.
    bool moduleAtWindowsEnd = false;
    // Connected before the reset that destroys both. The flag turns true only if the module and
    // its connection are still there when the window goes.
    QObject::connect(FTreeView, &QObject::destroyed, [&] { moduleAtWindowsEnd = DM && DM->Con1; });
    app.reset();
    QVERIFY(moduleAtWindowsEnd);
}

void TestStartup::closing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("its close") << "close";
    QTest::newRow("closed twice") << "twice";
    QTest::newRow("the application quits") << "quit";
}

void TestStartup::closing()
{
    QFETCH(QString, how);
    WriteSettings("File=" + QString::fromStdString(good_));
    auto app = std::make_unique<kit::TApplication>();
    Application->Initialize();
    Application->CreateForm(DM);
    Application->CreateForm(FTreeView);
    const long records = RecordPool().Live();
    // One record for each node, so the pool's count can stand for the tree in the checks below.
    QCOMPARE(records, long(FTreeView->tr->Items.Count()));
    QVERIFY(records > 0);
    int closes = 0;
    long aliveAtClose = -1;
    // The wrapper replaces the window's own handler, so that one is kept and called at the end.
    // The records are counted before it runs, to show that none were freed before the close was
    // announced.
    auto formClose = FTreeView->OnClose;
    FTreeView->OnClose = [&](kit::TObject* s, kit::TCloseAction& a) {
        ++closes;
        aliveAtClose = RecordPool().Live();
        formClose(s, a);
    };
    QTimer::singleShot(0, FTreeView, [&] {
        if (how == "quit") {
            QCoreApplication::quit();
        } else {
            FTreeView->close();
            if (how == "twice")
                FTreeView->close();
        }
    });
    Watchdog watchdog;
    Application->Run();
    // One close is announced in each row: the second close() of "twice" adds none, and quitting
    // the application still goes through the window's OnClose.
    QCOMPARE(closes, 1);
    QCOMPARE(aliveAtClose, records);
    QCOMPARE(RecordPool().Live(), 0L);
    QVERIFY(!FTreeView->isVisible());
    QVERIFY(Application->Terminated());
    // Last, because the checks above still use the window and Application, which end here.
    app.reset();
}

// Creates the one QApplication that windows and boxes need. It lasts for the whole run, while each
// test's kit::TApplication comes and goes within it.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
