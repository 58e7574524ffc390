/*
 * Pulls one named regular file out of a gzip-compressed tar image held in memory. Inflater
 * inflates through zlib into exact-sized reads and counts every byte it produces against a cap.
 * ReadMember reads 512-byte headers through it and checks each with ChecksumMatches and
 * ParseOctal. It then either copies the matching member or skips the other member's data, rounded
 * up to whole blocks. A single Inflater holds the position, so header reads and data reads must
 * alternate in archive order.
 */
#include "effector_protocol/src/GzipTar.h"

#include <string.h>
#include <zlib.h>

#include <string>

namespace GzipTar {
namespace {

constexpr size_t scg_size_block = 512;
// ustar header fields.
constexpr size_t scg_offset_name = 0, scg_size_name = 100;
constexpr size_t scg_offset_size = 124, scg_size_size = 12;
constexpr size_t scg_offset_checksum = 148, scg_size_checksum = 8;
constexpr size_t scg_offset_type = 156;
constexpr size_t scg_offset_magic = 257;
constexpr size_t scg_offset_prefix = 345, scg_size_prefix = 155;

// The inflated archive as a stream of exact reads, bounded in total.
class Inflater {
public:
    Inflater(const void* data, size_t size, size_t max_total) : m_max_total(max_total) {
        memset(&m_stream, 0, sizeof(m_stream));
        m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        m_stream.avail_in = static_cast<uInt>(size);
        // The equality refuses a size that the cast to zlib's uInt would truncate, and 16 +
        // MAX_WBITS accepts only a gzip wrapper. m_initialised lets the destructor end only a
        // stream that inflateInit2 actually set up.
        m_ok = size == m_stream.avail_in && inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
        m_initialised = m_ok;
    }
    ~Inflater() {
        if (m_initialised)
            inflateEnd(&m_stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Exactly `size` bytes into `out` (null: skip them). Ok when all arrived; otherwise the
    // stream ended early (Ended), is corrupt (DamagedStream) or exceeds the bound (TooLarge).
    enum Status { Ok, Ended, Damaged, Bounded };
    Status Read(unsigned char* out, size_t size) {
        unsigned char scratch[4096];
        while (size > 0) {
            if (!m_ok)
                return Damaged;
            if (m_end)
                return Ended;
            const size_t chunk = size < sizeof(scratch) ? size : sizeof(scratch);
            // The bound is checked against the whole chunk before inflating. With max_total 1000
            // and 600 bytes already produced, a 512-byte read returns Bounded even if less output
            // would come out.
            if (m_total + chunk > m_max_total)
                return Bounded;
            // Skipped data is inflated into scratch and thrown away, so it still counts toward
            // m_total.
            unsigned char* target = out != nullptr ? out : scratch;
            m_stream.next_out = target;
            m_stream.avail_out = static_cast<uInt>(chunk);
            const int z = inflate(&m_stream, Z_NO_FLUSH);
            const size_t produced = chunk - m_stream.avail_out;
            m_total += produced;
            if (out != nullptr)
                out += produced;
            size -= produced;
            // After the stream ends, any size still wanted makes the next pass return Ended, while
            // an end that lands exactly on size returns Ok. No output with no input left means the
            // stream was cut short.
            if (z == Z_STREAM_END)
                m_end = true;
            else if (z != Z_OK || (produced == 0 && m_stream.avail_in == 0))
                m_ok = false;  // corrupt, or cut before its end
        }
        return Ok;
    }

private:
    z_stream m_stream;
    size_t m_max_total;
    size_t m_total = 0;
    bool m_ok = false;
    bool m_initialised = false;
    bool m_end = false;
};

// An octal field (NUL or space terminated); false for anything else.
bool ParseOctal(const unsigned char* field, size_t size, unsigned long long* value) {
    // Accepts leading spaces, then octal digits, then only spaces or NULs; 0000644 followed by a
    // NUL gives 420. A field with no digits returns false but still stores 0.
    unsigned long long result = 0;
    size_t i = 0;
    while (i < size && field[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Refuses a digit that would push bits out of 64 before the multiply can overflow.
        if (result > (~0ULL >> 3))
            return false;
        result = result * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < size; ++i) {
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    }
    *value = result;
    return digits;
}

// Sums all 512 bytes as unsigned values, counting the checksum field as eight spaces. A header
// that is otherwise all zero sums to 256, which is octal 400.
bool ChecksumMatches(const unsigned char* block) {
    unsigned long long stated = 0;
    if (!ParseOctal(block + scg_offset_checksum, scg_size_checksum, &stated))
        return false;
    unsigned long long sum = 0;
    for (size_t i = 0; i < scg_size_block; ++i) {
        const bool in_field =
            i >= scg_offset_checksum && i < scg_offset_checksum + scg_size_checksum;
        sum += in_field ? ' ' : block[i];
    }
    return sum == stated;
}

// strnlen stops at the field size, so a name that fills all 100 bytes without a NUL is still read
// whole.
std::string Field(const unsigned char* at, size_t size) {
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, size));
}

bool IsZeroBlock(const unsigned char* block) {
    for (size_t i = 0; i < scg_size_block; ++i) {
        if (block[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

int ReadMember(const void* data, size_t size, const char* name, size_t max_member,
               size_t max_total, std::vector<unsigned char>* out) {
    // Every result except Found leaves *out empty: it is cleared here, and cleared again if
    // reading the member fails.
    out->clear();
    if (data == nullptr || size == 0)
        return DamagedStream;
    Inflater stream(data, size, max_total);
    const std::string wanted(name);
    unsigned char block[scg_size_block];
    for (;;) {
        switch (stream.Read(block, sizeof(block))) {
            case Inflater::Ok:
                break;
            case Inflater::Ended:
                return NoMember;  // an archive cut at a block boundary has no more members
            case Inflater::Damaged:
                return DamagedStream;
            case Inflater::Bounded:
                return TooLarge;
        }
        if (IsZeroBlock(block))
            return NoMember;  // end-of-archive marker
        if (!ChecksumMatches(block))
            return DamagedHeader;
        unsigned long long member_size = 0;
        if (!ParseOctal(block + scg_offset_size, scg_size_size, &member_size))
            return DamagedHeader;
        std::string path = Field(block + scg_offset_name, scg_size_name);
        if (memcmp(block + scg_offset_magic, "ustar", 5) == 0) {
            const std::string prefix = Field(block + scg_offset_prefix, scg_size_prefix);
            if (!prefix.empty())
                path = prefix + "/" + path;
        }
        const unsigned char type = block[scg_offset_type];
        const bool regular = type == '0' || type == '\0';
        // A 1000-byte member occupies 1024 bytes of blocks. A zero-byte member occupies none, and
        // reading 0 bytes returns Ok at once.
        const unsigned long long padded =
            (member_size + scg_size_block - 1) / scg_size_block * scg_size_block;
        // A directory or any other non-regular entry with the wanted name is skipped like any
        // other member.
        if (regular && (path == wanted || path == "./" + wanted)) {
            if (member_size > max_member)
                return TooLarge;
            out->resize(static_cast<size_t>(member_size));
            const Inflater::Status status =
                stream.Read(out->data(), static_cast<size_t>(member_size));
            if (status != Inflater::Ok) {
                out->clear();
                // A member cut short by the stream's end reports DamagedHeader, the same as a cut
                // skip below.
                return status == Inflater::Bounded ? TooLarge
                       : status == Inflater::Damaged ? DamagedStream
                                                     : DamagedHeader;
            }
            return Found;
        }
        // Compared before the cast, so a size beyond size_t cannot wrap into a short skip.
        if (padded > max_total)
            return TooLarge;
        switch (stream.Read(nullptr, static_cast<size_t>(padded))) {
            case Inflater::Ok:
                break;
            case Inflater::Ended:
                return DamagedHeader;
            case Inflater::Damaged:
                return DamagedStream;
            case Inflater::Bounded:
                return TooLarge;
        }
    }
}

}  // namespace GzipTar
