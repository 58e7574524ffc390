#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <mutex>
#include <new>

#include "UtilityTool/SpinLock.h"

namespace UtilityTool {

// Blocks of `Size` bytes kept for reuse: once a steady flow has made the blocks it needs, taking
// and giving them back allocates nothing. Blocks come from malloc, so a block may also be
// released with free(). At most scm_max_kept blocks wait for reuse; beyond that they are freed,
// so a burst does not pin its peak for good.
template <size_t Size>
class BlockRecycler {
public:
    static constexpr size_t scm_max_kept = 256;
    static constexpr size_t scm_size_block = Size < sizeof(void*) ? sizeof(void*) : Size;

    // A block of scm_size_block bytes, or null when memory is short.
    static void* Take() {
        {
            std::lock_guard<SpinLock> guard(sm_lock);
            if (Node* node = sm_top) {
                sm_top = node->next;
                --sm_count;
                return node;
            }
        }
        return malloc(scm_size_block);
    }

    static void Give(void* block) {
        if (!block)
            return;
        {
            std::lock_guard<SpinLock> guard(sm_lock);
            if (sm_count < scm_max_kept) {
                Node* node = static_cast<Node*>(block);
                node->next = sm_top;
                sm_top = node;
                ++sm_count;
                return;
            }
        }
        free(block);
    }

private:
    struct Node {
        Node* next;
    };
    static inline SpinLock sm_lock;
    static inline Node* sm_top = nullptr;
    static inline size_t sm_count = 0;
};

// Allocator of node-based containers (lists, maps) whose nodes are recycled: the queues of the
// link reuse their nodes instead of allocating one per message. All instances are equal, so
// nodes move freely between containers (splice).
template <class T>
struct RecyclingAllocator {
    typedef T value_type;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        void* p = n == 1 ? BlockRecycler<sizeof(T)>::Take() : malloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1)
            BlockRecycler<sizeof(T)>::Give(p);
        else
            free(p);
    }

    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const RecyclingAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace UtilityTool
