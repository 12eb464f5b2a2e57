// Hardware port: the only interface between portable code and the silicon.
// Everything above this header compiles unchanged for the chip and for the
// virtual board. The build puts one back-end's folder on the include path:
// platform/hw/chip/include (hw/chip_backend.h) for the chip image,
// sim/core/include (hw/virtual_backend.h) for the virtual board.
#pragma once
#include <cstdint>

#if __has_include("hw/chip_backend.h")
#include "hw/chip_backend.h"
#else
#include "hw/virtual_backend.h"
#endif

namespace hw {

// Typed register proxy: HWREG(addr) reads and writes go through the back-end.
// A read happens when the proxy is converted to its value: a discarded
// `(void)HWREG(a)` reads nothing; use hw::read<uint32_t>(a) for a dummy read.
template <class T>
struct Reg {
    uint32_t addr;
    operator T() const { return read<T>(addr); }
    Reg& operator=(T v) {
        write<T>(addr, v);
        return *this;
    }
    Reg& operator=(const Reg& o) { return *this = static_cast<T>(o); }
    Reg& operator|=(T v) {
        write<T>(addr, static_cast<T>(read<T>(addr) | v));
        return *this;
    }
    Reg& operator&=(T v) {
        write<T>(addr, static_cast<T>(read<T>(addr) & v));
        return *this;
    }
    Reg& operator^=(T v) {
        write<T>(addr, static_cast<T>(read<T>(addr) ^ v));
        return *this;
    }
};

// Critical section over PRIMASK that restores the previous mask state.
class IrqLock {
public:
    IrqLock() : was_masked_(irq_masked()) { irq_disable(); }
    ~IrqLock() {
        if (!was_masked_) irq_enable();
    }
    IrqLock(const IrqLock&) = delete;
    IrqLock& operator=(const IrqLock&) = delete;
private:
    bool was_masked_;
};

}  // namespace hw

#define HWREG(x) (::hw::Reg<uint32_t>{static_cast<uint32_t>(x)})
#define HWREGH(x) (::hw::Reg<uint16_t>{static_cast<uint32_t>(x)})
#define HWREGB(x) (::hw::Reg<uint8_t>{static_cast<uint32_t>(x)})
