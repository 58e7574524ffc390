/*
 * Collects what the link hands to its user callback into one list under a mutex, and lets a test
 * block until the list reaches a given length or the deadline passes.
 */
#include "LinkNotifications.h"

#include <chrono>

std::function<bool(const TevDevProtocol::Base::Command&, const void*, size_t,
                   const TevDevProtocol::Base::AddressGroup*)>
LinkNotifications::Receiver() {
    // The callable captures this, so the recorder must outlive any link that can still call it;
    // data and source addresses are copied during the call, so no record points into the link's
    // buffers.
    return [this](const TevDevProtocol::Base::Command& command, const void* data, size_t length,
                  const TevDevProtocol::Base::AddressGroup* group) {
        LinkNotification note;
        note.command = command;
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        if (bytes)
            note.data.assign(bytes, bytes + length);
        note.has_group = group != nullptr;
        for (uint32_t i = 0; group && i < group->count; ++i)
            note.sources.push_back(group->At(i));
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_list.push_back(std::move(note));
        }
        // The notify comes after the lock is released; Wait rechecks the list length itself, so
        // spurious wakes do no harm.
        m_cond.notify_all();
        return true;
    };
}

bool LinkNotifications::Wait(size_t count, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_list.size() >= count; });
}

std::vector<LinkNotification> LinkNotifications::All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list;
}

size_t LinkNotifications::Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_list.size();
}
