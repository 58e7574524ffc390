#pragma once

#include <cstddef>
#include <cstdint>

// Parser of the stored module configuration file: a file header ("vorndev\0", version) followed by
// a version-0 body (one descriptor byte, then domains back to back). Each domain carries the
// settings of one device class. The parser keeps no state; it checks the whole file before it hands
// any domain to the caller, so a damaged file applies nothing.
//
// Multi-byte numbers are little-endian and may be unaligned: read them with the accessors below,
// never through the struct fields.
class TEVConfigFile {
public:
#pragma pack(push, 1)
    struct FileHeader {
        char magic[8];             // "vorndev" and a NUL byte
        unsigned char version[2];  // unsigned 16-bit, little-endian; 0 is the only version
    };
    struct DomainHeader {
        unsigned char length[4];       // whole domain in bytes, header included
        unsigned char reserved[2];     // not read
        unsigned char deviceClass[2];  // TevDevice::Device::DeviceClass, unsigned 16-bit
    };
#pragma pack(pop)

    using Handler = int (*)(const void* context, const DomainHeader* domain);

    static constexpr size_t scm_size_file_header = sizeof(FileHeader);
    static constexpr size_t scm_size_domain_header = sizeof(DomainHeader);

    // 0 when every domain was handed to `handler` (in file order); otherwise nothing was handed:
    // -1 short file, wrong magic, a domain that runs past the end or is shorter than its header;
    // -2 version not 0; -3/-4 descriptor bits 0-3/4-7 not 0.
    static int Parse(const FileHeader* file, size_t length, Handler handler, const void* context);
    static int ParseFileDescribeV0(const void* body, size_t length, Handler handler,
                                   const void* context);

    static uint32_t GetDomainLength(const DomainHeader* domain);
    static uint16_t GetDomainClass(const DomainHeader* domain);
    // The bytes after the header, GetDomainLength() - 8 of them.
    static const void* GetDomainBody(const DomainHeader* domain) {
        return domain + 1;
    }
    static size_t GetDomainBodyLength(const DomainHeader* domain) {
        return GetDomainLength(domain) - scm_size_domain_header;
    }
};
