// Finding in the window's tree, and a node's codes: the find box over the
// whole tree (collapsed groups included), its order, wrapping, case folding
// beyond ASCII and codes, what the keyboard and a screen reader get; the
// tooltip with a node's codes and copying the code.
#include "testkit.h"
#include "kit/ui/findbox.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>

using namespace testkit;

namespace {

// Codes are unique along each path; one group and one entry without a code
// (NULL), names in several scripts and cases.
const char* const kRows = R"(
INSERT INTO ADMMA VALUES ('G1','Purchasing'),('G2','Straße'),('G3','ÄRGER'),(NULL,'Loose ends');
INSERT INTO FADMMC VALUES ('M1','Orders'),('M2','Invoices'),('M3','straSSe module');
INSERT INTO FADMMB VALUES ('E1','Create order','M1','G1'),('E2','Print orders','M1','G1'),
  (NULL,'Without code','M1','G1'),('E3','Ärger melden','M2','G1'),('E1','Create invoice','M2','G2'),
  ('E9','ΣΊΣΥΦΟΣ','M3','G2');
)";
// NULLs sort first in the catalog's order.
const char* const kTree = "0||Loose ends\n"
                          "0|G1|Purchasing\n  1|M1|Orders\n    2||Without code\n    2|E1|Create order\n"
                          "    2|E2|Print orders\n  1|M2|Invoices\n    2|E3|Ärger melden\n"
                          "0|G2|Straße\n  1|M2|Invoices\n    2|E1|Create invoice\n  1|M3|straSSe module\n"
                          "    2|E9|ΣΊΣΥΦΟΣ\n"
                          "0|G3|ÄRGER\n";

// The node at such a path; none when empty.
QModelIndex Find(kit::TTreeView* tr, const QString& path)
{
    // Without this return an empty path would still find a node: splitting an empty string gives
    // one empty part, and that part equals the code of a node that has none.
    if (path.isEmpty())
        return {};
    // An invalid index stands for the root, so the first code is looked up among the top nodes and
    // each later one among the children of the node found before it. For "G1/M1/E2" this goes from
    // the root to G1, then to M1 below it, then to E2.
    QModelIndex at;
    for (const QString& code : path.split('/')) {
        QModelIndex found;
        for (int r = 0; r < tr->Items.rowCount(at) && !found.isValid(); ++r) {
            const QModelIndex i = tr->Items.index(r, 0, at);
            const auto* rec = RecordOf(tr->Items.NodeOf(i));
            // Codes are compared exactly, case included. A "-" in the path becomes a null string,
            // which Qt holds equal to an empty one, so it matches a node whose code is empty.
            if (QString::fromUtf8(rec->Code()) == (code == "-" ? QString() : code))
                found = i;
        }
        // A code missing at any level makes the whole path unknown; the part already matched is
        // not returned. Callers check isValid() to tell a mistyped path from a real failure.
        if (!found.isValid())
            return {};
        at = found;
    }
    return at;
}

// A node by its codes from the top, "-" for an empty one: "G1/M1/E2".
QString Path(kit::TTreeView* tr, const QModelIndex& index)
{
    QStringList codes;
    // The walk goes from the node up to the top, so codes are prepended: "E2", then "M1/E2", then
    // "G1/M1/E2". The result can be handed back to Find. An invalid index gives an empty string,
    // which no expected path equals.
    for (QModelIndex i = index; i.isValid(); i = i.parent()) {
        const auto* rec = RecordOf(tr->Items.NodeOf(i));
        codes.prepend(rec->Code().empty() ? QString("-") : QString::fromUtf8(rec->Code()));
    }
    return codes.join('/');
}

// Types text as a keyboard does, any character at all (QTest's keyClicks
// passes Latin-1 only).
void Type(QWidget* w, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A character outside the basic plane takes two UTF-16 units, and both must go in one key
        // event, since half a pair is no character. With such a pair at position 0, mid(0, 2) is
        // sent, i becomes 1 here and 2 by the loop's own step.
        const qsizetype n = text.at(i).isHighSurrogate() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
        i += n - 1;
    }
}

} // namespace

// Each test opens its own window on the one catalog written by initTestCase, so expanded nodes,
// the current node and the box's text do not carry over between tests or data rows. The clipboard
// and the tooltip belong to the whole process, so codes() resets them itself.
class TestFind : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void find_data();
    void find();
    void keyboardAndNames();
    void changedTreeIsSearchedAgain();
    void codes_data();
    void codes();
    void modelUnderTester();

private:
    QTemporaryDir dir_;
    std::string catalog_;
};

void TestFind::initTestCase()
{
    catalog_ = MakeCatalog(dir_, "find.db", std::string(kSchema) + kRows);
    ShownWindow s(catalog_);
    // The paths and counts expected below all rest on this tree, so a wrong filling is told here
    // first and not as many odd search results.
    QCOMPARE(PrintTree(s.w.tr->Items), QString::fromUtf8(kTree));
}

void TestFind::find_data()
{
    // start: the current node before the box opens (when empty, the tree's
    // own choice as it takes the focus: its first node);
    // steps: "type:TEXT" (key by key), "paste:TEXT" (at once), "Backspace",
    // or a key that moves on; after each,
    // the current node and what the box says.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("a hit under collapsed parents") << "" << QStringList{"type:print"} << QStringList{"G1/M1/E2|1 of 1"};
    // "order" is in Orders, Create order and Print orders, which are the three hits in tree order.
    // The wrap is told only on the step that passes an end: the last step goes from 3 back to 2
    // and says plainly "2 of 3".
    QTest::newRow("several hits in order, wrapping both ways")
        << "" << QStringList{"type:order", "F3", "Enter", "F3", "Shift+F3", "Shift+Enter"}
        << QStringList{"G1/M1|1 of 3",
                       "G1/M1/E1|2 of 3",
                       "G1/M1/E2|3 of 3",
                       "G1/M1|1 of 3, wrapped to the top",
                       "G1/M1/E2|3 of 3, wrapped to the bottom",
                       "G1/M1/E1|2 of 3"};
    // The count covers the whole tree, not the part after the start. "invoice" hits G1/M2, G2/M2
    // and G2/M2/E1, so the first hit from G2 onward is already the second of three.
    QTest::newRow("from the selected node onward")
        << "G2" << QStringList{"type:invoice", "Shift+F3"} << QStringList{"G2/M2|2 of 3", "G1/M2|1 of 3"};
    QTest::newRow("the selected node itself when it matches")
        << "G2/M2" << QStringList{"type:invoice"} << QStringList{"G2/M2|2 of 3"};
    // Only Purchasing and Print orders contain a "p", and both come before G3, so the search has
    // to go round to the top at the first key.
    QTest::newRow("typing past the last hit wraps")
        << "G3" << QStringList{"type:p"} << QStringList{"G1|1 of 2, wrapped to the top"};
    // The longer text "create inv" leaves only Create invoice, which was the second hit and
    // becomes 1 of 1. The third Backspace leaves "create " with its blank, which Create order
    // contains too, so the same node is 2 of 2 again; the current node must not jump back to the
    // first hit.
    QTest::newRow("typing on and back keeps the current hit")
        << "" << QStringList{"type:create", "F3", "type: inv", "Backspace", "Backspace", "Backspace", "Backspace"}
        << QStringList{"G1/M1/E1|1 of 2", "G2/M2/E1|2 of 2", "G2/M2/E1|1 of 1", "G2/M2/E1|1 of 1",
                       "G2/M2/E1|1 of 1", "G2/M2/E1|2 of 2", "G2/M2/E1|2 of 2"};
    QTest::newRow("no hit leaves the current node")
        << "G2" << QStringList{"type:zzz", "F3"} << QStringList{"G2|No match", "G2|No match"};
    QTest::newRow("blank text says nothing") << "G2" << QStringList{"type:  "} << QStringList{"G2|"};
    QTest::newRow("ss finds ß and SS") << "" << QStringList{"type:strasse", "F3"}
                                       << QStringList{"G2|1 of 2", "G2/M3|2 of 2"};
    QTest::newRow("ß finds SS and ß") << "" << QStringList{"type:STRAß", "F3"}
                                      << QStringList{"G2|1 of 2", "G2/M3|2 of 2"};
    QTest::newRow("capital ẞ finds ß") << "" << QStringList{"type:STRAẞE"} << QStringList{"G2|1 of 2"};
    QTest::newRow("ä finds Ä") << "" << QStringList{"type:äRG", "F3"} << QStringList{"G1/M2/E3|1 of 2", "G3|2 of 2"};
    QTest::newRow("Greek, final sigma and accents")
        << "" << QStringList{"type:σίσυφος"} << QStringList{"G2/M3/E9|1 of 1"};
    QTest::newRow("codes") << "" << QStringList{"type:e1", "F3", "F3"}
                           << QStringList{"G1/M1/E1|1 of 2", "G2/M2/E1|2 of 2", "G1/M1/E1|1 of 2, wrapped to the top"};
    QTest::newRow("a code shared along two paths")
        << "G1/M2" << QStringList{"type:M2", "Enter"} << QStringList{"G1/M2|1 of 2", "G2/M2|2 of 2"};
    // "l" is in Loose ends, Ärger melden and straSSe module, three hits. Typing on to "loose"
    // keeps the node already reached, so the second answer no longer speaks of wrapping.
    QTest::newRow("a node without a code, by its name")
        << "G3" << QStringList{"type:l", "type:oose"} << QStringList{"-|1 of 3, wrapped to the top", "-|1 of 1"};
    // Pasted, not typed: key by key, the "n" alone would already hit Purchasing and move the
    // current node, and the row could not show that "null" itself finds nothing.
    QTest::newRow("a NULL code is not the text NULL") << "" << QStringList{"paste:null"} << QStringList{"-|No match"};
}

void TestFind::find()
{
    QFETCH(QString, start);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    ShownWindow s(catalog_);
    // Key presses and the focus checks below need an active window, so nothing is sent before it
    // is one.
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    kit::TTreeView* tr = s.w.tr;
    if (!start.isEmpty()) {
        const QModelIndex at = Find(tr, start);
        QVERIFY(at.isValid());
        // Set before the box opens, as the search starts from the node that is current then.
        tr->setCurrentIndex(at);
    }
    tr->setFocus();
    QTest::keyClick(tr, Qt::Key_F, Qt::ControlModifier);
    kit::TFindBox* box = kit::TFindBox::Of(&s.w);
    QVERIFY(box && box->isVisible());
    QLineEdit* edit = box->Edit();
    QTRY_COMPARE(QApplication::focusWidget(), edit);

    // Steps build on each other: the text, the current node and the hit number stay from one to
    // the next. Each step needs its own entry in `expected`, written as path, bar, status, for
    // example "G1/M1/E1|2 of 3".
    for (int k = 0; k < steps.size(); ++k) {
        const QString& step = steps[k];
        // The box searches at every key, so the current node may move several times within one
        // such step; only where it stands after the last key is compared.
        if (step.startsWith("type:"))
            Type(edit, step.mid(5));
        else if (step.startsWith("paste:"))
            edit->insert(step.mid(6));
        else if (step == "Backspace")
            QTest::keyClick(edit, Qt::Key_Backspace);
        else if (step == "F3" || step == "Shift+F3")
            QTest::keyClick(edit, Qt::Key_F3, step == "F3" ? Qt::NoModifier : Qt::ShiftModifier);
        else if (step == "Enter" || step == "Shift+Enter")
            QTest::keyClick(edit, Qt::Key_Return, step == "Enter" ? Qt::NoModifier : Qt::ShiftModifier);
        else
            QFAIL(qPrintable("unknown step " + step));
        const QModelIndex current = tr->currentIndex();
        const QString what = step + " (step " + QString::number(k + 1) + ")";
        QCOMPARE(Path(tr, current) + "|" + box->Status(), expected[k]);
        // The focus must stay in the box after every step, or a person could not go on typing
        // after a hit.
        QVERIFY2(QApplication::focusWidget() == edit, qPrintable(what));
        // Only a hit's status contains " of ", with or without the wrapping note. "No match" and
        // the empty status of blank text skip the checks below, as the current node was not
        // revealed by the search then.
        if (!box->Status().contains(" of "))
            continue;
        // A hit: revealed, selected and in view.
        for (QModelIndex a = current.parent(); a.isValid(); a = a.parent())
            QVERIFY2(tr->isExpanded(a), qPrintable(what));
        QVERIFY2(tr->selectionModel()->isSelected(current), qPrintable(what));
        // visualRect is empty for a row the view does not lay out, such as one under a collapsed
        // parent. The row's center is tested, not its whole rectangle, so a long name reaching
        // past the viewport's edge alone does not matter while the center is in view.
        const QRect r = tr->visualRect(current);
        QVERIFY2(!r.isEmpty() && tr->viewport()->rect().contains(r.center()), qPrintable(what));
    }
    QCOMPARE(PrintTree(tr->Items), QString::fromUtf8(kTree)); // finding changes nothing
}

void TestFind::keyboardAndNames()
{
    ShownWindow s(catalog_);
    TFTreeView& w = s.w;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Nothing of it until asked for, and then the window's layout stays.
    QVERIFY(!kit::TFindBox::Of(&w));
    // Taken before the box exists, to be compared once it is open: the box lies over the window's
    // widgets and must not push any of them aside.
    const QRect tree = w.tr->geometry(), splitter = w.Splitter1->geometry(), panel = w.Panel1->geometry();
    QTest::keyClick(w.tr, Qt::Key_F, Qt::ControlModifier);
    kit::TFindBox* box = kit::TFindBox::Of(&w);
    QVERIFY(box && box->isVisible());
    QCOMPARE(w.tr->geometry(), tree);
    QCOMPARE(w.Splitter1->geometry(), splitter);
    QCOMPARE(w.Panel1->geometry(), panel);
    QVERIFY(w.rect().contains(box->geometry()));
    QVERIFY2(!box->geometry().intersects(tree), "over the panel, not the tree");
    QTRY_COMPARE(QApplication::focusWidget(), box->Edit());

    // What a screen reader announces: every part, and the answer.
    QCOMPARE(box->accessibleName(), "Find");
    QCOMPARE(box->Edit()->accessibleName(), "Find name or code");
    QStringList buttons;
    for (const QToolButton* b : box->findChildren<QToolButton*>())
        buttons << b->accessibleName();
    // The order in which findChildren lists the buttons is not part of what is tested, so the
    // names are sorted before they are compared.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Close find", "Next match", "Previous match"}));
    Type(box->Edit(), "order");
    const auto* status = box->findChild<QLabel*>("FindStatus");
    QVERIFY(status);
    QCOMPARE(status->text(), "1 of 3");
    QCOMPARE(status->accessibleName(), "1 of 3");
    // The focus stays in the edit while the answer changes in the label, so the same words are
    // also given as the edit's description.
    QCOMPARE(box->Edit()->accessibleDescription(), "1 of 3");

    // Esc: closed, the focus back in the tree, on the hit.
    QTest::keyClick(box->Edit(), Qt::Key_Escape);
    QVERIFY(!box->isVisible());
    QCOMPARE(QApplication::focusWidget(), w.tr);
    QCOMPARE(Path(w.tr, w.tr->currentIndex()), "G1/M1");
    // F3 in the tree goes on with the same text, showing the box again;
    // Ctrl+F brings it back with its text selected, to type over.
    QTest::keyClick(w.tr, Qt::Key_F3);
    QVERIFY(box->isVisible());
    QCOMPARE(Path(w.tr, w.tr->currentIndex()), "G1/M1/E1");
    QCOMPARE(box->Status(), "2 of 3");
    QTest::keyClick(box->Edit(), Qt::Key_Escape);
    QTest::keyClick(w.tr, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(box->Edit()->selectedText(), "order");
    QCOMPARE(kit::TFindBox::Of(&w), box); // one box, shown again
}

void TestFind::changedTreeIsSearchedAgain()
{
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    QTest::keyClick(s.w.tr, Qt::Key_F, Qt::ControlModifier);
    kit::TFindBox* box = kit::TFindBox::Of(&s.w);
    QVERIFY(box);
    Type(box->Edit(), "renamed");
    QCOMPARE(box->Status(), "No match");
    // A label edited in place is what the node shows, and what is found.
    const QModelIndex g3 = Find(s.w.tr, "G3");
    QVERIFY(s.w.tr->Items.setData(g3, "Renamed group"));
    // F3 with the text untouched: the earlier "No match" must not be kept for the same text once a
    // label has changed.
    QTest::keyClick(box->Edit(), Qt::Key_F3);
    // Path reads the codes in the records, not the labels, so the renamed node is still G3.
    QCOMPARE(Path(s.w.tr, s.w.tr->currentIndex()), "G3");
    QCOMPARE(box->Status(), "1 of 1");
}

void TestFind::codes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("group") << "G2"
                           << "Code: G2"
                           << "G2"
                           << "Straße";
    // The second line names the code of the top group, not of the direct parent. This shows best
    // in the entry G1/M2/E3, whose tooltip says G1 and leaves out M2.
    QTest::newRow("module, with its group's code") << "G2/M3"
                                                   << "Code: M3\nGroup: G2"
                                                   << "M3"
                                                   << "straSSe module";
    QTest::newRow("entry, with its group's code") << "G1/M2/E3"
                                                  << "Code: E3\nGroup: G1"
                                                  << "E3"
                                                  << "Ärger melden";
    // A missing code drops its own line only; the group's line stays. A group has no second line,
    // so the one without a code ends up with no tooltip at all.
    QTest::newRow("entry without a code") << "G1/M1/-"
                                          << "Group: G1"
                                          << ""
                                          << "Without code";
    QTest::newRow("group without a code: no tooltip") << "-"
                                                      << ""
                                                      << ""
                                                      << "Loose ends";
}

void TestFind::codes()
{
    QFETCH(QString, path);
    QFETCH(QString, tooltip);
    QFETCH(QString, code);
    QFETCH(QString, name);
    ShownWindow s(catalog_);
    QVERIFY(QTest::qWaitForWindowActive(&s.w));
    kit::TTreeView* tr = s.w.tr;
    const QModelIndex at = Find(tr, path);
    QVERIFY(at.isValid());
    // scrollTo also opens the collapsed parents. Without that the row would have no rectangle, and
    // the pointer position taken from it below would point at nothing.
    tr->scrollTo(at);
    tr->setCurrentIndex(at);
    QCOMPARE(at.data(Qt::ToolTipRole).toString(), tooltip);
    QCOMPARE(at.data(Qt::AccessibleDescriptionRole).toString(), tooltip);

    // The view shows it where the pointer rests.
    QToolTip::hideText();
    const QPoint pos = tr->visualRect(at).center();
    QHelpEvent help(QEvent::ToolTip, pos, tr->viewport()->mapToGlobal(pos));
    // Sent to the viewport, as a scroll area's mouse and help events arrive there and the position
    // is in the viewport's coordinates.
    QApplication::sendEvent(tr->viewport(), &help);
    if (tooltip.isEmpty())
        QVERIFY(!QToolTip::isVisible() || QToolTip::text().isEmpty());
    else
        QTRY_COMPARE(ShownToolTip(), tooltip);
    QToolTip::hideText();

    // Ctrl+C copies the name, Ctrl+Shift+C the code; nothing, not "NULL",
    // for a node without one.
    tr->setFocus();
    QClipboard* clip = QGuiApplication::clipboard();
    // A known text first, so that a copy that does nothing is noticed. For G1/M1/- the clipboard
    // goes from "before" to "Without code" and then to empty: copying a missing code must replace
    // the name, not leave it there.
    clip->setText("before");
    QTest::keyClick(tr, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clip->text(), name);
    QTest::keyClick(tr, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(clip->text(), code);
}

void TestFind::modelUnderTester()
{
    // Declared before the window, so it is destroyed after it: the data module is there for as
    // long as the window is.
    DataModule dm(FileCatalog(catalog_));
    Window w(nullptr);
    // Attached before the filling, so the tester follows the model's signals while nodes are being
    // added and not just the finished tree. It only watches, and reports a broken rule as a
    // failure of the running test.
    QAbstractItemModelTester tester(&w.tr->Items, QAbstractItemModelTester::FailureReportingMode::QtTest);
    w.FillTree();
    // A failure reported by the tester does not leave this function, so it is asked for here;
    // going on would only add errors that follow from the first.
    if (QTest::currentTestFailed())
        return;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(w.tr, Qt::Key_F, Qt::ControlModifier);
    kit::TFindBox* box = kit::TFindBox::Of(&w);
    QVERIFY(box);
    // Every hit revealed in turn, round twice.
    Type(box->Edit(), "e");
    // "e" is in the name or code of 13 of the 14 nodes, all but Purchasing, so 30 steps make two
    // full rounds of 26 and four more, passing the wrap each time.
    for (int i = 0; i < 30; ++i)
        QTest::keyClick(box->Edit(), Qt::Key_F3);
    for (int i = 0; i < 30; ++i)
        QTest::keyClick(box->Edit(), Qt::Key_F3, Qt::ShiftModifier);
    for (const char* path : {"G1/M1/E1", "G2/M3/E9", "-"})
        QVERIFY(Find(w.tr, path).data(Qt::ToolTipRole).isValid() == (std::string(path) != "-"));
}

QTEST_MAIN(TestFind)
#include "tst_find.moc"
