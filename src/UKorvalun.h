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
#include <cstring>
#include <string>
#include <string_view>

namespace kit {
class TADOQuery;
class TProgress;
}

// A node's record. Short texts, as a catalog's codes and names nearly always
// are, sit inside the record itself (32 bytes, no heap block of their own);
// longer ones are kept apart in one block, taken over from the strings given
// rather than copied.
struct trec {
    // Texts copied (long ones into the record's block).
    trec(int32_t kind, std::string_view code, std::string_view name);
    // The same, but long texts are taken over rather than copied.
    trec(int32_t kind, std::string&& code, std::string&& name);
    ~trec();
    trec(const trec&) = delete;
    trec& operator=(const trec&) = delete;

    int32_t Kind; // 0 ADMMA, 1 FADMMC, 2 FADMMB
    // Whether texts of these lengths sit inside the record.
    static bool Fits(std::size_t code, std::size_t name) { return code + name <= kInside; }
    std::string_view Code() const
    {
        return outside() ? std::string_view(Long()->code) : std::string_view(inside_, codeLen_);
    }
    // Also the node's display text.
    std::string_view Name() const
    {
        return outside() ? std::string_view(Long()->name) : std::string_view(inside_ + codeLen_, nameLen_);
    }

    // Records come by the million and live as long as the tree: they are
    // cut from a pool of their own.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

private:
    struct TLong {
        std::string code, name;
    };
    static constexpr std::size_t kInside = 26; // code and name together
    static constexpr std::size_t kLongAt = 2; // the block's address in inside_, 8-aligned in the record
    static constexpr uint8_t kOutside = 0xFF; // codeLen_ of a record whose texts are apart
    bool outside() const { return codeLen_ == kOutside; }
    TLong* Long() const
    {
        TLong* p;
        std::memcpy(&p, inside_ + kLongAt, sizeof p);
        return p;
    }

    void SetInside(std::string_view code, std::string_view name);
    void SetOutside(TLong* texts);

    uint8_t codeLen_;
    uint8_t nameLen_;
    char inside_[kInside];
};
static_assert(sizeof(trec) == 32);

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

    // While the top pass runs: its window for long fillings, its queries for
    // the nested passes and steps, and how far it is.
    kit::TProgress* progress_ = nullptr;
    kit::TADOQuery* modules_ = nullptr;
    kit::TADOQuery* entries_ = nullptr;
    int topDone_ = 0;
    int topCount_ = 0;
};

extern TFTreeView* FTreeView;
