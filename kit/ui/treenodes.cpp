/*
 * Keeps a tree of nodes addressed by consecutive ids and serves it to Qt views as an item model.
 * AddChildObject writes the node into its block and its id into the parent's run of children;
 * KidsOf reads those runs for index, rowCount and the walk that works out the overall order. A
 * model index carries the id in scrambled form, which Spread makes and Unspread undoes. Changes to
 * the structure are told to views either row by row or, inside a TUpdate, as one model reset, and
 * Take and Clear open such a scope themselves.
 */
#include "kit/ui/treenodes.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kit {

namespace {

// Model indexes hash their internal id; consecutive ids cluster badly in
// Qt's hashes, so ids are spread by an odd multiplier (a bijection).
constexpr quintptr kMul =
    sizeof(quintptr) == 8 ? static_cast<quintptr>(0x9E3779B97F4A7C15ull) : static_cast<quintptr>(0x9E3779B1u);

// a must be odd to have an inverse. An odd a is its own inverse in the lowest 3 bits, and each
// round doubles the correct bits: 3, 6, 12, 24, 48, 96, so six rounds cover 64 bits.
constexpr quintptr Inverse(quintptr a)
{
    quintptr x = a; // Newton's iteration for the inverse modulo 2^N
    for (int i = 0; i < 6; ++i)
        x *= 2 - a * x;
    return x;
}
constexpr quintptr kInv = Inverse(kMul);
static_assert(kMul * kInv == 1);

} // namespace

// --- TTreeNode ---------------------------------------------------------------

void* TTreeNode::Data() const { return nodes_->At(id_).data; }

// Non-null data leaves the text view as it was, so the storage behind the old text must outlive
// the exchange.
void TTreeNode::SetData(void* data) const
{
    auto& n = nodes_->At(id_);
    n.data = data;
    if (!data) {
        n.text = nullptr;
        n.textLen = 0;
    }
}

std::string_view TTreeNode::Text() const
{
    const auto& n = nodes_->At(id_);
    return n.text ? std::string_view(n.text, n.textLen) : std::string_view();
}

int TTreeNode::Index() const { return static_cast<int>(nodes_->At(id_).row); }

int TTreeNode::Count() const { return static_cast<int>(nodes_->KidsOf(id_).size()); }

TTreeNode TTreeNode::Item(int i) const
{
    const auto kids = nodes_->KidsOf(id_);
    if (i < 0 || static_cast<size_t>(i) >= kids.size())
        throw std::out_of_range("TTreeNode::Item: no such child");
    return TTreeNode(nodes_, kids[static_cast<size_t>(i)]);
}

int TTreeNode::Level() const
{
    int level = 0;
    for (uint32_t p = nodes_->At(id_).parent; p != TTreeNodes::kNone; p = nodes_->At(p).parent)
        ++level;
    return level;
}

TTreeNode TTreeNode::Parent() const
{
    const uint32_t p = nodes_->At(id_).parent;
    return p == TTreeNodes::kNone ? TTreeNode() : TTreeNode(nodes_, p);
}

// --- TTreeNodes --------------------------------------------------------------

TTreeNodes::TTreeNodes(QObject* parent) : QAbstractItemModel(parent) {}

TTreeNodes::~TTreeNodes() { FreeAllData(); }

// Without FreeData nothing is touched, text views included. Otherwise each pointer is nulled once
// released, so a later call passes over it.
void TTreeNodes::FreeAllData()
{
    if (!FreeData)
        return;
    for (uint32_t id = 0; id < count_; ++id) {
        Node& n = At(id);
        if (n.data)
            FreeData(n.data);
        n.data = nullptr;
        n.text = nullptr;
        n.textLen = 0;
    }
}

// Both models are put into reset before anything is swapped, and leave it when the scopes end.
// Edited labels are keyed by id, so they must travel with the nodes. The computed order is dropped
// on both sides and rebuilt on demand. A TTreeNode taken earlier still names its old store and id,
// so it now refers to whatever that store received.
void TTreeNodes::Take(TTreeNodes& other)
{
    TUpdate update(*this);
    const TUpdate theirs(other);
    std::swap(blocks_, other.blocks_);
    std::swap(count_, other.count_);
    std::swap(lists_, other.lists_);
    std::swap(kidIds_, other.kidIds_);
    std::swap(labels_, other.labels_);
    std::swap(appendOrderIsPreorder_, other.appendOrderIsPreorder_);
    std::swap(FreeData, other.FreeData);
    preorder_.clear();
    positions_.clear();
    preorderValid_ = false;
    other.preorder_.clear();
    other.positions_.clear();
    other.preorderValid_ = false;
}

std::span<const uint32_t> TTreeNodes::KidsOf(uint32_t parent) const
{
    const uint32_t k = parent == kNone ? 0 : At(parent).kids;
    if (k == kNone)
        return {};
    const KidList& l = lists_[k];
    return {kidIds_.data() + l.at, l.count};
}

// Positions are taken afresh from kidIds_ after the resize, which may move the array. A full run
// of 2 at 0 in an array of 5 gets room 4: the array grows to 9 and the ids are copied to 5 and 6.
void TTreeNodes::MoveToEnd(KidList& list)
{
    const size_t end = kidIds_.size();
    const uint32_t room = list.room ? 2 * list.room : 1;
    kidIds_.resize(end + room);
    std::copy_n(kidIds_.begin() + list.at, list.count, kidIds_.begin() + static_cast<std::ptrdiff_t>(end));
    list.at = static_cast<uint32_t>(end);
    list.room = room;
}

// The 1 added keeps id 0 from giving key 0; Unspread takes it off after multiplying by the
// inverse.
quintptr TTreeNodes::Spread(uint32_t id) { return (static_cast<quintptr>(id) + 1) * kMul; }

uint32_t TTreeNodes::Unspread(quintptr key) { return static_cast<uint32_t>(key * kInv - 1); }

QModelIndex TTreeNodes::Make(uint32_t id) const { return createIndex(static_cast<int>(At(id).row), 0, Spread(id)); }

TTreeNode TTreeNodes::AddChildObject(TTreeNode parent, std::string_view text, void* data)
{
    const uint32_t p = parent ? parent.id_ : kNone;
    const uint32_t id = count_;

    // The new node is last in the overall order only if its parent lies on
    // the path down to the node appended last.
    if (appendOrderIsPreorder_ && p != kNone && id != 0) {
        // Climbs from the last node towards the top looking for p. With node 0 at the top and 1, 2
        // and 3 in it, adding to 0 finds it one step above 3 and the flag holds; adding to 1
        // climbs 3, 0, none, and the flag is lost until Clear or Take.
        uint32_t a = id - 1;
        while (a != kNone && a != p)
            a = At(a).parent;
        appendOrderIsPreorder_ = a == p;
    }
    preorderValid_ = false;

    uint32_t slot = p == kNone ? 0 : At(p).kids;
    const int row = slot == kNone ? 0 : static_cast<int>(lists_[slot].count);
    const bool announce = updates_ == 0;
    // Qt needs the announcement before the row count changes; within a TUpdate the reset already
    // covers the new row.
    if (announce)
        beginInsertRows(p == kNone ? QModelIndex() : Make(p), row, row);
    if (slot == kNone) {
        slot = static_cast<uint32_t>(lists_.size());
        lists_.push_back({0, 0, 0});
        At(p).kids = slot;
    }
    // The list is reached by its index because the push_back above may have moved lists_.
    AppendKid(lists_[slot], id);
    // Each id that is a multiple of 8192 opens a new block, which must exist before At(id) is
    // written.
    if ((id & kBlockMask) == 0)
        blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockMask + 1));
    At(id) = Node{data, text.data(), static_cast<uint32_t>(text.size()), p, static_cast<uint32_t>(row), kNone};
    ++count_;
    if (announce)
        endInsertRows();
    return TTreeNode(this, id);
}

void TTreeNodes::MakePreorder() const
{
    if (preorderValid_)
        return;
    preorder_.clear();
    // Emptying positions_ is what makes AbsoluteIndex invert the new order: it compares the two
    // sizes.
    positions_.clear();
    preorder_.reserve(count_);
    std::vector<std::pair<uint32_t, size_t>> stack{{kNone, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& kids = KidsOf(node);
        if (next == kids.size()) {
            stack.pop_back();
            continue;
        }
        // next is advanced and the id copied before the emplace_back, which may move the stack and
        // leave both references dangling.
        const uint32_t k = kids[next++];
        preorder_.push_back(k);
        stack.emplace_back(k, 0);
    }
    preorderValid_ = true;
}

TTreeNode TTreeNodes::Item(int absoluteIndex) const
{
    if (absoluteIndex < 0 || absoluteIndex >= Count())
        return {};
    if (appendOrderIsPreorder_)
        return TTreeNode(const_cast<TTreeNodes*>(this), static_cast<uint32_t>(absoluteIndex));
    MakePreorder();
    return TTreeNode(const_cast<TTreeNodes*>(this), preorder_[static_cast<size_t>(absoluteIndex)]);
}

int TTreeNodes::AbsoluteIndex(TTreeNode node) const
{
    if (!node || node.nodes_ != this || node.id_ >= count_)
        return -1;
    if (appendOrderIsPreorder_)
        return static_cast<int>(node.id_);
    MakePreorder();
    if (positions_.size() != preorder_.size()) {
        positions_.assign(preorder_.size(), 0);
        for (size_t i = 0; i < preorder_.size(); ++i)
            positions_[preorder_[i]] = static_cast<uint32_t>(i);
    }
    return static_cast<int>(positions_[node.id_]);
}

TTreeNode TTreeNodes::TopItem(int i) const
{
    if (i < 0 || static_cast<uint32_t>(i) >= lists_[0].count)
        throw std::out_of_range("TTreeNodes::TopItem: no such node");
    return TTreeNode(const_cast<TTreeNodes*>(this), kidIds_[lists_[0].at + static_cast<uint32_t>(i)]);
}

TTreeNodes::TUpdate::TUpdate(TTreeNodes& nodes) : nodes_(nodes)
{
    if (nodes_.updates_++ == 0)
        nodes_.beginResetModel();
}

TTreeNodes::TUpdate::~TUpdate()
{
    if (--nodes_.updates_ == 0)
        nodes_.endResetModel();
}

void TTreeNodes::Clear()
{
    TUpdate update(*this);
    FreeAllData();
    blocks_.clear();
    count_ = 0;
    // Entry 0 must remain, because the top level is read from lists_[0] even in an empty tree.
    lists_.assign(1, KidList{0, 0, 0});
    kidIds_ = {};
    labels_.clear();
    preorder_.clear();
    positions_.clear();
    preorderValid_ = false;
    appendOrderIsPreorder_ = true;
}

TTreeNode TTreeNodes::NodeOf(const QModelIndex& index) const
{
    // An index of another model, such as a proxy over this one, carries an id that means nothing
    // here.
    if (!index.isValid() || index.model() != this)
        return {};
    return TTreeNode(const_cast<TTreeNodes*>(this), Unspread(index.internalId()));
}

QModelIndex TTreeNodes::IndexOf(TTreeNode node) const { return node ? Make(node.id_) : QModelIndex(); }

QString TTreeNodes::DisplayText(TTreeNode node) const
{
    if (!labels_.isEmpty()) {
        auto it = labels_.constFind(node.id_);
        if (it != labels_.constEnd())
            return *it;
    }
    const auto t = node.Text();
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

const QString* TTreeNodes::EditedLabel(TTreeNode node) const
{
    if (labels_.isEmpty())
        return nullptr;
    auto it = labels_.constFind(node.id_);
    return it == labels_.constEnd() ? nullptr : &*it;
}

QModelIndex TTreeNodes::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0))
        return {};
    const auto& kids = KidsOf(parent.isValid() ? Unspread(parent.internalId()) : kNone);
    if (static_cast<size_t>(row) >= kids.size())
        return {};
    return createIndex(row, 0, Spread(kids[static_cast<size_t>(row)]));
}

QModelIndex TTreeNodes::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return {};
    const uint32_t p = At(Unspread(child.internalId())).parent;
    return p == kNone ? QModelIndex() : Make(p);
}

int TTreeNodes::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return static_cast<int>(KidsOf(parent.isValid() ? Unspread(parent.internalId()) : kNone).size());
}

int TTreeNodes::columnCount(const QModelIndex&) const { return 1; }

bool TTreeNodes::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant TTreeNodes::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // Edited as shown: the editor starts from what the node shows.
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return TPlainText::From(DisplayText(NodeOf(index)), kOneLine).Text();
    if ((role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) && OnHint) {
        const TPlainText hint = OnHint(NodeOf(index)).Bounded(kToolTip);
        return hint.IsEmpty() ? QVariant() : QVariant(hint.Text());
    }
    return {};
}

bool TTreeNodes::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    // Only the label map changes; Text still gives the caller's string. An empty value counts as a
    // label too, so the node then shows nothing rather than falling back to its text.
    labels_.insert(Unspread(index.internalId()), value.toString());
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

Qt::ItemFlags TTreeNodes::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    if (At(Unspread(index.internalId())).kids == kNone)
        f |= Qt::ItemNeverHasChildren;
    return f;
}

} // namespace kit
