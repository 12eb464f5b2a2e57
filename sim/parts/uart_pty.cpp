#include "sim/uart_pty.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>

namespace sim {

UartPty::UartPty(Machine& m, const std::string& link_path) : m_(m), pty_(link_path) { schedule(); }

UartPty::~UartPty() {
    if (line()) line()->detach(this);
    if (poll_event_) m_.sched().cancel(poll_event_);
}

void UartPty::schedule() {
    poll_event_ = m_.sched().after(kPollInterval, [this] {
        poll_event_ = 0;
        poll();
        schedule();
    });
}

std::size_t UartPty::waiting() const {
    int n = 0;
    return ::ioctl(pty_.fd(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Characters the line can send within two polls: enough to keep it busy,
// little enough that the rest waits in the pty.
std::size_t UartPty::room_on_line() const {
    const SerialFormat f = line()->far_format();
    const double char_cycles = f.bit_cycles * f.frame_bits();
    const std::size_t window = char_cycles > 0
                                   ? static_cast<std::size_t>(std::ceil(2.0 * kPollInterval / char_cycles)) + 1
                                   : 16;
    const std::size_t pending = line()->pending();
    return pending >= window ? 0 : window - pending;
}

void UartPty::poll() {
    pty_.flush();
    if (!line()) {
        (void)pty_.read_some();  // unplugged: the program's bytes go nowhere
        return;
    }
    const std::size_t room = room_on_line();
    if (room == 0) return;
    const std::string in = pty_.read_some(room);
    if (in.empty()) return;
    stats.to_board += in.size();
    send(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

void UartPty::receive(uint8_t data, unsigned errors) {
    if (errors & kSerialBreak) return;  // a break is no character
    if (!pty_.client_open()) {
        ++stats.dropped;
        return;
    }
    const char c = static_cast<char>(data);
    if (pty_.write(std::string_view(&c, 1)) == 0) {
        ++stats.dropped;  // the program has stopped reading: the line cannot wait
        return;
    }
    ++stats.from_board;
}

}  // namespace sim
