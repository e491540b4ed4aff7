// The main window: the tree of catalog entries on the left, a splitter, and
// a captioned panel. The tree is filled once, while the window is created,
// from ADMMA (top level), the FADMMC rows FADMMB ties to each, and each of
// those rows' FADMMB entries (the filling: UFilling.h). Every node carries a
// trec (URecord.h), which the tree's node store releases.
#pragma once

#include "URecord.h"
#include "kit/ui/controls.h"
#include "kit/ui/forms.h"
#include "kit/ui/treeview.h"

// No Q_OBJECT here: it would declare a static tr() that clashes with the
// tree's member name; the window needs no signals or slots of its own.
class TFTreeView : public kit::TForm {
public:
    explicit TFTreeView(kit::TComponent* owner);

    kit::TTreeView* tr;
    kit::TSplitter* Splitter1;
    kit::TPanel* Panel1;

    void FormCreate(kit::TObject* Sender);
    void FormClose(kit::TObject* Sender, kit::TCloseAction& Action);

protected:
    // The whole tree, read by the filling into the tree's node store.
    void FillTree();
    // Releases every node's record, once: a node's data is null afterwards.
    void FreeNodeData();
};

extern TFTreeView* FTreeView;
