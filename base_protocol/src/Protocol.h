#pragma once

// Device link protocol: result codes, frame format and codec, link-management commands and the
// records their replies are turned into.

#include <stddef.h>
#include <stdint.h>

#include <list>

#include "UtilityTool/Recycler.h"

class BufferMsg;

// Frames of one message in sending order. Nodes are recycled: queueing a message in the steady
// state allocates nothing.
typedef std::list<BufferMsg*, UtilityTool::RecyclingAllocator<BufferMsg*>> FrameList;

namespace UtilityTool {
class Log;
}

namespace TevDevProtocol {

// The device link's log ("/userdata/vorn/logs/base_protocol/"); nothing is logged while null.
extern UtilityTool::Log* gp_logger;

enum ErrorCode : int32_t {
    Success = 0,
    ErrorNoMemory = -10000,
    ErrorInvalidParameter = -9999,
    ErrorBufferTooSmall = -9998,
    ErrorNotSupported = -9997,
    ErrorBusy = -9995,
    ErrorNotOpen = -9994,
    ErrorFrameTooLong = -9992,
    ErrorBadSync = -9991,
    ErrorBadLength = -9990,
    ErrorCheckCode = -9989,
    ErrorFrameTooShort = -9988,
    ErrorPortRead = -9987,
    ErrorPortWrite = -9986,
    ErrorDeviceNotFound = -9985,
    ErrorDeviceOpen = -9984,
};

enum PortType : int32_t {
    HID = 0,  // USB HID through a hidraw node
    COM = 1,  // serial line
};

enum SerialPortRate : int32_t {
    Rate57600 = 57600,  // initial value of a serial port; refused when the port opens
    Rate115200 = 115200,
    Rate460800 = 460800,
};

// Byte of a transfer-error report (code 0xA6): 'Q', 'R' or 'S'; 0 = none.
typedef unsigned char TransferError;

class Base {
public:
    // One byte of bit flags (`Command::flags`).
    typedef unsigned char ControlBit;
    enum : unsigned char {
        Set = 0x01,         // set/write; clear for get/query
        System = 0x02,      // link-management command
        Supplement = 0x04,  // on fragments: not the first fragment
        Fragment = 0x08,    // the message travels as indexed fragments
    };

    // The `control` byte of a frame.
    typedef unsigned char ControlCode;
    enum : unsigned char {
        ControlSet = 0x01,
        ControlDestination = 0x04,  // destination address field present
        ControlSource = 0x08,       // source address field present
        ControlSupplement = 0x20,
        ControlFragment = 0x40,
        ControlSystem = 0x80,
    };

    struct Command {
        ControlBit flags;
        unsigned char code;
    };

#pragma pack(push, 1)
    // `count` followed by `count` 16-bit addresses in host order, no padding. A group on the
    // stack holds one address; a group made by the decoder is one malloc block of at least
    // Size(count) bytes, given back with Release() (free() is correct too, but does not recycle).
    struct AddressGroup {
        uint32_t count;
        uint16_t address[1];

        static constexpr size_t Size(uint32_t count) { return 4 + 2 * static_cast<size_t>(count); }
        // Address i of a group of any length (the block may be longer than this struct).
        unsigned short At(uint32_t i) const;
        void Put(uint32_t i, unsigned short value);
        // A heap group of `count` addresses (Release() it), or null when memory is short. Small
        // groups (the common sender of one address) are recycled.
        static AddressGroup* Create(uint32_t count);
        static void Release(AddressGroup* group);
        static constexpr uint32_t scm_count_recycled = 8;
    };
#pragma pack(pop)

    static unsigned char GenerateCheckCode(const void* data, size_t length);
    static bool VerifyCheckCode(const void* data, size_t length);
    static ErrorCode Encode(ControlBit control, const BufferMsg* payload, unsigned short source,
                            const AddressGroup* destination, BufferMsg** frame);
    static ErrorCode Decode(const void* frame, size_t length, void** payload, size_t& payloadLength,
                            ControlCode& control, AddressGroup** source);
    static size_t PositionFrame(const void* data, size_t length, void** frame, size_t* frameLength);
};

static_assert(sizeof(Base::Command) == 2, "a command is two bytes");
static_assert(sizeof(Base::AddressGroup) == 6, "a group of one address takes 6 bytes");

struct PacketNo {
    enum : unsigned char {
        IsFragment = 0x01,  // the frame is a fragment
        NotFirst = 0x02,    // it is not the first fragment of its message
    };
    unsigned char flags;
    unsigned char index;  // counts down; the last fragment carries 0
};

// Address the service has on the HID link (none: no source field) and on the serial link.
constexpr unsigned short scg_address_none = 0xFFFF;
constexpr unsigned short scg_address_serial = 0x0050;

// Codes of the link-management commands (`System` set).
enum SystemCode : unsigned char {
    CodeHandshake = 0xA0,
    CodeQueryDevice = 0xA1,
    CodeQueryUPID = 0xA2,
    CodeAddressConflict = 0xA3,
    CodeAddressAlloc = 0xA5,
    CodeTransferError = 0xA6,
    CodeSyncTime = 0xA7,
    CodeSetTransPassword = 0xAD,
    CodeKeepalive = 0xAE,
    CodeQueryNode = 0xAF,
    CodeUpdateFirst = 0xE0,  // firmware-update replies 0xE0..0xE3, 0xE6..0xE8
    CodeQueryDeviceUpdate = 0xE1,
    CodeUpdateLast = 0xE8,
};

// Maximum frame size of the port in use minus (2 x addressCount + 9); 0 when no port exists or
// the addresses leave no room for data.
size_t GetMaxFragmentSize(unsigned int addressCount);

// One message into one or more frames appended to `frames`; each frame records `command`.
ErrorCode Encode(const Base::Command& command, const void* data, size_t length,
                 unsigned short source, const Base::AddressGroup* destination,
                 FrameList& frames);

// One frame into its command, data (pointer into the frame), source group (heap, caller frees)
// and fragment marks.
ErrorCode Decode(const void* frame, size_t length, Base::Command& command, void** data,
                 size_t& dataLength, Base::AddressGroup** source, PacketNo& packet);

// Splits a device description (NUL-terminated strings) into three strings.
bool ParseDeviceInfo(const char* data, size_t length, const char** first, const char** second,
                     const char** third);

// Records into which link-management replies are rewritten. Each begins with `status`.
struct NotifyHandshake {
    uint32_t status;
    uint16_t value;
};
struct NotifyQueryDevice {
    uint32_t status;
    char product_id[32];
    char version[16];
    char date[16];
};
struct NotifyQueryUPID {
    uint32_t status;
    unsigned char upid[12];
};
struct NotifyTransferError {
    uint32_t status;
};
struct NotifySetTransPassword {
    uint32_t status;
};
struct NotifyKeepalive {
    uint32_t status;
    uint16_t address;
};
struct NotifyQueryNode {
    uint32_t status;
    unsigned char node;
};
static_assert(sizeof(NotifyHandshake) == 8, "record size");
static_assert(sizeof(NotifyQueryDevice) == 68, "record size");
static_assert(sizeof(NotifyQueryUPID) == 16, "record size");
static_assert(sizeof(NotifyTransferError) == 4, "record size");
static_assert(sizeof(NotifySetTransPassword) == 4, "record size");
static_assert(sizeof(NotifyKeepalive) == 8, "record size");
static_assert(sizeof(NotifyQueryNode) == 8, "record size");

// Smallest buffer a reply handler may rewrite in place (the largest record is 68 bytes).
constexpr size_t scg_size_record_buffer = 80;

// Link-management senders: each writes through the link's single instance.
ErrorCode SendHandshake(const Base::AddressGroup* destination);
ErrorCode SendQueryDevice(const Base::AddressGroup* destination, bool update);
ErrorCode SendQueryUPID(const Base::AddressGroup* destination);
ErrorCode SendAddressConflict(unsigned short address);
ErrorCode SendReplyAddressAlloc(unsigned short address);
ErrorCode SendSyncTime(unsigned int time, const Base::AddressGroup* destination);
ErrorCode SendSetTransPassword(const char* password, const Base::AddressGroup* destination);
ErrorCode SendKeepalive();
ErrorCode SendQueryNode(const Base::AddressGroup* destination);

// Reply handlers: rewrite the payload in place (the buffer holds at least
// scg_size_record_buffer bytes) into the record and set `length` to the record size.
void HandleReplyHandshake(void* data, size_t& length);
void HandleReplyQueryDevice(void* data, size_t& length);
void HandleReplyQueryUPID(void* data, size_t& length);
void HandleReplyTransferError(void* data, size_t& length);
void HandleReplySetTransPassword(void* data, size_t& length);
void HandleReplyQueryNode(void* data, size_t& length);
// 0xE1: a 12-byte prefix, then a device description, into a NotifyQueryDevice record.
void HandleReplyQueryDeviceUpdate(void* data, size_t& length);

}  // namespace TevDevProtocol
