// Link-management commands: the senders, and the handlers that rewrite a reply's payload in
// place into its record.

#include <string.h>

#include "base_protocol/src/ProtocolDevice.h"

namespace TevDevProtocol {

namespace {

// Every sender goes through here. Without a started device, the call returns ErrorNotOpen before
// anything is encoded. Otherwise the System class and the given code form the command that
// Device::Write encodes and queues.
ErrorCode SendSystem(unsigned char code, const void* data, size_t length,
                     const Base::AddressGroup* destination, bool acknowledged) {
    Device* device = Device::GetInstance();
    if (!device)
        return ErrorNotOpen;
    const Base::Command command = {Base::System, code};
    return device->Write(command, data, length, destination, acknowledged);
}

ErrorCode SendSystemTo(unsigned char code, const void* data, size_t length,
                       unsigned short address) {
    // A one-member group addresses just this module, and the reply goes out unacknowledged.
    Base::AddressGroup group = {1, {address}};
    return SendSystem(code, data, length, &group, false);
}

// The record is built aside and then copied over the payload it was read from.
template <typename Record>
void StoreRecord(void* data, size_t& length, const Record& record) {
    // The caller's buffer must hold sizeof(Record) bytes, since a record can be longer than the
    // payload it replaces. Afterwards, length gives the user the record's size, not the payload's.
    memcpy(data, &record, sizeof(record));
    length = sizeof(record);
}

// Copies a string of the payload into a record field: at most the field size and never past
// the payload's end; a string that fills its field has no terminating NUL.
void CopyField(char* field, size_t size, const char* from, const char* end) {
    memset(field, 0, size);
    if (!from)
        return;
    size_t n = 0;
    // Stops at the first NUL, at the field size or at end, whichever comes first. For a 4-byte
    // field and a payload "AB" followed by NUL, n is 2 and the rest of the field stays zero.
    while (n < size && from + n < end && from[n] != '\0')
        ++n;
    memcpy(field, from, n);
}

void FillQueryDevice(const char* text, size_t length, NotifyQueryDevice& record) {
    const char* first = nullptr;
    const char* second = nullptr;
    const char* third = nullptr;
    // Zeroed first, so a failed parse hands on empty strings with status 1. A part that
    // ParseDeviceInfo leaves null also stays an empty field, because CopyField returns on null.
    memset(&record, 0, sizeof(record));
    if (!ParseDeviceInfo(text, length, &first, &second, &third)) {
        record.status = 1;
        return;
    }
    record.status = 0;
    CopyField(record.product_id, sizeof(record.product_id), first, text + length);
    CopyField(record.version, sizeof(record.version), second, text + length);
    CopyField(record.date, sizeof(record.date), third, text + length);
}

// One-byte replies whose record is only a status chosen by the byte.
uint32_t StatusOfByte(const void* data, size_t length, const unsigned char* codes, size_t count,
                      uint32_t other) {
    // The status is the 1-based position of the byte in codes, other for a byte not listed, and 0
    // when the reply is not exactly one byte. With codes {'Q','R','S'} and other 4, 'R' gives 2
    // and 'X' gives 4.
    if (length != 1)
        return 0;
    const unsigned char byte = *static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; ++i)
        if (codes[i] == byte)
            return static_cast<uint32_t>(i + 1);
    return other;
}

// Prefix of an 0xE1 device query answer before its device description.
constexpr size_t scg_size_update_prefix = 12;

}  // namespace

ErrorCode SendHandshake(const Base::AddressGroup* destination) {
    return SendSystem(CodeHandshake, nullptr, 0, destination, false);
}

ErrorCode SendQueryDevice(const Base::AddressGroup* destination, bool update) {
    return SendSystem(update ? CodeQueryDeviceUpdate : CodeQueryDevice, nullptr, 0, destination,
                      true);
}

ErrorCode SendQueryUPID(const Base::AddressGroup* destination) {
    return SendSystem(CodeQueryUPID, nullptr, 0, destination, true);
}

ErrorCode SendAddressConflict(unsigned short address) {
    return SendSystemTo(CodeAddressConflict, nullptr, 0, address);
}

ErrorCode SendReplyAddressAlloc(unsigned short address) {
    const unsigned char accepted = 0x00;
    return SendSystemTo(CodeAddressAlloc, &accepted, 1, address);
}

ErrorCode SendSyncTime(unsigned int time, const Base::AddressGroup* destination) {
    // The time goes out big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    const unsigned char data[4] = {
        static_cast<unsigned char>(time >> 24), static_cast<unsigned char>(time >> 16),
        static_cast<unsigned char>(time >> 8), static_cast<unsigned char>(time)};
    return SendSystem(CodeSyncTime, data, sizeof(data), destination, false);
}

ErrorCode SendSetTransPassword(const char* password, const Base::AddressGroup* destination) {
    if (!password)
        return ErrorInvalidParameter;
    // Exactly 8 bytes are sent, so password must point at 8 readable bytes; no length is taken
    // from the string.
    return SendSystem(CodeSetTransPassword, password, 8, destination, true);
}

ErrorCode SendKeepalive() {
    return SendSystem(CodeKeepalive, nullptr, 0, nullptr, false);
}

ErrorCode SendQueryNode(const Base::AddressGroup* destination) {
    return SendSystem(CodeQueryNode, nullptr, 0, destination, false);
}

void HandleReplyHandshake(void* data, size_t& length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    NotifyHandshake record = {};
    // Status is 0 only for exactly two bytes. A longer reply still yields its first two bytes as a
    // big-endian value (12 34 gives 0x1234) with status 1, and a shorter one leaves value 0.
    record.status = length == 2 ? 0 : 1;
    if (length >= 2)
        record.value = static_cast<uint16_t>((p[0] << 8) | p[1]);
    StoreRecord(data, length, record);
}

void HandleReplyQueryDevice(void* data, size_t& length) {
    NotifyQueryDevice record;
    FillQueryDevice(static_cast<const char*>(data), length, record);
    StoreRecord(data, length, record);
}

void HandleReplyQueryDeviceUpdate(void* data, size_t& length) {
    NotifyQueryDevice record = {};
    // An answer no longer than its 12-byte prefix holds no description and gets status 1.
    // Otherwise the bytes after the prefix are parsed like a plain device query.
    if (length <= scg_size_update_prefix)
        record.status = 1;
    else
        FillQueryDevice(static_cast<const char*>(data) + scg_size_update_prefix,
                        length - scg_size_update_prefix, record);
    StoreRecord(data, length, record);
}

void HandleReplyQueryUPID(void* data, size_t& length) {
    NotifyQueryUPID record = {};
    // Status is 0 only when the payload is exactly upid-sized. A short payload fills the front of
    // upid and leaves the rest zero, and a long one is cut to fit.
    record.status = length == sizeof(record.upid) ? 0 : 1;
    memcpy(record.upid, data, length < sizeof(record.upid) ? length : sizeof(record.upid));
    StoreRecord(data, length, record);
}

void HandleReplyTransferError(void* data, size_t& length) {
    static const unsigned char codes[] = {'Q', 'R', 'S'};
    NotifyTransferError record = {StatusOfByte(data, length, codes, sizeof(codes), 4)};
    StoreRecord(data, length, record);
}

void HandleReplySetTransPassword(void* data, size_t& length) {
    static const unsigned char codes[] = {0, 1};
    // Reply byte 0 gives status 1, byte 1 gives status 2, any other byte gives 3, and a reply that
    // is not one byte gives status 0.
    NotifySetTransPassword record = {StatusOfByte(data, length, codes, sizeof(codes), 3)};
    StoreRecord(data, length, record);
}

void HandleReplyQueryNode(void* data, size_t& length) {
    NotifyQueryNode record = {};
    // Status is 0 for a single byte. A longer reply keeps its first byte as node with status 1,
    // and an empty one leaves node 0.
    record.status = length == 1 ? 0 : 1;
    if (length >= 1)
        record.node = *static_cast<const unsigned char*>(data);
    StoreRecord(data, length, record);
}

}  // namespace TevDevProtocol
