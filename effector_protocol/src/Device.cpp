/*
 * Gives a device default behaviour on the shared protocol link. The optional hooks report nothing
 * handled, not supported, or no vector. Write builds the command header from the set and fragment
 * flags, and WriteCommand sends it through the one TevDevProtocol::Device instance to this
 * device's own address.
 */
#include "effector_protocol/src/Device.h"

#include "base_protocol/src/ProtocolDevice.h"

namespace TevDevice {

bool Device::DispatchCommand(const char*, const void*, const void*, size_t) {
    return false;
}

TevDevProtocol::ErrorCode Device::DownloadConfig(FILE*) {
    return TevDevProtocol::ErrorNotSupported;
}

TevDevProtocol::ErrorCode Device::UploadConfig(const void*, size_t) {
    return TevDevProtocol::ErrorNotSupported;
}

const std::vector<unsigned short>* Device::GetVectorFunction() const {
    return nullptr;
}

TevDevProtocol::ErrorCode Device::Write(unsigned char command, bool set, const void* data,
                                        size_t length, bool acknowledged, bool fragment) const {
    TevDevProtocol::Base::Command full;
    // The Set and Fragment bits are combined; 0 when neither is asked for. The cast is needed
    // because OR of the enumerators yields an int.
    full.flags = static_cast<TevDevProtocol::Base::ControlBit>(
        (set ? TevDevProtocol::Base::Set : 0) | (fragment ? TevDevProtocol::Base::Fragment : 0));
    full.code = command;
    return WriteCommand(full, data, length, acknowledged);
}

TevDevProtocol::ErrorCode Device::WriteCommand(const TevDevProtocol::Base::Command& command,
                                               const void* data, size_t length,
                                               bool acknowledged) const {
    TevDevProtocol::Device* link = TevDevProtocol::Device::GetInstance();
    // Without a link instance nothing is sent, and ErrorNotOpen is returned.
    if (link == nullptr)
        return TevDevProtocol::ErrorNotOpen;
    TevDevProtocol::Base::AddressGroup destination;
    // The destination group holds exactly one entry, this device's `address`.
    destination.count = 1;
    destination.Put(0, address);
    return link->Write(command, data, length, &destination, acknowledged);
}

}  // namespace TevDevice
