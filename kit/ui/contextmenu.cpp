#include "kit/ui/contextmenu.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>

#include <utility>

namespace kit {

TContextMenu::TContextMenu(QWidget* widget, const TPlainText& name, TPlace place)
    : QObject(widget), widget_(widget), surface_(widget), menu_(new QMenu(widget)), place_(std::move(place))
{
    setObjectName("ContextMenu");
    menu_->setObjectName("ContextMenuPopup");
    SetAccessibleName(menu_, name);
    // Why an entry is greyed shows where the pointer rests on it.
    menu_->setToolTipsVisible(true);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        surface_ = area->viewport();
    // The right button comes to the surface, the menu key to the widget
    // that has the focus; both as a context menu event, which the widget's
    // own handling would drop.
    widget_->installEventFilter(this);
    if (surface_ != widget_)
        surface_->installEventFilter(this);
    // Windows makes a context menu event of both keys itself; Qt elsewhere
    // of neither.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto* shortcut = new QShortcut(keys, widget_);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { OpenFromKeyboard(); });
    }
}

QAction* TContextMenu::Add(const TPlainText& text, const QKeySequence& keys, std::function<void()> run)
{
    auto* entry = new QAction(menu_);
    SetText(entry, text);
    // Shown beside the text; the key itself is the widget's, not the menu's,
    // so that it works with the menu closed and runs one thing only.
    entry->setShortcut(keys);
    entry->setShortcutContext(Qt::WidgetShortcut);
    runs_[entry] = std::move(run);
    connect(entry, &QAction::triggered, this, [this, entry] { runs_[entry](); });
    menu_->addAction(entry);
    return entry;
}

void TContextMenu::AddSeparator() { menu_->addSeparator(); }

void TContextMenu::SetUnavailable(QAction* entry, const TPlainText& why)
{
    entry->setEnabled(false);
    SetToolTip(entry, why);
}

void TContextMenu::SetAvailable(QAction* entry, std::function<void()> run)
{
    runs_[entry] = std::move(run);
    entry->setEnabled(true);
    SetToolTip(entry, {});
}

void TContextMenu::Open(const QPoint& global)
{
    // A second request while it is open (a platform that turns Shift+F10
    // into a context menu event as well) changes nothing.
    if (menu_->isVisible())
        return;
    menu_->popup(global);
}

void TContextMenu::OpenFromKeyboard()
{
    const QPoint at = place_ ? place_() : QPoint(0, 0);
    Open(surface_->mapToGlobal(at));
}

TContextMenu* TContextMenu::Of(const QWidget* widget)
{
    return widget->findChild<TContextMenu*>(QString(), Qt::FindDirectChildrenOnly);
}

bool TContextMenu::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ContextMenu || (watched != widget_ && watched != surface_))
        return QObject::eventFilter(watched, event);
    const auto* e = static_cast<QContextMenuEvent*>(event);
    if (e->reason() == QContextMenuEvent::Mouse)
        Open(e->globalPos());
    else
        OpenFromKeyboard();
    return true;
}

} // namespace kit
