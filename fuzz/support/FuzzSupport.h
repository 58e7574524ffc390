#pragma once

// What every fuzz target shares: a private product root, quiet standard output, and the
// application machine as the command service and the link see it, with the BP1048 adapters that
// discovery creates.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "VirtualDevice/src/MachineDynamic.h"

namespace FuzzSupport {

// A private VD_ROOT below /tmp holding the product's log and configuration directories, created
// on first use and removed when the process exits normally.
const std::string& Sandbox();

// The service prints every frame and request on standard output; a fuzzer that runs millions of
// inputs sends it to /dev/null unless VD_FUZZ_VERBOSE is set. libFuzzer reports on standard error.
void QuietStdout();

// The application machine with the link state forced open: requests pass "error: device is not
// opened" and reach the adapters, while the link itself stays closed (no port, no threads), so
// every model write ends in ErrorNotOpen after its checks and conversions.
class FuzzMachine : public MachineDynamic {
public:
    bool IsOpened() const override { return true; }
};

// The one machine of the process (built on first use, inside the sandbox). It registers itself
// with the command service, as the service's machine does.
FuzzMachine* Machine();

// The device list as discovery leaves it after finding both BP1048 processors: the master at 96,
// the slave at 97, and a third processor at 98, which has no module name. An input that ran a
// rediscovery or created further adapters is followed by this reset, so every input starts alike.
void ResetAdapters();

// Address of the nameless BP1048 adapter.
constexpr unsigned short scm_address_nameless = 98;

}  // namespace FuzzSupport
