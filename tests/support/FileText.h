#pragma once

#include <string>

namespace vdtest {

// The contents of every file of `directory` (a dated log directory, say), one after the other;
// empty when the directory does not exist.
std::string DirectoryText(const std::string& directory);

}  // namespace vdtest
