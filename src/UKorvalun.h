// The main window: the tree of catalog entries on the left, a splitter, and
// a captioned panel. The tree is filled while the window is created, and
// again on F5, from ADMMA (top level), the FADMMC rows FADMMB ties to each,
// and each of those rows' FADMMB entries (the filling: UFilling.h). Every node carries a
// trec (URecord.h), which the tree's node store releases.
#pragma once

#include "URecord.h"
#include "kit/ui/controls.h"
#include "kit/ui/forms.h"
#include "kit/ui/treeview.h"

#include <exception>
#include <string_view>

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
    // F5: korvalun.ini read again, and the whole tree read again aside and
    // put in place only once complete, what was open kept open. A failure
    // is shown as at the start and keeps the tree shown; so does a Cancel,
    // without a box. After a failed start, the retry.
    void Refresh();

protected:
    // The whole tree, read by the filling into the tree's node store.
    void FillTree();
    // Releases every node's record, once: a node's data is null afterwards.
    void FreeNodeData();
    // Rethrows the filling's failure as the box tells it: with the Tried
    // line however it failed, and memory that ran out given back first by
    // emptying filled, the store it was filling (dropped says so).
    [[noreturn]] void TellFailure(const std::exception_ptr& failure, kit::TTreeNodes& filled, std::string_view dropped);

private:
    void RefreshTree();
    bool refreshing_ = false;
};

extern TFTreeView* FTreeView;
