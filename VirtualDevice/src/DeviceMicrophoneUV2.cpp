/*
 * Packs the receiver model's two notifications into fixed little-endian binary messages and hands
 * each one to the output's peer writer. Every message starts with its 16-bit code, followed by the
 * module number.
 */
#include "VirtualDevice/src/DeviceMicrophoneUV2.h"

#include <stdint.h>

#include <utility>

namespace {

// Low byte first: 2000 (0x07D0) becomes D0 07.
void PutLittle16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void PutLittle32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

DeviceMicrophoneUV2::DeviceMicrophoneUV2(AdapterFrame::Output output)
    : m_output(std::move(output)) {}

void DeviceMicrophoneUV2::NotifyGetModuleChannel(unsigned char module,
                                                 const NotifyChannel* channel) {
    // Layout: code at 0-1, module at 2, the two values at 3-6 and 7-10, and the flags as 0 or 1 at
    // 11 and 12, filling all 13 bytes.
    unsigned char message[scm_size_channel];
    PutLittle16(message, scm_message_channel);
    message[2] = module;
    PutLittle32(message + 3, channel->byte0Value);
    PutLittle32(message + 7, channel->byte1Value);
    message[11] = channel->bit4Flag ? 1 : 0;
    message[12] = channel->bit0Flag ? 1 : 0;
    m_output.Peer(message, sizeof(message));
}

void DeviceMicrophoneUV2::NotifyGetModuleSignalStrength(unsigned char module, unsigned char first,
                                                        unsigned char second) {
    unsigned char message[scm_size_signal_strength];
    PutLittle16(message, scm_message_signal_strength);
    message[2] = module;
    message[3] = first;
    message[4] = second;
    m_output.Peer(message, sizeof(message));
}
