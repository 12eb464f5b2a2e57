// Virtual back-end of the hardware port: every access goes to the virtual chip,
// which advances its clock, runs due events and takes interrupts at that point.
#pragma once
#include <cstdint>

namespace hw {

uint8_t bus_read8(uint32_t addr);
uint16_t bus_read16(uint32_t addr);
uint32_t bus_read32(uint32_t addr);
void bus_write8(uint32_t addr, uint8_t value);
void bus_write16(uint32_t addr, uint16_t value);
void bus_write32(uint32_t addr, uint32_t value);

template <class T>
T read(uint32_t addr);
template <>
inline uint8_t read<uint8_t>(uint32_t a) {
    return bus_read8(a);
}
template <>
inline uint16_t read<uint16_t>(uint32_t a) {
    return bus_read16(a);
}
template <>
inline uint32_t read<uint32_t>(uint32_t a) {
    return bus_read32(a);
}
template <class T>
void write(uint32_t addr, T value);
template <>
inline void write<uint8_t>(uint32_t a, uint8_t v) {
    bus_write8(a, v);
}
template <>
inline void write<uint16_t>(uint32_t a, uint16_t v) {
    bus_write16(a, v);
}
template <>
inline void write<uint32_t>(uint32_t a, uint32_t v) {
    bus_write32(a, v);
}

void irq_disable();
void irq_enable();
bool irq_masked();
void delay_loops(uint32_t loops);
// Accesses complete in order on the virtual core.
inline void sync_barrier() {}
uint32_t bus_address(const void* p);
const void* memory_at(uint32_t addr);
[[noreturn]] void rom_update_usb(uint8_t* desc_info);

}  // namespace hw
