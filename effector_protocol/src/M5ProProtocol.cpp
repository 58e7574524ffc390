#include "effector_protocol/src/M5ProProtocol.h"

#include <string.h>

namespace TevDevice {

using TevDevProtocol::ErrorCode;

namespace {

// Offsets within a frame.
constexpr size_t scg_offset_length = 2;
constexpr size_t scg_offset_info = 3;
constexpr size_t scg_offset_data = 6;
// The shortest answer the module sends carries at least one data byte.
constexpr size_t scg_min_size_answer = 8;

}  // namespace

unsigned char M5ProCodec::GetCheckCodeData(const M5ProProtocol* frame) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(frame);
    // The L - 1 bytes from the direction on: direction, module, command and the data.
    const size_t counted = frame->length > 0 ? frame->length - 1u : 0u;
    unsigned char sum = SyncFirst;
    for (size_t i = 0; i < counted; ++i)
        sum = static_cast<unsigned char>(sum + bytes[scg_offset_info + i]);
    return static_cast<unsigned char>(sum ^ SyncSecond);
}

bool M5ProCodec::CheckData(const M5ProProtocol* frame) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(frame);
    // The check byte follows the L - 1 counted bytes.
    const size_t at = scg_offset_info + (frame->length > 0 ? frame->length - 1u : 0u);
    return bytes[at] == GetCheckCodeData(frame);
}

ErrorCode M5ProCodec::Encode(const M5ProInfo& info, const void* data, size_t n, void* out,
                             size_t& size) {
    if ((data == nullptr && n != 0) || out == nullptr)
        return TevDevProtocol::ErrorInvalidParameter;
    // The buffer is checked first: the model's 256-byte buffer refuses every frame whose data
    // the length byte could not count anyway.
    if (n + scm_size_overhead > size)
        return TevDevProtocol::ErrorBufferTooSmall;
    if (n > scm_max_size_data)
        return TevDevProtocol::ErrorInvalidParameter;
    unsigned char* bytes = static_cast<unsigned char*>(out);
    bytes[0] = SyncFirst;
    bytes[1] = SyncSecond;
    bytes[scg_offset_length] = static_cast<unsigned char>(n + 4);
    memcpy(bytes + scg_offset_info, &info, sizeof(info));
    if (n != 0)
        memcpy(bytes + scg_offset_data, data, n);
    bytes[scg_offset_data + n] = GetCheckCodeData(reinterpret_cast<const M5ProProtocol*>(bytes));
    size = n + scm_size_overhead;
    return TevDevProtocol::Success;
}

ErrorCode M5ProCodec::Decode(const void* frame, size_t length, M5ProInfo& info, void* data,
                             size_t& n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(frame);
    if (bytes == nullptr || length < scg_min_size_answer || bytes[0] != SyncFirst ||
        bytes[1] != SyncSecond)
        return TevDevProtocol::ErrorBadLength;
    // The length byte must describe exactly the bytes received; only then may the check byte
    // be looked for where it says.
    const size_t declared = bytes[scg_offset_length];
    if (declared + 3 != length || declared < 3)
        return TevDevProtocol::ErrorBadLength;
    const M5ProProtocol* head = reinterpret_cast<const M5ProProtocol*>(bytes);
    if (head->info.direction != DirectionQuery)
        return TevDevProtocol::ErrorBadLength;
    if (!CheckData(head))
        return TevDevProtocol::ErrorCheckCode;
    const size_t count = declared > 4 ? declared - 4 : 0;
    if (count > 0 && (data == nullptr || count > n))
        return TevDevProtocol::ErrorBufferTooSmall;
    info = head->info;
    if (count > 0)
        memcpy(data, bytes + scg_offset_data, count);
    n = count;
    return TevDevProtocol::Success;
}

}  // namespace TevDevice
