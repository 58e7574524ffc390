// What a BP1048 processor reports, from the machine's routing on: the sender's address picks the
// model, the model's DispatchNotify decodes the report by command code and length, and the
// adapter turns the record into its JSON notification, written through the application machine.
// Link-management records routed the same way reach the machine's hooks (a device answer naming a
// BP1048 creates an adapter).
//
// Input: byte 0 the command flags, byte 1 the command code, byte 2 the sender (0: no group,
// 1: a group of no address, 2: 96 master, 3: 97 slave, 4: 98 nameless, else the next two bytes
// as the address), then the payload.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "FuzzSupport.h"
#include "VirtualDevice/src/DeviceBP1048.h"
#include "base_protocol/src/Protocol.h"

using TevDevProtocol::Base;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    FuzzSupport::Machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 3)
        return 0;
    FuzzSupport::ResetAdapters();
    const Base::Command command = {static_cast<Base::ControlBit>(input[0] & 0x0F), input[1]};
    size_t offset = 3;
    unsigned char group_bytes[Base::AddressGroup::Size(1)];
    Base::AddressGroup* group = reinterpret_cast<Base::AddressGroup*>(group_bytes);
    group->count = 1;
    switch (input[2]) {
        case 0:
            group = nullptr;
            break;
        case 1:
            group->count = 0;
            break;
        case 2:
            group->Put(0, ::DeviceBP1048::scm_address_master);
            break;
        case 3:
            group->Put(0, ::DeviceBP1048::scm_address_slave);
            break;
        case 4:
            group->Put(0, FuzzSupport::scm_address_nameless);
            break;
        default:
            if (size < 5)
                return 0;
            group->Put(0, static_cast<unsigned short>(input[3] << 8 | input[4]));
            offset = 5;
            break;
    }
    // Exactly the payload's bytes on the heap, so a read one past them is caught.
    std::vector<uint8_t> payload(input + offset, input + size);
    payload.reserve(1);  // the link always hands a buffer, even for an empty payload
    FuzzSupport::Machine()->DispatchNotify(command, payload.data(), payload.size(), group);
    return 0;
}
