#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "effector_protocol/src/Device.h"
#include "effector_protocol/src/Machine.h"
#include "effector_protocol/src/ProductTable.h"

namespace TevDevice {

// The machine with its set of device models: asks the link which modules are present,
// recognises each by its product string, lets the subclass create the models (NotifyNewDevice)
// and routes every non-system frame to the model whose address it carries.
//
// Safe rediscovery. The device list is read on the link's receive thread (routing), on the
// threads of client requests (dispatch, configuration upload) and rebuilt on the request thread
// (QueryDevices) and on the receive thread (registration from discovery answers). The list is an
// immutable snapshot behind a shared pointer, and each model is held by shared ownership:
//  - a reader copies the snapshot pointer under m_lock_devices and walks it without any lock;
//  - a writer builds a new vector and swaps the pointer under the same lock (copy on write).
// QueryDevices therefore only drops the machine's own reference; a model is deleted when the
// last snapshot that contains it is released, which may be on the receive thread right after it
// finished routing a frame to that model. No thread can reach a deleted model, and m_lock_devices
// is never held while calling into a model or the link, so it cannot take part in a deadlock.
// Model destructors must not block (they may run on the receive thread).
class MachineDynamic : public Machine {
public:
    using DeviceList = std::vector<std::shared_ptr<Device>>;
    using DeviceSnapshot = std::shared_ptr<const DeviceList>;

    // HID (any type but COM): vendor 0x0483, product 0x5762; COM: the serial line.
    static bool Startup(TevDevProtocol::PortType type);
    static constexpr unsigned short scm_vendor_id = 0x0483;
    static constexpr unsigned short scm_product_id = 0x5762;
    static constexpr unsigned long scm_port_com = 255;

    // `products` says how answers are recognised; it must outlive the machine.
    explicit MachineDynamic(const ProductTable& products = DefaultProducts());
    // Stops the link's threads first (so no frame is routed into a half-destroyed object), then
    // deletes every registered device; the base then cleans up the link.
    ~MachineDynamic() override;

    bool Open(TevDevProtocol::SerialPortRate rate) override;
    void Close() override;
    void NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                           unsigned short address) override;
    void NotifyQueryDeviceFunction(const TevDevice::NotifyQueryDeviceFunction* list,
                                   unsigned short address) override;
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length, const TevDevProtocol::Base::AddressGroup* group) override;

    // Deletes (releases) every registered device, then asks all modules who they are.
    virtual TevDevProtocol::ErrorCode QueryDevices();
    virtual void QueryDeviceFunctions() {}
    virtual bool IsOpened() const { return opened.load(); }
    // Creates the models for one announced class; `functions` is valid only during the call.
    virtual void NotifyNewDevice(Device::DeviceClass deviceClass,
                                 const std::vector<unsigned short>* functions,
                                 unsigned short address) = 0;

    // Appends `device` (no check for duplicates); the machine owns it from then on. Returns the
    // shared handle under which it is registered (null for a null device).
    std::shared_ptr<Device> RegisterDevice(Device* device);
    // The first registered device of `deviceClass` whose address equals `address` (0: any).
    std::shared_ptr<Device> GetDevice(Device::DeviceClass deviceClass,
                                      unsigned short address) const;
    // The current list, safe to walk on any thread; it keeps its devices alive while held.
    DeviceSnapshot GetDevices() const;

protected:
    // Empties the list and hands the old snapshot to the caller, who releases it outside its
    // own locks (releasing may delete the devices).
    DeviceSnapshot TakeDevices();

private:
    const ProductTable& m_products;
    std::atomic<bool> opened{false};
    mutable std::mutex m_lock_devices;  // guards the `devices` pointer only
    DeviceSnapshot devices;
};

}  // namespace TevDevice
