#pragma once

// What a BP1048 effect processor keeps: one block of 16-bit parameter words per channel (the
// block's link command code), the system status, and the four one-byte supplement states.
// Parameters are numbered; a parameter is one word except in the DRC blocks, whose Q, threshold,
// ratio, attack and release parameters span several words.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "SimWire.h"

namespace vdsim {

struct Bp1048Family {
    const char* name;
    unsigned char first, last;          // channels of the family
    unsigned words;                     // words in one block; a report is 1 + 2 x words bytes
    std::vector<unsigned char> widths;  // words per parameter; empty: one word each
    std::vector<std::pair<unsigned, uint16_t>> defaults;  // word offset, initial value
};

// The channel's family, or null for a code that is no parameter block.
const Bp1048Family* FindBp1048Family(unsigned char channel);
const std::vector<Bp1048Family>& Bp1048Families();

constexpr unsigned char kBp1048SystemStatus = 2;
constexpr unsigned char kBp1048SupplementFirst = 16;  // audio source, sing, live, mic mute
constexpr unsigned char kBp1048SupplementLast = 19;
constexpr size_t kBp1048StatusLength = 10;
// Byte 0 of a parameter report; the service skips it.
constexpr unsigned char kBp1048ReportMarker = 0xFF;
// Byte 0 of a whole-block image (SetParameters).
constexpr unsigned char kBp1048BlockMarker = 0xFF;

class Bp1048State {
public:
    Bp1048State();

    // A single-parameter set: parameter index, then the parameter's words little-endian.
    // Returns an empty string when applied, else why it was refused (the block is unchanged).
    std::string ApplyParameter(unsigned char channel, const Bytes& payload);
    // A whole-block image (after the 0xFF marker): the words from word 0 on. An image longer
    // than the block is refused; a shorter one sets the words it holds.
    std::string ApplyBlock(unsigned char channel, const Bytes& image);
    // The parameter report of a block: marker, then every word little-endian.
    Bytes Report(unsigned char channel) const;
    // The system status report (10 bytes). The extern-change flag tells whether any block
    // changed since the previous status report.
    Bytes Status();

    bool Words(unsigned char channel, std::vector<uint16_t>* words) const;
    bool Poke(unsigned char channel, unsigned index, uint16_t value);
    unsigned char Supplement(unsigned char code) const;
    void SetSupplement(unsigned char code, unsigned char value);

private:
    std::map<unsigned char, std::vector<uint16_t>> m_blocks;
    unsigned char m_supplement[kBp1048SupplementLast - kBp1048SupplementFirst + 1] = {};
    bool m_changed = false;
};

}  // namespace vdsim
