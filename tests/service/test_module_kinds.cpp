// The module kinds: the table's self-check, the creation order of every class, and a pretend
// kind added with one product row and one class row, created, addressed, given its
// configuration domain and dropped again on rediscovery.
#include <gtest/gtest.h>
#include <json/json.h>
#include <string.h>

#include <string>
#include <vector>

#include "ModulePeer.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceBP1048.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "VirtualDevice/src/ModuleKinds.h"

namespace {

using TevDevice::Device;

// Collects the adapter names of a class row in the row's own order, so the creation order can be
// compared as one vector.
std::vector<std::string> AdapterNames(const ClassRow& row) {
    std::vector<std::string> names;
    for (const AdapterRow& adapter : row.adapters)
        names.push_back(adapter.adapter);
    return names;
}

// Check returning an empty list means the default table has no faults; the product order matters
// because the first matching row decides the class.
TEST(ModuleKinds, TheProductsTableIsConsistentAndCreatesInOrder) {
    const ModuleKinds& kinds = ModuleKinds::Default();
    EXPECT_EQ(kinds.Check(), std::vector<std::string>{});

    // Products in the order they are tried; the first match wins.
    const std::vector<std::string> products = {"Riredi-RE-000-000", "Dirod-Erer_E02",
                                               "1048-MASTER", "1048-SLAVE"};
    ASSERT_EQ(kinds.Products().size(), products.size());
    for (size_t i = 0; i < products.size(); ++i)
        EXPECT_EQ(kinds.Products()[i].product, products[i]);

    // Names holds two entries per adapter, the one resolved at address 96 and then at 97, with
    // nullptr where the rule gives none; the OmapL138 row therefore needs eight entries for its
    // four adapters.
    struct Creation {
        Device::DeviceClass deviceClass;
        std::vector<std::string> adapters;
        std::vector<const char*> names;  // at address 96, then 97
    } const creations[] = {
        {Device::EffectorOmapL138,
         {"DeviceEffectorOmapL138", "DeviceMainCtlBoard", "DeviceRemoteControl",
          "DeviceMicrophoneUV2"},
         {"OmapL138", "OmapL138", "CTRL_BOARD", "CTRL_BOARD", nullptr, nullptr, nullptr, nullptr}},
        {Device::M5Pro, {"DeviceM5Pro"}, {"M5Pro", "M5Pro"}},
        {Device::IoDsp, {"DeviceDSP1467"}, {"DSP1467", "DSP1467"}},
        {Device::BP1048Master, {"DeviceBP1048"}, {"BP1048_master", "BP1048_slave"}},
        {Device::BP1048Slave, {"DeviceBP1048"}, {"BP1048_master", "BP1048_slave"}},
    };
    for (const Creation& creation : creations) {
        SCOPED_TRACE(creation.deviceClass);
        const ClassRow* row = kinds.FindClass(creation.deviceClass);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(AdapterNames(*row), creation.adapters);
        EXPECT_EQ(row->domain_class, creation.deviceClass);
        // n advances once per adapter and address pair, in step with the layout of names above.
        size_t n = 0;
        for (const AdapterRow& adapter : row->adapters) {
            for (unsigned short address : {96, 97}) {
                const char* name = adapter.name.Resolve(address);
                const char* expected = creation.names[n++];
                // Whether each side has a name is compared first, with the adapter named in the
                // failure message; the texts are compared only when both exist.
                EXPECT_EQ(name == nullptr, expected == nullptr) << adapter.adapter;
                if (name != nullptr && expected != nullptr) {
                    EXPECT_STREQ(name, expected);
                }
            }
        }
    }
    // Class 0 is reached only through class 1's list; the control board takes no requests.
    EXPECT_EQ(kinds.FindClass(Device::Other), nullptr);
    EXPECT_FALSE(kinds.FindClass(Device::EffectorOmapL138)->adapters[1].takes_requests);
    // The OmapL138 adapter turns the announced address 18 into 160, while the BP1048 slave keeps
    // the announced 97.
    EXPECT_EQ(kinds.FindClass(Device::EffectorOmapL138)->adapters[0].address.Resolve(18), 160);
    EXPECT_EQ(kinds.FindClass(Device::BP1048Slave)->adapters[0].address.Resolve(97), 97);
    // The BP1048 name rule gives names only for 96 and 97, so 98 has none.
    EXPECT_EQ(kinds.ModuleName("DeviceBP1048", 98), nullptr);
}

// Each case adds one product row and one class row to the default table and expects Check to
// report exactly one fault text.
TEST(ModuleKinds, TheSelfCheckFindsBrokenRows) {
    // Builds a row that uses the announced address, a name rule with no per-address entries, takes
    // requests, fills the given slot and has no creation function.
    auto adapter = [](const char* name, const char* module, AdapterSlot slot) {
        return AdapterRow{name, kAnnouncedAddress, NameRule{module, {}}, true, slot, nullptr};
    };
    struct Case {
        const char* what;
        TevDevice::ProductRow product;
        ClassRow row;
        std::string fault;
    } const cases[] = {
        {"product of an unknown class",
         {TevDevice::ProductMatch::Equal, "X", static_cast<Device::DeviceClass>(9), {}},
         {static_cast<Device::DeviceClass>(8), nullptr, 8, {adapter("A", "A", AdapterSlot::None)}},
         "X: class 9 has no class row"},
        {"function list of an unknown class",
         {TevDevice::ProductMatch::Equal, "Y", Device::Other, {{Device::M5Pro, 0}, {9, 1}}},
         {static_cast<Device::DeviceClass>(8), nullptr, 8, {adapter("A", "A", AdapterSlot::None)}},
         "Y: function list class 9 has no class row"},
        {"a class that creates nothing",
         {TevDevice::ProductMatch::Equal, "Z", static_cast<Device::DeviceClass>(8), {}},
         {static_cast<Device::DeviceClass>(8), nullptr, 8, {}},
         "class 8 creates no adapter"},
        {"a module name of two adapters",
         {TevDevice::ProductMatch::Equal, "Z", static_cast<Device::DeviceClass>(8), {}},
         {static_cast<Device::DeviceClass>(8), nullptr, 8,
          {adapter("Other", "M5Pro", AdapterSlot::None)}},
         "module name M5Pro belongs to DeviceM5Pro and Other"},
        {"a typed slot of two adapters",
         {TevDevice::ProductMatch::Equal, "Z", static_cast<Device::DeviceClass>(8), {}},
         {static_cast<Device::DeviceClass>(8), nullptr, 8,
          {adapter("Other", "New", AdapterSlot::MicU)}},
         "slot 5 belongs to DeviceMicrophoneUV2 and Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy of the default table for each case keeps the rows added by one case out of
        // the next.
        ModuleKinds kinds = ModuleKinds::Default();
        kinds.AddProduct(c.product);
        kinds.AddClass(c.row);
        EXPECT_EQ(kinds.Check(), std::vector<std::string>{c.fault});
    }
}

// A module kind that does not exist in the product: its adapter records what reaches it.
class PretendAdapter : public Device {
public:
    // The product row and the class row below both use this class; configuration domains reach the
    // adapter through the row's domain class 7, not through 42.
    static constexpr auto kClass = static_cast<DeviceClass>(42);
    PretendAdapter(unsigned short address, std::vector<std::string>* journal)
        : Device(address), m_journal(journal) {}
    DeviceClass GetClass() const override { return kClass; }
    bool DispatchNotify(const TevDevProtocol::Base::Command&, const void*, size_t) override {
        return false;
    }
    // Only requests for module Pretend are taken; recording the address shows that the fixed
    // address 200 was used rather than the announced 18.
    bool DispatchCommand(const char* module, const void*, const void*, size_t) override {
        if (strcmp(module, "Pretend") != 0)
            return false;
        m_journal->push_back("request@" + std::to_string(GetAddress()));
        return true;
    }
    // Only the body length is recorded, so the domain of class 7 with three body bytes appears as
    // domain of 3.
    TevDevProtocol::ErrorCode UploadConfig(const void*, size_t length) override {
        m_journal->push_back("domain of " + std::to_string(length));
        return TevDevProtocol::Success;
    }

private:
    std::vector<std::string>* m_journal;
};

// The creation lambda in the class row captures nothing, so the adapters reach the journal through
// this global; the test clears it first.
std::vector<std::string> g_pretend_journal;

// Reports the link as always opened, and clears the service's sink in its own destructor, which
// runs before the MachineDynamic part is destroyed.
class ClosedMachine : public MachineDynamic {
public:
    using MachineDynamic::MachineDynamic;
    ~ClosedMachine() override { CommandService::GetInstance()->SetSink(nullptr); }
    bool IsOpened() const override { return true; }
};

// The record is zeroed first; strncpy writes no terminator when the product fills product_id, so
// products must be shorter than the field.
TevDevProtocol::NotifyQueryDevice Answer(const char* product) {
    TevDevProtocol::NotifyQueryDevice record = {};
    strncpy(record.product_id, product, sizeof(record.product_id));
    return record;
}

TEST(ModuleKinds, APretendKindIsOneProductRowAndOneClassRow) {
    g_pretend_journal.clear();
    ModuleKinds kinds = ModuleKinds::Default();
    kinds.AddProduct({TevDevice::ProductMatch::Equal, "PRETEND-1", PretendAdapter::kClass, {}});
    kinds.AddClass({PretendAdapter::kClass,
                    nullptr,
                    7,  // its configuration domain class
                    {{"PretendAdapter", FixedAddress(200), NameRule{"Pretend", {}}, true,
                      AdapterSlot::None,
                      [](unsigned short address, Device::DeviceClass, const AdapterFrame::Output&) {
                          // The adapter is created at the address the FixedAddress rule resolves,
                          // not at the one announced in the answer.
                          return Created(new PretendAdapter(address, &g_pretend_journal));
                      }}}});
    ASSERT_EQ(kinds.Check(), std::vector<std::string>{});

    LinkSandbox sandbox;
    ClosedMachine machine(kinds);
    const auto pretend = Answer("PRETEND-1");
    const auto master = Answer("SIM-1048-MASTER");
    // The pretend kind is announced first, so it becomes element 0 of the device list.
    machine.NotifyQueryDevice(&pretend, 18);
    machine.NotifyQueryDevice(&master, 96);
    ASSERT_EQ(machine.GetDevices()->size(), 2u);
    EXPECT_EQ((*machine.GetDevices())[0]->GetAddress(), 200);  // its fixed address
    ASSERT_NE(machine.GetBP1048Master(), nullptr);
    EXPECT_EQ(machine.GetBP1048Master()->GetAddress(), 96);
    // Only the master was announced, so the slave slot stays empty.
    EXPECT_EQ(machine.GetBP1048Slave(), nullptr);

    Json::Value request(Json::objectValue);
    request["module"] = "Pretend";
    request["command"] = "Anything";
    // The request reaches the pretend adapter through its module name Pretend.
    machine.DispatchModule(&request, nullptr, 0);
    // A domain of its configuration class reaches it, one of its device class does not.
    const unsigned char file[] = {
        'v', 'o', 'r', 'n', 'd', 'e', 'v', 0, 0, 0,  // file header, version 0
        0,                                           // descriptor
        11, 0, 0, 0, 0, 0, 7, 0, 0xAA, 0xBB, 0xCC,   // domain of class 7, three body bytes
        9, 0, 0, 0, 0, 0, 42, 0, 0x11,               // domain of class 42, one byte
    };
    // The first byte of each domain counts the whole domain: 8 header bytes plus 3 body bytes
    // gives 11, and 8 plus 1 gives 9.
    machine.UploadFile(file, sizeof(file));
    // The request comes first and the class-7 domain second; the class-42 domain leaves no entry.
    EXPECT_EQ(g_pretend_journal, (std::vector<std::string>{"request@200", "domain of 3"}));

    // Rediscovery drops the adapters and empties the typed slots.
    machine.QueryDevices();
    // Rediscovery empties both the device list and the typed master slot.
    EXPECT_TRUE(machine.GetDevices()->empty());
    EXPECT_EQ(machine.GetBP1048Master(), nullptr);
}

}  // namespace
