/*
 * Starts the port before the message pool because the pool's buffer size comes from the port: the
 * larger of its maximum frame size and the record buffer size, for 64 buffers; the destructor
 * tears them down in reverse order.
 */
#include "LinkSingletons.h"

LinkSingletons::LinkSingletons(TevDevProtocol::PortType type, size_t maxSizeFrame) {
    Port::Startup(type, maxSizeFrame);
    const size_t size = Port::GetInstance()->GetMaxSizeFrame();
    BufferMsgPool::Startup(size > TevDevProtocol::scg_size_record_buffer
                               ? size
                               : TevDevProtocol::scg_size_record_buffer,
                           64);
}

LinkSingletons::~LinkSingletons() {
    BufferMsgPool::Cleanup();
    Port::Cleanup();
}

size_t LinkSingletons::BuffersInUse() {
    return BufferMsgPool::GetInstance()->CountUsed();
}
