// A node's record: which table its row came from, and the row's code and
// name, held compactly (records come by the million and live as long as the
// tree), and made from a query's current row in one way for every filling.
// Nodes carry their record in their data; the node store releases them
// (FreeRecord), when it is cleared or goes, or when the window closes.
#pragma once

#include "kit/core/pool.h"
#include "kit/ui/treenodes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kit {
class TADOQuery;
}

// The table a node's row came from, and so its level in the tree.
enum class TKind : int32_t {
    Group = 0,  // ADMMA
    Module = 1, // FADMMC
    Entry = 2,  // FADMMB
};

// A node's record. Short texts, as a catalog's codes and names nearly always
// are, sit inside the record itself (32 bytes, no heap block of their own);
// longer ones are kept apart in one block, taken over from the strings given
// rather than copied.
struct trec {
    // Texts copied (long ones into the record's block).
    trec(TKind kind, std::string_view code, std::string_view name);
    // The same, but long texts are taken over rather than copied.
    trec(TKind kind, std::string&& code, std::string&& name);
    ~trec();
    trec(const trec&) = delete;
    trec& operator=(const trec&) = delete;

    TKind Kind;
    // Whether texts of these lengths sit inside the record.
    static bool Fits(std::size_t code, std::size_t name) { return code + name <= kInside; }
    std::string_view Code() const
    {
        return Apart() ? std::string_view(Long()->code) : std::string_view(inside_, codeLen_);
    }
    // Also the node's display text.
    std::string_view Name() const
    {
        return Apart() ? std::string_view(Long()->name) : std::string_view(inside_ + codeLen_, nameLen_);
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
    static constexpr std::size_t kLongAt = 2;  // the block's address in inside_, 8-aligned in the record
    static constexpr uint8_t kOutside = 0xFF;  // codeLen_ of a record whose texts are apart
    bool Apart() const { return codeLen_ == kOutside; }
    TLong* Long() const
    {
        std::uintptr_t address;
        std::memcpy(&address, inside_ + kLongAt, sizeof address);
        return reinterpret_cast<TLong*>(address);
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

// Releases a record a node carried: a node store's FreeData.
void FreeRecord(void* data);

// The record a node carries; null for a node without one.
inline const trec* RecordOf(kit::TTreeNode node) { return node ? static_cast<const trec*>(node.Data()) : nullptr; }

// The query's current row as a record of a kind: its code and name from the
// row's first two columns (a module's by their names, MC001 and MC002).
// Texts that fit into the record are copied, longer ones taken over from the
// query, which then reads them empty, so that they are never held twice.
std::unique_ptr<trec> RecordOfRow(kit::TADOQuery& q, TKind kind);
