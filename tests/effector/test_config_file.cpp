// Configuration file parser: header checks, domain walk, and refusal of damaged files before any
// domain is applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "effector_protocol/src/TEVConfigFile.h"

namespace {

using Bytes = std::vector<unsigned char>;

void PutLE(Bytes& out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// One domain: declared length (normally 8 + body), reserved word, class, body.
Bytes Domain(uint16_t deviceClass, const Bytes& body, int lengthDelta = 0) {
    Bytes out;
    PutLE(out, static_cast<uint32_t>(8 + body.size() + lengthDelta), 4);
    PutLE(out, 0xBEEF, 2);
    PutLE(out, deviceClass, 2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes File(const std::vector<Bytes>& domains, uint16_t version = 0, unsigned char descriptor = 0) {
    Bytes out = {'v', 'o', 'r', 'n', 'd', 'e', 'v', '\0'};
    PutLE(out, version, 2);
    out.push_back(descriptor);
    for (const auto& d : domains)
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

// What the handler saw: class and body of every domain, in order.
struct Seen {
    std::vector<std::pair<uint16_t, Bytes>> domains;
};

int Record(const void* context, const TEVConfigFile::DomainHeader* domain) {
    auto* seen = static_cast<Seen*>(const_cast<void*>(context));
    const auto* body = static_cast<const unsigned char*>(TEVConfigFile::GetDomainBody(domain));
    seen->domains.emplace_back(TEVConfigFile::GetDomainClass(domain),
                               Bytes(body, body + TEVConfigFile::GetDomainBodyLength(domain)));
    return 0;
}

// Parses a heap copy of exactly the file's bytes, so ASan sees any read past its end.
int ParseCopy(const Bytes& file, Seen& seen) {
    auto* data = new unsigned char[file.size() ? file.size() : 1];
    std::copy(file.begin(), file.end(), data);
    const int result = TEVConfigFile::Parse(
        reinterpret_cast<const TEVConfigFile::FileHeader*>(data), file.size(), Record, &seen);
    delete[] data;
    return result;
}

struct RejectCase {
    const char* name;
    Bytes file;
    int expected;
};

TEST(TEVConfigFile, DamagedFilesApplyNoDomain) {
    Bytes wrongMagic = File({Domain(4, {1})});
    wrongMagic[6] = 'V';
    Bytes tooShort = File({});
    tooShort.pop_back();  // header without descriptor
    Bytes twoSecondTooLong = File({Domain(4, {1, 2}), Domain(5, {3}, 1)});
    Bytes headerCut = File({Domain(4, {1, 2})});
    headerCut.insert(headerCut.end(), {3, 0, 0});  // three bytes: not even a domain length

    const RejectCase cases[] = {
        {"exactly header and descriptor (no domain)", File({}), -1},
        {"shorter than header and descriptor", tooShort, -1},
        {"empty", {}, -1},
        {"wrong magic", wrongMagic, -1},
        {"version 1", File({Domain(4, {1})}, 1), -2},
        {"descriptor low nibble", File({Domain(4, {1})}, 0, 0x01), -3},
        {"descriptor high nibble", File({Domain(4, {1})}, 0, 0x10), -4},
        {"second domain one byte too long", twoSecondTooLong, -1},
        {"trailing bytes shorter than a domain header", headerCut, -1},
        {"domain length 0 (would not advance)", File({Domain(4, {}, -8)}), -1},
        {"domain length 7 (cuts into the header)", File({Domain(4, {}, -1), Domain(5, {})}), -1},
        {"domain length 4 followed by more", File({Domain(4, {1, 2, 3, 4}, -8)}), -1},
        {"domain length far past the end", File({Domain(4, {1}, 0x7FFFFFF0)}), -1},
    };
    for (const auto& c : cases) {
        Seen seen;
        EXPECT_EQ(c.expected, ParseCopy(c.file, seen)) << c.name;
        EXPECT_TRUE(seen.domains.empty()) << c.name;
    }
}

TEST(TEVConfigFile, DomainsReachHandlerInFileOrder) {
    Seen seen;
    ASSERT_EQ(0, ParseCopy(File({Domain(4, {1, 2, 3}), Domain(1, {}), Domain(5, {9})}), seen));
    ASSERT_EQ(3u, seen.domains.size());
    EXPECT_EQ(4, seen.domains[0].first);
    EXPECT_EQ((Bytes{1, 2, 3}), seen.domains[0].second);
    EXPECT_EQ(1, seen.domains[1].first);  // a header-only domain has an empty body
    EXPECT_TRUE(seen.domains[1].second.empty());
    EXPECT_EQ(5, seen.domains[2].first);
    EXPECT_EQ((Bytes{9}), seen.domains[2].second);
}

TEST(TEVConfigFile, UnalignedLittleEndianFields) {
    // A 300-byte body makes the length field use two bytes; the odd header offsets (11, 319)
    // place every field unaligned.
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i);
    Seen seen;
    ASSERT_EQ(0, ParseCopy(File({Domain(0x0102, big), Domain(3, {7})}), seen));
    ASSERT_EQ(2u, seen.domains.size());
    EXPECT_EQ(0x0102, seen.domains[0].first);
    EXPECT_EQ(big, seen.domains[0].second);
    EXPECT_EQ(3, seen.domains[1].first);
}

}  // namespace
