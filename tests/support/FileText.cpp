/*
 * Concatenates the bytes of every entry of one directory in the iterator's order; when the
 * directory cannot be opened, the error-code constructor yields an empty range and the result is
 * empty.
 */
#include "FileText.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vdtest {

std::string DirectoryText(const std::string& directory) {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::ifstream in(entry.path());
        std::stringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    return text;
}

}  // namespace vdtest
