/*
 * Reports key presses from code-128 notifications and consumes every code-128 notification,
 * well-formed or not. The default NotifyKeyPress does nothing.
 */
#include "effector_protocol/src/DeviceRemoteControl.h"

namespace TevDevice {

bool DeviceRemoteControl::DispatchNotify(const TevDevProtocol::Base::Command& command,
                                         const void* data, size_t length) {
    if (command.code != scm_code_key)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Only a four-byte payload is reported; 0x01 0x02 gives code 258.
    if (bytes != nullptr && length == 4)
        NotifyKeyPress(static_cast<Action>(bytes[2]), bytes[3],
                       static_cast<unsigned short>(bytes[0] << 8 | bytes[1]));
    return true;
}

void DeviceRemoteControl::NotifyKeyPress(Action, unsigned char, unsigned short) {}

}  // namespace TevDevice
