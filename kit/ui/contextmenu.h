// A widget's context menu, opened as a person expects one to open: by the
// right button at the pointer, and by the menu key or Shift+F10 at the
// widget's current item. Each entry shows the key that does the same, and
// a screen reader names it by its text; an entry that cannot run now is
// shown greyed, saying why. The menu bar stays out of the window.
#pragma once

#include "kit/ui/plaintext.h"

#include <QObject>
#include <QPoint>

#include <functional>
#include <map>

class QAction;
class QKeySequence;
class QMenu;
class QWidget;

namespace kit {

class TContextMenu : public QObject {
    Q_OBJECT
public:
    // Where the keyboard opens the menu, in the widget's coordinates (of
    // its viewport, for a scroll area); no place: its top left corner.
    using TPlace = std::function<QPoint()>;

    TContextMenu(QWidget* widget, const TPlainText& name, TPlace place = {});

    // An entry that runs `run`, showing `keys` as its shortcut.
    QAction* Add(const TPlainText& text, const QKeySequence& keys, std::function<void()> run);
    void AddSeparator();
    // Greyed, with why as what it says of itself; or runnable, running `run`.
    static void SetUnavailable(QAction* entry, const TPlainText& why);
    void SetAvailable(QAction* entry, std::function<void()> run);

    QMenu* Menu() const { return menu_; }
    // Opens at a point of the screen; where the keyboard asked for it when none.
    void Open(const QPoint& global);
    void OpenFromKeyboard();
    // The menu of widget, where it has one.
    static TContextMenu* Of(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget_;
    QWidget* surface_; // where its items are drawn: the viewport of a scroll area
    QMenu* menu_;
    TPlace place_;
    std::map<const QAction*, std::function<void()>> runs_;
};

} // namespace kit
