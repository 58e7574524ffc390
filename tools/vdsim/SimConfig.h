#pragma once

// A sample of the service's stored configuration ("default.tvcfg"): the file header ("vorndev",
// version 0, descriptor byte 0), then one domain for the master BP1048 (class 4) and one for the
// slave (class 5). Each domain body is a list of records: length, channel, and the block image
// that the service sends unchanged with SetParameters.

#include <stdint.h>

#include <string>
#include <vector>

#include "SimWire.h"

namespace vdsim {

struct ConfigRecord {
    unsigned char channel;
    std::vector<uint16_t> words;
};

struct ConfigDomain {
    uint16_t device_class;
    std::vector<ConfigRecord> records;
    Bytes raw;  // a body of its own (the effector board's) instead of records
};

// The effector board's domain body: a version-0 settings header (PGA2505 gain, standby state,
// the five sample output gain ranges) in front of an effector image of `image` bytes.
Bytes SampleEffectorBody(size_t image);

// The demo's settings: echo, reverb and two gain stages on the master; an EQ (a block that the
// service has to send in fragments) and a gain stage on the slave.
std::vector<ConfigDomain> SampleConfig();

Bytes EncodeConfig(const std::vector<ConfigDomain>& domains);
bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace vdsim
