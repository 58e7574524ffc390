#include "UtilityTool/Sha256.h"

#include <nettle/sha2.h>

namespace UtilityTool {

bool Sha256(const void* data, size_t length, unsigned char* digest) {
    if (!digest || (!data && length)) return false;
    static_assert(SHA256_DIGEST_SIZE == scg_size_sha256, "digest size");
    struct sha256_ctx context;
    sha256_init(&context);
    if (length) sha256_update(&context, length, static_cast<const uint8_t*>(data));
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    return true;
}

}  // namespace UtilityTool
