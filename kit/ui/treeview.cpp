#include "kit/ui/treeview.h"

#include "kit/ui/plaintext.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace kit {

namespace {
// Rows as tall as a native tree's, the font's line spacing and three
// pixels; the selection and focus frame hug the label, as there.
class NodeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &opt, opt.widget) + 1;
        // Two pixels spare, so that rounding never elides a label that fits.
        const int width = opt.fontMetrics.horizontalAdvance(opt.text) + 2 * margin + 2;
        if (width < opt.rect.width())
            opt.rect.setWidth(width);
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(std::max(s.height(), option.fontMetrics.lineSpacing() + 3));
        return s;
    }
    // Qt would show the tooltip as rich text wherever it looks like markup,
    // loading what an <img> names; it is the node's text, shown as such.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString tip = index.data(Qt::ToolTipRole).toString();
        ShowToolTip(event->globalPos(), TPlainText::From(tip), view, option.rect);
        event->setAccepted(!tip.isEmpty());
        return true;
    }
};
} // namespace

TTreeView::TTreeView(QWidget* parent, TComponent* owner) : QTreeView(parent), TComponent(owner)
{
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(true);
    // As on a native tree: a click on the selected node or F2 edits its label.
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setSelectionBehavior(QAbstractItemView::SelectItems); // not the branch area
    setItemDelegate(new NodeDelegate(this));
    // The native tree's sunken client edge.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setModel(&Items);
}

void TTreeView::CopyName() const
{
    // The node's name as it is, not as the tree shows it.
    if (const TTreeNode node = Items.NodeOf(currentIndex()))
        QGuiApplication::clipboard()->setText(Items.DisplayText(node));
}

void TTreeView::ExpandAllBelow()
{
    if (currentIndex().isValid())
        expandRecursively(currentIndex());
}

void TTreeView::CollapseAllNodes()
{
    // The current node would be hidden: its top-level node takes its place.
    QModelIndex top = currentIndex();
    while (top.parent().isValid())
        top = top.parent();
    collapseAll();
    if (top.isValid() && top != currentIndex())
        setCurrentIndex(top);
}

void TTreeView::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event == QKeySequence::Copy) {
        CopyName();
    } else if (event->key() == Qt::Key_Minus && mods == Qt::ControlModifier) {
        // Before the tree's own Minus, which would collapse the current node.
        CollapseAllNodes();
    } else if (event->key() == Qt::Key_Asterisk && (mods & ~Qt::ShiftModifier) == Qt::NoModifier) {
        ExpandAllBelow();
    } else {
        QTreeView::keyPressEvent(event);
        return;
    }
    event->accept();
}

// Drawn here rather than by Qt's "Windows" style, which comes close but runs
// the first top-level node's line up to the top edge of its row, where a
// native tree starts it at the node.
void TTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    const QAbstractItemModel* m = index.model();
    const int indent = indentation();
    if (!m || indent <= 0)
        return;
    const int columns = rect.width() / indent; // the node's level, plus one for the root
    const int top = rect.top();
    const int bottom = rect.bottom();
    const int cy = top + rect.height() / 2;
    auto centre = [&](int column) { return rect.left() + column * indent + indent / 2; };
    auto hasNextSibling = [m](const QModelIndex& i) { return i.row() + 1 < m->rowCount(i.parent()); };

    painter->save();
    // Styles that highlight the whole row paint the selection here first;
    // a native tree highlights the label only.
    painter->fillRect(rect, palette().brush(QPalette::Base));
    // One dot in two, anchored to the content so that rows drawn after a
    // scroll line up with the rows copied.
    painter->setBrushOrigin(-horizontalOffset(), -verticalOffset());
    const QBrush dots(palette().color(QPalette::Dark), Qt::Dense4Pattern);
    auto vline = [&](int x, int y0, int y1) {
        if (y1 >= y0)
            painter->fillRect(QRect(x, y0, 1, y1 - y0 + 1), dots);
    };

    // Each ancestor still followed by a sibling carries its line through.
    QModelIndex ancestor = index.parent();
    for (int column = columns - 2; column >= 0 && ancestor.isValid(); --column, ancestor = ancestor.parent())
        if (hasNextSibling(ancestor))
            vline(centre(column), top, bottom);

    const int cx = centre(columns - 1);
    const bool first = !index.parent().isValid() && index.row() == 0;
    vline(cx, first ? cy : top, hasNextSibling(index) ? bottom : cy);
    painter->fillRect(QRect(cx + 1, cy, rect.left() + columns * indent - cx - 1, 1), dots);

    if (m->hasChildren(index)) {
        const QRect box(cx - 4, cy - 4, 9, 9);
        painter->fillRect(box, palette().color(QPalette::Base));
        painter->setPen(palette().color(QPalette::Dark));
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        const QColor sign = palette().color(QPalette::Text);
        painter->fillRect(QRect(cx - 2, cy, 5, 1), sign);
        if (!isExpanded(index))
            painter->fillRect(QRect(cx, cy - 2, 1, 5), sign);
    }
    painter->restore();
}

} // namespace kit
