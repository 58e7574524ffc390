#pragma once

// The application machine with the link state under the test's control (open by default), so
// adapters take requests without a module on a link.

#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/MachineDynamic.h"

class OpenMachine : public MachineDynamic {
public:
    using MachineDynamic::MachineDynamic;
    // Requests stop before this part of the object goes.
    ~OpenMachine() override { CommandService::GetInstance()->SetSink(nullptr); }
    bool IsOpened() const override { return opened; }
    bool opened = true;
};
