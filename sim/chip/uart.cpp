#include "sim/uart.h"

#include <cstdio>

namespace sim {

Uart::Uart(Machine& m, unsigned index) : m_(m), index_(index) { std::snprintf(name_, sizeof name_, "UART%u", index); }
uint32_t Uart::read(uint32_t, unsigned) { return 0; }
void Uart::write(uint32_t, uint32_t, unsigned) {}

}  // namespace sim
