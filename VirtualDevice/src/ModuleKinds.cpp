/*
 * Builds adapters and holds the default module table, with lookups over it. Each factory allocates
 * its adapter with non-throwing new and returns it through Created, so a failed allocation gives a
 * null device and a null typed pointer. Default builds the table on its first call, as a
 * function-local static, and hands out the same reference after that. The lookups scan the class
 * rows in order: FindClass by device class, ModuleName by adapter class name, and TakesDomain
 * through FindClass. Check walks every row and returns one text per fault.
 */
#include "VirtualDevice/src/ModuleKinds.h"

#include <string.h>

#include <map>
#include <new>

#include "VirtualDevice/src/DeviceBP1048.h"
#include "VirtualDevice/src/DeviceDSP1467.h"
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "VirtualDevice/src/DeviceM5Pro.h"
#include "VirtualDevice/src/DeviceMainCtlBoard.h"
#include "VirtualDevice/src/DeviceMicrophoneUV2.h"
#include "VirtualDevice/src/DeviceRemoteControl.h"
#include "VirtualDevice/src/MachineDynamic.h"

using TevDevice::Device;
using VDProtocol::Command::cg_module_options;

namespace {

CreatedAdapter CreateBP1048(unsigned short address, Device::DeviceClass deviceClass,
                            const AdapterFrame::Output& output) {
    // Only the BP1048 factory passes both the announced address and the class on, because one
    // adapter class serves both the master and the slave rows.
    return Created(new (std::nothrow) DeviceBP1048(address, deviceClass, output));
}

// The effector board sits at its fixed address whatever address announced it.
CreatedAdapter CreateOmapL138(unsigned short, Device::DeviceClass,
                              const AdapterFrame::Output& output) {
    // The OMAPL138, main control board, remote control and microphone factories ignore address and
    // class; their rows give fixed addresses instead.
    return Created(new (std::nothrow) DeviceEffectorOmapL138(output));
}

CreatedAdapter CreateM5Pro(unsigned short address, Device::DeviceClass,
                           const AdapterFrame::Output& output) {
    return Created(new (std::nothrow) DeviceM5Pro(address, output));
}

CreatedAdapter CreateDSP1467(unsigned short address, Device::DeviceClass,
                             const AdapterFrame::Output& output) {
    return Created(new (std::nothrow) DeviceDSP1467(address, output));
}

// The three modules behind the effector board have fixed addresses of their own.
CreatedAdapter CreateMainCtlBoard(unsigned short, Device::DeviceClass,
                                  const AdapterFrame::Output& output) {
    return Created(new (std::nothrow) DeviceMainCtlBoard(output));
}

CreatedAdapter CreateRemoteControl(unsigned short, Device::DeviceClass,
                                   const AdapterFrame::Output& output) {
    return Created(new (std::nothrow) DeviceRemoteControl(output));
}

CreatedAdapter CreateMicrophoneUV2(unsigned short, Device::DeviceClass,
                                   const AdapterFrame::Output& output) {
    return Created(new (std::nothrow) DeviceMicrophoneUV2(output));
}

// The BP1048 answers to the name of its address in either class.
AdapterRow BP1048Row(AdapterSlot slot) {
    // With no fixed name, the name follows the address: the master address resolves to the
    // BP1048Master option and the slave address to the BP1048Slave option. Any other address
    // resolves to null. Both class rows use this row and differ only in their slot, so Check finds
    // the same adapter class behind both names and reports nothing.
    return AdapterRow{"DeviceBP1048",
                      kAnnouncedAddress,
                      NameRule{nullptr,
                               {{DeviceBP1048::scm_address_master,
                                 cg_module_options[VDProtocol::Command::ModuleBP1048Master]},
                                {DeviceBP1048::scm_address_slave,
                                 cg_module_options[VDProtocol::Command::ModuleBP1048Slave]}}},
                      true,
                      slot,
                      &CreateBP1048};
}

// Fixed addresses of the adapters that the effector board's answer creates.
constexpr unsigned short scg_address_effector = 160;
// The console and microphone addresses come from the adapters' own constants. The remote control
// row reuses scg_address_effector.
constexpr unsigned short scg_address_console = DeviceMainCtlBoard::scm_address;
constexpr unsigned short scg_address_microphone = DeviceMicrophoneUV2::scm_address;

}  // namespace

// A fixed name wins even when the address list is filled. Otherwise the first entry with a
// matching address decides, and null means the adapter has no JSON name.
const char* NameRule::Resolve(unsigned short address) const {
    if (fixed != nullptr)
        return fixed;
    for (const ByAddress& entry : addresses) {
        if (entry.address == address)
            return entry.name;
    }
    return nullptr;
}

// Within the effector row the adapters are created in the listed order. Only OMAPL138 takes
// requests. The remote control has neither a name nor a slot, so only the device list reaches it.
// M5Pro and DSP1467 are named but have no slot. Every row's domain class equals its own device
// class.
const ModuleKinds& ModuleKinds::Default() {
    static const ModuleKinds kinds(
        TevDevice::DefaultProducts(),
        {
            // The effector board's answer stands for four modules behind it.
            {Device::EffectorOmapL138,
             "NotifyNewDevice OMAPL138",
             Device::EffectorOmapL138,
             {{"DeviceEffectorOmapL138", FixedAddress(scg_address_effector),
               NameRule{cg_module_options[VDProtocol::Command::ModuleOmapL138], {}}, true,
               AdapterSlot::OmapL138, &CreateOmapL138},
              {"DeviceMainCtlBoard", FixedAddress(scg_address_console),
               NameRule{cg_module_options[VDProtocol::Command::ModuleCtrlBoard], {}}, false,
               AdapterSlot::Console, &CreateMainCtlBoard},
              {"DeviceRemoteControl", FixedAddress(scg_address_effector), NameRule{nullptr, {}},
               false, AdapterSlot::None, &CreateRemoteControl},
              {"DeviceMicrophoneUV2", FixedAddress(scg_address_microphone),
               NameRule{nullptr, {}}, false, AdapterSlot::MicU, &CreateMicrophoneUV2}}},
            {Device::M5Pro,
             nullptr,
             Device::M5Pro,
             {{"DeviceM5Pro", kAnnouncedAddress,
               NameRule{cg_module_options[VDProtocol::Command::ModuleM5Pro], {}}, true,
               AdapterSlot::None, &CreateM5Pro}}},
            {Device::IoDsp,
             nullptr,
             Device::IoDsp,
             {{"DeviceDSP1467", kAnnouncedAddress,
               NameRule{cg_module_options[VDProtocol::Command::ModuleDSP1467], {}}, true,
               AdapterSlot::None, &CreateDSP1467}}},
            {Device::BP1048Master, nullptr, Device::BP1048Master,
             {BP1048Row(AdapterSlot::BP1048Master)}},
            {Device::BP1048Slave, nullptr, Device::BP1048Slave,
             {BP1048Row(AdapterSlot::BP1048Slave)}},
        });
    return kinds;
}

ModuleKinds::ModuleKinds(TevDevice::ProductTable products, std::vector<ClassRow> classes)
    : m_products(std::move(products)), m_classes(std::move(classes)) {}

void ModuleKinds::AddProduct(TevDevice::ProductRow row) {
    m_products.push_back(std::move(row));
}

void ModuleKinds::AddClass(ClassRow row) {
    m_classes.push_back(std::move(row));
}

// The first matching row wins. A second row for the same class is never found, and Check reports
// such a pair.
const ClassRow* ModuleKinds::FindClass(Device::DeviceClass deviceClass) const {
    for (const ClassRow& row : m_classes) {
        if (row.deviceClass == deviceClass)
            return &row;
    }
    return nullptr;
}

// Matching is by adapter class name across all classes, and the first match decides.
// "DeviceBP1048" is found in the BP1048Master row, but both BP1048 rows share one NameRule, so the
// slave address still yields the slave option.
const char* ModuleKinds::ModuleName(const char* adapter, unsigned short address) const {
    for (const ClassRow& row : m_classes) {
        for (const AdapterRow& entry : row.adapters) {
            if (strcmp(entry.adapter, adapter) == 0)
                return entry.name.Resolve(address);
        }
    }
    return nullptr;
}

// For example, an M5Pro device takes only domains whose class equals Device::M5Pro, the domain
// class of its row.
bool ModuleKinds::TakesDomain(Device::DeviceClass deviceClass, unsigned short domainClass) const {
    const ClassRow* row = FindClass(deviceClass);
    // A class without a row (the class-0 modules) takes the domains of its own class number.
    const unsigned short own = row != nullptr ? row->domain_class
                                              : static_cast<unsigned short>(deviceClass);
    return own == domainClass;
}

std::vector<std::string> ModuleKinds::Check() const {
    std::vector<std::string> faults;
    auto known = [this](unsigned short deviceClass) {
        return FindClass(static_cast<Device::DeviceClass>(deviceClass)) != nullptr;
    };
    // A product with a function list is checked only through the classes of its entries. Its own
    // deviceClass is checked only when the list is empty.
    for (const TevDevice::ProductRow& product : m_products) {
        const std::string name = product.product != nullptr ? product.product : "(null)";
        if (product.product == nullptr || product.product[0] == '\0')
            faults.push_back("product row without a product string");
        if (product.functions.empty() && !known(product.deviceClass))
            faults.push_back(name + ": class " + std::to_string(product.deviceClass) +
                             " has no class row");
        for (const TevDevice::FunctionEntry& entry : product.functions) {
            if (!known(entry.deviceClass))
                faults.push_back(name + ": function list class " +
                                 std::to_string(entry.deviceClass) + " has no class row");
        }
    }
    // Each map remembers the first adapter class that claimed a name or a slot.
    std::map<std::string, std::string> names;  // module name -> adapter class
    std::map<AdapterSlot, std::string> slots;  // typed slot -> adapter class
    // emplace inserts only when the key is new. A repeated key is a fault only when the adapter
    // class differs, so the same class claiming a key again, as DeviceBP1048 does, passes.
    auto claim = [&faults](auto* owners, const auto& key, const std::string& adapter,
                           const std::string& what) {
        const auto found = owners->emplace(key, adapter);
        if (!found.second && found.first->second != adapter)
            faults.push_back(what + " belongs to " + found.first->second + " and " + adapter);
    };
    for (const ClassRow& row : m_classes) {
        const std::string label = "class " + std::to_string(row.deviceClass);
        if (row.adapters.empty())
            faults.push_back(label + " creates no adapter");
        for (const ClassRow& other : m_classes) {
            // The `&other > &row` test reports each pair of rows of one class once, from the
            // earlier row. Three rows of one class therefore give three lines.
            if (&other != &row && other.deviceClass == row.deviceClass && &other > &row)
                faults.push_back(label + " has two rows");
        }
        for (const AdapterRow& adapter : row.adapters) {
            if (adapter.adapter == nullptr) {
                // The name and slot claims need the class name for their texts, so a row without
                // one skips them.
                faults.push_back(label + ": adapter row without a class name");
                continue;
            }
            if (adapter.name.fixed != nullptr)
                claim(&names, std::string(adapter.name.fixed), adapter.adapter,
                      std::string("module name ") + adapter.name.fixed);
            for (const NameRule::ByAddress& entry : adapter.name.addresses)
                claim(&names, std::string(entry.name), adapter.adapter,
                      std::string("module name ") + entry.name);
            if (adapter.slot != AdapterSlot::None)
                claim(&slots, adapter.slot, adapter.adapter,
                      "slot " + std::to_string(static_cast<int>(adapter.slot)));
        }
    }
    return faults;
}
