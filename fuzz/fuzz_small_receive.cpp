// What the IO DSP, the control board, the microphone receiver and the remote control send: a
// link message read by each adapter's receive path.
//
// Properties: each model consumes exactly its own codes; every hook reads only within the
// payload (which sits exactly in its own heap block); a microphone answer is a 13- or 5-byte
// message, a key press a 6-byte one, each with its code; a DSP answer or a knob report is one
// JSON message of its module.
//
// Input: byte 0 the link code, then the payload.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/DeviceDSP1467.h"
#include "VirtualDevice/src/DeviceMainCtlBoard.h"
#include "VirtualDevice/src/DeviceMicrophoneUV2.h"
#include "VirtualDevice/src/DeviceRemoteControl.h"
#include "effector_protocol/src/DeviceEffectorOmapL138.h"

namespace {

std::vector<std::string> g_json;
std::vector<std::vector<unsigned char>> g_peer;

AdapterFrame::Output Output() {
    return AdapterFrame::Output{
        [](const Json::Value& message, const void*, size_t) {
            g_json.push_back(message["module"].asString());
            return 0;
        },
        nullptr,
        [](const void* message, size_t length) {
            const auto* bytes = static_cast<const unsigned char*>(message);
            g_peer.emplace_back(bytes, bytes + length);
            return 0;
        }};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    // Known ranges, so knob reports reach the adapter.
    for (unsigned char c = 1; c <= 5; ++c)
        TevDevice::DeviceEffectorOmapL138::StoreGainRange(c, -60, -20, 10);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1)
        return 0;
    static DeviceDSP1467 dsp(0x30, Output());
    static DeviceMainCtlBoard board(Output());
    static DeviceMicrophoneUV2 mic(Output());
    static DeviceRemoteControl remote(Output());
    const unsigned char code = input[0];
    std::vector<unsigned char> payload(input + 1, input + size);
    payload.reserve(1);
    const TevDevProtocol::Base::Command command = {0, code};

    g_json.clear();
    g_peer.clear();
    const bool dsp_code = code == 56 || code == 58 || (code >= 96 && code <= 100);
    FUZZ_CHECK(dsp.DispatchNotify(command, payload.data(), payload.size()) == dsp_code);
    const bool board_code = code == 2 || code == 3 || code == 6 || code == 102 || code == 103;
    FUZZ_CHECK(board.DispatchNotify(command, payload.data(), payload.size()) == board_code);
    FUZZ_CHECK(g_json.size() <= 2);
    for (const std::string& module : g_json)
        FUZZ_CHECK(module == "DSP1467" || module == "CTRL_BOARD");

    FUZZ_CHECK(mic.DispatchNotify(command, payload.data(), payload.size()) == (code == 129));
    FUZZ_CHECK(remote.DispatchNotify(command, payload.data(), payload.size()) == (code == 128));
    FUZZ_CHECK(g_peer.size() <= 1);
    for (const auto& message : g_peer) {
        const unsigned kind = message[0] | message[1] << 8;
        FUZZ_CHECK((kind == 2000 && message.size() == 13) || (kind == 2001 && message.size() == 5) ||
                   (kind == 500 && message.size() == 6));
    }
    return 0;
}
