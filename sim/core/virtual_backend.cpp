// Virtual back-end of the hardware port: forwards to the one virtual chip.
#include <cstdlib>

#include "hw/virtual_backend.h"
#include "sim/machine.h"

namespace hw {

using sim::Machine;

// The number passed to access_read and access_write is the width of the access in bytes; the 8 and
// 16 bit reads keep just the low bits of the result.
uint8_t bus_read8(uint32_t a) { return static_cast<uint8_t>(Machine::instance().access_read(a, 1)); }
uint16_t bus_read16(uint32_t a) { return static_cast<uint16_t>(Machine::instance().access_read(a, 2)); }
uint32_t bus_read32(uint32_t a) { return Machine::instance().access_read(a, 4); }
void bus_write8(uint32_t a, uint8_t v) { Machine::instance().access_write(a, v, 1); }
void bus_write16(uint32_t a, uint16_t v) { Machine::instance().access_write(a, v, 2); }
void bus_write32(uint32_t a, uint32_t v) { Machine::instance().access_write(a, v, 4); }

void irq_disable() { Machine::instance().irq_disable(); }
void irq_enable() { Machine::instance().irq_enable(); }
bool irq_masked() { return Machine::instance().irq_masked(); }
// The count widens to 64 bits before the multiplication, since 0xFFFFFFFF loops give 12884901885,
// which 32 bits cannot hold.
void delay_loops(uint32_t loops) { Machine::instance().delay(uint64_t(loops) * 3); }
uint32_t bus_address(const void* p) { return Machine::instance().bus_address(p); }
const void* memory_at(uint32_t a) { return Machine::instance().memory_at(a); }

void rom_update_usb(uint8_t* desc_info) {
    Machine::instance().enter_boot_loader(desc_info ? "UpdateUSB with a descriptor table" : "UpdateUSB(0)");
    // Control must not come back to the caller from here, so the process ends even if
    // enter_boot_loader returns.
    std::abort();
}

}  // namespace hw
