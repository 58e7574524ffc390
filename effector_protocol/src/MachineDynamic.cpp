/*
 * Discovers the modules on the link, creates their models and routes frames to them. QueryDevices
 * empties the device list and sends a query. Each answer reaches NotifyQueryDevice on the receive
 * thread and is matched against the product table. A row without functions announces the whole
 * class at once. Otherwise the row is encoded as a function list in the link's layout and decoded
 * again by NotifyQueryDeviceFunction, which groups the entries by class before calling
 * NotifyNewDevice. DispatchNotify offers each non-system frame to the registered models before the
 * base handles it.
 */
#include "effector_protocol/src/MachineDynamic.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base_protocol/src/ProtocolDevice.h"

namespace TevDevice {

namespace {

// The product string of a record, read only within its 32-byte field: a string that fills the
// field carries no terminating NUL.
std::string ProductString(const TevDevProtocol::NotifyQueryDevice* record) {
    // strnlen stops at the end of the field, so a product string that fills all 32 bytes is still
    // read safely.
    return std::string(record->product_id, strnlen(record->product_id, sizeof(record->product_id)));
}

}  // namespace

bool MachineDynamic::Startup(TevDevProtocol::PortType type) {
    // COM always uses the fixed port scm_port_com, 255.
    if (type == TevDevProtocol::COM)
        return StartupFromCOM(scm_port_com);
    return Machine::Startup(type, scm_vendor_id, scm_product_id);
}

MachineDynamic::MachineDynamic(const ProductTable& products)
    : m_products(products), devices(std::make_shared<const DeviceList>()) {}

MachineDynamic::~MachineDynamic() {
    // Close runs first, so no frame is routed while the devices are released. The snapshot
    // returned by TakeDevices is dropped at the end of the statement, after its lock is gone.
    MachineDynamic::Close();
    TakeDevices();
}

bool MachineDynamic::Open(TevDevProtocol::SerialPortRate rate) {
    const bool result = Machine::Open(rate);
    // IsOpened reports exactly what the base Open returned.
    opened.store(result);
    return result;
}

void MachineDynamic::Close() {
    // The flag is cleared before the link closes, so IsOpened is already false while the close is
    // in progress.
    opened.store(false);
    Machine::Close();
}

TevDevProtocol::ErrorCode MachineDynamic::QueryDevices() {
    TakeDevices();  // released here, outside every lock
    return TevDevProtocol::SendQueryDevice(nullptr, false);
}

std::shared_ptr<Device> MachineDynamic::RegisterDevice(Device* device) {
    if (device == nullptr)
        return nullptr;
    // Ownership is taken before locking, so the locked section only copies and swaps pointers.
    std::shared_ptr<Device> handle(device);
    std::lock_guard<std::mutex> guard(m_lock_devices);
    // Each registration copies the whole list. Readers holding the old snapshot keep seeing it
    // unchanged.
    auto next = std::make_shared<DeviceList>(*devices);
    next->push_back(handle);
    devices = std::move(next);
    return handle;
}

MachineDynamic::DeviceSnapshot MachineDynamic::GetDevices() const {
    std::lock_guard<std::mutex> guard(m_lock_devices);
    return devices;
}

MachineDynamic::DeviceSnapshot MachineDynamic::TakeDevices() {
    // The empty list is allocated before locking. The swap hands the old snapshot back through
    // `empty`, and the caller releases it.
    auto empty = std::make_shared<const DeviceList>();
    std::lock_guard<std::mutex> guard(m_lock_devices);
    devices.swap(empty);
    return empty;
}

std::shared_ptr<Device> MachineDynamic::GetDevice(Device::DeviceClass deviceClass,
                                                  unsigned short address) const {
    // The loop walks a private snapshot without the lock. A device that is returned stays alive
    // through its shared pointer even if the list is replaced.
    const DeviceSnapshot snapshot = GetDevices();
    for (const auto& device : *snapshot) {
        if (device->GetClass() == deviceClass && (address == 0 || device->GetAddress() == address))
            return device;
    }
    return nullptr;
}

void MachineDynamic::NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                                       unsigned short address) {
    // Answers with a non-zero status create no model.
    if (record->status != 0)
        return;
    const std::string product = ProductString(record);
    printf("NotifyQueryDevice: %s\n", product.c_str());

    // Products missing from the table are ignored after being printed.
    const ProductRow* row = FindProduct(m_products, product);
    if (row == nullptr)
        return;
    if (row->functions.empty()) {
        NotifyNewDevice(row->deviceClass, nullptr, address);
        return;
    }
    // A function list travels in the link's record layout, as a module would send it.
    const size_t count = row->functions.size();
    // The row is split into parallel arrays because Build takes classes and functions separately.
    std::vector<unsigned short> classes(count);
    std::vector<unsigned short> functions(count);
    for (size_t i = 0; i < count; ++i) {
        classes[i] = row->functions[i].deviceClass;
        functions[i] = row->functions[i].function;
    }
    std::vector<unsigned char> list(NotifyQueryDeviceFunction::Size(count));
    NotifyQueryDeviceFunction::Build(list.data(), classes.data(), functions.data(), count);
    // This is a virtual call, so an override also receives the list. The list exists only until
    // this call returns.
    NotifyQueryDeviceFunction(
        reinterpret_cast<const TevDevice::NotifyQueryDeviceFunction*>(list.data()), address);
}

void MachineDynamic::NotifyQueryDeviceFunction(const TevDevice::NotifyQueryDeviceFunction* list,
                                               unsigned short address) {
    // Classes present as whole modules, and the functions of the other classes, by class.
    std::set<unsigned short> whole;
    std::map<unsigned short, std::vector<unsigned short>> functions;
    const uint64_t count = list->GetCount();
    for (uint64_t i = 0; i < count; ++i) {
        unsigned short deviceClass;
        unsigned short function;
        list->GetEntry(i, &deviceClass, &function);
        // A class seen as a whole module ignores all later entries. Earlier function entries are
        // erased below. Example: (0x105, 0x207), (0x105, 0), (0x105, 0x301) give a single
        // whole-module call for 0x105.
        if (whole.count(deviceClass) != 0)
            continue;
        if (function == 0) {
            whole.insert(deviceClass);
            functions.erase(deviceClass);
        } else {
            functions[deviceClass].push_back(function);
        }
    }
    // Whole classes are announced first in ascending class order, then function classes in
    // ascending order. Repeated functions within a class are kept.
    for (unsigned short deviceClass : whole)
        NotifyNewDevice(static_cast<Device::DeviceClass>(deviceClass), nullptr, address);
    for (const auto& entry : functions)
        NotifyNewDevice(static_cast<Device::DeviceClass>(entry.first), &entry.second, address);
}

bool MachineDynamic::DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                    size_t length,
                                    const TevDevProtocol::Base::AddressGroup* group) {
    // Only non-system frames are offered to the models, filtered by the group's first address when
    // one is given.
    if ((command.flags & TevDevProtocol::Base::System) == 0) {
        // A group without addresses names no particular module, like no group at all.
        const bool any = group == nullptr || group->count == 0;
        const unsigned short address = any ? 0 : group->At(0);
        const DeviceSnapshot snapshot = GetDevices();
        for (const auto& device : *snapshot) {
            if (!any && device->GetAddress() != address)
                continue;
            // The first model that consumes the frame ends the search.
            if (device->DispatchNotify(command, data, length))
                return true;
        }
    }
    // Frames that no model consumed go to the base: system frames are handled there, and
    // non-system frames come back as not consumed.
    return Machine::DispatchNotify(command, data, length, group);
}

}  // namespace TevDevice
