// Text as a widget shows it: the one way any text reaches a widget.
//
// Names and codes from a catalog, a server's or a driver's messages, paths
// and values from the settings can hold anything: markup, which Qt renders
// wherever a text merely looks like rich text (a tooltip); control
// characters; characters that turn the direction of all that follows; and
// any length. A TPlainText is a text made safe to show, and the setters
// below take nothing else:
//
// - it is shown as plain text, whatever it looks like;
// - control characters other than line breaks and tabs, the line and
//   paragraph separators, and the direction overrides, embeddings and
//   isolates are shown as <U+XXXX>; a CR before a line break goes;
// - where a bound is asked for, it has at most so many lines of at most so
//   many characters, marks included: a longer line ends in "… (N more
//   characters)", and the last line shown says "… (N more lines)". In one
//   line, a line break is shown as <U+000A> as well.
//
// tools/lint.sh holds every other file of kit/ and src/ to these setters.
#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

class QAbstractButton;
class QAction;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPoint;
class QRect;
class QWidget;

namespace kit {

// How much of a text is shown; 0 is no bound.
struct TBound {
    int Lines = 0;
    int Columns = 0;
};

// A name or a line of a window: one line.
inline constexpr TBound kOneLine{1, 300};
// A tooltip, whatever it holds, stays a small box.
inline constexpr TBound kToolTip{16, 100};

class TPlainText {
public:
    TPlainText() = default;
    // The one way a text is made.
    static TPlainText From(const QString& text, TBound bound = {});
    static TPlainText From(std::string_view utf8, TBound bound = {});
    // The program's own words, as written in its source; made all the same.
    template <std::size_t N> TPlainText(const char (&own)[N]) : TPlainText(From(std::string_view(own, N - 1))) {}

    const QString& Text() const { return text_; }
    bool IsEmpty() const { return text_.isEmpty(); }
    // Whether a bound left something out.
    bool Cut() const { return cut_; }
    TPlainText Bounded(TBound bound) const;
    // Markup that shows exactly Text(), for what Qt takes as rich text
    // whenever it looks like markup (tooltips).
    QString Html() const;

private:
    TPlainText(QString text, bool cut) : text_(std::move(text)), cut_(cut) {}
    QString text_;
    bool cut_ = false;
};

// A label's text, always as plain text.
void SetText(QLabel* label, const TPlainText& text);
void SetText(QAbstractButton* button, const TPlainText& text);
void SetText(QMessageBox* box, const TPlainText& text);
// A menu entry's text (one line), which a screen reader also says.
void SetText(QAction* action, const TPlainText& text);
// What the box shows under "Show Details...", which scrolls.
void SetDetailedText(QMessageBox* box, const TPlainText& text);
void SetPlaceholderText(QLineEdit* edit, const TPlainText& text);
// A window's title: one line.
void SetWindowTitle(QWidget* window, const TPlainText& title);
// What a screen reader says a widget is (one line) and of it.
void SetAccessibleName(QWidget* widget, const TPlainText& name);
void SetAccessibleDescription(QWidget* widget, const TPlainText& description);
// A tooltip, bounded as kToolTip: kept by the widget, or shown now at `at`
// for `rect` of `widget`, as Qt shows a tooltip. Where Qt would take it for
// markup, it is handed over as markup that shows exactly the text, and a
// widget without a description of its own gets the text as one (a screen
// reader would say the markup).
void SetToolTip(QWidget* widget, const TPlainText& tip);
// What a menu entry says of itself where the pointer rests on it.
void SetToolTip(QAction* action, const TPlainText& tip);
void ShowToolTip(const QPoint& at, const TPlainText& tip, QWidget* widget, const QRect& rect);

} // namespace kit
