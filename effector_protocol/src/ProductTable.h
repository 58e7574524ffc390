#pragma once

#include <string>
#include <vector>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// How discovery recognises a module by the product string of its query-device answer. Rows are
// tried in order and the first match wins. A row announces either one device class or, for a
// module that carries several functions, a function list that the machine groups by class.
enum class ProductMatch : unsigned char {
    Equal,     // the whole product string
    Contains,  // anywhere in the product string
};

// One entry of a module's function list: a device class and a function identifier (0: the
// whole module).
struct FunctionEntry {
    unsigned short deviceClass;
    unsigned short function;
};

struct ProductRow {
    ProductMatch match;
    const char* product;
    Device::DeviceClass deviceClass;      // used when `functions` is empty
    std::vector<FunctionEntry> functions;  // a function list instead of one class

    bool Matches(const std::string& text) const;
};

using ProductTable = std::vector<ProductRow>;

// The products of this system, in the order in which they are tried.
const ProductTable& DefaultProducts();

// The first row of `table` that matches `product`, or null.
const ProductRow* FindProduct(const ProductTable& table, const std::string& product);

}  // namespace TevDevice
