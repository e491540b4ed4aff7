// The main window: the tree of catalog entries on the left, a splitter, and
// a captioned panel. The tree is filled once, while the window is created,
// from ADMMA (top level), the FADMMC rows FADMMB ties to each, and each of
// those rows' FADMMB entries (the filling: UFilling.cpp). Every node
// carries a trec (URecord.h), released when the window closes or goes.
#pragma once

#include "URecord.h"
#include "kit/ui/controls.h"
#include "kit/ui/forms.h"
#include "kit/ui/treeview.h"

#include <exception>

namespace kit {
class TADOQuery;
class TProgress;
} // namespace kit

// No Q_OBJECT here: it would declare a static tr() that clashes with the
// tree's member name; the window needs no signals or slots of its own.
class TFTreeView : public kit::TForm {
public:
    explicit TFTreeView(kit::TComponent* owner);
    // Releases the records that FreeNodeData has not (a window that never
    // closed: a failed start, a test).
    ~TFTreeView() override;

    kit::TTreeView* tr;
    kit::TSplitter* Splitter1;
    kit::TPanel* Panel1;

    void FormCreate(kit::TObject* Sender);
    void FormClose(kit::TObject* Sender, kit::TCloseAction& Action);

protected:
    void FillTree(kit::TTreeNode Node);
    // Releases every node's record, once: a node's data is null afterwards.
    void FreeNodeData();
    // Rethrows the filling's failure as the box tells it: with the Tried
    // line however it failed, and memory that ran out given back first.
    [[noreturn]] void TellFailure(const std::exception_ptr& failure);

private:
    void FillEntries(kit::TTreeNode Node1, kit::TADOQuery& Results);
    void FillRuns(kit::TADOQuery& top, kit::TADOQuery& one, kit::TADOQuery& another);
    void FillBatched(kit::TADOQuery& top);
    // The progress window's count and text. ShowProgress throws EAbort after
    // a Cancel; ShowAppending leaves the stop to the filling, which first
    // appends what was read before the Cancel.
    void ShowProgress();
    void ShowAppending();

    // While the top pass runs: its window for long fillings, the query
    // whose results, read ahead, the nested passes and their steps take in
    // turn, and how far it is.
    kit::TProgress* progress_ = nullptr;
    kit::TADOQuery* ahead_ = nullptr;
    int topDone_ = 0;
    int topCount_ = 0;
};

extern TFTreeView* FTreeView;
