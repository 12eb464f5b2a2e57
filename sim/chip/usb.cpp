#include "sim/usb.h"

namespace sim {

UsbController::UsbController(Machine& m) : m_(m) {}
uint32_t UsbController::read(uint32_t, unsigned) { return 0; }
void UsbController::write(uint32_t, uint32_t, unsigned) {}

}  // namespace sim
