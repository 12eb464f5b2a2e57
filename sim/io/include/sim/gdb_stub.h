// GDB remote serial protocol server on the loopback address for the
// instruction core, so gdb-multiarch debugs the chip image on the virtual board
// as it would on the board through a probe:
//   gdb-multiarch build/tm4c123/qlrt-firmware.elf -ex 'target remote :PORT'
//
// Registers r0-r15, xPSR (and MSP, PSP, PRIMASK, CONTROL), memory (flash, SRAM,
// ROM; gdb's load writes the flash), software and hardware breakpoints, write,
// read and access watchpoints (watch, rwatch, awatch), single step, continue,
// interrupt (Ctrl-C, also between the steps of a software watchpoint), detach,
// kill, and the monitor commands of a probe: "reset halt", "reset run", "halt".
// One client at a time.
//
// The owner runs the board and asks the stub between slices:
//   while (...) {
//       stub.poll(stub.running() ? 0 : 10);
//       if (!stub.running()) continue;         // halted: virtual time stands still
//       board.run_for(ms(1));
//       stub.after_run();                       // a breakpoint or a stop reaches gdb
//   }
// The board starts halted, before its first instruction, until a client lets
// it run.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

class InstructionCore;

class GdbStub {
public:
    // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error
    // naming the port when it cannot. `system_reset` resets the chip for
    // "monitor reset" (without it, only the core takes its reset vector).
    GdbStub(InstructionCore& core, uint16_t port, std::function<void()> system_reset = {});
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    uint16_t port() const;
    // Accepts a client and serves its packets, waiting at most timeout_ms.
    void poll(int timeout_ms);
    // Whether the firmware may run now.
    bool running() const;
    // After a slice of running: tells the client when the core halted or stopped.
    void after_run();
    // The client asked to end the session with the target (gdb's kill).
    bool kill_requested() const;
    bool client_connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The framing of one packet: "$" body "#" two hex digits of the byte sum.
std::string gdb_packet(const std::string& body);

}  // namespace sim
