#pragma once

// The device link as a module sees it: frames as they travel (big-endian, check code over the
// bytes from the control byte on), messages cut into fragments, frames found in a serial byte
// stream, and the hex/text forms that the simulator prints for every frame.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vdsim {

typedef std::vector<unsigned char> Bytes;

// Bits of a frame's control byte.
enum : unsigned char {
    kControlSet = 0x01,
    kControlDestination = 0x04,
    kControlSource = 0x08,
    kControlSupplement = 0x20,  // supplement command; on fragments: not the first fragment
    kControlFragment = 0x40,
    kControlSystem = 0x80,
};

// Link-management codes (System set).
enum : unsigned char {
    kCodeHandshake = 0xA0,
    kCodeQueryDevice = 0xA1,
    kCodeQueryUPID = 0xA2,
    kCodeAddressConflict = 0xA3,
    kCodeAddressAlloc = 0xA5,
    kCodeTransferError = 0xA6,
    kCodeSyncTime = 0xA7,
    kCodeSetTransPassword = 0xAD,
    kCodeKeepalive = 0xAE,
    kCodeQueryNode = 0xAF,
    kCodeQueryDeviceUpdate = 0xE1,
};

// The service's own address on the serial link; on HID it has none and sends no source field.
constexpr unsigned short kServiceAddressSerial = 0x0050;
constexpr unsigned short kAddressNone = 0xFFFF;
// Largest frame: one HID report, or what the service reads as one serial frame.
constexpr size_t kMaxFrameHid = 64;
constexpr size_t kMaxFrameSerial = 255;

// One frame, decoded without trusting any of its length fields.
struct Frame {
    Bytes raw;           // from the length byte to the check code
    bool valid = false;  // sync, lengths and check code verified, payload long enough
    std::string error;   // why not valid
    unsigned char control = 0;
    unsigned char code = 0;
    int index = -1;  // fragment index; -1 for an unfragmented frame
    Bytes data;
    std::vector<unsigned short> destinations;
    std::vector<unsigned short> sources;

    bool IsSystem() const { return control & kControlSystem; }
    bool IsSet() const { return control & kControlSet; }
    bool IsSupplement() const { return control & kControlSupplement; }
    bool IsFragment() const { return control & kControlFragment; }
    bool IsFirstFragment() const { return IsFragment() && !IsSupplement(); }
};

// `length` bytes starting at a frame's length byte; bytes after the frame (report padding) are
// ignored.
Frame ParseFrame(const unsigned char* bytes, size_t length);

// Frames found in a serial byte stream; consumed bytes (frames and garbage before them) are
// removed from `stream`, an incomplete frame at the end stays.
std::vector<Bytes> CutStream(Bytes& stream, size_t* skipped);

// One frame around a ready payload: control bits for Set/Supplement/Fragment/System, the
// destination field when `destinations` is not empty, the source field when not empty.
Bytes EncodeFrame(unsigned char control, const Bytes& payload,
                  const std::vector<unsigned short>& destinations,
                  const std::vector<unsigned short>& sources);

// A whole message from `source`: one frame when it fits `maxFrame`, otherwise fragments with
// indices counting down to 0, Supplement set on every fragment after the first.
// `control` carries the message's Set/System/Supplement bits. `alwaysIndexed` cuts even a short
// message into indexed fragments (one fragment of index 0), as the M5Pro's frames travel.
std::vector<Bytes> EncodeMessage(unsigned char control, unsigned char code, const Bytes& data,
                                 unsigned short source,
                                 const std::vector<unsigned short>& destinations, size_t maxFrame,
                                 bool alwaysIndexed = false);

// Three NUL-terminated strings: product, version, date.
Bytes DeviceDescription(const std::string& product, const std::string& version,
                        const std::string& date);

// "0D 55 AA 85 ..."; ParseHex accepts the same with or without spaces.
std::string Hex(const unsigned char* bytes, size_t length);
inline std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}
bool ParseHex(const std::string& text, Bytes* bytes);

const char* SystemCodeName(unsigned char code);

}  // namespace vdsim
