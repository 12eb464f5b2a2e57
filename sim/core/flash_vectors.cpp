// The image's vector table as the virtual core sees it at VTOR = 0: the USB0
// handler of the USB library at its entry, every other entry a default handler
// that stops the core and names the exception.
#include <cstdio>
#include <utility>

#include "hw/memmap.h"
#include "sim/machine.h"

extern "C" __attribute__((weak)) void USB0DeviceIntHandler();

namespace sim {
namespace {

template <unsigned N>
void unexpected_exception() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "IntDefaultHandler: unexpected exception %u", N);
    Machine::instance().stop_core(buf);
}

template <unsigned... N>
constexpr std::array<Vector, sizeof...(N)> make_table(std::integer_sequence<unsigned, N...>) {
    return {{(N == 0 ? nullptr : &unexpected_exception<N>)...}};
}

std::array<Vector, kNumVectors> g_table = make_table(std::make_integer_sequence<unsigned, kNumVectors>{});

struct Install {
    Install() {
        if (USB0DeviceIntHandler) g_table[INT_USB0] = &USB0DeviceIntHandler;
        Machine::set_flash_vectors(g_table.data());
    }
} g_install;

}  // namespace
}  // namespace sim
