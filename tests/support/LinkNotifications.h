#pragma once

// Records what the device link hands to its user, as the machine would receive it, and lets a
// test wait for it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base_protocol/src/Protocol.h"

struct LinkNotification {
    TevDevProtocol::Base::Command command = {0, 0};
    std::vector<unsigned char> data;
    std::vector<unsigned short> sources;
    bool has_group = false;

    template <typename Record>
    const Record& As() const {
        static_assert(sizeof(Record) <= 80, "records fit the link's buffers");
        return *reinterpret_cast<const Record*>(data.data());
    }
};

class LinkNotifications {
public:
    static constexpr int scm_deadline_ms = 10000;

    // The callable to install with Device::SetNotifyUser.
    std::function<bool(const TevDevProtocol::Base::Command&, const void*, size_t,
                       const TevDevProtocol::Base::AddressGroup*)>
    Receiver();

    bool Wait(size_t count, int ms = scm_deadline_ms);
    std::vector<LinkNotification> All();
    size_t Count();

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<LinkNotification> m_list;
};
