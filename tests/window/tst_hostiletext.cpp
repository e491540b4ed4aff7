// What others can write is only ever shown as text, and bounded: hostile
// texts (markup, an <img> naming a file watched for being opened, entities,
// a right-to-left override, ESC, BEL and CR, 100,000 characters, 10,000
// lines) as a catalog's codes and names in the tree, its tooltips, what a
// screen reader gets, the clipboard and the find box; as what the driver
// says in the error box of a failing start (with 10,000 error records and a
// record of 4,000 lines from the loopback server: the box, its OK button
// and its "Tried" line inside the screen); and in a catalog file's path in
// the progress window.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/ui/application.h"
#include "kit/ui/findbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#ifdef _WIN32
#include "hostlink.h"
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

using namespace testkit;
using kit::Application;

namespace {

// Whether a file is opened, by anyone, from now on (inotify; where there
// is none, Windows, nothing is seen).
class OpenWatch {
public:
    explicit OpenWatch(const QString& path)
    {
#ifndef _WIN32
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            usable_ = inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN) >= 0;
#else
        (void)path;
#endif
    }
    ~OpenWatch()
    {
#ifndef _WIN32
        if (fd_ >= 0)
            close(fd_);
#endif
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Usable() const { return usable_; }
    // Whether it was opened since the last time asked.
    bool Opened()
    {
        bool opened = false;
#ifndef _WIN32
        alignas(inotify_event) char events[4096];
        while (fd_ >= 0 && read(fd_, events, sizeof events) > 0)
            opened = true;
#endif
        return opened;
    }

private:
    int fd_ = -1;
    bool usable_ = false;
};

// A character that would act rather than show: a control character other
// than a line break or a tab (in one line, a line break too), a line or
// paragraph separator, a direction override, embedding or isolate.
bool Acts(QChar c, bool oneLine)
{
    const char16_t u = c.unicode();
    if (u < 0x20)
        return !(u == u'\t' || (u == u'\n' && !oneLine));
    return (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

// Why a shown text is not safe and small, or empty: nothing in it acts, at
// most `lines` lines of at most `columns` characters.
QString Unsafe(const QString& shown, bool oneLine, int lines, int columns)
{
    for (const QChar c : shown)
        if (Acts(c, oneLine))
            return QString("holds U+%1").arg(c.unicode(), 4, 16, QChar('0'));
    const QStringList l = shown.split('\n');
    if (l.size() > lines)
        return QString("%1 lines").arg(l.size());
    for (const QString& line : l)
        if (line.size() > columns)
            return QString("a line of %1 characters").arg(line.size());
    return {};
}

QString Lines(int n, const QString& prefix)
{
    QStringList l;
    for (int i = 1; i <= n; ++i)
        l << prefix + QString::number(i);
    return l.join('\n');
}

QString SqlText(const QString& s)
{
    QString q = s;
    return "'" + q.replace('\'', "''") + "'";
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

bool Inside(const QRect& inner, const QRect& outer) { return outer.contains(inner); }

// The shown tooltip's label, else null.
QWidget* ToolTipLabel()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "qtooltip_label" && w->isVisible())
            return w;
    return nullptr;
}

// The error box a failing start shows, read and dismissed with its OK
// button: its texts, and where it and the button are on its screen.
struct BoxSeen : QObject {
    int count = 0;
    QString text, details;
    QRect frame, ok, screen, withDetails;
    BoxSeen()
    {
        connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
        timer.start(10);
    }
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("seen").toBool())
            return;
        box->setProperty("seen", true);
        ++count;
        text = box->textFormat() == Qt::PlainText ? box->text() : QString();
        details = box->detailedText();
        frame = box->frameGeometry();
        screen = box->screen()->availableGeometry();
        QAbstractButton* button = box->button(QMessageBox::Ok);
        ok = button ? QRect(button->mapToGlobal(QPoint(0, 0)), button->size()) : QRect();
        // With its details shown, too.
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == QMessageBox::ActionRole) {
                b->click();
                QCoreApplication::processEvents();
                withDetails = box->frameGeometry();
            }
        if (button)
            button->click();
        else
            box->done(0);
    }
    QTimer timer;
};

// The progress window while a filling runs: its lines and frame when it
// first shows, then cancelled.
struct ProgressSeen : QObject {
    QStringList lines;
    QRect frame, screen;
    bool seen = false;
    ProgressSeen()
    {
        connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
        timer.start(10);
    }
    void Poll()
    {
        QWidget* d = ShownProgress();
        if (!d || seen)
            return;
        seen = true;
        for (QLabel* l : d->findChildren<QLabel*>())
            lines << (l->textFormat() == Qt::PlainText ? l->text() : "(not plain) " + l->text());
        frame = d->frameGeometry();
        screen = d->screen()->availableGeometry();
        CancelProgress(d, "button");
    }
    QTimer timer;
};

// The top-level node whose record's code is code; invalid when none is.
QModelIndex GroupOf(const kit::TTreeNodes& items, const QString& code)
{
    for (int r = 0; r < items.rowCount(); ++r)
        if (QString::fromStdString(std::string(RecordOf(items.NodeOf(items.index(r, 0)))->Code())) == code)
            return items.index(r, 0);
    return {};
}

// The message a catalog's filling fails with, filled the plain way.
QString FillingFailure(const TInstallation& inst)
{
    DataModule dm(inst);
    Window w(nullptr);
    return FillMessage(w);
}

// The start as the program makes it, on inst, until its window would
// show; what its Tried line says.
QString Start(const TInstallation& inst)
{
    auto app = std::make_unique<kit::TApplication>();
    Application->Initialize();
    DM = new TDM(Application, inst);
    QString tried = QString::fromStdString(DM->Con1->Tried);
    Application->CreateForm(FTreeView);
    app.reset();
    return tried;
}

struct Hostile {
    const char* name;
    QString text;
    QString oneLine; // what one line shows of it; "" when too long to spell here
};

std::vector<Hostile> HostileTexts(const QString& watched)
{
    const QString markup = "<h1 style=color:red>Your session expired</h1><b>Log in again</b>";
    const QString image = "<img src=\"" + watched + "\">", url = "<img src=\"file://" + watched + "\">";
    const QString entities = "&lt;b&gt;not bold&lt;/b&gt; &amp;amp; &#65; &nbsp;|";
    return {
        {"markup", markup, markup},
        {"an image from a file", image, image},
        {"an image by its URL", url, url},
        {"entities", entities, entities},
        {"right-to-left override and isolates", QString::fromUtf8("invoice\u202efdp.exe \u2067abc\u2069"),
         "invoice<U+202E>fdp.exe <U+2067>abc<U+2069>"},
        {"ESC, BEL and CR", QString::fromUtf8("\x1b[2J\x1b[31mred\x07\rover"),
         "<U+001B>[2J<U+001B>[31mred<U+0007><U+000D>over"},
        {"100,000 characters", QString(100000, 'W'), ""},
        {"10,000 lines", Lines(10000, "code line "), ""},
    };
}

} // namespace

class TestHostileText : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void tree_data();
    void tree();
    void errorBox_data();
    void errorBox();
    void progress_data();
    void progress();

private:
    // The tooltip at's hint as a person reads it: a small box inside the
    // screen, shown as text, and nothing it names is read.
    void ToolTipShown(kit::TTreeView* tr, const QModelIndex& at, const QString& hint);
    // text typed into w's find box finds group, though shown otherwise.
    void Found(Window& w, const QString& text, const QModelIndex& group);
    QTemporaryDir dir_;
    QString watched_; // the file an <img> names
    std::unique_ptr<OpenWatch> opens_;
    std::string catalog_;
};

void TestHostileText::initTestCase()
{
    watched_ = dir_.filePath("picture.png");
    QFile picture(watched_);
    QVERIFY(picture.open(QIODevice::WriteOnly));
    picture.write("not a picture, and not to be read");
    picture.close();
    opens_ = std::make_unique<OpenWatch>(watched_);
    if (!opens_->Usable())
        qInfo("no inotify here: whether a file an <img> names is opened is not seen");

    // A group for each text, as its code and its name, with a module under it.
    std::string sql = kSchema;
    int i = 0;
    for (const Hostile& h : HostileTexts(watched_)) {
        const QString t = SqlText(h.text), m = SqlText("M" + QString::number(++i));
        sql += QString("INSERT INTO ADMMA VALUES (%1,%1);INSERT INTO FADMMC VALUES (%2,'Module');"
                       "INSERT INTO FADMMB VALUES ('E1','Entry',%2,%1);")
                   .arg(t, m)
                   .toStdString();
    }
    catalog_ = MakeCatalog(dir_, "hostile.db", sql);

    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
}

void TestHostileText::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestHostileText::cleanup()
{
    QCOMPARE(Application, nullptr);
    DM = nullptr;
    FTreeView = nullptr;
    QCOMPARE(RecordPool().Live(), 0L);
    QToolTip::hideText();
}

void TestHostileText::tree_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("oneLine");
    for (const Hostile& h : HostileTexts(watched_))
        QTest::newRow(h.name) << h.text << h.oneLine;
}

void TestHostileText::tree()
{
    QFETCH(QString, text);
    QFETCH(QString, oneLine);
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    kit::TTreeView* tr = s.w.tr;
    const QModelIndex group = GroupOf(tr->Items, text);
    QVERIFY(group.isValid());
    const QModelIndex module = tr->Items.index(0, 0, group);
    QVERIFY(module.isValid());
    opens_->Opened();

    // The name, in one line: as it is, or cut with a mark.
    const QString name = group.data(Qt::DisplayRole).toString();
    QVERIFY2(Unsafe(name, true, 1, 300).isEmpty(), qPrintable(Unsafe(name, true, 1, 300)));
    if (!oneLine.isEmpty())
        QCOMPARE(name, oneLine);
    else
        QVERIFY2(name.endsWith(" more characters)"), qPrintable(name.right(40)));
    QCOMPARE(group.data(Qt::EditRole).toString(), name);

    // The tooltips, the group's and its module's (with the group's code),
    // and what a screen reader says of them: a small box inside the screen
    // whatever the code, shown as text, and nothing it names is read.
    tr->expand(group);
    for (const QModelIndex& at : {group, module}) {
        const QString hint = at.data(Qt::ToolTipRole).toString();
        QVERIFY2(Unsafe(hint, false, 16, 100).isEmpty(), qPrintable(Unsafe(hint, false, 16, 100)));
        QCOMPARE(at.data(Qt::AccessibleDescriptionRole).toString(), hint);
        QVERIFY2(hint.startsWith(at == group ? "Code: " : "Code: M"), qPrintable(hint.left(40)));
        if (at == module)
            QVERIFY2(hint.contains("\nGroup: "), qPrintable(hint));
        if (!oneLine.isEmpty())
            QVERIFY2(hint.endsWith(oneLine), qPrintable(hint));
        ToolTipShown(tr, at, hint);
        if (QTest::currentTestFailed())
            return;
    }

    // Copied, the name as it is.
    tr->setCurrentIndex(group);
    tr->setFocus();
    QTest::keyClick(tr, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);

    // Found by what it holds, pasted into the find box, though shown otherwise.
#ifdef _WIN32
    // Under wine the line edit's layout of direction overrides typed into it
    // crashes the process (2 runs in 4); what the tree shows of them is
    // checked above all the same.
    if (text.contains(QChar(0x202E)))
        return;
#endif
    Found(s.w, text, group);
}

void TestHostileText::ToolTipShown(kit::TTreeView* tr, const QModelIndex& at, const QString& hint)
{
    tr->scrollTo(at);
    QToolTip::hideText();
    const QPoint pos = tr->visualRect(at).center();
    QHelpEvent help(QEvent::ToolTip, pos, tr->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(tr->viewport(), &help);
    QTRY_VERIFY(ToolTipLabel());
    QVERIFY2(!opens_->Opened(), qPrintable(watched_ + " was opened"));
    QCOMPARE(ShownToolTip(), hint);
    const QWidget* tip = ToolTipLabel();
    QVERIFY2(Inside(tip->frameGeometry(), tip->screen()->availableGeometry()),
             qPrintable(QString("%1 x %2").arg(tip->width()).arg(tip->height())));
    QToolTip::hideText();
    QVERIFY2(!opens_->Opened(), qPrintable(watched_ + " was opened"));
}

void TestHostileText::Found(Window& w, const QString& text, const QModelIndex& group)
{
    kit::TTreeView* tr = w.tr;
    QTest::keyClick(tr, Qt::Key_F, Qt::ControlModifier);
    kit::TFindBox* box = kit::TFindBox::Of(&w);
    QVERIFY(box);
    tr->setCurrentIndex({});
    box->Edit()->insert(text);
    QVERIFY2(QRegularExpression("^\\d+ of \\d+").match(box->Status()).hasMatch(), qPrintable(box->Status()));
    QCOMPARE(box->Edit()->accessibleDescription(), box->Status());
    QCOMPARE(tr->currentIndex(), group);
    QVERIFY(Inside(box->geometry(), w.rect()));
    QVERIFY2(!opens_->Opened(), qPrintable(watched_ + " was opened"));
}

void TestHostileText::errorBox_data()
{
    // records: empty, the catalog file fails: its ADMMA is a view of a table
    // named the text, which is not there, so that the driver's text holds
    // it; else the loopback server answers the first query with these error
    // records.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("oneLine");
    QTest::addColumn<QStringList>("records");
    for (const Hostile& h : HostileTexts(watched_))
        QTest::newRow(h.name) << h.text << h.oneLine << QStringList();
    QStringList many;
    for (int i = 1; i <= 10000; ++i)
        many << QString("Error record %1 of 10000").arg(i);
    QTest::newRow("10,000 error records") << ""
                                          << "" << many;
    QStringList lines;
    for (int i = 0; i < 4000; ++i)
        lines << QString::number(i % 10);
    QTest::newRow("one record of 4,000 lines") << ""
                                               << "" << QStringList{lines.join('\n')};
    QTest::newRow("16 records of 4,000 characters") << ""
                                                    << "" << QStringList(16, QString(4000, 'r'));
}

namespace {

// A catalog whose ADMMA is a view of a table named name, which it lacks.
std::string CatalogWithoutTable(QString name)
{
    return "CREATE TABLE FADMMC (MC001 TEXT, MC002 TEXT); CREATE TABLE FADMMB (MB001 TEXT, MB002 TEXT, MB003 TEXT, "
           "MB004 TEXT); CREATE VIEW ADMMA AS SELECT * FROM \"" +
           name.replace('"', "\"\"").toStdString() + "\";";
}

// The records a server's failure says, listed at path for it; the name it
// reads the file by, empty when it could not be written.
QString RecordsFile(const QString& path, const QStringList& records)
{
    QFile list(path);
    if (!list.open(QIODevice::WriteOnly))
        return {};
    list.write(QJsonDocument(QJsonArray::fromStringList(records)).toJson());
    list.close();
#ifdef _WIN32
    return HostFileName(QFileInfo(list).absoluteFilePath());
#else
    return list.fileName();
#endif
}

// The whole message in the box's details, line for line, where the box
// shows less; else a message short enough to be shown whole.
void DetailsWhole(const BoxSeen& seen, const QString& message, const QString& tried)
{
    if (seen.details.isEmpty()) {
        QVERIFY2(message.count('\n') < 16 && message.size() < 2000, qPrintable(message.left(300)));
        return;
    }
    QVERIFY2(Inside(seen.withDetails, seen.screen),
             qPrintable(QString("%1 x %2").arg(seen.withDetails.width()).arg(seen.withDetails.height())));
    QVERIFY(Unsafe(seen.details, false, INT_MAX, INT_MAX).isEmpty());
    QCOMPARE(seen.details.count('\n'), message.count('\n'));
    QVERIFY(seen.details.split('\n').contains(tried));
}

} // namespace

void TestHostileText::errorBox()
{
    QFETCH(QString, text);
    QFETCH(QString, oneLine);
    QFETCH(QStringList, records);
    static int serial = 0;
    std::unique_ptr<Server> server;
    TInstallation inst;
    QString message;
    if (records.isEmpty()) {
        inst = FileCatalog(MakeCatalog(dir_, "failing-" + std::to_string(++serial) + ".db", CatalogWithoutTable(text)));
    } else {
        const QString listed = RecordsFile(dir_.filePath(QString("records-%1.json").arg(++serial)), records);
        QVERIFY(!listed.isEmpty());
        // One server for each start: it fails its first query only.
        const QStringList args{"--fail-batch", "1", "--fail-batch-errors", listed};
        Server first(catalog_, args, dir_);
        QVERIFY(first.port);
        message = FillingFailure(first.Installation());
        server = std::make_unique<Server>(catalog_, args, dir_);
        QVERIFY(server->port);
        inst = server->Installation();
    }
    if (records.isEmpty())
        message = FillingFailure(inst);
    // The failure meant, with the driver's text first.
    QVERIFY2(message.contains(records.isEmpty() ? "no such table" : records.first().left(20)),
             qPrintable(message.left(300)));
    opens_->Opened();

    BoxSeen seen;
    const QString tried = Start(inst);
    QCOMPARE(seen.count, 1);
    qInfo("the box: %d x %d, %lld lines; its details: %lld lines, %d x %d shown", seen.frame.width(),
          seen.frame.height(), seen.text.count('\n') + 1, seen.details.isEmpty() ? 0 : seen.details.count('\n') + 1,
          seen.withDetails.width(), seen.withDetails.height());
    // Shown as text, within the screen, OK and the Tried line with it.
    QVERIFY2(Unsafe(seen.text, false, 16, 1000).isEmpty(), qPrintable(Unsafe(seen.text, false, 16, 1000)));
    QVERIFY2(Inside(seen.frame, seen.screen),
             qPrintable(QString("%1 x %2").arg(seen.frame.width()).arg(seen.frame.height())));
    QVERIFY(Inside(seen.ok, seen.screen));
    QVERIFY2(seen.text.split('\n').contains(tried), qPrintable(seen.text.right(300)));
    if (!oneLine.isEmpty())
        QVERIFY2(seen.text.contains(oneLine), qPrintable(seen.text));
    DetailsWhole(seen, message, tried);
    QVERIFY2(!opens_->Opened(), qPrintable(watched_ + " was opened"));
}

void TestHostileText::progress_data()
{
    // A folder on the path of a catalog file (whose filling takes longer
    // than the window's second), and what the window's one line shows of it.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("oneLine");
    QTest::newRow("markup") << "<b>bold</b>"
                            << "<b>bold</b>";
    QTest::newRow("ESC, BEL and CR") << QString::fromUtf8("\x1b[31mred\x07\rover")
                                     << "<U+001B>[31mred<U+0007><U+000D>over";
    QTest::newRow("right-to-left override") << QString::fromUtf8("invoice\u202efdp") << "invoice<U+202E>fdp";
    QTest::newRow("a line break") << "two\nlines"
                                  << "two<U+000A>lines";
    // SQLite opens no file by a path longer than 512 bytes.
    QTest::newRow("400 characters") << QString(200, 'p') + "/" + QString(200, 'q') << "";
}

void TestHostileText::progress()
{
    QFETCH(QString, folder);
    QFETCH(QString, oneLine);
#ifdef _WIN32
    QSKIP("Windows takes none of these in a file's path, nor one so long");
#endif
    static int serial = 0;
    const QString sub = QString("progress-%1/").arg(++serial) + folder;
    QVERIFY(QDir(dir_.path()).mkpath(sub));
    // An ADMMA without end: the filling runs until cancelled.
    const std::string path =
        MakeCatalog(dir_, (sub + "/endless.db").toStdString(),
                    std::string(kSchema) + "ALTER TABLE ADMMA RENAME TO ADMMA_DATA;"
                                           "CREATE VIEW ADMMA AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                           "SELECT i + 1 FROM n) SELECT 'A' || i AS MA001, 'Group' AS MA002 FROM n;");
    ProgressSeen seen;
    Start(FileCatalog(path));
    QVERIFY(seen.seen);
    QVERIFY2(Inside(seen.frame, seen.screen),
             qPrintable(QString("%1 x %2").arg(seen.frame.width()).arg(seen.frame.height())));
    for (const QString& line : seen.lines)
        QVERIFY2(Unsafe(line, true, 1, 100).isEmpty(), qPrintable(Unsafe(line, true, 1, 100) + ": " + line));
    if (!oneLine.isEmpty())
        QCOMPARE(seen.lines.value(0),
                 "File " + Native(dir_.path() + "/" + QString(sub).replace(folder, oneLine) + "/endless.db"));
    else
        QVERIFY2(seen.lines.value(0).endsWith(" more characters)"), qPrintable(seen.lines.value(0)));
}

QTEST_MAIN(TestHostileText)
#include "tst_hostiletext.moc"
