#pragma once

#include <atomic>
#include <cstdint>

namespace UtilityTool {

// Busy-waiting lock for very short critical sections (the stream server's session list).
class SpinLock {
public:
    void lock() {
        while (m_word.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    void unlock() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> m_word{0};
};

}  // namespace UtilityTool
