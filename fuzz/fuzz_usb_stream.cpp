// The byte stream a USB host writes to the gadget's OUT endpoint, as the relay cuts it into
// frames: service frames (state, open, close, unknown sub-commands, without sub-command), frames
// for the effector, frames too short to hold a command code, length bytes up to 255, frames split
// over transfers or packed into one.
//
// Input: a sequence of transfers, each one length byte N followed by N bytes (a last transfer
// may be cut short). The effector's node in the sandbox is /dev/null, so opening the relay
// succeeds and relayed frames are taken; state frames go to a closed IN endpoint.

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <filesystem>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/UsbService.h"

namespace {

void MakeEffector() {
    const std::string& root = FuzzSupport::Sandbox();
    std::error_code ignored;
    std::filesystem::create_directories(
        root + "/sys/bus/hid/devices/0003:0483:5762.0001/hidraw/hidraw0", ignored);
    std::filesystem::create_directories(root + "/dev", ignored);
    symlink("/dev/null", (root + "/dev/hidraw0").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        FuzzSupport::QuietStdout();
        MakeEffector();
        return true;
    }();
    (void)once;
    UsbService service;
    size_t at = 0;
    size_t frames_possible = 0;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        service.Receive(data + at, take);
        at += take;
        frames_possible += take;
    }
    // Every dropped frame took at least one byte of the stream.
    FUZZ_CHECK(service.CountDroppedFrames() <= frames_possible);
    service.Close();
    FUZZ_CHECK(!service.IsRelayOpen());
    return 0;
}
