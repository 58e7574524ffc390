#pragma once

// Fixed-size frame buffers and the process-wide message pool. Releasing a buffer is one call,
// Free(), wherever it ends up: a pooled buffer goes back to its pool, a free-standing one
// deletes itself.

#include <stddef.h>

#include <list>
#include <mutex>

#include "base_protocol/src/Protocol.h"

class BufferPool;

class Buffer {
public:
    // The byte area is malloc'ed; when that fails the buffer has no area (mp_buffer null,
    // capacity 0) and the pool refuses to hand it out.
    Buffer(BufferPool* pool, size_t capacity);
    virtual ~Buffer();
    virtual void Free();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    size_t m_length = 0;
    unsigned char* mp_buffer = nullptr;
    size_t m_capacity = 0;
    BufferPool* mp_pool = nullptr;

private:
    friend class BufferPool;
    // Where the pool lists this buffer, and whether it is handed out: giving it back is O(1)
    // whatever the number of buffers in use.
    std::list<Buffer*>::iterator m_pool_entry;
    bool m_handed_out = false;
};

class BufferMsgPool;

class BufferMsg : public Buffer {
public:
    BufferMsg(BufferMsgPool* pool, size_t capacity);

    // Outgoing frame: the command of its message (reply matching). Received message: the
    // decoded command. Set by every user before use.
    TevDevProtocol::Base::Command m_command = {0, 0};
    // Received message: the sender's group (heap, owned by the message until dispatched).
    TevDevProtocol::Base::AddressGroup* mp_address_group = nullptr;
};

class BufferPool {
public:
    explicit BufferPool(size_t bufferSize);
    virtual ~BufferPool();
    virtual void Initialize(unsigned int count);
    virtual Buffer* NewBuffer();

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer with length 0, or null when no byte area could be allocated.
    Buffer* Alloc();
    // Gives a buffer back; null and buffers this pool did not hand out are ignored.
    void Free(Buffer* buffer);
    size_t GetBufferSize() const { return m_buffer_size; }

    // Deletes free buffers beyond `keep`; returns how many went.
    size_t Shrink(size_t keep);

    // Buffers currently handed out (for diagnostics and tests).
    size_t CountUsed();
    size_t CountFree();

protected:
    size_t m_buffer_size;
    std::list<Buffer*> m_list_free;
    std::list<Buffer*> m_list_used;
    std::mutex m_lock;
};

class BufferMsgPool : public BufferPool {
public:
    static bool Startup(size_t bufferSize, unsigned int count);
    static void Cleanup();
    static BufferMsgPool* GetInstance() { return smp_this; }

    explicit BufferMsgPool(size_t bufferSize) : BufferPool(bufferSize) {}
    Buffer* NewBuffer() override;

    // Alloc() as a message buffer.
    BufferMsg* AllocMsg() { return static_cast<BufferMsg*>(Alloc()); }

private:
    static BufferMsgPool* smp_this;
};
