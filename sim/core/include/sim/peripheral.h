// Register-level device model interface, in the shape of QEMU/Renode models:
// state, reset(), read(offset, size), write(offset, value, size) as a switch
// over named offsets, interrupt outputs, and timed behaviour as clock events.
// sim/README.md shows how to add one.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

class Machine;

// Access sizes a register takes: a set of byte counts.
enum AccessSize : unsigned { kAccess8 = 1u << 1, kAccess16 = 1u << 2, kAccess32 = 1u << 4 };
inline constexpr unsigned kAccessAny = kAccess8 | kAccess16 | kAccess32;

class Peripheral {
public:
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // Returns every register to its reset value and cancels pending events.
    virtual void reset() = 0;
    // Datasheet name of the register at offset, or nullptr when there is none.
    virtual const char* reg_name(uint32_t offset) const {
        (void)offset;
        return nullptr;
    }

    // Bus address the bus mapped the model at.
    uint32_t base() const { return base_; }
    // "UART0.UARTIBRD (0x4000C024)", or "UART0+0x0FC (0x4000C0FC)" where no register is.
    std::string where(uint32_t offset) const;

protected:
    explicit Peripheral(Machine& m) : m_(m) {}

    // The two faults every model treats alike: both stop the core with a
    // message naming the register. `no_register` returns 0 for a read to return.
    uint32_t no_register(uint32_t offset, unsigned size, bool write);
    // True when `size` is in `sizes`; otherwise stops the core and returns false.
    bool size_ok(uint32_t offset, unsigned size, unsigned sizes, bool write);

    Machine& m_;

private:
    friend class Bus;
    uint32_t base_ = 0;
};

// An interrupt output of a model: a level on one NVIC input, named by its
// vector number in the register map (INT_UART0, ...).
class IrqLine {
    friend class BoardSnapshot;  // copies the state in and out
public:
    IrqLine(Machine& m, uint32_t vector);
    void set(bool level);
    bool level() const { return level_; }
    unsigned irq() const { return irq_; }

private:
    Machine& m_;
    unsigned irq_;
    bool level_ = false;
};

}  // namespace sim
