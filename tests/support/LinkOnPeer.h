#pragma once

// The device link opened on the HID node of a module peer, with every received message handed
// to one callback (a model's DispatchNotify, in the wire tests of the models); closed and
// destroyed again at the end of the test.

#include <gtest/gtest.h>

#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"

class LinkOnPeer {
public:
    // Plugs the peer, starts and opens the link, and waits until it is connected.
    static ::testing::AssertionResult Open(ModulePeer& peer,
                                           TevDevProtocol::Device::FunNotifyUser notify);
    static void Close();
};
