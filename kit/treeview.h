// The tree control: a QTreeView over the compact node store of treenodes.h.
#pragma once

#include "kit/component.h"
#include "kit/treenodes.h"

#include <QTreeView>

namespace kit {

class TTreeView : public QTreeView, public TComponent {
    Q_OBJECT
public:
    TTreeView(QWidget* parent, TComponent* owner);
    TTreeNodes Items;

protected:
    void showEvent(QShowEvent* e) override;

public:
    // The view takes the model only when first shown, so that a filling
    // before that costs no view updates.
    void Attach();
};

} // namespace kit
