/*
 * Holds a node's code and name in its record and picks the storage by their combined length: short
 * texts go into the record's own bytes, longer ones into a separate block whose address is kept in
 * those same bytes. The code's length byte tells the two forms apart, for reading and for the
 * destructor. RecordOfRow builds records from a query's row, and FreeRecord gives them back to the
 * pool.
 */
#include "URecord.h"

#include "kit/data/query.h"

trec::trec(TKind kind, std::string_view code, std::string_view name) : Kind(kind)
{
    if (Fits(code.size(), name.size()))
        SetInside(code, name);
    else
        SetOutside(new TLong{std::string(code), std::string(name)});
}

trec::trec(TKind kind, std::string&& code, std::string&& name) : Kind(kind)
{
    if (Fits(code.size(), name.size()))
        SetInside(code, name);
    else
        SetOutside(new TLong{std::move(code), std::move(name)});
}

void trec::SetInside(std::string_view code, std::string_view name)
{
    // Fits has capped both lengths at 26 together, so neither overflows a byte and the code's
    // length cannot be mistaken for kOutside (255).
    codeLen_ = static_cast<uint8_t>(code.size());
    nameLen_ = static_cast<uint8_t>(name.size());
    std::memcpy(inside_, code.data(), code.size());
    std::memcpy(inside_ + code.size(), name.data(), name.size());
}

void trec::SetOutside(TLong* texts)
{
    codeLen_ = kOutside;
    nameLen_ = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(texts);
    std::memcpy(inside_ + kLongAt, &address, sizeof address);
}

trec::~trec()
{
    if (Apart())
        delete Long();
}

void FreeRecord(void* data) { delete static_cast<trec*>(data); }

TRecordPool& RecordPool()
{
    static TRecordPool* pool = new TRecordPool; // never destroyed: records may outlive static teardown
    return *pool;
}

void* trec::operator new(std::size_t size) { return size == sizeof(trec) ? RecordPool().Take() : ::operator new(size); }

void trec::operator delete(void* p, std::size_t size) noexcept
{
    if (!p)
        return;
    // The same size test as in operator new, so a block returns to the allocator it came from.
    if (size == sizeof(trec))
        RecordPool().Give(p);
    else
        ::operator delete(p);
}

std::unique_ptr<trec> RecordOfRow(kit::TADOQuery& q, TKind kind)
{
    const bool byName = kind == TKind::Module;
    const std::string& code = byName ? q.FieldByName("MC001") : q.Fields(0);
    const std::string& name = byName ? q.FieldByName("MC002") : q.Fields(1);
    // Lengths are tested before anything is taken, since taking empties the query's fields: 6 + 20
    // characters are copied, 6 + 21 taken over.
    if (trec::Fits(code.size(), name.size()))
        return std::make_unique<trec>(kind, std::string_view(code), std::string_view(name));
    if (byName)
        return std::make_unique<trec>(kind, q.TakeFieldByName("MC001"), q.TakeFieldByName("MC002"));
    return std::make_unique<trec>(kind, q.TakeField(0), q.TakeField(1));
}
