#include "effector_protocol/src/TEVConfigFile.h"

#include <cstring>

namespace {

const char scg_magic[8] = {'v', 'o', 'r', 'n', 'd', 'e', 'v', '\0'};

uint16_t ReadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint32_t TEVConfigFile::GetDomainLength(const DomainHeader* domain) {
    return ReadLE32(domain->length);
}

uint16_t TEVConfigFile::GetDomainClass(const DomainHeader* domain) {
    return ReadLE16(domain->deviceClass);
}

int TEVConfigFile::Parse(const FileHeader* file, size_t length, Handler handler,
                         const void* context) {
    // At least the header and the descriptor byte of the body.
    if (file == nullptr || length < scm_size_file_header + 1)
        return -1;
    if (std::memcmp(file->magic, scg_magic, sizeof(scg_magic)) != 0)
        return -1;
    if (ReadLE16(file->version) != 0)
        return -2;
    return ParseFileDescribeV0(reinterpret_cast<const unsigned char*>(file) + scm_size_file_header,
                               length - scm_size_file_header, handler, context);
}

int TEVConfigFile::ParseFileDescribeV0(const void* body, size_t length, Handler handler,
                                       const void* context) {
    if (body == nullptr || length < 2)
        return -1;  // no room for a single domain byte
    const auto* bytes = static_cast<const unsigned char*>(body);
    if ((bytes[0] & 0x0F) != 0)
        return -3;
    if ((bytes[0] & 0xF0) != 0)
        return -4;

    // First pass: the whole body must be whole domains. A domain shorter than its own header would
    // not advance (length 0) or would overlap the next header, and one whose header or length runs
    // past the end would make the handler read outside the file: either refuses the whole file.
    const unsigned char* const first = bytes + 1;
    const unsigned char* const end = bytes + length;
    for (const unsigned char* p = first; p < end;) {
        const size_t remaining = static_cast<size_t>(end - p);
        if (remaining < scm_size_domain_header)
            return -1;
        const uint32_t d = GetDomainLength(reinterpret_cast<const DomainHeader*>(p));
        if (d < scm_size_domain_header || d > remaining)
            return -1;
        p += d;
    }
    // Second pass: every domain is known to lie inside the file.
    for (const unsigned char* p = first; p < end;) {
        const auto* domain = reinterpret_cast<const DomainHeader*>(p);
        if (handler != nullptr)
            handler(context, domain);
        p += GetDomainLength(domain);
    }
    return 0;
}
