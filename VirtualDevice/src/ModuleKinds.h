#pragma once

// The module kinds that the service knows, in one place. Discovery reads the product rows
// (which product string announces which device class), adapter creation the class rows (which
// adapters a class creates, in which order, at which address, under which module name, and
// which typed slot of the application machine points at them), and configuration upload the
// domain class that each class takes. Adding a module kind is one product row (when it has its
// own product string), one class row, the model and the adapter.

#include <stddef.h>

#include <string>
#include <vector>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/ProductTable.h"

// The adapters that the application machine hands out by type (GetOmapl138, GetConsole,
// GetMicU and the two BP1048 fields); None for an adapter that only the device list holds.
enum class AdapterSlot : unsigned char {
    None,
    OmapL138,
    BP1048Master,
    BP1048Slave,
    Console,
    MicU,
    Count
};

// Where an adapter sits on the link: the address that discovery reported, or a fixed one.
struct AddressRule {
    bool fixed;
    unsigned short address;  // the fixed address
    unsigned short Resolve(unsigned short announced) const { return fixed ? address : announced; }
};
constexpr AddressRule kAnnouncedAddress{false, 0};
constexpr AddressRule FixedAddress(unsigned short address) {
    return AddressRule{true, address};
}

// The JSON module name of an adapter: none, a fixed name, or a name that follows its address.
struct NameRule {
    struct ByAddress {
        unsigned short address;
        const char* name;
    };
    const char* fixed;                // the name, or null
    std::vector<ByAddress> addresses;  // used when `fixed` is null

    // Null when the adapter has no name at this address.
    const char* Resolve(unsigned short address) const;
};

// An adapter that creation made: the device the machine registers, and the same object as its
// most derived type, kept for the typed slot.
struct CreatedAdapter {
    TevDevice::Device* device;
    void* typed;
};
template <class Adapter>
CreatedAdapter Created(Adapter* adapter) {
    return CreatedAdapter{adapter, adapter};
}

struct AdapterRow {
    const char* adapter;  // class name, for logs and the consistency check
    AddressRule address;
    NameRule name;
    bool takes_requests;  // false: notifications only
    AdapterSlot slot;
    // Builds the adapter (non-throwing; a null device when memory is short). Null while the
    // adapter of this row is not part of the service yet: the row then creates nothing.
    CreatedAdapter (*create)(unsigned short address, TevDevice::Device::DeviceClass deviceClass,
                             const AdapterFrame::Output& output);
};

struct ClassRow {
    TevDevice::Device::DeviceClass deviceClass;
    const char* log;                    // logged at level WARNING when created, or null
    unsigned short domain_class;        // configuration-file domain class its adapters take
    std::vector<AdapterRow> adapters;  // in creation order
};

class ModuleKinds {
public:
    // The kinds of this product.
    static const ModuleKinds& Default();

    ModuleKinds(TevDevice::ProductTable products, std::vector<ClassRow> classes);

    const TevDevice::ProductTable& Products() const { return m_products; }

    // The row of `deviceClass`, or null (class 0 has none: it is created only through class 1).
    const ClassRow* FindClass(TevDevice::Device::DeviceClass deviceClass) const;
    // The module name of the adapter named `adapter` at `address`, or null.
    const char* ModuleName(const char* adapter, unsigned short address) const;
    // True when a device of `deviceClass` takes configuration domains of `domainClass`.
    bool TakesDomain(TevDevice::Device::DeviceClass deviceClass, unsigned short domainClass) const;

    // Faults of the table, one line each; empty when consistent: every product row yields
    // classes that have rows, every class row creates at least one adapter, a module name
    // belongs to one adapter class only, a typed slot to one adapter class only.
    std::vector<std::string> Check() const;

    // Additions, for a kind that a test pretends to exist.
    void AddProduct(TevDevice::ProductRow row);
    void AddClass(ClassRow row);

private:
    TevDevice::ProductTable m_products;
    std::vector<ClassRow> m_classes;
};
