// What a local process sends to the call service: one datagram, read by the call service's
// receive path (header, text length, code, each code's argument bytes). No machine exists here,
// so every request ends before a module; the property is that no datagram is read past its end
// (the datagram sits exactly in its own heap block) and none stops the service.
//
// Input: the datagram, at most the 100 bytes the socket reads.

#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#include <vector>

#include "FuzzSupport.h"
#include "VirtualDevice/src/CallService.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > LocalSocket::scm_max_size_read)
        size = LocalSocket::scm_max_size_read;
    std::vector<unsigned char> datagram(input, input + size);
    datagram.reserve(1);
    sockaddr_un sender = {};
    sender.sun_family = AF_UNIX;
    CallService::Get().NotifyRead(datagram.data(), datagram.size(),
                                  reinterpret_cast<const sockaddr*>(&sender));
    return 0;
}
