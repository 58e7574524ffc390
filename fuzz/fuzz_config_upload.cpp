// The stored configuration file: TEVConfigFile::Parse on the file's bytes, then the upload of
// every domain to the registered devices of its class, as the application machine does at start.
// The BP1048 adapters walk their domain's records into SetParameters.
//
// Input: byte 0 chooses whether the adapters' SetParameters succeeds (bit 0 set: the model is
// called and its refusal on the closed link is reported, which stops an upload at the first
// record; clear: the model is called and the walk goes on as with a module that accepts every
// block); the rest is the file.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/DeviceBP1048.h"
#include "effector_protocol/src/TEVConfigFile.h"

namespace {

bool sg_pass_refusal = false;
size_t sg_bytes_applied = 0;
const uint8_t* sg_file = nullptr;
size_t sg_file_size = 0;

// A BP1048 adapter whose module, seen from the upload, either accepts every block or refuses as
// the closed link does. Every block still goes through the model's SetParameters.
class UploadAdapter : public ::DeviceBP1048 {
public:
    UploadAdapter(unsigned short address, DeviceClass deviceClass)
        : ::DeviceBP1048(address, deviceClass) {}
    TevDevProtocol::ErrorCode SetParameters(ChannelType channel, const void* data,
                                            size_t length) const override {
        FUZZ_CHECK(length == 0 ||
                   (static_cast<const uint8_t*>(data) >= sg_file &&
                    static_cast<const uint8_t*>(data) + length <= sg_file + sg_file_size));
        sg_bytes_applied += length;
        const TevDevProtocol::ErrorCode result =
            ::DeviceBP1048::SetParameters(channel, data, length);
        return sg_pass_refusal ? result : TevDevProtocol::Success;
    }
};

// Every domain handed out lies inside the file and holds at least its header.
int CheckDomain(const void* context, const TEVConfigFile::DomainHeader* domain) {
    (void)context;
    const uint8_t* start = reinterpret_cast<const uint8_t*>(domain);
    const uint32_t length = TEVConfigFile::GetDomainLength(domain);
    FUZZ_CHECK(start >= sg_file && length >= TEVConfigFile::scm_size_domain_header &&
               length <= sg_file_size &&
               static_cast<size_t>(start - sg_file) <= sg_file_size - length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    FuzzSupport::FuzzMachine* machine = FuzzSupport::Machine();
    // The devices a file may address: both BP1048 adapters (classes 4 and 5), a nameless one,
    // and the machine's own behaviour for classes nobody registered.
    machine->RegisterDevice(
        new UploadAdapter(::DeviceBP1048::scm_address_master, TevDevice::Device::BP1048Master));
    machine->RegisterDevice(
        new UploadAdapter(::DeviceBP1048::scm_address_slave, TevDevice::Device::BP1048Slave));
    machine->RegisterDevice(
        new UploadAdapter(FuzzSupport::scm_address_nameless, TevDevice::Device::BP1048Slave));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0)
        return 0;
    sg_pass_refusal = (input[0] & 0x01) != 0;
    // Exactly the file's bytes on the heap, so a read one past them is caught.
    std::vector<uint8_t> file(input + 1, input + size);
    sg_file = file.data();
    sg_file_size = file.size();
    sg_bytes_applied = 0;

    const int parsed =
        TEVConfigFile::Parse(reinterpret_cast<const TEVConfigFile::FileHeader*>(file.data()),
                             file.size(), CheckDomain, nullptr);
    FUZZ_CHECK(parsed == 0 || parsed == -1 || parsed == -2 || parsed == -3 || parsed == -4);
    FUZZ_CHECK(FuzzSupport::Machine()->UploadFile(file.data(), file.size()) == 0);
    // Each domain is applied by at most two adapters of its class, and no block is larger than
    // the file.
    FUZZ_CHECK(sg_bytes_applied <= 2 * file.size());
    if (parsed != 0)
        FUZZ_CHECK(sg_bytes_applied == 0);
    return 0;
}
