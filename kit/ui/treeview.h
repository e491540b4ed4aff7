// The tree control: a QTreeView over the compact node store of treenodes.h,
// drawn as a native tree is: dotted lines joining each node to its parent
// and siblings, and a boxed plus or minus on every node that has children,
// at the top level too.
#pragma once

#include "kit/core/component.h"
#include "kit/ui/treenodes.h"

#include <QTreeView>

namespace kit {

class TTreeView : public QTreeView, public TComponent {
    Q_OBJECT
public:
    TTreeView(QWidget* parent, TComponent* owner);
    TTreeNodes Items;

    // What the tree's keys do, for a menu to do the same: Ctrl+C copies the
    // current node's name as it is, * expands everything below it, and
    // Ctrl+Minus collapses the whole tree, keeping the current node's group
    // current.
    void CopyName() const;
    void ExpandAllBelow();
    void CollapseAllNodes();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
};

} // namespace kit
