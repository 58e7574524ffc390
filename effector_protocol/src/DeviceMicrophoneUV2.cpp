/*
 * Sends module queries and pairing requests as code-129 link writes, each payload starting with
 * the module number and then a sub-command. It also parses code-129 notifications into the two
 * virtual Notify callbacks, whose default bodies do nothing.
 */
#include "effector_protocol/src/DeviceMicrophoneUV2.h"

using TevDevProtocol::ErrorCode;

namespace TevDevice {

ErrorCode DeviceMicrophoneUV2::GetModuleChannel(unsigned char module) const {
    const unsigned char payload[] = {module, scm_channel};
    return Write(scm_code, false, payload, sizeof(payload), true, false);
}

ErrorCode DeviceMicrophoneUV2::GetModuleSignalStrength(unsigned char module) const {
    const unsigned char payload[] = {module, scm_signal_strength};
    return Write(scm_code, false, payload, sizeof(payload), true, false);
}

// Each flag is sent as one byte, 0 or 1, after the module and the sub-command. The Write flags
// passed here differ from those of the two queries.
ErrorCode DeviceMicrophoneUV2::Pair(unsigned char module, bool a, bool b) const {
    const unsigned char payload[] = {module, scm_pair, static_cast<unsigned char>(a ? 1 : 0),
                                     static_cast<unsigned char>(b ? 1 : 0)};
    return Write(scm_code, true, payload, sizeof(payload), false, false);
}

bool DeviceMicrophoneUV2::DispatchNotify(const TevDevProtocol::Base::Command& command,
                                         const void* data, size_t length) {
    // Only other codes return false. A code-129 notification that is too short or has an unknown
    // shape is still reported as handled, and it is dropped.
    if (command.code != scm_code)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || length < 2)
        return true;
    const unsigned char module = bytes[0];
    // A channel report is exactly five bytes. A flag byte of 0x11 sets both flags; 0x10 sets only
    // bit4Flag.
    if (bytes[1] == scm_channel && length == 2 + 3) {
        NotifyChannel record;
        record.byte0Value = bytes[2];
        record.byte1Value = bytes[3];
        record.bit4Flag = (bytes[4] & 0x10) != 0;
        record.bit0Flag = (bytes[4] & 0x01) != 0;
        NotifyGetModuleChannel(module, &record);
    } else if (bytes[1] == scm_signal_strength && length == 2 + 2) {
        NotifyGetModuleSignalStrength(module, bytes[2], bytes[3]);
    }
    return true;
}

void DeviceMicrophoneUV2::NotifyGetModuleChannel(unsigned char, const NotifyChannel*) {}

void DeviceMicrophoneUV2::NotifyGetModuleSignalStrength(unsigned char, unsigned char,
                                                        unsigned char) {}

}  // namespace TevDevice
