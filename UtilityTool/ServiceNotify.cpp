#include "UtilityTool/ServiceNotify.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-daemon.h>

#include <mutex>

namespace UtilityTool {

namespace {

// The library of the headers the service was built with (libsystemd0 in the package's Depends).
constexpr char scg_libsystemd[] = "libsystemd.so.0";

}  // namespace

int ServiceNotify(const char* state) {
    if (!state)
        return -EINVAL;
    const char* socket = getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return 0;
    // One load at a time: two threads' dlopen/dlclose pairs would otherwise keep each other's
    // counts, which is harmless, but the notifications stay in the order they were asked for.
    static std::mutex s_lock;
    std::lock_guard<std::mutex> guard(s_lock);
    void* library = dlopen(scg_libsystemd, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return -ENOENT;
    int result = -ENOSYS;
    auto notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(library, "sd_notify"));
    if (notify)
        result = notify(0, state);
    dlclose(library);
    return result;
}

}  // namespace UtilityTool
