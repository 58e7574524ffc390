/*
 * Frame format of the device link, layered over the port. A frame is: byte 0 holding the size
 * minus one, the sync pair, a control byte, the payload length N, the payload, an optional
 * destination field, an optional source field, and an XOR check byte. Base::Encode and
 * Base::Decode build and check single frames. The namespace-level Encode and Decode add a command
 * code and, for long data, fragments with a count-down index. PositionFrame finds frames in a
 * received byte stream, and AddressGroup holds address lists, with small groups recycled.
 */
#include "base_protocol/src/Protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base_protocol/src/Buffer.h"
#include "base_protocol/src/HexDump.h"
#include "base_protocol/src/Port/Port.h"

namespace TevDevProtocol {

UtilityTool::Log* gp_logger = nullptr;

namespace {

constexpr size_t scg_size_frame_min = 6;  // length, sync 1, sync 2, control, N, check code
constexpr unsigned char scg_sync_1 = 0x55;
constexpr unsigned char scg_sync_2 = 0xAA;
constexpr size_t scg_max_fragments = 256;  // the fragment index is one byte

// With no port the maximum is 0, so GetMaxFragmentSize yields no room at all.
size_t MaxSizeFrame() {
    Port* port = Port::GetInstance();
    return port ? port->GetMaxSizeFrame() : 0;
}

// Flag bit -> control bit, both ways.
struct FlagControl {
    Base::ControlBit flag;
    Base::ControlCode control;
};
// One table serves both directions; a bit that has no row here is dropped in either conversion.
constexpr FlagControl scg_flag_control[] = {
    {Base::Set, Base::ControlSet},
    {Base::System, Base::ControlSystem},
    {Base::Supplement, Base::ControlSupplement},
    {Base::Fragment, Base::ControlFragment},
};

Base::ControlCode ControlFromFlags(Base::ControlBit flags) {
    Base::ControlCode control = 0;
    for (const FlagControl& row : scg_flag_control)
        if (flags & row.flag)
            control |= row.control;
    return control;
}

Base::ControlBit FlagsFromControl(Base::ControlCode control) {
    Base::ControlBit flags = 0;
    for (const FlagControl& row : scg_flag_control)
        if (control & row.control)
            flags |= row.flag;
    return flags;
}

// Frees and removes only the frames after the first `keep`, so a failed fragment run leaves the
// caller's earlier entries in place.
void ReleaseFrom(FrameList& frames, size_t keep) {
    while (frames.size() > keep) {
        frames.back()->Free();
        frames.pop_back();
    }
}

}  // namespace

unsigned short Base::AddressGroup::At(uint32_t i) const {
    uint16_t value;
    // Size(i) serves as the byte offset of element i, and memcpy reads it without assuming any
    // alignment.
    memcpy(&value, reinterpret_cast<const unsigned char*>(this) + Size(i), sizeof(value));
    return value;
}

void Base::AddressGroup::Put(uint32_t i, unsigned short value) {
    uint16_t stored = value;
    memcpy(reinterpret_cast<unsigned char*>(this) + Size(i), &stored, sizeof(stored));
}

namespace {
typedef UtilityTool::BlockRecycler<Base::AddressGroup::Size(Base::AddressGroup::scm_count_recycled)>
    SmallGroups;
}  // namespace

Base::AddressGroup* Base::AddressGroup::Create(uint32_t count) {
    // At least sizeof(AddressGroup), so a group of none can still be read as a struct.
    size_t size = Size(count) < sizeof(AddressGroup) ? sizeof(AddressGroup) : Size(count);
    // Groups of at most scm_count_recycled addresses come from the recycler and larger ones from
    // malloc. Release makes the same count test, so `count` must not change between Create and
    // Release.
    void* block = count <= scm_count_recycled ? SmallGroups::Take() : malloc(size);
    AddressGroup* group = static_cast<AddressGroup*>(block);
    // On allocation failure the result is null and nothing is written.
    if (group) {
        memset(group, 0, size);
        group->count = count;
    }
    return group;
}

void Base::AddressGroup::Release(AddressGroup* group) {
    if (group && group->count <= scm_count_recycled)
        SmallGroups::Give(group);
    else
        free(group);
}

unsigned char Base::GenerateCheckCode(const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned char code = 0;
    // Plain XOR of the bytes: a null pointer or a length of 0 gives 0.
    for (size_t i = 0; bytes && i < length; ++i)
        code ^= bytes[i];
    return code;
}

bool Base::VerifyCheckCode(const void* data, size_t length) {
    // This holds because Encode stores the XOR of the covered bytes as the final byte, so the XOR
    // over all of them including the check is zero.
    return GenerateCheckCode(data, length) == 0;
}

ErrorCode Base::Encode(ControlBit control, const BufferMsg* payload, unsigned short source,
                       const AddressGroup* destination, BufferMsg** frame) {
    if (!frame)
        return ErrorInvalidParameter;
    *frame = nullptr;
    if (!payload || (payload->m_length > 0 && !payload->mp_buffer))
        return ErrorInvalidParameter;
    BufferMsgPool* pool = BufferMsgPool::GetInstance();
    if (!pool || !Port::GetInstance())
        return ErrorNotOpen;

    // A null or empty destination group writes no destination field.
    const size_t count = (destination && destination->count > 0) ? destination->count : 0;
    const size_t field_destination = count > 0 ? 2 * count + 1 : 0;
    const size_t field_source = source != scg_address_none ? 3 : 0;
    // Example: a 10-byte payload, 2 destinations and a source give 10 + 5 + 3 + 6 = 24 bytes, and
    // byte 0 holds 23.
    const size_t size = payload->m_length + field_destination + field_source + scg_size_frame_min;
    // Every length travels in one byte, whatever the port allows.
    if (size > MaxSizeFrame() || size > 256 || payload->m_length > 255 || 2 * count > 255)
        return ErrorFrameTooLong;

    BufferMsg* out = pool->AllocMsg();
    if (!out)
        return ErrorNoMemory;
    if (out->m_capacity < size) {
        out->Free();
        return ErrorFrameTooLong;
    }
    // Each address is written high byte first. The destination field is a length byte (2 per
    // address) followed by the addresses; the source field is a 2 followed by one address.
    unsigned char* p = out->mp_buffer;
    ControlCode code = ControlFromFlags(control);
    if (field_destination)
        code |= ControlDestination;
    if (field_source)
        code |= ControlSource;
    *p++ = static_cast<unsigned char>(size - 1);
    *p++ = scg_sync_1;
    *p++ = scg_sync_2;
    *p++ = code;
    *p++ = static_cast<unsigned char>(payload->m_length);
    if (payload->m_length)
        memcpy(p, payload->mp_buffer, payload->m_length);
    p += payload->m_length;
    if (field_destination) {
        *p++ = static_cast<unsigned char>(2 * count);
        for (size_t i = 0; i < count; ++i) {
            unsigned short address = destination->At(static_cast<uint32_t>(i));
            *p++ = static_cast<unsigned char>(address >> 8);
            *p++ = static_cast<unsigned char>(address);
        }
    }
    if (field_source) {
        *p++ = 2;
        *p++ = static_cast<unsigned char>(source >> 8);
        *p++ = static_cast<unsigned char>(source);
    }
    *p = GenerateCheckCode(out->mp_buffer + 3, size - 4);
    // The check byte is the XOR of the size − 4 bytes from the control byte onward. For 24 bytes,
    // that is offsets 3 to 22, with the check at offset 23.
    out->m_length = size;
    *frame = out;
    return Success;
}

ErrorCode Base::Decode(const void* frame, size_t length, void** payload, size_t& payloadLength,
                       ControlCode& control, AddressGroup** source) {
    if (source)
        *source = nullptr;
    if (!payload || (!frame && length > 0))
        return ErrorInvalidParameter;
    if (length < scg_size_frame_min)
        return ErrorFrameTooShort;
    const unsigned char* b = static_cast<const unsigned char*>(frame);
    if (b[1] != scg_sync_1 || b[2] != scg_sync_2)
        return ErrorBadSync;

    // The payload ends at offset n + 5, which is where the first optional field's length byte
    // sits.
    const size_t n = b[4];
    size_t p = n + 5;
    if (b[3] & ControlDestination) {
        if (length <= n + 6)
            return ErrorBadLength;
        // The destination field is skipped, not parsed: p moves past its length byte and its
        // contents.
        p = n + 6 + b[n + 5];
    }
    AddressGroup* group = nullptr;
    if (b[3] & ControlSource) {
        if (length <= p + 1)
            return ErrorBadLength;
        const size_t s = b[p];
        if (s == 0)
            return ErrorBadLength;
        const size_t first = p + 1;
        p = first + s;
        // The source field must be followed by at least a check byte.
        if (length <= p)
            return ErrorBadLength;
        if (source) {
            // An odd field length drops its last byte.
            group = AddressGroup::Create(static_cast<uint32_t>(s / 2));
            if (!group)
                return ErrorNoMemory;
            for (uint32_t i = 0; i < group->count; ++i)
                group->Put(
                    i, static_cast<unsigned short>((b[first + 2 * i] << 8) | b[first + 2 * i + 1]));
        }
    }
    // The check covers offsets 3 through p, where p is the check byte. With N = 4 and no optional
    // fields, p is 9 and seven bytes are XORed. Bytes after the check are ignored.
    if (length < p + 1 || !VerifyCheckCode(b + 3, p - 2)) {
        ErrorCode code = length < p + 1 ? ErrorBadLength : ErrorCheckCode;
        // On failure the group is released, so the caller gets nothing to free.
        AddressGroup::Release(group);
        return code;
    }
    control = b[3];
    *payload = const_cast<unsigned char*>(b + 5);
    payloadLength = n;
    if (source)
        *source = group;
    return Success;
}

// Returns how many bytes the caller may consume. It returns i + size when a frame starts at i. It
// returns i when more bytes are needed, and everything before i is then garbage.
size_t Base::PositionFrame(const void* data, size_t length, void** frame, size_t* frameLength) {
    if (frame)
        *frame = nullptr;
    if (!data || !frame || !frameLength)
        return 0;
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0;; ++i) {
        // A candidate needs at least six bytes from i, the smallest frame size. With 6 bytes
        // buffered, i = 0 is tried and i = 1 returns 1.
        if (length <= i + 5)
            return i;
        // A size byte of 4 or less would mean a frame shorter than the six-byte minimum.
        if (b[i + 1] != scg_sync_1 || b[i + 2] != scg_sync_2 || b[i] <= 4)
            continue;
        const size_t size = static_cast<size_t>(b[i]) + 1;
        if (length < i + size)
            return i;
        // A candidate that fails the check is skipped one byte at a time, with the whole buffer
        // dumped.
        if (VerifyCheckCode(b + i + 3, size - 3)) {
            *frame = const_cast<unsigned char*>(b + i);
            *frameLength = size;
            return i + size;
        }
        DumpBytes("Verify failed", b, length, " %02hhX", 16);
    }
}

size_t GetMaxFragmentSize(unsigned int addressCount) {
    // The 9 bytes are the six fixed bytes plus a destination length byte, the command code and a
    // fragment index. Example: a 64-byte maximum with 2 addresses leaves 64 − 13 = 51.
    const size_t overhead = 2 * static_cast<size_t>(addressCount) + 9;
    const size_t max = MaxSizeFrame();
    return max > overhead ? max - overhead : 0;
}

ErrorCode Encode(const Base::Command& command, const void* data, size_t length,
                 unsigned short source, const Base::AddressGroup* destination,
                 FrameList& frames) {
    if ((data && length == 0) || (length > 0 && !data))
        return ErrorInvalidParameter;
    BufferMsgPool* pool = BufferMsgPool::GetInstance();
    if (!pool || !Port::GetInstance())
        return ErrorNotOpen;

    size_t chunk = GetMaxFragmentSize(destination ? destination->count : 0);
    if (source != scg_address_none)
        chunk = chunk > 3 ? chunk - 3 : 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);

    // A single frame carries the code and then the data. It is used when the data fits and the
    // Fragment flag is not requested, or when there is no room and the data is empty.
    if (length <= chunk && (chunk == 0 || !(command.flags & Base::Fragment))) {
        BufferMsg* payload = pool->AllocMsg();
        if (!payload)
            return ErrorNoMemory;
        if (payload->m_capacity < length + 1) {
            payload->Free();
            return ErrorFrameTooLong;
        }
        payload->mp_buffer[0] = command.code;
        if (length)
            memcpy(payload->mp_buffer + 1, bytes, length);
        payload->m_length = length + 1;
        BufferMsg* frame = nullptr;
        ErrorCode code = Base::Encode(command.flags, payload, source, destination, &frame);
        payload->Free();
        if (code != Success)
            return code;
        frame->m_command = command;
        frames.push_back(frame);
        return Success;
    }

    // Fragmented: every slice carries the code and a count-down index.
    if (chunk == 0)
        return ErrorFrameTooLong;
    // Example: 120 bytes in 51-byte slices give 3 fragments of 51, 51 and 18 bytes, with indices
    // 2, 1 and 0. Empty data still sends one fragment.
    const size_t count = length == 0 ? 1 : (length + chunk - 1) / chunk;
    if (count > scg_max_fragments)
        return ErrorFrameTooLong;
    const size_t keep = frames.size();
    unsigned char index = static_cast<unsigned char>(count - 1);
    size_t offset = 0;
    for (size_t k = 0; k < count; ++k, --index) {
        const size_t slice = length - offset < chunk ? length - offset : chunk;
        Base::ControlBit flags = static_cast<Base::ControlBit>(command.flags | Base::Fragment);
        // Supplement marks every fragment but the first; Decode reports it as NotFirst.
        flags = k == 0 ? static_cast<Base::ControlBit>(flags & ~Base::Supplement)
                       : static_cast<Base::ControlBit>(flags | Base::Supplement);
        BufferMsg* payload = pool->AllocMsg();
        if (!payload || payload->m_capacity < slice + 2) {
            if (payload)
                payload->Free();
            ReleaseFrom(frames, keep);
            return payload ? ErrorFrameTooLong : ErrorNoMemory;
        }
        payload->mp_buffer[0] = command.code;
        payload->mp_buffer[1] = index;
        if (slice)
            memcpy(payload->mp_buffer + 2, bytes + offset, slice);
        payload->m_length = slice + 2;
        BufferMsg* frame = nullptr;
        ErrorCode code = Base::Encode(flags, payload, source, destination, &frame);
        payload->Free();
        if (code != Success) {
            ReleaseFrom(frames, keep);
            return code;
        }
        frame->m_command = command;
        frames.push_back(frame);
        offset += slice;
    }
    return Success;
}

ErrorCode Decode(const void* frame, size_t length, Base::Command& command, void** data,
                 size_t& dataLength, Base::AddressGroup** source, PacketNo& packet) {
    if (!data)
        return ErrorInvalidParameter;
    void* payload = nullptr;
    size_t n = 0;
    Base::ControlCode control = 0;
    ErrorCode code = Base::Decode(frame, length, &payload, n, control, source);
    if (code != Success)
        return code;
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    const bool fragment = control & Base::ControlFragment;
    // A fragment needs its code and index; any frame needs at least its code.
    if (n < (fragment ? 2u : 1u)) {
        if (source) {
            // The source group from Base::Decode is released here, so an error leaves the caller
            // nothing to free.
            Base::AddressGroup::Release(*source);
            *source = nullptr;
        }
        return ErrorBadLength;
    }
    if (fragment) {
        packet.flags = PacketNo::IsFragment;
        if (control & Base::ControlSupplement)
            packet.flags |= PacketNo::NotFirst;
        packet.index = p[1];
        *data = const_cast<unsigned char*>(p + 2);
        dataLength = n - 2;
    } else {
        packet.flags = 0;
        packet.index = 0;
        *data = const_cast<unsigned char*>(p + 1);
        dataLength = n - 1;
    }
    command.code = p[0];
    command.flags = FlagsFromControl(control);
    return Success;
}

bool ParseDeviceInfo(const char* data, size_t length, const char** first, const char** second,
                     const char** third) {
    // Null slots are skipped, but their strings still count toward the three.
    const char** slots[] = {first, second, third};
    size_t started = 0;
    bool in_string = false;
    for (size_t i = 0; data && i < length; ++i) {
        // A NUL with no string open means an empty string, so "A\0\0B" fails.
        if (data[i] == '\0') {
            if (!in_string)
                return false;  // empty string
            in_string = false;
            continue;
        }
        if (in_string)
            continue;
        in_string = true;
        if (slots[started])
            *slots[started] = data + i;
        // Success comes as soon as the third string starts; its terminator is not required, so
        // "A\0B\0C" succeeds.
        if (++started == 3)
            return true;
    }
    return false;
}

}  // namespace TevDevProtocol
