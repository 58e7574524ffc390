#pragma once

// The port and the message pool are process-wide singletons; the codec reads the maximum frame
// size from the port. This scope creates both for one transport (without opening anything) and
// destroys them again.

#include "base_protocol/src/Buffer.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Protocol.h"

class LinkSingletons {
public:
    explicit LinkSingletons(TevDevProtocol::PortType type, size_t maxSizeFrame = 255);
    ~LinkSingletons();
    LinkSingletons(const LinkSingletons&) = delete;
    LinkSingletons& operator=(const LinkSingletons&) = delete;

    static size_t BuffersInUse();
};
