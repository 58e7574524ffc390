// Machine and discovery: product strings, function lists, routing by sender address, the device
// list, and the device base's defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"
#include "effector_protocol/src/Device.h"
#include "effector_protocol/src/MachineDynamic.h"

namespace {

using TevDevice::Device;
using TevDevProtocol::Base;

// A model that records what the machine routes to it.
class FakeDevice : public Device {
public:
    // The consumes flag is what DispatchNotify returns, so a test picks which registered model
    // claims a frame; the log is shared by all fakes in a test and is not owned by them.
    FakeDevice(unsigned short address, DeviceClass deviceClass, bool consumes,
               std::vector<std::string>* log)
        : Device(address), m_class(deviceClass), m_consumes(consumes), m_log(log) {}
    // Reports its own destruction through m_deleted when a test has set it, which is how the
    // release test sees when the machine, or a snapshot of its list, lets the model go.
    ~FakeDevice() override {
        if (m_deleted)
            *m_deleted = true;
    }
    DeviceClass GetClass() const override { return m_class; }
    bool DispatchNotify(const Base::Command& command, const void*, size_t) override {
        // Each routed frame is logged as "address:code" in decimal, so address 0x10 with code 0x51
        // becomes "16:81".
        m_log->push_back(std::to_string(GetAddress()) + ":" + std::to_string(command.code));
        return m_consumes;
    }
    // Public so a test can point it at a local flag after construction; left null, destruction
    // reports nothing.
    bool* m_deleted = nullptr;

private:
    DeviceClass m_class;
    bool m_consumes;
    std::vector<std::string>* m_log;
};

// The smallest concrete model: it keeps the base constructor, class Other, and never consumes, so
// the tests see only the base class's own behaviour.
class BareDevice : public Device {
public:
    using Device::Device;
    DeviceClass GetClass() const override { return Other; }
    bool DispatchNotify(const Base::Command&, const void*, size_t) override { return false; }
};

// Records the classes announced by discovery: "class" or "class:f1,f2,..." with the address.
class RecordingMachine : public TevDevice::MachineDynamic {
public:
    void NotifyNewDevice(Device::DeviceClass deviceClass,
                         const std::vector<unsigned short>* functions,
                         unsigned short address) override {
        // Entries read "class@address" when functions is null, or "class:f1,f2@address" otherwise;
        // class 3 with functions 513 and 525 at address 18 gives "3:513,525@18".
        std::string entry = std::to_string(deviceClass);
        if (functions != nullptr) {
            entry += ":";
            for (size_t i = 0; i < functions->size(); ++i)
                entry += (i ? "," : "") + std::to_string((*functions)[i]);
        }
        entry += "@" + std::to_string(address);
        announced.push_back(entry);
    }
    // Only the length is kept, enough to show that the USB function record reached this hook.
    void NotifyUsbFunctionFS(const void*, size_t length) override { usbLength = length; }

    std::vector<std::string> announced;
    size_t usbLength = 0;
};

// A query-device answer as the link delivers it to the machine.
bool DeliverQueryDevice(TevDevice::Machine& machine, uint32_t status, const std::string& product,
                        unsigned short address, const std::string& version = "1.0") {
    TevDevProtocol::NotifyQueryDevice record;
    // The zeroed record leaves unused product and version bytes at zero, and the copies are cut to
    // each field's size, so a product as long as its field has no terminating zero.
    std::memset(&record, 0, sizeof(record));
    record.status = status;
    std::memcpy(record.product_id, product.data(),
                std::min(product.size(), sizeof(record.product_id)));
    std::memcpy(record.version, version.data(), std::min(version.size(), sizeof(record.version)));
    Base::Command command{Base::System, TevDevProtocol::CodeQueryDevice};
    // One sender address in the group; the machine announces discovered models for that address.
    Base::AddressGroup group;
    group.count = 1;
    group.Put(0, address);
    return machine.DispatchNotify(command, &record, sizeof(record), &group);
}

TEST(MachineDiscovery, ProductStringsSelectTheModels) {
    struct Case {
        const char* product;
        uint32_t status;
        std::vector<std::string> announced;
    };
    const Case cases[] = {
        {"Riredi-RE-000-000", 0, {"1@18"}},
        {"Riredi-RE-000-000X", 0, {}},  // equality, not prefix
        {"Dirod-Erer_E02", 0, {"2@18", "3:513,525,526,785@18"}},
        {"XY1048-MASTER-v2", 0, {"4@18"}},  // contained anywhere
        {"1048-SLAVE", 0, {"5@18"}},
        {"1048-MASTER", 1, {}},  // not a valid answer
        {"Unknown", 0, {}},
    };
    // A fresh machine per case keeps one case's announcements out of the next.
    for (const auto& c : cases) {
        RecordingMachine machine;
        EXPECT_TRUE(DeliverQueryDevice(machine, c.status, c.product, 18)) << c.product;
        EXPECT_EQ(c.announced, machine.announced) << c.product;
    }
}

TEST(MachineDiscovery, ProductStringFillingItsFieldIsReadWithinIt) {
    // 32 characters, no NUL: "1048-SLAV" ends the field and the version field begins with "E".
    // Read past its field, the product would contain "1048-SLAVE".
    const std::string product = std::string(23, 'A') + "1048-SLAV";
    ASSERT_EQ(32u, product.size());
    RecordingMachine machine;
    // Version "E" lands right after the product field, so only a read past the field would find
    // "1048-SLAVE"; the empty list shows the read stays inside.
    DeliverQueryDevice(machine, 0, product, 7, "E");
    EXPECT_TRUE(machine.announced.empty());

    // 21 plus the 11 characters of "1048-MASTER" again make 32, with the whole marker inside the
    // field, so class 4 is announced for address 7.
    const std::string master = std::string(21, 'B') + "1048-MASTER";
    DeliverQueryDevice(machine, 0, master, 7, "x");
    EXPECT_EQ(std::vector<std::string>{"4@7"}, machine.announced);
}

TEST(MachineDiscovery, FunctionListGroupsByClass) {
    struct Case {
        const char* name;
        std::vector<unsigned short> classes;
        std::vector<unsigned short> functions;
        std::vector<std::string> announced;
    };
    // Function 0 stands for a whole class and hides any listed function of that class in either
    // order; hex 0x201, 0x20E and 0x311 print as 513, 526 and 785, and 0xABC with 0xFFF as 2748
    // and 4095.
    const Case cases[] = {
        {"function then whole module", {3, 3}, {0x201, 0}, {"3@9"}},
        {"whole module first hides later functions", {3, 3, 3}, {0, 0x201, 0x20D}, {"3@9"}},
        {"whole classes ascending, then function lists ascending",
         {5, 3, 2, 1, 3},
         {0x311, 0, 0x20E, 0, 0x201},
         {"1@9", "3@9", "2:526@9", "5:785@9"}},
        {"12-bit class and function", {0xABC}, {0xFFF}, {"2748:4095@9"}},
    };
    for (const auto& c : cases) {
        // Size gives the byte length of a record holding that many class and function pairs; Build
        // fills it from the two parallel arrays.
        std::vector<unsigned char> list(
            TevDevice::NotifyQueryDeviceFunction::Size(c.classes.size()));
        TevDevice::NotifyQueryDeviceFunction::Build(list.data(), c.classes.data(),
                                                    c.functions.data(), c.classes.size());
        RecordingMachine machine;
        machine.NotifyQueryDeviceFunction(
            reinterpret_cast<const TevDevice::NotifyQueryDeviceFunction*>(list.data()), 9);
        EXPECT_EQ(c.announced, machine.announced) << c.name;
    }
}

TEST(MachineRouting, FramesGoToTheSenderAddressInRegistrationOrder) {
    std::vector<std::string> log;
    RecordingMachine machine;
    // The machine takes the raw pointers it is given; three models share address 0x10, so the walk
    // order decides which one answers.
    machine.RegisterDevice(new FakeDevice(0x10, Device::IoDsp, false, &log));
    machine.RegisterDevice(new FakeDevice(0x20, Device::M5Pro, true, &log));
    machine.RegisterDevice(new FakeDevice(0x10, Device::IoDsp, true, &log));
    machine.RegisterDevice(new FakeDevice(0x10, Device::IoDsp, true, &log));

    Base::Command command{Base::Set, 0x51};
    Base::AddressGroup group;
    group.count = 1;
    group.Put(0, 0x10);
    // The first device declines, the second at that address consumes: the walk stops there.
    EXPECT_TRUE(machine.DispatchNotify(command, "x", 1, &group));
    EXPECT_EQ((std::vector<std::string>{"16:81", "16:81"}), log);

    // No group: every device qualifies, in order, until one consumes.
    log.clear();
    // Without a group the first 0x10 model declines and the 0x20 model consumes, so the walk never
    // reaches the later 0x10 models.
    EXPECT_TRUE(machine.DispatchNotify(command, "x", 1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"16:81", "32:81"}), log);

    // An address no device has: dropped.
    log.clear();
    // Put overwrites slot 0 while count stays 1, so the group now names only 0x30.
    group.Put(0, 0x30);
    EXPECT_FALSE(machine.DispatchNotify(command, "x", 1, &group));
    EXPECT_TRUE(log.empty());

    // System frames never reach the models.
    Base::Command system{Base::System, 0x51};
    EXPECT_FALSE(machine.DispatchNotify(system, "x", 1, nullptr));
    EXPECT_TRUE(log.empty());
}

TEST(MachineRouting, SystemFramesByCode) {
    RecordingMachine machine;
    unsigned char record[80] = {};
    // Code 0x99 hands the record to NotifyUsbFunctionFS with the given length, yet DispatchNotify
    // reports it as not consumed.
    Base::Command usb{Base::System, 0x99};
    EXPECT_FALSE(machine.DispatchNotify(usb, record, 17, nullptr));  // seen, never consumed
    EXPECT_EQ(17u, machine.usbLength);
    for (unsigned char code : {0xA0, 0xA1, 0xA2, 0xA6, 0xAD, 0xAF}) {
        Base::Command command{Base::System, code};
        EXPECT_TRUE(machine.DispatchNotify(command, record, sizeof(record), nullptr)) << int(code);
    }
    Base::Command other{Base::System, 0xA7};
    EXPECT_FALSE(machine.DispatchNotify(other, record, sizeof(record), nullptr));
    // A query-device answer without a sender group is announced for address 0; a record shorter
    // than the query-device record is not read.
    record[4] = '1';
    // The product goes at offset 4, after the four status bytes, which stay zero so the status
    // counts as valid.
    std::memcpy(record + 4, "1048-SLAVE", 10);
    Base::Command query{Base::System, TevDevProtocol::CodeQueryDevice};
    // One byte short of the query-device record, the answer is ignored and nothing is announced.
    machine.DispatchNotify(query, record, sizeof(TevDevProtocol::NotifyQueryDevice) - 1, nullptr);
    EXPECT_TRUE(machine.announced.empty());
    machine.DispatchNotify(query, record, sizeof(TevDevProtocol::NotifyQueryDevice), nullptr);
    EXPECT_EQ(std::vector<std::string>{"5@0"}, machine.announced);
}

TEST(MachineDevices, GetDeviceAndRediscoveryRelease) {
    std::vector<std::string> log;
    RecordingMachine machine;
    auto* first = new FakeDevice(0x10, Device::IoDsp, true, &log);
    bool firstDeleted = false;
    first->m_deleted = &firstDeleted;
    machine.RegisterDevice(first);
    machine.RegisterDevice(new FakeDevice(0x20, Device::IoDsp, true, &log));
    EXPECT_EQ(nullptr, machine.RegisterDevice(nullptr));

    // Address 0 selects the first registered model of the class; any other address must match
    // exactly.
    EXPECT_EQ(0x10, machine.GetDevice(Device::IoDsp, 0)->GetAddress());
    EXPECT_EQ(0x20, machine.GetDevice(Device::IoDsp, 0x20)->GetAddress());
    EXPECT_EQ(nullptr, machine.GetDevice(Device::IoDsp, 0x30));
    EXPECT_EQ(nullptr, machine.GetDevice(Device::M5Pro, 0));

    // A snapshot taken before rediscovery keeps its models alive until it is released.
    auto snapshot = machine.GetDevices();
    // Without a link the query cannot be sent, but the list is already empty.
    EXPECT_EQ(TevDevProtocol::ErrorNotOpen, machine.QueryDevices());
    // QueryDevices empties the machine's list even though it returns ErrorNotOpen.
    EXPECT_TRUE(machine.GetDevices()->empty());
    EXPECT_FALSE(firstDeleted);
    EXPECT_EQ(2u, snapshot->size());
    // Releasing the last snapshot is what deletes the models dropped from the list.
    snapshot.reset();
    EXPECT_TRUE(firstDeleted);
}

TEST(DeviceBase, DefaultsWithoutLink) {
    BareDevice device(0x42);
    EXPECT_EQ(0x42, device.GetAddress());
    EXPECT_EQ(TevDevProtocol::ErrorNotSupported, device.UploadConfig("x", 1));
    // The base device supports neither configuration transfer nor a function vector, and its Write
    // needs an open link.
    EXPECT_EQ(TevDevProtocol::ErrorNotSupported, device.DownloadConfig(stdout));
    EXPECT_EQ(nullptr, device.GetVectorFunction());
    EXPECT_FALSE(device.DispatchCommand("basic", nullptr, nullptr, 0));
    EXPECT_EQ(TevDevProtocol::ErrorNotOpen, device.Write(0x51, true, "x", 1, true, false));
}

TEST(DeviceBase, WritesGoToItsOwnAddressOnly) {
    LinkSandbox sandbox;
    ModulePeer peer(ModulePeer::HID, sandbox.Root());
    // The peer is plugged in and the HID transport started before any machine opens the link.
    ASSERT_TRUE(peer.Plug());
    ASSERT_TRUE(TevDevice::MachineDynamic::Startup(TevDevProtocol::HID));
    {
        RecordingMachine machine;  // its destruction closes and cleans up the link
        ASSERT_TRUE(machine.Open(TevDevProtocol::Rate460800));
        EXPECT_TRUE(machine.IsOpened());
        BareDevice zero(0);
        const unsigned char data[] = {1, 2, 3, 4};
        EXPECT_EQ(TevDevProtocol::Success,
                  zero.Write(0x51, true, data, sizeof(data), false, false));
        BareDevice other(0x00A0);
        EXPECT_EQ(TevDevProtocol::Success, other.Write(0x33, false, nullptr, 0, true, false));
        // Frames arrive in the order they were written: the frame to address 0 first, then the one
        // to 0x00A0.
        ASSERT_TRUE(peer.WaitFrames(2));
        const auto frames = peer.Frames();
        EXPECT_EQ(std::vector<unsigned short>{0}, frames[0].destinations);
        EXPECT_EQ(0x51, frames[0].code);
        EXPECT_TRUE(frames[0].IsSet());
        EXPECT_FALSE(frames[0].IsSystem());
        EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), frames[0].data);
        EXPECT_EQ(std::vector<unsigned short>{0x00A0}, frames[1].destinations);
        EXPECT_FALSE(frames[1].IsSet());
        // After Close the same device's Write returns ErrorNotOpen.
        machine.Close();
        EXPECT_FALSE(machine.IsOpened());
        EXPECT_EQ(TevDevProtocol::ErrorNotOpen, zero.Write(0x51, true, data, 4, false, false));
    }
    // Once the machine is destroyed, no protocol device instance remains.
    EXPECT_EQ(nullptr, TevDevProtocol::Device::GetInstance());
}

}  // namespace
