// The tree control's node store, which is also its Qt model.
//
// Nodes live in fixed blocks (32 bytes each), each parent's children are one
// run of ids in an array shared by all parents, and the display text is not
// copied: it is a view into storage the
// caller keeps alive as long as the node's data (typically the text is a
// member of the data). A label edited in place is kept apart and changes only
// what is shown. The store is itself the Qt model, so a million nodes cost a
// million small structs and no widget items.
#pragma once

#include "kit/core/component.h"
#include "kit/ui/plaintext.h"

#include <QAbstractItemModel>
#include <QHash>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kit {

class TTreeNodes;

// A handle to one node; empty (false) for "no node".
class TTreeNode {
public:
    TTreeNode() = default;
    explicit operator bool() const { return nodes_ != nullptr; }
    bool operator==(const TTreeNode& o) const { return nodes_ == o.nodes_ && id_ == o.id_; }

    void* Data() const;
    // Clearing the data forgets the text too, since the text lives in it.
    void SetData(void* data) const;
    std::string_view Text() const;
    int Index() const; // among its siblings
    int Count() const; // children
    TTreeNode Item(int i) const;
    int Level() const;        // 0 at the top
    TTreeNode Parent() const; // none at the top

private:
    friend class TTreeNodes;
    TTreeNode(TTreeNodes* n, uint32_t id) : nodes_(n), id_(id) {}
    TTreeNodes* nodes_ = nullptr;
    uint32_t id_ = 0;
};

class TTreeNodes : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TTreeNodes(QObject* parent = nullptr);
    ~TTreeNodes() override;

    // Appends as the last child of parent, or last at the top without one.
    TTreeNode AddChildObject(TTreeNode parent, std::string_view text, void* data);

    // Many appends at once: while an update lasts they are not announced one
    // by one; the model is being reset, and views take it whole when the
    // last update ends. For the life of a scope, however it ends; nests.
    class TUpdate {
    public:
        explicit TUpdate(TTreeNodes& nodes);
        ~TUpdate();
        TUpdate(const TUpdate&) = delete;
        TUpdate& operator=(const TUpdate&) = delete;

    private:
        TTreeNodes& nodes_;
    };
    int Count() const { return static_cast<int>(count_); }
    // Node at a position of the overall order: every node before its
    // children, siblings in order.
    TTreeNode Item(int absoluteIndex) const;
    // The node's position in that order; -1 for no node.
    int AbsoluteIndex(TTreeNode node) const;
    int TopCount() const { return static_cast<int>(lists_[0].count); }
    TTreeNode TopItem(int i) const;
    // Clears the nodes, their data released as FreeData says.
    void Clear();
    // How the nodes' data is released, when it is the store's: at Clear, when
    // the store goes, and at FreeAllData. None: the data stays the caller's.
    using TFreeData = void (*)(void* data);
    TFreeData FreeData = nullptr;
    // Releases every node's data, once: the nodes stay, without data or text.
    void FreeAllData();
    // Takes other's nodes in place of its own, which other holds afterwards
    // (with how to release their data): a tree built aside, put in place
    // whole, in one reset of the model.
    void Take(TTreeNodes& other);

    TTreeNode NodeOf(const QModelIndex& index) const;
    QModelIndex IndexOf(TTreeNode node) const;
    // A node's edited label, else its text, as it is; what the tree shows
    // of it (data()) is that made plain, in one line.
    QString DisplayText(TTreeNode node) const;
    // The node's edited label; null when it shows its text.
    const QString* EditedLabel(TTreeNode node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // A node's tooltip, which is also what a screen reader says of it
    // besides its text; none without one. Bounded as a tooltip is.
    std::function<TPlainText(TTreeNode)> OnHint;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    friend class TTreeNode;
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Node {
        void* data;
        const char* text;
        uint32_t textLen;
        uint32_t parent; // kNone at the top
        uint32_t row;
        uint32_t kids; // index into lists_, kNone while childless
    };
    // A parent's children: ids in order (appends only ever add larger ids),
    // at kidIds_[at, at + count), with room up to at + room. A full run at
    // the end of the array grows in place; one elsewhere moves to the end
    // with twice the room, and the space it leaves stays unused. In the
    // usual order of appends, a parent with children that have children of
    // their own moves a few times, and its children's runs never.
    struct KidList {
        uint32_t at;
        uint32_t count;
        uint32_t room;
    };
    std::span<const uint32_t> KidsOf(uint32_t parent) const;
    void AppendKid(KidList& list, uint32_t id)
    {
        if (list.count == list.room) {
            if (list.room != 0 && list.at + list.room == kidIds_.size()) {
                kidIds_.push_back(id); // amortised by the array's own growth
                ++list.room;
                ++list.count;
                return;
            }
            MoveToEnd(list);
        }
        kidIds_[list.at + list.count++] = id;
    }
    void MoveToEnd(KidList& list);
    QModelIndex Make(uint32_t id) const;
    static quintptr Spread(uint32_t id);
    static uint32_t Unspread(quintptr key);

    // Nodes in fixed blocks rather than one growing array: a million nodes
    // are never copied, nor held twice while the array moves.
    static constexpr unsigned kBlockBits = 13;
    static constexpr uint32_t kBlockMask = (1u << kBlockBits) - 1;
    Node& At(uint32_t id) { return blocks_[id >> kBlockBits][id & kBlockMask]; }
    const Node& At(uint32_t id) const { return blocks_[id >> kBlockBits][id & kBlockMask]; }

    std::vector<std::unique_ptr<Node[]>> blocks_;
    uint32_t count_ = 0;
    std::vector<KidList> lists_{KidList{0, 0, 0}}; // [0] lists the top level
    std::vector<uint32_t> kidIds_;
    QHash<uint32_t, QString> labels_;
    int updates_ = 0; // TUpdate scopes open
    // Appends normally come in overall order; only when one does not is
    // the order computed, once, for position lookups.
    bool appendOrderIsPreorder_ = true;
    mutable std::vector<uint32_t> preorder_;
    mutable std::vector<uint32_t> positions_; // preorder_ inverted, when asked for
    mutable bool preorderValid_ = false;
    void MakePreorder() const;
};

} // namespace kit
