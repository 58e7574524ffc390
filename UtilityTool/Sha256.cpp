#include "UtilityTool/Sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

namespace UtilityTool {

namespace {

// libcrypto is loaded on the first digest, not at start: mapping it costs every process about
// 400 kB of private memory for its relocated tables, and only the file transfers of the effector
// board need it. The library is the one whose headers the service was built with.
constexpr char scg_libcrypto[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

struct Crypto {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
};

const Crypto& LoadCrypto() {
    static const Crypto crypto = [] {
        Crypto loaded;
        void* library = dlopen(scg_libcrypto, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return loaded;
        loaded.digest = reinterpret_cast<decltype(&EVP_Digest)>(dlsym(library, "EVP_Digest"));
        loaded.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(dlsym(library, "EVP_sha256"));
        return loaded;
    }();
    return crypto;
}

}  // namespace

bool Sha256(const void* data, size_t length, unsigned char* digest) {
    if (!digest || (!data && length)) return false;
    const Crypto& crypto = LoadCrypto();
    if (!crypto.digest || !crypto.sha256) return false;
    unsigned int size = 0;
    static const unsigned char empty = 0;
    return crypto.digest(data ? data : &empty, length, digest, &size, crypto.sha256(), nullptr) ==
               1 &&
           size == scg_size_sha256;
}

}  // namespace UtilityTool
