/*
 * Recognises a module from its product string. DefaultProducts builds one ordered table, and
 * FindProduct walks it, returning the first row whose Matches agrees.
 */
#include "effector_protocol/src/ProductTable.h"

namespace TevDevice {

// Equal rows need the whole string, while Contains rows accept any substring. For example,
// "X-1048-SLAVE" matches the 1048-SLAVE row and no Equal row.
bool ProductRow::Matches(const std::string& text) const {
    if (match == ProductMatch::Equal)
        return text == product;
    return text.find(product) != std::string::npos;
}

const ProductTable& DefaultProducts() {
    // This is a function-local static, built on the first call and kept, so the returned reference
    // stays valid for the program's life.
    static const ProductTable table = {
        {ProductMatch::Equal, "Riredi-RE-000-000", Device::EffectorOmapL138, {}},
        // The mixer as a whole module, then four functions of the IO DSP.
        {ProductMatch::Equal,
         "Dirod-Erer_E02",
         Device::Other,
         {{Device::M5Pro, 0},
          {Device::IoDsp, 0x201},
          {Device::IoDsp, 0x20D},
          {Device::IoDsp, 0x20E},
          {Device::IoDsp, 0x311}}},
        {ProductMatch::Contains, "1048-MASTER", Device::BP1048Master, {}},
        {ProductMatch::Contains, "1048-SLAVE", Device::BP1048Slave, {}},
    };
    return table;
}

// Returns a pointer into table, valid while table lives.
const ProductRow* FindProduct(const ProductTable& table, const std::string& product) {
    for (const ProductRow& row : table) {
        if (row.Matches(product))
            return &row;
    }
    return nullptr;
}

}  // namespace TevDevice
