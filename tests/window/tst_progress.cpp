// The progress window of a long filling, at start-up as the program runs
// it, over the loopback TDS server made slow with its latency and trickle
// switches: when it appears (also while the login or a query runs) and when
// not, what it counts, Cancel (its button, Esc, closing it), which ends the
// filling without an error box and leaves the window with the nodes filled
// so far, and the timeouts, which bound the whole login and each query.
#include "tdsfixture.h"
#include "testkit.h"

#include "kit/ui/application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QtTest>

#include <cstdio>

using namespace testkit;
using kit::Application;

namespace {

// What the progress window showed, seen from a timer that runs whenever the
// filling lets events through; it also dismisses error boxes and, once the
// window has counted far enough, cancels the way it is told.
struct Observer : QObject {
    QString how;      // "button", "esc", "close", or "" for never
    int cancelAt = 3; // top-level entries done before cancelling; -1: at first sight
    qint64 cancelledMs = -1;
    QElapsedTimer clock;
    qint64 firstSeenMs = -1;
    qint64 hiddenMs = -1;         // when the progress window went off the screen
    QStringList lines;            // the last lines seen
    QList<QStringList> snapshots; // every distinct set of lines, in order
    QList<QPoint> bars;           // the bar's value and maximum at each
    QString barName;
    QStringList boxes;
    bool progressAtBox = false;
    bool cancelled = false;
    int nodesAtCancel = -1;

    Observer()
    {
        clock.start();
        connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
        timer.start(10);
    }
    void Poll()
    {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes << box->text();
            progressAtBox = progressAtBox || ShownProgress();
            box->button(QMessageBox::Ok)->click();
            return;
        }
        QWidget* d = ShownProgress();
        if (!d || cancelled)
            return;
        if (firstSeenMs < 0) {
            firstSeenMs = clock.elapsed();
            d->installEventFilter(this);
        }
        QStringList now;
        for (QLabel* l : d->findChildren<QLabel*>())
            now << l->text();
        const auto* bar = d->findChild<QProgressBar*>();
        if (now != lines) {
            snapshots << now;
            bars << (bar ? QPoint(bar->value(), bar->maximum()) : QPoint(-1, -1));
            barName = bar ? bar->accessibleName() : QString();
        }
        lines = now;
        if (how.isEmpty() || (cancelAt >= 0 && TopDone(now) < cancelAt))
            return;
        cancelled = true;
        cancelledMs = clock.elapsed();
        nodesAtCancel = NodesShown(now);
        CancelProgress(d, how);
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if ((e->type() == QEvent::Hide || e->type() == QEvent::Destroy) && hiddenMs < 0)
            hiddenMs = clock.elapsed();
        return false;
    }
    static int TopDone(const QStringList& l) { return l.size() > 1 ? l[1].section(' ', 0, 0).toInt() : -1; }
    static int NodesShown(const QStringList& l) { return l.size() > 2 ? l[2].section(' ', 0, 0).toInt() : -1; }
    QTimer timer;
};

} // namespace

class TestProgress : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void progress_data();
    void progress();

private:
    QTemporaryDir dir_;
    std::string catalog_;
    std::string endless_; // a catalog file whose ADMMA has no end
    QString full_;        // the whole tree, printed
};

void TestProgress::initTestCase()
{
    realm = new Realm;
    QVERIFY2(realm->Start(), "the private Kerberos realm did not start");
    // Twelve groups of one module and one entry: 25 queries.
    std::string sql = kSchema;
    for (int i = 1; i <= 12; ++i) {
        char n[3];
        std::snprintf(n, sizeof n, "%02d", i);
        const std::string a = std::string("A") + n, c = std::string("C") + n;
        sql += "INSERT INTO ADMMA VALUES ('" + a + "','Group " + a + "');";
        sql += "INSERT INTO FADMMC VALUES ('" + c + "','Module " + c + "');";
        sql += "INSERT INTO FADMMB VALUES ('B" + a.substr(1) + "','Entry','" + c + "','" + a + "');";
    }
    catalog_ = MakeCatalog(dir_, "slow.db", sql);
    endless_ = MakeCatalog(dir_, "endless.db",
                           sql + "ALTER TABLE ADMMA RENAME TO ADMMA_DATA;"
                                 "CREATE VIEW ADMMA AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                 "SELECT i + 1 FROM n) SELECT 'A' || i AS MA001, 'Group' AS MA002 FROM n;");
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    QCOMPARE(FillMessage(w), QString());
    full_ = PrintTree(w.tr->Items);
    QCOMPARE(w.tr->Items.Count(), 36);
}

void TestProgress::cleanupTestCase()
{
    if (realm)
        realm->Stop();
    delete realm;
    realm = nullptr;
}

void TestProgress::cleanup()
{
    QCOMPARE(Application, nullptr);
    DM = nullptr;
    FTreeView = nullptr;
    QCOMPARE(RecordPool().Live(), 0L);
}

void TestProgress::progress_data()
{
    QTest::addColumn<int>("latencyMs");  // -1: the catalog file itself, no server; -2: the endless one
    QTest::addColumn<QString>("cancel"); // how, or "" for never
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("window");     // whether a progress window shows
    QTest::addColumn<QString>("failure"); // what the one error box says; "" for none
    QTest::addColumn<int>("cancelAt");    // top-level entries done before cancelling; -1: at first sight
    QTest::addColumn<int>("timeout");     // seconds, for the login and for each query

    // 25 answers of 150 ms, and the login's: about 4 s.
    QTest::newRow("cancel button") << 150 << "button" << QStringList() << true << "" << 3 << 30;
    QTest::newRow("Esc") << 150 << "esc" << QStringList() << true << "" << 3 << 30;
    QTest::newRow("closing it") << 150 << "close" << QStringList() << true << "" << 3 << 30;
    QTest::newRow("slow, to the end") << 150 << "" << QStringList() << true << "" << 3 << 30;
    QTest::newRow("fast") << 0 << "button" << QStringList() << false << "" << 3 << 30;
    QTest::newRow("catalog file") << -1 << "button" << QStringList() << false << "" << 3 << 30;
    QTest::newRow("login refused at once")
        << 150 << "button" << QStringList{"--refuse-login"} << false << "Login failed" << 3 << 30;
    // The window goes before the box comes.
    QTest::newRow("failure after it appeared")
        << 150 << "" << QStringList{"--fail-batch", "20"} << true << "Invalid column name" << 3 << 30;

    // The window while the login or a query runs, however slowly the bytes
    // come, Cancel there, and the login's and each query's bound on the whole.
    QTest::newRow("slow login, cancelled in it") << 600 << "button" << QStringList() << true << "" << -1 << 30;
    QTest::newRow("trickling login, past its timeout") << 0 << "" << QStringList{"--trickle", "50/0.5"} << true
                                                       << "The login did not finish within 3 seconds" << 3 << 3;
    QTest::newRow("trickling login, cancelled in it")
        << 0 << "esc" << QStringList{"--trickle", "50/0.5"} << true << "" << -1 << 30;
    QTest::newRow("trickling query, past its timeout")
        << 0 << "" << QStringList{"--trickle", "50/0.5", "--trickle-after-login"} << true
        << "The query did not finish within 2 seconds" << 3 << 2;
    QTest::newRow("trickling query, cancelled in it")
        << 0 << "button" << QStringList{"--trickle", "50/0.5", "--trickle-after-login"} << true << "" << -1 << 30;
    // A catalog file's query that never ends (an endless view): the same.
    QTest::newRow("endless view, past its timeout")
        << -2 << "" << QStringList() << true << "The query did not finish within 2 seconds" << 3 << 2;
    QTest::newRow("endless view, cancelled in it") << -2 << "button" << QStringList() << true << "" << -1 << 30;
}

namespace {

// The window counting up, never back, and never past the nodes the tree
// holds.
void CountsUp(const Observer& seen, int nodes)
{
    int done = -1, shown = -1;
    // The bar counts what the text counts, of the count the first
    // query gave; busy until then.
    QCOMPARE(seen.barName, "Top-level entries done");
    for (qsizetype k = 0; k < seen.snapshots.size(); ++k)
        if (seen.snapshots[k].value(1).endsWith(" of 12 top-level entries"))
            QCOMPARE(seen.bars[k], QPoint(Observer::TopDone(seen.snapshots[k]), 12));
        else
            QCOMPARE(seen.bars[k].y(), 0);
    for (const QStringList& s : seen.snapshots) {
        QVERIFY2(s.value(1).endsWith(" of 12 top-level entries") || s.value(1) == "Logging in" ||
                     s.value(1) == "Reading the top-level entries",
                 qPrintable(s.value(1)));
        QVERIFY2(s.value(2).endsWith(" nodes so far"), qPrintable(s.value(2)));
        QVERIFY(Observer::TopDone(s) >= done && Observer::NodesShown(s) >= shown);
        done = Observer::TopDone(s);
        shown = Observer::NodesShown(s);
    }
    QVERIFY(shown <= nodes);
}

// The filling's one error box says failure, and the progress window was
// gone before it came.
void BoxSaid(const Observer& seen, const QString& failure)
{
    QVERIFY2(seen.boxes[0].contains(failure), qPrintable(seen.boxes[0]));
    QVERIFY(!seen.progressAtBox);
}

// Ended early (cancelled, or failed), the tree is the start of the whole
// one (full); cancelled, it ended where it was, soon.
void EndedWhereItWas(const Observer& seen, const QString& full, bool failed, qint64 fillMs)
{
    const int nodes = FTreeView->tr->Items.Count();
    const QString printed = PrintTree(FTreeView->tr->Items);
    if (seen.cancelled || failed)
        QCOMPARE(printed, full.left(printed.size()));
    else
        QCOMPARE(printed, full);
    if (seen.cancelled) {
        // Ended where it was, soon: what the window counted is in the tree,
        // and not the rest.
        QVERIFY(nodes >= seen.nodesAtCancel);
        QVERIFY2(nodes < 36, qPrintable(QString::number(nodes)));
        // Not the 30 s the statement is bounded by, however loaded the
        // machine (under wine the window's own teardown adds about 2 s).
        QVERIFY2(fillMs - seen.cancelledMs < 10000, qPrintable(QString::number(fillMs - seen.cancelledMs)));
    }
}

// The window opens with what was filled; closing it releases each record once.
// The progress window gone with the filling; cancelled, still there, saying
// it is stopping, until the main window shows: something is on the screen
// all along.
void StoppingWhileCancelled(const Observer& seen)
{
    QWidget* stopping = ShownProgress();
    QCOMPARE(stopping != nullptr, seen.cancelled);
    if (stopping)
        QVERIFY(stopping->findChild<QLabel*>("Stopping")->isVisible());
}

// After a Cancel, the progress window stays until the main window shows.
void ClosesReleasingEachRecord(int nodes, const Observer& seen)
{
    QCOMPARE(RecordPool().Live(), long(nodes));
    int closes = 0;
    long aliveAtClose = -1;
    auto formClose = FTreeView->OnClose;
    FTreeView->OnClose = [&](kit::TObject* s, kit::TCloseAction& a) {
        ++closes;
        aliveAtClose = RecordPool().Live();
        formClose(s, a);
    };
    bool shownWith = false, progressGone = false;
    QTimer::singleShot(0, FTreeView, [&] {
        shownWith = FTreeView->isVisible() && FTreeView->tr->Items.Count() == nodes;
        if (seen.cancelled) // a figure, not a bound
            qInfo("main window up at %lld ms; nothing on the screen for %lld ms after the Cancel", seen.clock.elapsed(),
                  seen.hiddenMs < 0 ? 0 : std::max<qint64>(0, seen.clock.elapsed() - seen.hiddenMs));
        QTRY_VERIFY(!ShownProgress());
        progressGone = true;
        FTreeView->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(30000);
    Application->Run();
    QVERIFY(shownWith);
    QVERIFY(progressGone);
    QCOMPARE(closes, 1);
    QCOMPARE(aliveAtClose, long(nodes));
    QCOMPARE(RecordPool().Live(), 0L);
}

} // namespace

void TestProgress::progress()
{
    QFETCH(int, latencyMs);
    QFETCH(QString, cancel);
    QFETCH(QStringList, faults);
    QFETCH(bool, window);
    QFETCH(QString, failure);
    QFETCH(int, cancelAt);
    QFETCH(int, timeout);

    std::unique_ptr<Server> server;
    if (latencyMs >= 0) {
        server =
            std::make_unique<Server>(catalog_, QStringList{"--latency", QString::number(latencyMs)} + faults, dir_);
        QVERIFY(server->port);
    }
    auto app = std::make_unique<kit::TApplication>();
    Application->Initialize();
    DM = new TDM(Application, server ? server->Installation() : FileCatalog(latencyMs == -2 ? endless_ : catalog_));
    DM->Con1->ConnectionTimeout = DM->Con1->CommandTimeout = timeout;
    Observer seen;
    seen.how = cancel;
    seen.cancelAt = cancelAt;
    Application->CreateForm(FTreeView);
    const qint64 fillMs = seen.clock.elapsed();
    qInfo("window at %lld ms, cancelled at %lld ms, filling over at %lld ms", seen.firstSeenMs, seen.cancelledMs,
          fillMs);

    QVERIFY(!FTreeView->isVisible());
    StoppingWhileCancelled(seen);
    QCOMPARE(seen.firstSeenMs >= 0, window);
    QCOMPARE(seen.boxes.size(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty())
        BoxSaid(seen, failure);
    const int nodes = FTreeView->tr->Items.Count();
    if (window) {
        // About a second in, not before, whatever runs then; then it counts up.
        QVERIFY2(seen.firstSeenMs >= 950, qPrintable(QString::number(seen.firstSeenMs)));
        QCOMPARE(seen.lines.value(0), server
                                          ? "Server localhost," + QString::number(server->port) + ", catalog KORVALUN"
                                          : "File " + QDir::toNativeSeparators(QString::fromStdString(endless_)));
        // Counting up, where the filling gets far enough to count.
        if (cancelAt >= 0 && timeout == 30)
            QVERIFY2(seen.snapshots.size() >= 2, qPrintable(seen.snapshots.value(0).join('|')));
        CountsUp(seen, nodes);
    } else {
        QVERIFY(seen.snapshots.isEmpty());
        QVERIFY2(fillMs < 1500 || !failure.isEmpty(), qPrintable(QString::number(fillMs)));
    }
    EndedWhereItWas(seen, full_, !failure.isEmpty(), fillMs);
    // The whole login or query bounded, whatever each read takes (stopping
    // it may take two steps of 1.5 s where the driver does not stop at once,
    // and the window itself about 2 s under wine).
    if (!failure.isEmpty() && timeout < 30)
        QVERIFY2(fillMs < (timeout + 7) * 1000, qPrintable(QString::number(fillMs)));
    QCOMPARE(seen.cancelled, !cancel.isEmpty() && window);

    ClosesReleasingEachRecord(nodes, seen);
    app.reset();
}

QTEST_MAIN(TestProgress)
#include "tst_progress.moc"
