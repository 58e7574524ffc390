// Buffers and the message pool: reuse, release in one call wherever a buffer ends up, and a
// steady state that creates no buffers.

#include <gtest/gtest.h>

#include <vector>

#include "base_protocol/src/Buffer.h"

namespace {

TEST(LinkBufferPool, ReusesReturnedBuffersAndGrowsOnlyWhenEmpty) {
    BufferMsgPool pool(80);
    Buffer* first = pool.Alloc();  // empty free list: a new buffer
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_capacity, 80u);
    EXPECT_EQ(first->mp_pool, &pool);
    first->m_length = 12;
    first->Free();
    Buffer* again = pool.Alloc();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->m_length, 0u);
    EXPECT_NE(dynamic_cast<BufferMsg*>(again), nullptr);
    again->Free();
    again->Free();  // a second release is ignored, not a corruption
    pool.Free(nullptr);
    EXPECT_EQ(pool.CountUsed(), 0u);
    EXPECT_EQ(pool.CountFree(), 1u);
}

TEST(LinkBufferPool, SixtyFourBuffersInUseCreateNoNewOnes) {
    BufferMsgPool pool(255);
    pool.Initialize(64);
    for (int round = 0; round < 100; ++round) {
        std::vector<BufferMsg*> taken;
        for (int i = 0; i < 64; ++i)
            taken.push_back(pool.AllocMsg());
        // Returned out of order, as the read, write and dispatcher threads do.
        for (size_t i = 0; i < taken.size(); i += 2)
            taken[i]->Free();
        for (size_t i = 1; i < taken.size(); i += 2)
            taken[i]->Free();
    }
    EXPECT_EQ(pool.CountFree() + pool.CountUsed(), 64u);
    std::vector<BufferMsg*> taken;
    for (int i = 0; i < 65; ++i)
        taken.push_back(pool.AllocMsg());
    EXPECT_EQ(pool.CountUsed(), 65u);  // the 65th grows the pool by one, which it keeps
    for (BufferMsg* buffer : taken)
        buffer->Free();
    EXPECT_EQ(pool.CountFree(), 65u);
}

TEST(LinkBufferPool, FreeStandingBuffersDeleteThemselvesAndThePoolDeletesWhatIsOut) {
    BufferMsg* alone = new BufferMsg(nullptr, 300);
    EXPECT_EQ(alone->m_capacity, 300u);
    alone->Free();  // deleted; the leak checker would say otherwise
    BufferMsgPool* pool = new BufferMsgPool(80);
    pool->Initialize(2);
    pool->Alloc();
    pool->Alloc();
    pool->Alloc();
    delete pool;  // three handed out, none returned: all deleted with the pool
}

TEST(LinkBufferPool, SingletonLifecycle) {
    EXPECT_EQ(BufferMsgPool::GetInstance(), nullptr);
    ASSERT_TRUE(BufferMsgPool::Startup(80, 64));
    EXPECT_EQ(BufferMsgPool::GetInstance()->GetBufferSize(), 80u);
    EXPECT_EQ(BufferMsgPool::GetInstance()->CountFree(), 64u);
    BufferMsgPool::Cleanup();
    EXPECT_EQ(BufferMsgPool::GetInstance(), nullptr);
}

}  // namespace
