// Text made safe to show: what is escaped and what is kept, a line break
// in one line and in many, cuts in lines and in columns with their marks
// inside the bound, never inside a character or an escape, the same again
// when made twice; markup that shows exactly the text; and the error box's
// text: short failures whole, long ones cut with the program's own lines
// always there and the whole in the details.
#include "kit/ui/application.h"
#include "kit/core/failure.h"
#include "kit/ui/plaintext.h"

#include <QAccessible>
#include <QTextDocument>
#include <QWidget>
#include <QtTest>

using kit::TBound;
using kit::TPlainText;

namespace {

QString Repeat(const QString& s, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

QString Numbered(int n)
{
    QStringList lines;
    for (int i = 1; i <= n; ++i)
        lines << "line " + QString::number(i);
    return lines.join('\n');
}

} // namespace

class TestPlainText : public QObject {
    Q_OBJECT
private slots:
    void made_data();
    void made();
    void boxText_data();
    void boxText();
    void toolTip_data();
    void toolTip();
};

void TestPlainText::made_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("shown");

    const QString a120(120, 'A');
    QTest::newRow("plain, kept") << "Straße 倉庫 😀" << 0 << 0 << "Straße 倉庫 😀";
    QTest::newRow("markup and entities, kept as text")
        << "<h1>x</h1><img src=/dev/zero> &lt;&amp;" << 0 << 0 << "<h1>x</h1><img src=/dev/zero> &lt;&amp;";
    QTest::newRow("C0, DEL and C1 controls") << QString::fromUtf8("a\x1b[31mb\x07"
                                                                  "c\x7f\xc2\x85\xc2\x9b")
                                             << 0 << 0 << "a<U+001B>[31mb<U+0007>c<U+007F><U+0085><U+009B>";
    QTest::newRow("NUL") << QString(QChar(0)) + "x" << 0 << 0 << "<U+0000>x";
    QTest::newRow("direction overrides, embeddings, isolates")
        << QString::fromUtf8("a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069") << 0 << 0
        << "a<U+202A>b<U+202B>c<U+202C>d<U+202D>e<U+202E>f<U+2066>g<U+2067>h<U+2068>i<U+2069>";
    QTest::newRow("line and paragraph separators")
        << QString::fromUtf8("a\u2028b\u2029c") << 0 << 0 << "a<U+2028>b<U+2029>c";
    QTest::newRow("marks that only set a direction, kept")
        << QString::fromUtf8("a\u200fb\u200ec") << 0 << 0 << QString::fromUtf8("a\u200fb\u200ec");
    QTest::newRow("tabs and line breaks kept") << "a\tb\nc" << 0 << 0 << "a\tb\nc";
    QTest::newRow("CR LF is a line break, a lone CR is not") << "a\r\nb\rc" << 0 << 0 << "a\nb<U+000D>c";
    QTest::newRow("one line: a line break shown") << "a\r\nb\nc\td" << 1 << 0 << "a<U+000D><U+000A>b<U+000A>c\td";
    QTest::newRow("lines cut, the mark last") << Numbered(5) << 3 << 0 << "line 1\nline 2\n… (3 more lines)";
    QTest::newRow("one line more is a line") << Numbered(3) << 2 << 0 << "line 1\n… (2 more lines)";
    QTest::newRow("as many lines as the bound") << Numbered(3) << 3 << 0 << Numbered(3);
    QTest::newRow("a last line break starts no line") << "a\nb\n" << 2 << 0 << "a\nb\n";
    QTest::newRow("a line cut, the mark within the bound")
        << a120 << 0 << 50 << QString(27, 'A') + "… (93 more characters)";
    QTest::newRow("each line cut on its own")
        << a120 + "\nshort\n" + a120 << 0 << 50
        << QString(27, 'A') + "… (93 more characters)\nshort\n" + QString(27, 'A') + "… (93 more characters)";
    QTest::newRow("a character is never split")
        << Repeat("😀", 40) << 0 << 31 << Repeat("😀", 4) + "… (36 more characters)";
    QTest::newRow("an escape is never split")
        << QString(100, QChar(0x1b)) << 0 << 40 << "<U+001B><U+001B>… (98 more characters)";
    QTest::newRow("one line of many lines, cut")
        << Numbered(10000) << 1 << 40 << "line 1<U+000A>l… (98885 more characters)";
    QTest::newRow("lines and columns") << a120 + "\n" + a120 + "\n" + a120 << 2 << 50
                                       << QString(27, 'A') + "… (93 more characters)\n… (2 more lines)";
}

void TestPlainText::made()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(int, columns);
    QFETCH(QString, shown);
    const TBound bound{lines, columns};
    const TPlainText made = TPlainText::From(text, bound);
    QCOMPARE(made.Text(), shown);
    QCOMPARE(made.Cut(), shown.contains(" more "));
    // Within its bound, marks included.
    QStringList got = made.Text().split('\n');
    if (got.size() > 1 && got.last().isEmpty())
        got.removeLast();
    if (lines > 0)
        QVERIFY(got.size() <= lines);
    for (const QString& l : got)
        QVERIFY2(columns == 0 || l.size() <= columns, qPrintable(l));
    // Made again, the same: a text made in parts and made whole, or bounded
    // again where it is shown, is not cut or escaped twice.
    QCOMPARE(TPlainText::From(made.Text(), bound).Text(), shown);
    QCOMPARE(made.Bounded(bound).Text(), shown);
    // The same from UTF-8.
    QCOMPARE(TPlainText::From(text.toStdString(), bound).Text(), shown);
    // Its markup shows exactly the text (a last line break, which starts no
    // line, shows nothing).
    QTextDocument document;
    document.setHtml(made.Html());
    QCOMPARE(document.toPlainText(), shown.endsWith('\n') ? shown.chopped(1) : shown);
}

void TestPlainText::boxText_data()
{
    // A failure: what was said, then the program's own lines ("-": a
    // failure of no such kind, said alone); what the box shows, and its
    // details ("" for none, "=" for the whole).
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("details");

    const QString tried = "Tried the catalog file /c/k.db.";
    const QString hint = "The login uses your Kerberos ticket: check it with klist, and get one with kinit.";
    QTest::newRow("short: whole, as before")
        << "Login failed" << tried + "\n" + hint.chopped(1) << "Login failed\n" + tried + "\n" + hint << "";
    QTest::newRow("short, said alone, a full stop added") << "Disk full"
                                                          << "-"
                                                          << "Disk full."
                                                          << "";
    QTest::newRow("short, escaped") << "a\x1b[31m" << tried << "a<U+001B>[31m\n" + tried << "";
    QTest::newRow("many lines: the first, how many more, the program's")
        << Numbered(10000) << tried + "\n" + hint << Numbered(9) + "\n… (9991 more lines)\n" + tried + "\n" + hint
        << "=";
    QTest::newRow("a long line") << QString(4000, 'x') + "\nend" << tried
                                 << QString(976, 'x') + "… (3024 more characters)\nend\n" + tried << "=";
    const QString line400(400, 'z');
    QTest::newRow("long lines: fewer of them, the box wraps each into many")
        << QStringList(10, line400).join('\n') << tried
        << QStringList(3, line400).join('\n') + "\n… (7 more lines)\n" + tried << "=";
    QTest::newRow("one line of some length: whole")
        << QString(370, 'w') << tried << QString(370, 'w') + "\n" + tried << "";
    QTest::newRow("a long program's line, cut too")
        << "Login failed"
        << "Tried " + QString(4000, 'y') << "Login failed\nTried " + QString(570, 'y') + "… (3431 more characters)"
        << "=";
    QTest::newRow("long, said alone: the full stop in the details")
        << Numbered(20) << "-" << Numbered(9) + "\n… (11 more lines)"
        << "=";
}

void TestPlainText::boxText()
{
    QFETCH(QString, said);
    QFETCH(QString, own);
    QFETCH(QString, text);
    QFETCH(QString, details);
    std::exception_ptr e;
    QString whole;
    if (own == "-") {
        e = std::make_exception_ptr(std::runtime_error(said.toStdString()));
        whole = said + ".";
    } else {
        e = std::make_exception_ptr(kit::EFailure(said.toStdString(), own.toStdString()));
        whole = said + "\n" + own;
        if (!whole.endsWith('.'))
            whole += '.';
    }
    const kit::TApplication::TBoxText box = kit::TApplication::BoxText(e);
    QCOMPARE(box.Text.Text(), text);
    QCOMPARE(box.Details.Text(), details == "=" ? TPlainText::From(whole).Text() : details);
}

void TestPlainText::toolTip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("words") << "Next match (F3)"
                           << "Next match (F3)";
    QTest::newRow("markup") << "<b>bold</b> <img src=/dev/zero>"
                            << "<b>bold</b> <img src=/dev/zero>";
    QTest::newRow("a line break and entities") << "a &amp;\n<i>b</i>"
                                               << "a &amp;\n<i>b</i>";
    QTest::newRow("long") << Numbered(20) << Numbered(15) + "\n… (5 more lines)";
}

void TestPlainText::toolTip()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // What the tooltip shows is the text, as Qt takes it (rich where it
    // looks so), and what a screen reader says of the widget is too.
    QWidget w;
    kit::SetToolTip(&w, TPlainText::From(text));
    QTextDocument document;
    document.setHtml(w.toolTip());
    QCOMPARE(Qt::mightBeRichText(w.toolTip()) ? document.toPlainText() : w.toolTip(), shown);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&w);
    QVERIFY(a);
    QCOMPARE(a->text(QAccessible::Description), shown);
}

QTEST_MAIN(TestPlainText)
#include "tst_plaintext.moc"
