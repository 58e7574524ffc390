/*
 * Hands out fixed-size byte buffers from a pool that keeps every buffer it created on a free or a
 * used list under one mutex. Each buffer stores the iterator of its own list node, so Alloc and
 * Free move it between the lists by splice without a search. BufferMsgPool is the process-wide
 * pool: Startup builds it and then fills it, Cleanup deletes it, and its NewBuffer override makes
 * every buffer a BufferMsg.
 */
#include "base_protocol/src/Buffer.h"

#include <stdlib.h>

#include <new>

Buffer::Buffer(BufferPool* pool, size_t capacity) : mp_pool(pool) {
    // Asking for at least one byte gives a capacity-0 buffer a byte area too, while m_capacity
    // still reports 0.
    mp_buffer = static_cast<unsigned char*>(malloc(capacity ? capacity : 1));
    m_capacity = mp_buffer ? capacity : 0;
}

Buffer::~Buffer() {
    free(mp_buffer);
}

// Without a pool, the buffer deletes itself, so it must come from new. In both cases the caller
// must not use it afterwards.
void Buffer::Free() {
    if (!mp_pool) {
        delete this;
        return;
    }
    mp_pool->Free(this);
}

BufferMsg::BufferMsg(BufferMsgPool* pool, size_t capacity) : Buffer(pool, capacity) {}

BufferPool::BufferPool(size_t bufferSize) : m_buffer_size(bufferSize) {}

BufferPool::~BufferPool() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Buffer* buffer : m_list_free)
        delete buffer;
    for (Buffer* buffer : m_list_used)
        delete buffer;
    m_list_free.clear();
    m_list_used.clear();
}

// Takes no lock, so it runs before other threads reach the pool. It stops at the first buffer that
// cannot be created.
void BufferPool::Initialize(unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        Buffer* buffer = NewBuffer();
        if (!buffer)
            break;
        m_list_free.push_back(buffer);
        // Splicing a std::list keeps its nodes and their iterators valid, so this entry stays
        // usable while the buffer moves between lists.
        buffer->m_pool_entry = std::prev(m_list_free.end());
    }
}

Buffer* BufferPool::NewBuffer() {
    return new (std::nothrow) Buffer(this, m_buffer_size);
}

Buffer* BufferPool::Alloc() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_list_free.empty()) {
        Buffer* buffer = NewBuffer();
        if (!buffer)
            return nullptr;
        if (!buffer->mp_buffer) {  // no byte area: nothing to hand out
            delete buffer;
            return nullptr;
        }
        m_list_free.push_back(buffer);
        buffer->m_pool_entry = std::prev(m_list_free.end());
    }
    // Moving list nodes, not copying them, keeps the steady state free of allocations; the
    // node keeps its address, so the buffer's entry stays valid.
    m_list_used.splice(m_list_used.end(), m_list_free, m_list_free.begin());
    Buffer* buffer = m_list_used.back();
    buffer->m_handed_out = true;
    buffer->m_length = 0;
    return buffer;
}

void BufferPool::Free(Buffer* buffer) {
    if (!buffer)
        return;
    if (buffer->mp_pool != this)
        return;  // not handed out by this pool
    std::lock_guard<std::mutex> lock(m_lock);
    if (!buffer->m_handed_out)
        return;  // already back
    buffer->m_handed_out = false;
    m_list_free.splice(m_list_free.end(), m_list_used, buffer->m_pool_entry);
}

// Keeps the first `keep` free buffers: with 5 free and keep 2, three are deleted and 3 is
// returned. The deletes run after the lock is released.
size_t BufferPool::Shrink(size_t keep) {
    std::list<Buffer*> excess;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_list_free.size() <= keep)
            return 0;
        excess.splice(excess.end(), m_list_free, std::next(m_list_free.begin(), keep),
                      m_list_free.end());
    }
    for (Buffer* buffer : excess)
        delete buffer;
    return excess.size();
}

size_t BufferPool::CountUsed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list_used.size();
}

size_t BufferPool::CountFree() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list_free.size();
}

BufferMsgPool* BufferMsgPool::smp_this = nullptr;

// A second Startup keeps the existing pool, with its size and count. Initialize runs after
// construction because a virtual call inside the constructor would not reach the NewBuffer
// override.
bool BufferMsgPool::Startup(size_t bufferSize, unsigned int count) {
    if (!smp_this) {
        smp_this = new (std::nothrow) BufferMsgPool(bufferSize);
        if (smp_this)
            smp_this->Initialize(count);
    }
    return smp_this != nullptr;
}

void BufferMsgPool::Cleanup() {
    delete smp_this;
    smp_this = nullptr;
}

Buffer* BufferMsgPool::NewBuffer() {
    return new (std::nothrow) BufferMsg(this, m_buffer_size);
}
