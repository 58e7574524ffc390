// The events a USB host causes on the gadget's control endpoint: every event type, setup packets
// in both directions with any length, data stages shorter or longer than announced or missing,
// packets that are not whole events.
//
// Input: a sequence of ep0 packets, each one length byte N followed by N bytes (a last packet may
// be cut short). They are queued on a socket pair standing for ep0, its host end then closed; the
// control endpoint handler reads until everything was taken.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/usb/Functionfs.h"

namespace {

// The control endpoint's handling alone, on a given descriptor.
class ControlOnly : public Usb::Functionfs {
public:
    explicit ControlOnly(int ep0) {
        m_ep0 = ep0;
        m_running.store(1);
        SetRetryPause([](int) {});  // the end of the input is a failed read: no real wait
    }
    ~ControlOnly() override {
        m_ep0 = -1;  // the caller closes it
    }
    void Read() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        FuzzSupport::QuietStdout();
        FuzzSupport::Sandbox();
        return true;
    }();
    (void)once;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    size_t packets = 0;
    size_t at = 0;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        if (send(pair[0], data + at, take, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break;
        at += take;
        ++packets;
    }
    shutdown(pair[0], SHUT_WR);
    {
        ControlOnly control(pair[1]);
        // Each call takes at least one packet, or meets the end of the input.
        for (size_t i = 0; i <= packets; ++i)
            control.EP0Read();
        FUZZ_CHECK(control.CountEp0Failures() >= 1);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
