#pragma once

namespace UtilityTool {

// Tells the service manager how the process is doing ("READY=1", "STATUS=...", "STOPPING=1"),
// through libsystemd's sd_notify. Started by no service manager (NOTIFY_SOCKET unset), nothing is
// sent and libsystemd is never loaded. Otherwise the library is loaded for the one notification
// and unloaded after it: it and the libraries it needs (libgcrypt, liblzma, libzstd, liblz4,
// libcap) cost the process about 120 kB of private memory for as long as they stay mapped, and
// the service notifies only a few times, during start-up and at stop.
// Returns sd_notify's result: positive when sent, 0 when there is no service manager to tell,
// negative (an errno value) on failure, also when libsystemd cannot be loaded.
int ServiceNotify(const char* state);

}  // namespace UtilityTool
