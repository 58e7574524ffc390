#pragma once

// One member of a gzip-compressed tar archive, read in memory: no temporary file, no shell, no
// working directory. The archive is inflated as a stream and its headers are walked block by
// block, so memory stays at the member's size; both the member and everything inflated on the
// way are bounded (a small archive can inflate to gigabytes).

#include <stddef.h>

#include <vector>

namespace GzipTar {

enum Result : int {
    Found = 0,
    NoMember = -4,       // the archive ends without the member
    DamagedStream = 1,   // not a gzip stream, or a corrupt one
    DamagedHeader = 2,   // a tar header whose checksum or size field is wrong, or a cut member
    TooLarge = 3,        // the member or the inflated archive exceeds its bound
};

// Reads the regular-file member `name` (also found as "./name") into *out.
int ReadMember(const void* data, size_t size, const char* name, size_t max_member,
               size_t max_total, std::vector<unsigned char>* out);

}  // namespace GzipTar
