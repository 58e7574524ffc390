#include "SimConfig.h"

#include <stdio.h>

namespace vdsim {

namespace {

void Put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(Bytes& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

}  // namespace

Bytes SampleEffectorBody(size_t image) {
    // Flags (header of version 0), header length 18, PGA 4, standby 0, one unread byte, the
    // five ranges (min, mid, max dB), image length, image.
    Bytes body = {0x80, 0, 0, 0, 18, 4, 0, 0};
    const signed char ranges[15] = {-60, -20, 6, -50, -15, 10, -60, -20, 6,
                                    -50, -15, 10, -40, -10, 0};
    for (signed char value : ranges)
        body.push_back(static_cast<unsigned char>(value));
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<unsigned char>(image >> shift));
    for (size_t i = 0; i < image; ++i)
        body.push_back(static_cast<unsigned char>(0xE0 + i % 16));
    return body;
}

std::vector<ConfigDomain> SampleConfig() {
    // EQ: enabled, pregain 0 dB, then ten filters (enable, type, freq, Q6.10 q, Q8.8 boost):
    // a gentle smile curve on the first four.
    std::vector<uint16_t> eq = {1, 0, 0};
    const uint16_t freqs[10] = {60, 250, 4000, 12000, 1000, 1000, 1000, 1000, 1000, 1000};
    const uint16_t boosts[10] = {0x0300, 0xFF00, 0x0100, 0x0200, 0, 0, 0, 0, 0, 0};
    for (int n = 0; n < 10; ++n) {
        const uint16_t filter[5] = {static_cast<uint16_t>(n < 4), 1, freqs[n], 724, boosts[n]};
        eq.insert(eq.end(), filter, filter + 5);
    }
    return {
        // The effector board: settings header and a 60-byte image (two packets and the digest).
        {1, {}, SampleEffectorBody(60)},
        {4,
         {
             // Echo: enable, cutoff 8000 Hz, attenuation 0.5 (Q1.15), delay 120, direct, max 500
             {137, {1, 8000, 0x4000, 120, 1, 500}},
             // Reverb: enable, dry 80, wet 35, width 100, room 60, damping 40, stereo
             {138, {1, 80, 35, 100, 60, 40, 0}},
             // Gain 172 and 173: enabled, not muted, 0.75 and 1.0 (Q3.12)
             {172, {1, 0, 0x0C00}},
             {173, {1, 0, 0x1000}},
         },
         {}},
        {5,
         {
             {164, eq},
             {174, {1, 0, 0x0800}},
         },
         {}},
    };
}

Bytes EncodeConfig(const std::vector<ConfigDomain>& domains) {
    Bytes file = {'v', 'o', 'r', 'n', 'd', 'e', 'v', 0};
    Put16(file, 0);     // version
    file.push_back(0);  // descriptor byte
    for (const ConfigDomain& d : domains) {
        Bytes body = d.raw;
        for (const ConfigRecord& r : d.records) {
            Put16(body, static_cast<unsigned>(4 + 2 * r.words.size()));
            Put16(body, r.channel);
            for (uint16_t w : r.words)
                Put16(body, w);
        }
        Put32(file, static_cast<uint32_t>(8 + body.size()));
        Put16(file, 0);  // not read by the service
        Put16(file, d.device_class);
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace vdsim
