/*
 * Builds the text for a register address and stops the core with a bus fault message when the
 * firmware touches an unknown offset or uses a wrong access size, and passes interrupt line levels
 * on to the Scs.
 */
#include "sim/peripheral.h"

#include <cstdio>

#include "hw/memmap.h"
#include "sim/machine.h"

namespace sim {

std::string Peripheral::where(uint32_t offset) const {
    char buf[160];
    if (const char* reg = reg_name(offset))
        std::snprintf(buf, sizeof buf, "%s.%s (0x%08X)", name(), reg, base_ + offset);
    else std::snprintf(buf, sizeof buf, "%s+0x%03X (0x%08X)", name(), offset, base_ + offset);
    return buf;
}

uint32_t Peripheral::no_register(uint32_t offset, unsigned size, bool write) {
    char buf[224];
    std::snprintf(buf, sizeof buf, "bus fault: %u-bit %s of %s, where no register is", size * 8,
                  write ? "write" : "read", where(offset).c_str());
    m_.stop_core(buf);
    return 0;
}

// Bit n of sizes allows accesses of n bytes, so 0x16 (bits 1, 2 and 4) allows every width and
// would be printed as 8/16/32. The size <= 4 test comes first to bound the shift. A false result
// tells the caller to leave its registers alone, since stop_core can return.
bool Peripheral::size_ok(uint32_t offset, unsigned size, unsigned sizes, bool write) {
    if (size <= 4 && (sizes & (1u << size)) != 0) return true;
    char takes[32] = "";
    for (unsigned s : {1u, 2u, 4u})
        if (sizes & (1u << s))
            std::snprintf(takes + std::char_traits<char>::length(takes),
                          sizeof takes - std::char_traits<char>::length(takes), "%s%u", takes[0] ? "/" : "", s * 8);
    char buf[224];
    std::snprintf(buf, sizeof buf, "bus fault: %u-bit %s of %s, a register that takes %s-bit accesses", size * 8,
                  write ? "write" : "read", where(offset).c_str(), takes);
    m_.stop_core(buf);
    return false;
}

IrqLine::IrqLine(Machine& m, uint32_t vector) : m_(m), irq_(irq_of_vector(vector)) {}

void IrqLine::set(bool level) {
    level_ = level;
    m_.scs().set_line(irq_, level);
}

}  // namespace sim
