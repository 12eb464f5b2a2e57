// Virtual USB host (the PC at the USB connector). Placeholder until the part is modelled.
#pragma once

namespace sim {

class UsbHost {
public:
    virtual ~UsbHost() = default;
};

}  // namespace sim
