#pragma once

// The host computer's end of the USB gadget off the target: the endpoint socket nodes
// "<root>/dev/usb-ffs/effector/ep0", "ep1" and "ep2", listened on here and connected by the
// service's OpenFunctionfs. Every transfer is one packet.

#include <string>
#include <vector>

namespace vdtest {

typedef std::vector<unsigned char> Bytes;

// Bytes from hex text ("08 55 AA ..."; spaces optional).
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);

// A listening SEQPACKET socket node at `path` (directories made); -1 on failure.
int ListenNode(const std::string& path);
// The next connection to a listening node, waiting up to `ms`; -1 when none came.
int AcceptNode(int listener, int ms);
// The next packet, waiting up to `ms`. False on timeout or end of the connection; a zero-length
// packet gives true and no bytes.
bool RecvPacket(int fd, Bytes* packet, int ms);
bool SendPacket(int fd, const Bytes& packet);

class GadgetHost {
public:
    GadgetHost() = default;
    ~GadgetHost();
    // Makes the three nodes below `root` and listens on them.
    bool Listen(const std::string& root);
    GadgetHost(const GadgetHost&) = delete;
    GadgetHost& operator=(const GadgetHost&) = delete;

    bool Listening() const;
    // Accepts the service's three connections.
    bool Accept(int ms);
    // A control event: the 8-byte setup packet (zeros for the other events) and the type.
    bool Event(unsigned char type, const Bytes& setup = Bytes(8, 0));

    int listener[3] = {-1, -1, -1};
    int ep[3] = {-1, -1, -1};
};

// The effector's HID device as the relay finds it: the sysfs entry
// "<root>/sys/bus/hid/devices/0003:0483:5762.0001/hidraw/hidraw0" and the node
// "<root>/dev/hidraw0" listened on here.
class FakeEffector {
public:
    explicit FakeEffector(const std::string& root);
    ~FakeEffector();
    bool Accept(int ms);
    int listener = -1;
    int conn = -1;
};

}  // namespace vdtest
