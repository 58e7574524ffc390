/*
 * Implements the M5Pro frame format and a simulated device state that answers it. A frame is FC
 * C4, a length byte L, direction, module and command, L-4 data bytes and a check byte, L+3 bytes
 * in all; ParseM5Pro checks it, EncodeM5Pro builds it and DescribeM5Pro turns it into a log line.
 * M5ProState::Handle refuses invalid frames or trailing bytes and dispatches sets to HandleSet and
 * queries to HandleQuery. Sets update module blocks, system values, mode names and passwords;
 * queries read them back as encoded answer frames, each with a note for the log.
 */
#include "SimM5Pro.h"

#include <stdlib.h>

#include <algorithm>

namespace vdsim {

namespace {

constexpr unsigned char kSyncFirst = 0xFC;
constexpr unsigned char kSyncSecond = 0xC4;
constexpr size_t kHead = 6;  // FC C4 L direction module command

// System-manager commands.
constexpr unsigned char kCmdModeName = 0;
constexpr unsigned char kCmdModeSave = 1;
constexpr unsigned char kCmdModeInvoke = 2;
constexpr unsigned char kCmdSysAuthPwd = 4;
constexpr unsigned char kCmdKeyboardLockPwd = 5;
constexpr unsigned char kCmdDownload = 15;
constexpr unsigned char kCmdModuleData = 16;
constexpr unsigned char kCmdOnline = 0x30;
constexpr unsigned char kCmdDeviceId = 0x40;

// The values a "module data" query of the system manager reports, in this order.
const unsigned char kReportedValues[] = {3, 7, 8, 9, 10, 12, 14, 0x20, 0x21, 0x22, 6};
// Dynamic-EQ sets address one of several equalisers; each gets 13 bytes of its block.
constexpr size_t kDeqStride = 13;
// The mode-name answer must stay below 21 data bytes.
constexpr size_t kMaxNameAnswer = 20;
// The device ID answer: 8 bytes, no terminating zero.
const char kDeviceId[] = "M5P00042";

// Sums the bytes onto a start value of 0xFC modulo 256 and XORs the result with 0xC4; for the
// bytes 1, 2, 3 the sum is 0x102, kept as 0x02, giving 0xC6.
unsigned char CheckByte(const unsigned char* from, size_t count) {
    unsigned char sum = kSyncFirst;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<unsigned char>(sum + from[i]);
    return static_cast<unsigned char>(sum ^ kSyncSecond);
}

std::string Number(unsigned value) {
    return std::to_string(value);
}

}  // namespace

const char* M5ProModuleName(unsigned char module) {
    static const char* const names[] = {"Music",   "Mic",    "MusicDeq", "MicDeq",
                                        "Echo",    "Reverb", "MainOut",  "AuxOut1",
                                        "AuxOut2", "SurOut", "SysMgr"};
    // Numbers past the table get the generic name "Module".
    return module < sizeof(names) / sizeof(names[0]) ? names[module] : "Module";
}

size_t M5ProBlockSize(unsigned char module) {
    // The smallest block the service takes of each module (it wants more than 97 bytes of the
    // music block, exactly 74 and 122 of the two dynamic EQs, and so on).
    static const size_t sizes[kM5ProModuleCount] = {98, 162, 74, 122, 42, 28, 212, 132, 132, 232};
    return module < kM5ProModuleCount ? sizes[module] : 0;
}

M5ProFrame ParseM5Pro(const Bytes& payload) {
    M5ProFrame f;
    if (payload.size() < kHead) {
        f.error = "shorter than an M5Pro head";
        return f;
    }
    if (payload[0] != kSyncFirst || payload[1] != kSyncSecond) {
        f.error = "no FC C4";
        return f;
    }
    // The length byte counts direction, module, command, data and check byte: with 2 data bytes it
    // is 6 and the whole frame is 9 bytes.
    const size_t declared = payload[2];
    f.direction = payload[3];
    f.module = payload[4];
    f.command = payload[5];
    // Below 4 the frame could not hold direction, module, command and check byte; length is not
    // yet set on this path.
    if (declared < 4) {
        f.error = "length byte " + Number(static_cast<unsigned>(declared)) + " below 4";
        return f;
    }
    f.length = declared + 3;
    // Data runs from byte 6 up to the check byte; a truncated payload still yields the data it
    // has, so DescribeM5Pro can show part of a truncated frame.
    const size_t have = std::min(payload.size(), f.length - 1);
    f.data.assign(payload.begin() + kHead, payload.begin() + static_cast<long>(have));
    // complete marks that every declared byte is present, even when the check byte then fails.
    if (payload.size() < f.length) {
        f.error = "continues beyond these bytes";
        return f;
    }
    f.complete = true;
    // The check byte covers the L-1 bytes from direction through the last data byte.
    if (payload[f.length - 1] != CheckByte(payload.data() + 3, declared - 1)) {
        f.error = "wrong check byte";
        return f;
    }
    f.valid = true;
    return f;
}

Bytes EncodeM5Pro(unsigned char direction, unsigned char module, unsigned char command,
                  const Bytes& data) {
    // Appended into reserved room: GCC 12 at -O2/-O3 misreads an insert after a list
    // initialisation as out of bounds.
    Bytes f;
    f.reserve(data.size() + 7);
    // The length byte is the data size plus 4, cast to one byte; the largest block, 232 bytes,
    // gives 236.
    for (unsigned char b : {kSyncFirst, kSyncSecond, static_cast<unsigned char>(data.size() + 4),
                            direction, module, command})
        f.push_back(b);
    f.insert(f.end(), data.begin(), data.end());
    // Covers the direction, module, command and data just appended, matching what ParseM5Pro
    // verifies.
    f.push_back(CheckByte(f.data() + 3, data.size() + 3));
    return f;
}

std::string DescribeM5Pro(const Bytes& payload) {
    const M5ProFrame f = ParseM5Pro(payload);
    // ParseM5Pro sets length only after the sync bytes and the length byte pass, so these frames
    // have no fields worth showing.
    if (f.length == 0)
        return "M5Pro? " + f.error;
    std::string text = "M5Pro ";
    text += f.direction == kM5ProSet     ? "set "
            : f.direction == kM5ProQuery ? "get/answer "
                                         : "dir? ";
    text += std::string(M5ProModuleName(f.module)) + "(" + Number(f.module) + ") command " +
            Number(f.command);
    // length - 7 is the declared data size, which can exceed the bytes present in a truncated
    // payload.
    text += " data[" + Number(static_cast<unsigned>(f.length - 7)) + "]";
    const size_t shown = std::min<size_t>(f.data.size(), 16);
    if (shown)
        text += " " + Hex(f.data.data(), shown) + (shown < f.data.size() ? " ..." : "");
    if (!f.valid)
        text += " (" + f.error + ")";
    if (payload.size() > f.length)
        text += " (+" + Number(static_cast<unsigned>(payload.size() - f.length)) + " bytes after)";
    return text;
}

M5ProState::M5ProState() {
    // Each block gets its module's minimum size, and a byte's value shows where it came from, e.g.
    // byte 19 of module 2 is 0x23.
    for (unsigned char m = 0; m < kM5ProModuleCount; ++m) {
        Bytes block(M5ProBlockSize(m));
        // Recognisable contents: module number in the high nibble, position in the low.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<unsigned char>((m << 4) | (i & 0x0F));
        m_blocks[m] = block;
    }
    // Every command in kReportedValues must have an entry here, as ModuleAnswers reads them with
    // at(), which throws on a missing key; HandleSet only adds or overwrites entries.
    m_system = {{1, 0},  {3, 1},  {6, 60}, {7, 40},    {8, 41},    {9, 42},    {10, 43}, {12, 0},
                {13, 0}, {14, 0}, {17, 1}, {0x20, 70}, {0x21, 71}, {0x22, 72}, {0x50, 1}};
    // Mode names are kept by zero-based index 0..9 and start as "Mode 1" to "Mode 10".
    for (int i = 0; i < 10; ++i)
        m_mode_names[i] = "Mode " + std::to_string(i + 1);
    m_passwords[0] = Bytes{'0', '0', '0', '0'};
    m_passwords[1] = Bytes{'0', '0', '0', '0'};
}

const Bytes* M5ProState::Block(unsigned char module) const {
    auto it = m_blocks.find(module);
    return it == m_blocks.end() ? nullptr : &it->second;
}

bool M5ProState::SystemValue(unsigned char command, uint16_t* value) const {
    auto it = m_system.find(command);
    if (it == m_system.end())
        return false;
    *value = it->second;
    return true;
}

void M5ProState::Damage(Bytes* frame) {
    // Each call while m_corrupt is above zero spends one count and flips bits of the last byte,
    // the check byte of an encoded frame, so ParseM5Pro reports a wrong check byte for it.
    if (m_corrupt > 0 && !frame->empty()) {
        --m_corrupt;
        frame->back() ^= 0x5A;
    }
}

Bytes M5ProState::ValueAnswer(unsigned char command, uint16_t value) const {
    return EncodeM5Pro(
        kM5ProQuery, kM5ProSystemManager, command,
        Bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)});
}

std::vector<Bytes> M5ProState::ModuleAnswers(unsigned char module) const {
    // A DSP module answers with its whole block in one frame under command 16; the system manager
    // answers with one frame per entry of kReportedValues, in that order; any other number gets
    // nothing.
    if (module < kM5ProModuleCount)
        return {EncodeM5Pro(kM5ProQuery, module, kCmdModuleData, m_blocks.at(module))};
    if (module != kM5ProSystemManager)
        return {};
    std::vector<Bytes> answers;
    for (unsigned char command : kReportedValues)
        answers.push_back(ValueAnswer(command, m_system.at(command)));
    return answers;
}

std::vector<Bytes> M5ProState::Handle(const Bytes& payload, std::string* note) {
    const M5ProFrame f = ParseM5Pro(payload);
    if (!f.valid) {
        *note = "M5Pro frame refused: " + (f.error.empty() ? std::string("unreadable") : f.error);
        return {};
    }
    if (payload.size() != f.length) {
        *note = "M5Pro frame refused: " + Number(static_cast<unsigned>(payload.size() - f.length)) +
                " bytes after it";
        return {};
    }
    if (f.direction == kM5ProSet)
        return HandleSet(f.module, f.command, f.data, note);
    if (f.direction == kM5ProQuery)
        return HandleQuery(f.module, f.command, f.data, note);
    *note = "M5Pro frame refused: direction " + Number(f.direction);
    return {};
}

std::vector<Bytes> M5ProState::HandleSet(unsigned char module, unsigned char command,
                                         const Bytes& data, std::string* note) {
    const std::string who = std::string(M5ProModuleName(module)) + "(" + Number(module) +
                            ") command " + Number(command);
    // For a DSP module every set is kept in m_values under (module, command, selector), whatever
    // its length, and some lengths also write one byte of the block.
    if (module < kM5ProModuleCount) {
        Bytes& block = m_blocks[module];
        const bool deq = module == 2 || module == 3;
        const unsigned char selector = (deq && data.size() == 4) || data.size() == 12 ? data[0] : 0;
        m_values[std::make_tuple(module, command, selector)] = data;
        size_t at = block.size();
        unsigned char value = 0;
        // A 4-byte dynamic-EQ set writes data[2] at selector * 13 + command, e.g. selector 2,
        // command 5 writes byte 31; a 2-byte set writes data[0] at the command's offset. Other
        // lengths, or offsets past the block, leave the block unchanged because at stays at
        // block.size().
        if (deq && data.size() == 4) {
            at = selector * kDeqStride + command;
            value = data[2];
        } else if (data.size() == 2) {
            at = command;
            value = data[0];
        }
        if (at < block.size())
            block[at] = value;
        *note = "M5Pro " + who + " set, data " + Hex(data);
        return {};
    }
    if (module != kM5ProSystemManager) {
        *note = "M5Pro " + who + ": no such module";
        return {};
    }
    switch (command) {
        case kCmdOnline:
            *note = std::string("M5Pro ") + (data.size() == 2 && data[0] == 0x11   ? "online"
                                             : data.size() == 2 && data[0] == 0x66 ? "heartbeat"
                                             : data.size() == 2 && data[0] == 0xAA
                                                 ? "offline"
                                                 : "online command " + Hex(data));
            return {};
        case kCmdModeName: {
            // "<index + 1>-<name>", every character 0x20 lower, zero-padded to 22 bytes.
            std::string text;
            // Each byte is shifted up by 0x20 until a zero ends the name: "1-A" arrives as 11 0D
            // 21, and index 1 then names slot 0.
            for (unsigned char b : data) {
                if (b == 0)
                    break;
                text += static_cast<char>(b + 0x20);
            }
            const size_t dash = text.find('-');
            int index = dash == std::string::npos ? 0 : atoi(text.substr(0, dash).c_str());
            // The payload must be exactly 22 bytes and the number before the dash 1 to 10; text
            // without a dash gives index 0, which is refused.
            if (data.size() != 22 || index < 1 || index > 10) {
                *note = "M5Pro mode name refused: " + Hex(data);
                return {};
            }
            m_mode_names[index - 1] = text.substr(dash + 1);
            *note = "M5Pro mode " + Number(static_cast<unsigned>(index - 1)) + " named \"" +
                    m_mode_names[index - 1] + "\"";
            return {};
        }
        case kCmdModeSave:
        case kCmdModeInvoke:
            // The mode in use is what a query of command 1 reports.
            if (!data.empty())
                m_system[kCmdModeSave] = data[0];
            *note = std::string("M5Pro device mode ") +
                    (command == kCmdModeSave ? "saved to" : "invoked from") + " store " +
                    (data.empty() ? "?" : Number(data[0]));
            return {};
        case kCmdSysAuthPwd:
        case kCmdKeyboardLockPwd:
            // Commands 4 and 5 map to slots 0 and 1; data is stored at any length, including
            // empty.
            m_passwords[command - kCmdSysAuthPwd] = data;
            *note = "M5Pro password " + Number(command) + " set, " +
                    Number(static_cast<unsigned>(data.size())) + " bytes";
            return {};
        case kCmdDownload: {
            // data[0] names the module and data[1] is not used; from data[2] on, the bytes
            // overwrite the block from its start, so a short download leaves the tail as it was
            // and a long one is cut at the block size, though the note counts every byte sent.
            if (data.size() < 2 || data[0] >= kM5ProModuleCount) {
                *note = "M5Pro download refused: " +
                        (data.empty() ? std::string("no data") : "module " + Number(data[0]));
                return {};
            }
            Bytes& block = m_blocks[data[0]];
            const size_t n = std::min(block.size(), data.size() - 2);
            std::copy(data.begin() + 2, data.begin() + 2 + static_cast<long>(n), block.begin());
            *note = "M5Pro " + std::string(M5ProModuleName(data[0])) + "(" + Number(data[0]) +
                    ") block downloaded, " + Number(static_cast<unsigned>(data.size() - 2)) +
                    " bytes";
            return {};
        }
        default:
            if (data.size() != 2) {
                *note = "M5Pro " + who + " refused: " + Number(static_cast<unsigned>(data.size())) +
                        " data bytes";
                return {};
            }
            // Two bytes, low first: 34 12 stores 0x1234, reported as 4660. Unknown commands are
            // accepted too, so a set can add system values.
            m_system[command] = static_cast<uint16_t>(data[0] | (data[1] << 8));
            *note = "M5Pro " + who + " value " + Number(m_system[command]);
            return {};
    }
}

std::vector<Bytes> M5ProState::HandleQuery(unsigned char module, unsigned char command,
                                           const Bytes& data, std::string* note) const {
    const std::string who = std::string(M5ProModuleName(module)) + "(" + Number(module) +
                            ") command " + Number(command);
    // Only the system manager answers queries; DSP module blocks are read through its command 16.
    if (module != kM5ProSystemManager) {
        *note = "M5Pro " + who + ": no such query";
        return {};
    }
    switch (command) {
        case kCmdModuleData: {
            const unsigned char asked = data.empty() ? 0xFF : data[0];
            std::vector<Bytes> answers = ModuleAnswers(asked);
            *note = answers.empty()
                        ? "M5Pro module data of " + Number(asked) + ": no such module"
                        : "M5Pro module data of " + std::string(M5ProModuleName(asked)) + "(" +
                              Number(asked) + ")";
            return answers;
        }
        case kCmdModeName: {
            // Slots 0..9 only, zero-based here, whereas sets carry 1..10 in their text.
            if (data.empty() || data[0] > 9) {
                *note = "M5Pro mode name query refused";
                return {};
            }
            const std::string& name = m_mode_names[data[0]];
            // A name longer than 20 characters is cut to its first 20.
            const size_t n = std::min(name.size(), kMaxNameAnswer);
            *note = "M5Pro mode name " + Number(data[0]);
            // No terminating zero: the service must read the name within the frame.
            return {EncodeM5Pro(kM5ProQuery, kM5ProSystemManager, kCmdModeName,
                                Bytes(name.begin(), name.begin() + static_cast<long>(n)))};
        }
        case kCmdDeviceId:
            *note = "M5Pro device ID";
            return {EncodeM5Pro(kM5ProQuery, kM5ProSystemManager, kCmdDeviceId,
                                Bytes(kDeviceId, kDeviceId + sizeof(kDeviceId) - 1))};
        case kCmdSysAuthPwd:
        case kCmdKeyboardLockPwd:
            *note = "M5Pro password " + Number(command);
            return {EncodeM5Pro(kM5ProQuery, kM5ProSystemManager, command,
                                m_passwords[command - kCmdSysAuthPwd])};
        default: {
            // Any other command returns the stored system value, including values first created by
            // a set.
            auto it = m_system.find(command);
            if (it == m_system.end()) {
                *note = "M5Pro " + who + ": no such value";
                return {};
            }
            *note = "M5Pro " + who + " value " + Number(it->second);
            return {ValueAnswer(command, it->second)};
        }
    }
}

}  // namespace vdsim
