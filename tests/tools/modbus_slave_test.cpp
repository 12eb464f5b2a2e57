// A Modbus RTU slave written with libmodbus, on UART0's pseudo-terminal,
// answers the board's once-a-second poll; its answers are what the flash log
// records for UART0.
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "log_support.h"

namespace {

using namespace tool;

constexpr int kSlave = 0xAA;
constexpr int kRegisters = 36;

uint16_t known_value(unsigned reg) {
    if (reg == 0) return 0x0000;
    if (reg == kRegisters - 1) return 0xFFFF;
    return static_cast<uint16_t>(0x1234 + reg * 0x0741);
}

// Serves read requests on `path` until `stop`; counts the answers sent.
void serve(const std::string& path, std::atomic<bool>& stop, std::atomic<int>& answered, std::string& problem) {
    modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
    if (!ctx) {
        problem = "modbus_new_rtu failed";
        return;
    }
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
    for (unsigned r = 0; r < kRegisters; ++r) map->tab_registers[r] = known_value(r);
    modbus_set_slave(ctx, kSlave);
    modbus_set_indication_timeout(ctx, 0, 200'000);  // lets the loop see `stop`
    if (modbus_connect(ctx) != 0) {
        problem = std::string("modbus_connect: ") + modbus_strerror(errno);
    } else {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                if (modbus_reply(ctx, query, n, map) > 0) ++answered;
            } else if (n < 0 && errno != ETIMEDOUT) {
                modbus_flush(ctx);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        modbus_close(ctx);
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
}

TEST(ModbusSlaveOnPty, BoardLogsTheAnswersOfALibmodbusSlaveOnUart0) {
    TempDir dir;
    const std::string image = dir / "flash.img", uart0 = dir / "uart0";
    SimProcess sim(dir, {"--flash", image, "--uart0", "pty:" + uart0, "--for", "4.5"});
    ASSERT_TRUE(sim.made(uart0, 30)) << sim.err();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::string problem;
    std::thread slave(serve, uart0, std::ref(stop), std::ref(answered), std::ref(problem));
    const auto status = sim.wait(120);
    stop = true;
    slave.join();
    ASSERT_EQ(problem, "");
    ASSERT_EQ(status, 0) << sim.err();

    const auto img = read_file(image);
    ASSERT_TRUE(img);
    unsigned uart0_records = 0, uart1_records = 0, k = 0;
    for (; k < 16 && !slot_erased(*img, k); ++k) {
        const LogRecord r = record_at(*img, k);
        EXPECT_EQ(r.fault, "") << "slot " << k;
        if (r.tag == 1) {
            ++uart0_records;
            for (unsigned reg = 0; reg < kRegisters; ++reg)
                EXPECT_EQ(r.registers[reg], known_value(reg)) << "slot " << k << " register " << reg;
        } else if (r.tag == 2) {
            ++uart1_records;  // the built-in device, still on UART1
            EXPECT_EQ(r.registers[1], 1000 + r.registers[0]) << "slot " << k;
        }
    }
    EXPECT_EQ(uart1_records, 4u) << "polls at 1, 2, 3 and 4 s";
    // The slave opens the pty a moment after it appears and may miss the first
    // poll; every answer it sent is one record, none more.
    EXPECT_EQ(uart0_records, static_cast<unsigned>(answered.load()));
    EXPECT_GE(uart0_records, 3u) << "polls at 2, 3 and 4 s at least";
}

}  // namespace
