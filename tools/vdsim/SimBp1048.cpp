/*
 * Simulates the parameter memory of a BP1048 processor. A static table maps channel ranges to
 * block families, each with a word count, optional per-parameter widths and initial words. The
 * constructor gives every channel in each range a zeroed block and applies those defaults.
 * Single-parameter and whole-block writes are checked against the channel's family before any word
 * changes, and they set a change flag that Status reports once and then clears. Words and Poke
 * read and write raw words without touching that flag.
 */
#include "SimBp1048.h"

namespace vdsim {

namespace {

// Q3.12 unity gain, Q6.10 quality 0.707: a freshly started processor passes sound unchanged.
constexpr uint16_t kUnityQ312 = 0x1000;
constexpr uint16_t kQ610Butterworth = 724;

// Filter n's q word sits at offset 5n + 6: three header words (enable, pregain, unused), then five
// words per filter, with q fourth in each. For example, filter 0 gives 6 and filter 9 gives 51,
// inside the 53-word EQ block.
std::vector<std::pair<unsigned, uint16_t>> EqDefaults() {
    std::vector<std::pair<unsigned, uint16_t>> d;
    for (unsigned n = 0; n < 10; ++n)
        d.emplace_back(5 * n + 6, kQ610Butterworth);
    return d;
}

// One row per block family: channels, words per block (report length = 1 + 2 x words).
const std::vector<Bp1048Family>& Table() {
    // FindBp1048Family returns the first row whose range holds the channel. Gain alone spans
    // 172–193, so 22 channels share that row.
    static const std::vector<Bp1048Family> table = {
        {"ADC", 4, 4, 10, {}, {{2, kUnityQ312}, {3, kUnityQ312}}},
        {"ADC", 7, 7, 10, {}, {{2, kUnityQ312}, {3, kUnityQ312}}},
        {"AGC", 5, 5, 14, {}, {}},
        {"AGC", 8, 8, 14, {}, {}},
        {"NoiseSuppressor", 129, 130, 5, {}, {}},
        {"FreqShifter", 131, 131, 2, {}, {}},
        {"HowlingCtrl", 132, 132, 2, {}, {}},
        {"PitchShifter", 133, 133, 2, {}, {}},
        {"AutoTune", 134, 134, 4, {}, {}},
        {"VoiceChanger", 135, 135, 3, {}, {}},
        {"VoiceChangerPro", 136, 136, 3, {}, {}},
        {"Echo", 137, 137, 6, {}, {}},
        {"Reverb", 138, 138, 7, {}, {}},
        {"ReverbPlate", 139, 139, 8, {}, {}},
        {"ReverbPro", 140, 140, 17, {}, {}},
        {"PingPong", 141, 141, 6, {}, {}},
        {"Chorus", 142, 142, 7, {}, {}},
        {"AutoWah", 143, 143, 7, {}, {}},
        {"SilenceDetector", 144, 144, 2, {}, {}},
        {"PitchShifterPro", 145, 145, 2, {}, {}},
        {"VocalCut", 146, 146, 2, {}, {}},
        {"VocalRemover", 147, 147, 3, {}, {}},
        {"MV3D", 148, 148, 2, {}, {}},
        {"MV3DPlus", 149, 149, 2, {}, {}},
        {"MVBass", 150, 150, 4, {}, {}},
        {"MVBassClassic", 151, 151, 3, {}, {}},
        {"StereoWidener", 152, 152, 2, {}, {}},
        {"PCMDelay", 153, 153, 4, {}, {}},
        {"HarmonicExciter", 154, 154, 4, {}, {}},
        {"PhaseCtrl", 155, 155, 2, {}, {}},
        // enable, crossover, mode, q[2], threshold[3], ratio[3], attack[3], release[3],
        // pregain1, pregain2
        {"DRC", 156, 163, 19, {1, 1, 1, 2, 3, 3, 3, 3, 1, 1}, {}},
        // enable, pregain, one unused word, ten filters of enable, type, freq, q, boost
        {"EQ", 164, 171, 53, {}, EqDefaults()},
        {"Gain", 172, 193, 3, {}, {{0, 1}, {2, kUnityQ312}}},
    };
    return table;
}

// Word offset and width of parameter `index`; false when the block has no such parameter.
bool Locate(const Bp1048Family& family, unsigned index, unsigned* offset, unsigned* width) {
    // Without widths, the index is the word offset. For example, Echo index 5 gives offset 5 and
    // width 1, while index 6 is refused because Echo has 6 words.
    if (family.widths.empty()) {
        if (index >= family.words)
            return false;
        *offset = index;
        *width = 1;
        return true;
    }
    if (index >= family.widths.size())
        return false;
    unsigned at = 0;
    // The offset is the sum of the earlier widths. For DRC index 4 (threshold), that is 1+1+1+2 =
    // 5, with width 3. The DRC widths sum to 19, its word count.
    for (unsigned i = 0; i < index; ++i)
        at += family.widths[i];
    *offset = at;
    *width = family.widths[index];
    return true;
}

// Writes the low byte then the high byte; bits above 16 are dropped.
void PutWord(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

}  // namespace

const std::vector<Bp1048Family>& Bp1048Families() {
    return Table();
}

// The returned pointer points into the static table, so it stays valid after the call.
const Bp1048Family* FindBp1048Family(unsigned char channel) {
    for (const Bp1048Family& f : Table())
        if (channel >= f.first && channel <= f.last)
            return &f;
    return nullptr;
}

// Channels outside every range get no map entry. For them Report yields only the marker byte, and
// Words and Poke return false.
Bp1048State::Bp1048State() {
    for (const Bp1048Family& f : Table()) {
        for (unsigned c = f.first; c <= f.last; ++c) {
            std::vector<uint16_t>& words = m_blocks[static_cast<unsigned char>(c)];
            words.assign(f.words, 0);
            for (const auto& d : f.defaults)
                words[d.first] = d.second;
        }
    }
}

std::string Bp1048State::ApplyParameter(unsigned char channel, const Bytes& payload) {
    const Bp1048Family* family = FindBp1048Family(channel);
    if (!family)
        return "no parameter block on this channel";
    if (payload.empty())
        return "no parameter index";
    unsigned offset = 0, width = 0;
    // payload[0] is the parameter index.
    if (!Locate(*family, payload[0], &offset, &width))
        return "no parameter " + std::to_string(payload[0]) + " in " + family->name;
    // For example, a DRC threshold (width 3) needs exactly 7 bytes.
    if (payload.size() != 1 + 2 * width)
        return std::string(family->name) + " parameter " + std::to_string(payload[0]) + " takes " +
               std::to_string(width) + " word(s)";
    std::vector<uint16_t>& words = m_blocks[channel];
    for (unsigned k = 0; k < width; ++k)
        words[offset + k] = static_cast<uint16_t>(payload[1 + 2 * k] | payload[2 + 2 * k] << 8);
    m_changed = true;
    return std::string();
}

std::string Bp1048State::ApplyBlock(unsigned char channel, const Bytes& image) {
    const Bp1048Family* family = FindBp1048Family(channel);
    if (!family)
        return "no parameter block on this channel";
    if (image.size() % 2 != 0)
        return "odd image length " + std::to_string(image.size());
    // A shorter image leaves the remaining words as they were. An empty image changes nothing but
    // still sets the change flag.
    if (image.size() > 2 * family->words)
        return "image of " + std::to_string(image.size()) + " bytes for a block of " +
               std::to_string(2 * family->words);
    std::vector<uint16_t>& words = m_blocks[channel];
    for (size_t k = 0; 2 * k < image.size(); ++k)
        words[k] = static_cast<uint16_t>(image[2 * k] | image[2 * k + 1] << 8);
    m_changed = true;
    return std::string();
}

// For a 53-word EQ block the report is 107 bytes.
Bytes Bp1048State::Report(unsigned char channel) const {
    Bytes report = {kBp1048ReportMarker};
    auto block = m_blocks.find(channel);
    if (block != m_blocks.end())
        for (uint16_t w : block->second)
            PutWord(report, w);
    return report;
}

// Byte 0 is 0, then four fixed words and the flag byte: 1 + 2 + 2 + 1 + 2 + 2 = 10 bytes, which
// matches kBp1048StatusLength.
Bytes Bp1048State::Status() {
    // memory in use, cpu load, extern change, cpu clock (MHz), memory peak
    Bytes status = {0};
    PutWord(status, 38);
    PutWord(status, 21);
    status.push_back(m_changed ? 1 : 0);
    PutWord(status, 288);
    PutWord(status, 64);
    // Reading clears the flag, so a second call with no write in between reports 0.
    m_changed = false;
    return status;
}

bool Bp1048State::Words(unsigned char channel, std::vector<uint16_t>* words) const {
    auto block = m_blocks.find(channel);
    if (block == m_blocks.end())
        return false;
    *words = block->second;
    return true;
}

// Unlike ApplyParameter and ApplyBlock, Poke does not set the change flag, so Status does not
// report it.
bool Bp1048State::Poke(unsigned char channel, unsigned index, uint16_t value) {
    auto block = m_blocks.find(channel);
    if (block == m_blocks.end() || index >= block->second.size())
        return false;
    block->second[index] = value;
    return true;
}

// Codes outside 16–19 read as 0, and SetSupplement ignores them.
unsigned char Bp1048State::Supplement(unsigned char code) const {
    if (code < kBp1048SupplementFirst || code > kBp1048SupplementLast)
        return 0;
    return m_supplement[code - kBp1048SupplementFirst];
}

void Bp1048State::SetSupplement(unsigned char code, unsigned char value) {
    if (code >= kBp1048SupplementFirst && code <= kBp1048SupplementLast)
        m_supplement[code - kBp1048SupplementFirst] = value;
}

}  // namespace vdsim
