/*
 * Turns each key press into a 6-byte message for the call service's default peer.
 */
#include "VirtualDevice/src/DeviceRemoteControl.h"

#include <utility>

DeviceRemoteControl::DeviceRemoteControl(AdapterFrame::Output output)
    : m_output(std::move(output)) {}

void DeviceRemoteControl::NotifyKeyPress(Action action, unsigned char key, unsigned short code) {
    // Code 500 (0x01F4) goes out as F4 01; the key code follows in the same byte order.
    const unsigned char message[scm_size_key] = {
        static_cast<unsigned char>(scm_message_key & 0xFF),
        static_cast<unsigned char>(scm_message_key >> 8),
        action,
        key,
        static_cast<unsigned char>(code & 0xFF),
        static_cast<unsigned char>(code >> 8)};
    m_output.Peer(message, sizeof(message));
}
