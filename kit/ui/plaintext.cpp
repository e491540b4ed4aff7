#include "kit/ui/plaintext.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

namespace kit {

namespace {

// "<U+001B>": what would act on the text around it, or on the terminal or
// the layout, rather than show. A tab is a blank; a line break is one
// unless the text is to be one line.
bool Hidden(char16_t c, bool oneLine)
{
    if (c < 0x20)
        return !(c == u'\t' || (c == u'\n' && !oneLine));
    return (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

constexpr qsizetype kEscapeWidth = 8;

void AppendEscaped(QString& out, char16_t c)
{
    out += QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper();
}

qsizetype Width(QChar c, bool oneLine) { return Hidden(c.unicode(), oneLine) ? kEscapeWidth : 1; }

// Whether the line is wider than `columns` shown: looked at no further.
bool Wider(QStringView line, qsizetype columns, bool oneLine)
{
    qsizetype w = 0;
    for (const QChar c : line)
        if ((w += Width(c, oneLine)) > columns)
            return true;
    return false;
}

qsizetype Characters(QStringView s)
{
    return s.size() - std::count_if(s.begin(), s.end(), [](QChar c) { return c.isLowSurrogate(); });
}

QString More(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("… (%1 more %2)").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// A text's lines; a line break at its very end starts none.
qsizetype Lines(const QString& s) { return s.count(u'\n') + 1 - (s.endsWith(u'\n') ? 1 : 0); }

bool IsClean(const QString& s, bool oneLine, int columns)
{
    qsizetype column = 0;
    for (const QChar c : s) {
        if (Hidden(c.unicode(), oneLine))
            return false;
        column = c == u'\n' ? 0 : column + 1;
        if (columns > 0 && column > columns)
            return false;
    }
    return true;
}

// One line, its hidden characters shown; cut to `columns`, the mark
// included, when longer. Whether it was cut.
bool AppendLine(QString& out, QStringView line, int columns, bool oneLine)
{
    qsizetype end = line.size();
    qsizetype characters = 0;
    if (columns > 0 && Wider(line, columns, oneLine)) {
        // Room for the longest mark this line could need.
        characters = Characters(line);
        const qsizetype room = std::max<qsizetype>(0, columns - More(characters, "", "characters").size());
        qsizetype width = 0;
        end = 0;
        while (end < line.size() && width + Width(line[end], oneLine) <= room)
            width += Width(line[end++], oneLine);
        if (end > 0 && end < line.size() && line[end].isLowSurrogate())
            --end; // a character is shown whole or not at all
    }
    for (qsizetype i = 0; i < end; ++i)
        if (Hidden(line[i].unicode(), oneLine))
            AppendEscaped(out, line[i].unicode());
        else
            out += line[i];
    if (end == line.size())
        return false;
    out += More(characters - Characters(line.first(end)), "character", "characters");
    return true;
}

// Qt shows a tooltip as rich text where it looks like markup, and as it is
// elsewhere; markup only then keeps the others as they are for a screen
// reader, which says a widget's tooltip where it has no description.
QString ToolTip(const TPlainText& tip)
{
    const TPlainText shown = tip.Bounded(kToolTip);
    return Qt::mightBeRichText(shown.Text()) ? shown.Html() : shown.Text();
}

} // namespace

TPlainText TPlainText::From(const QString& text, TBound bound)
{
    const bool oneLine = bound.Lines == 1;
    const qsizetype total = oneLine ? 1 : Lines(text);
    const bool cutLines = bound.Lines > 1 && total > bound.Lines;
    if (!cutLines && IsClean(text, oneLine, bound.Columns))
        return TPlainText(text, false);
    // When lines are left out, the last line shown says how many.
    const qsizetype keep = cutLines ? bound.Lines - 1 : total;
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), 4096));
    bool cut = cutLines;
    qsizetype start = 0;
    for (qsizetype line = 0; line < keep; ++line) {
        qsizetype end = oneLine ? -1 : text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        qsizetype stop = end;
        if (!oneLine && stop > start && text[stop - 1] == u'\r')
            --stop; // a line break written CR LF is one line break
        cut = AppendLine(out, QStringView(text).sliced(start, stop - start), bound.Columns, oneLine) || cut;
        if (end == text.size() || (cutLines && line + 1 == keep))
            break;
        out += u'\n';
        start = end + 1;
    }
    if (cutLines)
        out += u'\n' + More(total - keep, "line", "lines");
    return TPlainText(std::move(out), cut);
}

TPlainText TPlainText::From(std::string_view utf8, TBound bound)
{
    return From(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), bound);
}

TPlainText TPlainText::Bounded(TBound bound) const
{
    TPlainText t = From(text_, bound);
    t.cut_ = t.cut_ || cut_;
    return t;
}

QString TPlainText::Html() const
{
    if (text_.isEmpty())
        return {};
    return "<p style=\"white-space:pre\">" + text_.toHtmlEscaped() + "</p>";
}

void SetText(QLabel* label, const TPlainText& text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text.Text());
}

void SetText(QAbstractButton* button, const TPlainText& text)
{
    // A button takes "&" as the mark of its shortcut key.
    QString shown = text.Text();
    button->setText(shown.replace(u'&', QStringLiteral("&&")));
}

void SetText(QAction* action, const TPlainText& text)
{
    // A menu takes "&" as the mark of its key and a tab as the start of the
    // shortcut's column.
    QString shown = text.Bounded(kOneLine).Text();
    action->setText(shown.replace(u'&', QStringLiteral("&&")).replace(u'\t', u' '));
}

void SetText(QMessageBox* box, const TPlainText& text)
{
    box->setTextFormat(Qt::PlainText);
    box->setText(text.Text());
}

void SetDetailedText(QMessageBox* box, const TPlainText& text) { box->setDetailedText(text.Text()); }

void SetPlaceholderText(QLineEdit* edit, const TPlainText& text) { edit->setPlaceholderText(text.Text()); }

void SetWindowTitle(QWidget* window, const TPlainText& title)
{
    // A title takes "[*]" as the place of its modified mark; "[*][*]" shows it.
    QString shown = title.Bounded(kOneLine).Text();
    window->setWindowTitle(shown.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

void SetAccessibleName(QWidget* widget, const TPlainText& name)
{
    widget->setAccessibleName(name.Bounded(kOneLine).Text());
}

void SetAccessibleDescription(QWidget* widget, const TPlainText& description)
{
    widget->setAccessibleDescription(description.Bounded(kToolTip).Text());
}

void SetToolTip(QWidget* widget, const TPlainText& tip)
{
    const QString shown = ToolTip(tip);
    if (shown != tip.Text() && widget->accessibleDescription().isEmpty())
        SetAccessibleDescription(widget, tip);
    widget->setToolTip(shown);
}

void SetToolTip(QAction* action, const TPlainText& tip) { action->setToolTip(ToolTip(tip)); }

void ShowToolTip(const QPoint& at, const TPlainText& tip, QWidget* widget, const QRect& rect)
{
    QToolTip::showText(at, ToolTip(tip), widget, rect);
}

} // namespace kit
