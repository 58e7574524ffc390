// The device link's receive path as a whole, on a link whose port threads do not run: reports
// and serial stream chunks go through FuncHandleRead and FuncHandleStreamRead (decoding,
// reassembly by sender, reply matching against the frames the port has queued and sent,
// transfer errors), and the dispatcher's step hands every message on after its link-management
// handling (records, address allocation, keep-alive bookkeeping). The port writes into a socket
// node (HID) or a pty (serial) that the fuzzer drains, and the link clock moves only when the
// input moves it, so resends and pacing are part of the input.
//
// Input: byte 0 bit 0 selects the serial transport (else HID); then operations, each chosen by
// the low 3 bits of one byte and followed by its arguments:
//   0 queue a message: flags, code, address (index into 0x0012 0x0060 0x0061 0x00A0),
//     acknowledged (bit 0), data length (16 bits, mod 301), data
//   1 run the write loop until it would wait, then drain the line
//   2 feed a report: length (mod 65), bytes (a HID report is padded to 64 bytes)
//   3 feed a serial stream chunk: length (16 bits, mod 601), bytes
//   4 feed a well-formed frame: flags (bit 0 Set, 1 System, 2 Supplement / not the first
//     fragment, 3 destination field, 4 fragment, bits 5-7 sender: 0 none, 1 empty field,
//     2 odd field, else an address), code, [fragment index], data length (mod 241), data,
//     [address index]
//   5 dispatch every waiting message
//   6 move the link clock: milliseconds (16 bits)
//   7 run a keep-alive cycle
// Numbers of more than one byte are big-endian.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "base_protocol/src/Buffer.h"
#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Port/PortHID.h"
#include "base_protocol/src/Port/posix/PortCOM.h"
#include "base_protocol/src/ProtocolDevice.h"
#include "base_protocol/src/TickCount.h"

using namespace TevDevProtocol;

namespace {

constexpr unsigned short scg_vendor = 0x0483;
constexpr unsigned short scg_product = 0x5762;
constexpr size_t scg_max_serial_frame = 255;
constexpr size_t scg_size_report = 64;

// Module addresses the input picks from, so replies meet the frames that wait for them.
const unsigned short scg_addresses[] = {0x0012, 0x0060, 0x0061, 0x00A0};

int sg_hid_listen = -1;  // the hidraw socket node
int sg_pty_master = -1;  // the serial line's other end
unsigned long long sg_now = 0;

unsigned long long FuzzClock() {
    return sg_now;
}

// The sysfs entry of the HID module and its node, a listening SOCK_SEQPACKET socket.
void MakeHidNode(const std::string& root) {
    const std::string entry = root + "/sys/bus/hid/devices/0003:0483:5762.0001";
    mkdir(entry.c_str(), 0755);
    mkdir((entry + "/hidraw").c_str(), 0755);
    mkdir((entry + "/hidraw/hidraw0").c_str(), 0755);
    const std::string node = root + "/dev/hidraw0";
    sg_hid_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(node.size() < sizeof(address.sun_path));
    memcpy(address.sun_path, node.c_str(), node.size());
    FUZZ_CHECK(bind(sg_hid_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
    FUZZ_CHECK(listen(sg_hid_listen, 4) == 0);
}

// "/dev/ttyUSB0" as a link to a pty's slave side.
void MakeSerialLine(const std::string& root) {
    sg_pty_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(sg_pty_master >= 0 && grantpt(sg_pty_master) == 0 && unlockpt(sg_pty_master) == 0);
    FUZZ_CHECK(symlink(ptsname(sg_pty_master), (root + "/dev/ttyUSB0").c_str()) == 0);
}

void Drain(int fd) {
    unsigned char sink[4096];
    while (fd >= 0 && read(fd, sink, sizeof(sink)) > 0) {
    }
}

// What the user callback may rely on for every message the dispatcher hands on.
bool NotifyUser(const Base::Command& command, const void* data, size_t length,
                const Base::AddressGroup* source) {
    FUZZ_CHECK(length == 0 || data != nullptr);
    if (length) {
        std::vector<unsigned char> copy(static_cast<const unsigned char*>(data),
                                        static_cast<const unsigned char*>(data) + length);
        (void)copy;
    }
    if (source) {
        FUZZ_CHECK(source->count <= 127);
        for (uint32_t i = 0; i < source->count; ++i)
            (void)source->At(i);
    }
    if (command.flags & Base::System) {
        size_t record = 0;
        switch (command.code) {
            case CodeHandshake:
                record = sizeof(NotifyHandshake);
                break;
            case CodeQueryDevice:
            case CodeQueryDeviceUpdate:
                record = sizeof(NotifyQueryDevice);
                break;
            case CodeQueryUPID:
                record = sizeof(NotifyQueryUPID);
                break;
            case CodeTransferError:
                record = sizeof(NotifyTransferError);
                break;
            case CodeSetTransPassword:
                record = sizeof(NotifySetTransPassword);
                break;
            case CodeKeepalive:
                record = sizeof(NotifyKeepalive);
                break;
            case CodeQueryNode:
                record = sizeof(NotifyQueryNode);
                break;
            default:
                break;
        }
        // Link-management replies arrive as their records, whatever the module sent.
        if (record)
            FUZZ_CHECK(length == record);
        FUZZ_CHECK(command.code != CodeAddressAlloc);
    }
    return true;
}

// The input read front to back, so a seed reads like the exchange it describes.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Remaining() const { return m_size - m_offset; }
    unsigned char Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    unsigned short Word() {
        const unsigned short high = Byte();
        return static_cast<unsigned short>(high << 8 | Byte());
    }
    std::vector<unsigned char> Bytes(size_t count) {
        const size_t n = count < Remaining() ? count : Remaining();
        std::vector<unsigned char> bytes(m_data + m_offset, m_data + m_offset + n);
        m_offset += n;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// A well-formed frame as a module sends it; the sender field may be odd or empty.
std::vector<unsigned char> ModuleFrame(Reader& input) {
    const unsigned char flags = input.Byte();
    const unsigned char code = input.Byte();
    const bool fragment = flags & 0x10;
    std::vector<unsigned char> payload = {code};
    if (fragment)
        payload.push_back(input.Byte());  // index
    const std::vector<unsigned char> data = input.Bytes(input.Byte() % 241);
    payload.insert(payload.end(), data.begin(), data.end());
    unsigned char control = 0;
    if (flags & 0x01)
        control |= Base::ControlSet;
    if (flags & 0x02)
        control |= Base::ControlSystem;
    if (flags & 0x04)
        control |= Base::ControlSupplement;
    if (fragment)
        control |= Base::ControlFragment;
    std::vector<unsigned char> source;
    switch ((flags >> 5) & 0x07) {
        case 0:
            break;  // no sender
        case 1:
            source = {0x00};
            break;  // odd: a group of no address
        case 2:
            source = {0x00, 0x12, 0x34};
            break;  // odd: one address and a stray byte
        default: {
            const unsigned short address = scg_addresses[input.Byte() & 0x03];
            source = {static_cast<unsigned char>(address >> 8),
                      static_cast<unsigned char>(address)};
        }
    }
    std::vector<unsigned char> body = {control, static_cast<unsigned char>(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    if (flags & 0x08) {  // a destination field: the service (0xFFFF)
        body.push_back(2);
        body.push_back(0xFF);
        body.push_back(0xFF);
    }
    if (!source.empty() || ((flags >> 5) & 0x07) != 0) {
        body[0] |= Base::ControlSource;
        body.push_back(static_cast<unsigned char>(source.size()));
        body.insert(body.end(), source.begin(), source.end());
    }
    unsigned char check = 0;
    for (unsigned char b : body)
        check ^= b;
    std::vector<unsigned char> frame = {static_cast<unsigned char>(body.size() + 3), 0x55, 0xAA};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(check);
    return frame;
}

class Link {
public:
    explicit Link(PortType type) : m_type(type) {
        FUZZ_CHECK(Port::Startup(type, scg_max_serial_frame));
        const size_t size = Port::GetInstance()->GetMaxSizeFrame();
        FUZZ_CHECK(BufferMsgPool::Startup(
            size > scg_size_record_buffer ? size : scg_size_record_buffer, 64));
        m_device = new Device(PortHID::MakeDeviceID(scg_vendor, scg_product),
                              type == HID ? scg_address_none : scg_address_serial);
        m_device->SetNotifyUser(NotifyUser);
        Port* port = Port::GetInstance();
        if (type == COM)
            static_cast<PortCOM*>(port)->SetRate(Rate460800);
        // Opens the transport without its threads: the fuzzer runs the write loop itself.
        FUZZ_CHECK(port->Initialize(PortHID::MakeDeviceID(scg_vendor, scg_product)));
        if (type == HID) {
            m_peer = accept4(sg_hid_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            FUZZ_CHECK(m_peer >= 0);
        }
    }
    ~Link() {
        while (m_device->DispatchOne()) {
        }
        delete m_device;
        Port::GetInstance()->UnInitialize();
        Drain(Peer());
        Port::Cleanup();
        BufferMsgPool::Cleanup();
        if (m_peer >= 0)
            close(m_peer);
    }

    void Queue(Reader& input) {
        const unsigned char flags = input.Byte() & 0x0F;
        const Base::Command command = {flags, input.Byte()};
        const unsigned short address = scg_addresses[input.Byte() & 0x03];
        const bool acknowledged = input.Byte() & 0x01;
        const std::vector<unsigned char> data = input.Bytes(input.Word() % 301);
        Base::AddressGroup group = {1, {address}};
        FrameList frames;
        if (Encode(command, data.empty() ? nullptr : data.data(), data.size(),
                   m_device->GetAddress(), &group, frames) == Success)
            Port::GetInstance()->Write(std::move(frames), address, acknowledged);
    }
    void Pump() {
        Port* port = Port::GetInstance();
        for (int i = 0; i < 64 && port->WriteStep() == 0; ++i) {
        }
        Drain(Peer());
    }
    void FeedReport(const std::vector<unsigned char>& bytes) {
        std::vector<unsigned char> report(bytes);
        if (m_type == HID)
            report.resize(scg_size_report, 0);
        // Exactly the received bytes on the heap, so a read one past them is caught.
        std::vector<unsigned char> heap(report.begin(), report.end());
        FUZZ_CHECK(m_device->FuncHandleRead(heap.data(), heap.size()) == heap.size());
    }
    // The serial read thread's buffer: what the link did not consume waits for more bytes.
    void FeedStream(const std::vector<unsigned char>& bytes) {
        for (unsigned char b : bytes) {
            m_stream.push_back(b);
            if (m_stream.size() < PortCOM::scm_size_read && &b != &bytes.back())
                continue;
            std::vector<unsigned char> heap(m_stream);
            size_t handled = m_device->FuncHandleStreamRead(heap.data(), heap.size());
            FUZZ_CHECK(handled <= heap.size());
            if (handled == 0 && heap.size() == PortCOM::scm_size_read)
                handled = 1;
            m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<ptrdiff_t>(handled));
        }
    }
    void Dispatch() {
        while (m_device->DispatchOne()) {
        }
    }
    void KeepAlive() { m_device->FuncKeepAliveTimeout(); }

private:
    int Peer() const { return m_type == HID ? m_peer : sg_pty_master; }

    const PortType m_type;
    Device* m_device = nullptr;
    int m_peer = -1;
    std::vector<unsigned char> m_stream;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    const std::string& root = FuzzSupport::Sandbox();
    MakeHidNode(root);
    MakeSerialLine(root);
    SetTickSource(FuzzClock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Reader input(data + 1, size - 1);
    sg_now = 1000000;
    Link link((data[0] & 0x01) ? COM : HID);
    while (input.Remaining() > 0) {
        switch (input.Byte() & 0x07) {
            case 0:
                link.Queue(input);
                break;
            case 1:
                link.Pump();
                break;
            case 2:
                link.FeedReport(input.Bytes(input.Byte() % (scg_size_report + 1)));
                break;
            case 3:
                link.FeedStream(input.Bytes(input.Word() % 601));
                break;
            case 4:
                link.FeedReport(ModuleFrame(input));
                break;
            case 5:
                link.Dispatch();
                break;
            case 6:
                sg_now += input.Word();
                break;
            case 7:
                link.KeepAlive();
                break;
        }
    }
    return 0;
}
