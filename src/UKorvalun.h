// The main window: the tree of catalog entries on the left, a splitter, and
// a captioned panel. The tree is filled once, while the window is created,
// from ADMMA (top level), the FADMMC rows FADMMB ties to each, and each of
// those rows' FADMMB entries. Every node carries a trec.
#pragma once

#include "kit/controls.h"
#include "kit/forms.h"
#include "kit/pool.h"
#include "kit/treeview.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kit {
class TADOQuery;
class TProgress;
}

struct trec {
    int32_t Kind; // 0 ADMMA, 1 FADMMC, 2 FADMMB
    std::string Code;
    std::string Name; // also the node's display text

    // Records come by the million and live as long as the tree: they are
    // cut from a pool of their own.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};

// The records' pool; its Live() counts the records not yet released.
using TRecordPool = kit::TFixedPool<sizeof(trec), alignof(trec)>;
TRecordPool& RecordPool();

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
    void FillTree(kit::TTreeNode Node);
    void FreeNodeData();

private:
    void FillEntries(kit::TTreeNode Node1, const trec& Rec0);
    void FillBatched(kit::TADOQuery& top);
    void ShowProgress();

    // While the top pass runs: its window for long fillings, and how far it is.
    kit::TProgress* progress_ = nullptr;
    int topDone_ = 0;
    int topCount_ = 0;
};

extern TFTreeView* FTreeView;
