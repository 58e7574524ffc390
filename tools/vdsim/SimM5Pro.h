#pragma once

// The M5Pro mixer inside the "Dirod-Erer_E02" module, as the module sees it. The service sends
// it M5Pro frames as the payload of link command code 3, always as indexed fragments:
//
//   FC C4 L direction module command data[L - 4] check
//
// direction 0xA7 sets, 0xA0 asks (and marks every answer); check = (0xFC + every byte from the
// direction to the last data byte) mod 256, XOR 0xC4. The mixer keeps what the sets write and
// answers the queries with M5Pro frames of its own, sent back the same way.
//
// What it keeps (the inner layout of a block is the simulator's own):
// - one data block per module 0..9 (music, microphone, the two dynamic EQs, echo, reverb, main
//   output, two auxiliary outputs, surround output), of the size the service expects of each;
//   a one-byte set (data v, 0) writes v at the block's byte [command]; a dynamic-EQ set (data
//   number, 0, v, 0) writes v at [number * 13 + command]; a download (system manager command 15:
//   module, 0, bytes) overwrites the block from byte 0;
// - the system-manager values (2 bytes each, little-endian on the wire), the ten stored device
//   mode names and the two passwords;
// - every set's last data bytes by (module, command, selector), for inspection.

#include <stdint.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "SimWire.h"

namespace vdsim {

constexpr unsigned char kM5ProLinkCode = 3;
constexpr unsigned char kM5ProSet = 0xA7;
constexpr unsigned char kM5ProQuery = 0xA0;
constexpr unsigned char kM5ProSystemManager = 10;
constexpr size_t kM5ProModuleCount = 10;  // data blocks 0..9
constexpr size_t kM5ProMaxData = 251;     // the length byte counts data + 4

struct M5ProFrame {
    bool valid = false;     // sync, length byte and check byte agree with the bytes received
    bool complete = false;  // all L + 3 bytes are present (a first fragment may hold less)
    std::string error;
    unsigned char direction = 0, module = 0, command = 0;
    Bytes data;         // as far as received
    size_t length = 0;  // bytes the frame occupies (L + 3)
};

// Reads the frame at the start of `payload` without trusting its length byte beyond the bytes
// given; `complete` tells whether the whole frame was there.
M5ProFrame ParseM5Pro(const Bytes& payload);
Bytes EncodeM5Pro(unsigned char direction, unsigned char module, unsigned char command,
                  const Bytes& data);
// "M5Pro set Music(0) command 1 data[2] 01 00", or why the bytes are no M5Pro frame.
std::string DescribeM5Pro(const Bytes& payload);
const char* M5ProModuleName(unsigned char module);
// Size of module `module`'s data block; 0 for the system manager and unknown modules.
size_t M5ProBlockSize(unsigned char module);


class M5ProState {
public:
    M5ProState();

    // One frame from the service (the payload of a reassembled code-3 message). Returns the
    // M5Pro frames that answer it, each to go as its own message; `note` says what was done.
    std::vector<Bytes> Handle(const Bytes& payload, std::string* note);

    // The answer a "module data" query gets: the block of modules 0..9, or one frame per
    // system-manager value for module 10. Empty for an unknown module.
    std::vector<Bytes> ModuleAnswers(unsigned char module) const;

    const Bytes* Block(unsigned char module) const;
    bool SystemValue(unsigned char command, uint16_t* value) const;
    // The next `count` answers leave with a wrong check byte.
    void CorruptChecks(long count) { m_corrupt = count; }
    // Applies a pending check-byte fault to an answer about to leave.
    void Damage(Bytes* frame);

private:
    std::vector<Bytes> HandleSet(unsigned char module, unsigned char command, const Bytes& data,
                                 std::string* note);
    std::vector<Bytes> HandleQuery(unsigned char module, unsigned char command, const Bytes& data,
                                   std::string* note) const;
    Bytes ValueAnswer(unsigned char command, uint16_t value) const;

    std::map<unsigned char, Bytes> m_blocks;
    std::map<unsigned char, uint16_t> m_system;  // system-manager command -> value
    std::string m_mode_names[10];
    Bytes m_passwords[2];
    std::map<std::tuple<unsigned char, unsigned char, unsigned char>, Bytes> m_values;
    long m_corrupt = 0;
};

}  // namespace vdsim
