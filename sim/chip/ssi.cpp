#include "sim/ssi.h"

#include <cstdio>

namespace sim {

Ssi::Ssi(Machine& m, unsigned index) : m_(m), index_(index) { std::snprintf(name_, sizeof name_, "SSI%u", index); }
uint32_t Ssi::read(uint32_t, unsigned) { return 0; }
void Ssi::write(uint32_t, uint32_t, unsigned) {}

}  // namespace sim
