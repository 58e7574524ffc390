/*
 * Brings the device link up against a ModulePeer in a fixed order: the peer's node is made before
 * Startup, the notify callback is installed before Open, and success needs the peer to see the
 * connection before its deadline.
 */
#include "LinkOnPeer.h"

#include <utility>

using TevDevProtocol::Device;

::testing::AssertionResult LinkOnPeer::Open(ModulePeer& peer, Device::FunNotifyUser notify) {
    if (!peer.Plug())
        return ::testing::AssertionFailure() << "the module peer's node cannot be made";
    if (!Device::Startup(TevDevProtocol::HID, Device::HidMakeDeviceID(0x0483, 0x5762), 0))
        return ::testing::AssertionFailure() << "the link does not start";
    Device::GetInstance()->SetNotifyUser(std::move(notify));
    if (!Device::GetInstance()->Open(TevDevProtocol::Rate460800))
        return ::testing::AssertionFailure() << "the link does not open";
    if (!peer.WaitConnected())
        return ::testing::AssertionFailure() << "the link never connected to the peer";
    return ::testing::AssertionSuccess();
}

void LinkOnPeer::Close() {
    if (Device* link = Device::GetInstance())
        link->Close();
    // Cleanup runs even when no link instance exists.
    Device::Cleanup();
}
