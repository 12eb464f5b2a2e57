// CAN receive load: another node sends frames back to back at 1 Mbit/s (the
// bus 100 % loaded) for 10 s of virtual time while the board reports them on
// the USB link to the virtual PC. One shape of frame per run, each run in a
// process of its own (the firmware's state lives in its statics).
//
//   build/bin/qlrt-can-bench               all three shapes, one table row each
//   build/bin/qlrt-can-bench --seconds 2   a shorter load
//
// Each shape runs twice: with the Modbus devices on UART0/UART1 (the board
// polls them and logs every answer in the SPI flash, whose erase and program
// waits hold up the main loop) and without them.
//
// Columns: frames completed on the bus (the 10 s, and the few still queued in
// the sending node then); report lines the PC got (CRC checked); frames the
// board counted as lost; frames neither reported nor counted (must be 0);
// bytes on the USB link in the 10 s and their rate; report lines with a bad CRC.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CAN0.h"
#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/usb_host.h"

namespace {

constexpr uint32_t kRate = 1000000;
uint64_t kLoadMs = 10000;  // --seconds N
constexpr uint64_t kDrainMs = 1000;  // no traffic: what waits in the rings goes out

struct Shape {
    const char* name;
    bool extended;
    uint8_t length;
};
constexpr Shape kShapes[] = {
    {"standard, 0 bytes", false, 0},
    {"standard, 8 bytes", false, 8},
    {"extended, 8 bytes", true, 8},
};

uint16_t crc16_modbus(const std::string& s) {
    uint16_t crc = 0xFFFF;
    for (unsigned char c : s) {
        crc ^= c;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::string crc_digits(const std::string& s) {
    char d[5];
    std::snprintf(d, sizeof d, "%04X", crc16_modbus(s));
    return d;
}

std::string framed(const std::string& text) { return "\n" + text + crc_digits(text) + "\r"; }

struct Tally {
    uint64_t lines = 0, bad_lines = 0, other = 0, bytes = 0;
    std::string partial;
    void take(const std::string& s) {
        bytes += s.size();
        partial += s;
        size_t start;
        while ((start = partial.find('\n')) != std::string::npos) {
            const size_t end = partial.find('\r', start);
            if (end == std::string::npos) break;
            const std::string line = partial.substr(start + 1, end - start - 1);
            partial.erase(0, end + 1);
            if (line.rfind("CANBus.", 0) != 0) {
                ++other;
                continue;
            }
            if (line.size() > 4 && line.substr(line.size() - 4) == crc_digits(line.substr(0, line.size() - 4)))
                ++lines;
            else
                ++bad_lines;
        }
    }
};

int run_shape(const Shape& shape, bool devices) {
    sim::BoardOptions options;
    options.modbus_uart0 = devices;
    options.modbus_uart1 = devices;
    sim::Board board(options);
    board.power_on();
    sim::UsbHost& link = *board.usb_host;
    for (int ms = 0; ms < 2000 && !link.enumerated(); ++ms) board.run_for(sim::ms(1));
    if (!link.enumerated()) {
        std::fprintf(stderr, "qlrt-can-bench: the virtual PC did not enumerate the board: %s\n",
                     link.error().c_str());
        return 1;
    }
    auto& peer = dynamic_cast<sim::CanQueueNode&>(board.add_can_node("ack", kRate));
    link.write(framed(shape.extended ? "CANBus.CANEXID=1." : "CANBus.CANID=1."));
    link.write(framed("CANBus.Initial=F4240."));
    board.run_for(sim::ms(20));
    (void)link.read();

    Tally t;
    const uint64_t bus_before = board.can_bus->frames();
    uint32_t id = 0;
    for (uint64_t ms = 0; ms < kLoadMs; ++ms) {
        while (peer.queued() < 64) {
            sim::CanFrame f;
            f.extended = shape.extended;
            f.id = id++ & (shape.extended ? 0x1FFFFFFFu : 0x7FFu);
            f.dlc = shape.length;
            for (uint8_t i = 0; i < shape.length; ++i) f.data[i] = static_cast<uint8_t>(id + i);
            peer.send(f);
        }
        if (!board.run_for(sim::ms(1))) {
            std::fprintf(stderr, "qlrt-can-bench: %s\n", board.stop_reason().c_str());
            return 1;
        }
        t.take(link.read());
    }
    const uint64_t usb_bytes_window = t.bytes;
    // Let the queue run out and the rings drain.
    while (peer.queued() > 0) {
        board.run_for(sim::ms(1));
        t.take(link.read());
    }
    for (uint64_t ms = 0; ms < kDrainMs; ++ms) {
        board.run_for(sim::ms(1));
        t.take(link.read());
    }
    const uint64_t on_bus = board.can_bus->frames() - bus_before;
    const uint64_t lost = CAN0_RxLost;
    const int64_t unaccounted = static_cast<int64_t>(on_bus) - static_cast<int64_t>(t.lines + lost);
    std::printf("| %-18s | %-7s | %9llu | %9llu | %9llu | %11lld | %10llu | %8.1f | %5llu |\n", shape.name,
                devices ? "logging" : "none", static_cast<unsigned long long>(on_bus), static_cast<unsigned long long>(t.lines),
                static_cast<unsigned long long>(lost), static_cast<long long>(unaccounted),
                static_cast<unsigned long long>(usb_bytes_window), usb_bytes_window / (kLoadMs / 1000.0) / 1000.0,
                static_cast<unsigned long long>(t.bad_lines));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            kLoadMs = std::strtoull(argv[++i], nullptr, 10) * 1000;
            if (kLoadMs == 0) return 2;
        } else {
            std::fprintf(stderr, "usage: qlrt-can-bench [--seconds N]   (default 10 s of virtual time)\n");
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    std::printf("CAN receive at 1 Mbit/s, bus 100 %% loaded for %llu s of virtual time, then %llu s to drain\n\n",
                static_cast<unsigned long long>(kLoadMs / 1000), static_cast<unsigned long long>(kDrainMs / 1000));
    std::printf("| %-18s | %-7s | %9s | %9s | %9s | %11s | %10s | %8s | %5s |\n", "frames", "UART0/1", "on bus", "reported", "lost",
                "unaccounted", "USB bytes", "USB kB/s", "bad");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(9, '-').c_str(),
                std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(13, '-').c_str(),
                std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(7, '-').c_str());
    std::fflush(stdout);
    int status = 0;
    for (bool devices : {true, false})
        for (const Shape& s : kShapes) {
            const pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) _exit(run_shape(s, devices));
            int st = 0;
            waitpid(pid, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
        }
    return status;
}
