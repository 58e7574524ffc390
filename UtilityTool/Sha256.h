#pragma once

#include <cstddef>

namespace UtilityTool {

constexpr size_t scg_size_sha256 = 32;

// SHA-256 of `length` bytes at `data` into the 32 bytes at `digest`. Returns false on failure.
bool Sha256(const void* data, size_t length, unsigned char* digest);

}  // namespace UtilityTool
