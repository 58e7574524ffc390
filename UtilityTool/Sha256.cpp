/*
 * Computes a SHA-256 digest with OpenSSL's one-shot EVP_Digest, accepting a null data pointer only
 * for zero bytes.
 */
#include "UtilityTool/Sha256.h"

#include <openssl/evp.h>

namespace UtilityTool {

bool Sha256(const void* data, size_t length, unsigned char* digest) {
    if (!digest || (!data && length)) return false;
    unsigned int size = 0;
    // A null pointer with zero length is hashed from this byte, so EVP_Digest never receives null.
    static const unsigned char empty = 0;
    return EVP_Digest(data ? data : &empty, length, digest, &size, EVP_sha256(), nullptr) == 1 &&
           size == scg_size_sha256;
}

}  // namespace UtilityTool
