// A pool of fixed-size blocks for objects that come by the million and live
// long (a tree's records): they are cut from large slabs, away from the
// short-lived allocations around them, which would otherwise fragment the
// heap and slow it down. A freed place is taken again first; the slabs go
// back when the last object does. One thread only, like the objects.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KIT_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KIT_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KIT_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KIT_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kit {

template <std::size_t Size, std::size_t Align> class TFixedPool {
public:
    TFixedPool() = default;
    TFixedPool(const TFixedPool&) = delete;
    TFixedPool& operator=(const TFixedPool&) = delete;

    void* Take()
    {
        if (Slot* s = free_) {
            KIT_POOL_UNPOISON(s, sizeof(Slot));
            free_ = s->next;
            ++live_;
            return s;
        }
        // Counted once taken: a slab that could not be had (memory ran out)
        // leaves the count as it was, so the slabs still go with the last object.
        if (used_ == kPerSlab) {
            slabs_.push_back(std::make_unique_for_overwrite<Slot[]>(kPerSlab));
            used_ = 0;
        }
        ++live_;
        return &slabs_.back()[used_++];
    }

    void Give(void* p) noexcept
    {
        auto* s = static_cast<Slot*>(p);
        s->next = free_;
        free_ = s;
        // A freed place stays poisoned until taken again, so that a use
        // after its release is still caught.
        KIT_POOL_POISON(s, sizeof(Slot));
        if (--live_ == 0) {
            slabs_.clear();
            free_ = nullptr;
            used_ = kPerSlab;
        }
    }

    // Objects taken and not yet given back.
    long Live() const { return live_; }

private:
    union Slot {
        Slot* next;
        alignas(Align) unsigned char bytes[Size];
    };
    static constexpr std::size_t kPerSlab = 4096;

    std::vector<std::unique_ptr<Slot[]>> slabs_;
    std::size_t used_ = kPerSlab;
    Slot* free_ = nullptr;
    long live_ = 0;
};

} // namespace kit
