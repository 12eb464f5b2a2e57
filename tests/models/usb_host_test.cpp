// The virtual USB host against the controller model, with a small scripted
// CDC-ACM device standing in for the firmware: it answers the USB0 interrupt
// by registers, the way a device driver does, and echoes bulk data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/regs_usb.h"
#include "sim/machine.h"
#include "sim/usb.h"
#include "sim/usb_host.h"

namespace {

using namespace hw::usb;

// Plays both ends of a USB link in virtual time and checks what crosses it. A scripted device
// answers through controller registers alone, and the fixture's run_ms() is the motor: it advances
// the clock by 5 us, hands the time to the device, calls isr() while the interrupt line is up,
// then poll(). Inside the device, isr() passes control traffic to ep0() and bulk data to
// bulk_out() and pump_in(), which share the echo buffer. Bulk tests call enumerate() first, since
// data flows only after the device is configured.
std::vector<uint8_t> string_desc(const std::string& s) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * s.size()), 3};
    for (char c : s) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// The device side: descriptors of a CDC-ACM function and an EP0 state machine
// written from the controller's register description.
class ScriptedDevice {
public:
    explicit ScriptedDevice(sim::UsbController& u) : usb(u) {}

    bool address_at_setup = false;  // the classic bug: FADDR written when SET_ADDRESS arrives
    // Fields are little-endian: 0xBE, 0x1C is vendor 0x1CBE. The byte 64 is the EP0 packet size
    // that send_next() splits by, and the tail 1, 2, 3 indexes into strings.
    std::vector<uint8_t> device{18, 1, 0x00, 0x02, 0x02, 0, 0, 64, 0xBE, 0x1C, 0x02, 0x00, 0x00, 0x01, 1, 2, 3, 1};
    // The total 67 in the first row must equal the sum of the rows (9+9+5+5+4+5+7+9+7+7), because
    // the host asks for that many bytes after reading the 9-byte header.
    std::vector<uint8_t> config{
        9, 2,    67,   0,    2,    1,    5, 0xC0, 0,  // configuration
        9, 4,    0,    0,    1,    2,    2, 1,    4,  // interface 0: CDC ACM
        5, 0x24, 0x00, 0x10, 0x01,                    // header
        5, 0x24, 0x01, 0x00, 0x01,                    // call management, data interface 1
        4, 0x24, 0x02, 0x02,                          // ACM
        5, 0x24, 0x06, 0,    1,                       // union 0 -> 1
        7, 5,    0x82, 3,    16,   0,    1,           // notification IN EP2
        9, 4,    1,    0,    2,    0x0A, 0, 0,    0,  // interface 1: CDC data
        7, 5,    0x81, 2,    64,   0,    0,           // bulk IN EP1
        7, 5,    0x01, 2,    64,   0,    0,           // bulk OUT EP1
    };
    std::vector<std::vector<uint8_t>> strings{{4, 3, 0x09, 0x04},
                                              string_desc("Quillmar"),
                                              string_desc("Orvo"),
                                              string_desc("12345678"),
                                              string_desc("ACM Control Interface"),
                                              string_desc("Self Powered Configuration")};
    std::vector<uint8_t> line_coding{0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1, whatever is set
    std::vector<uint8_t> last_set_line_coding;
    bool configured = false;
    int resets = 0, disconnects = 0;
    // A slow device: a received packet stays in the FIFO (the host is NAKed) this long.
    sim::Cycles out_delay = 0;
    sim::Cycles now = 0, out_arrived = 0;
    // With a delay set, isr() only notes the arrival time and the reading happens here. At 100 us
    // and steps of 5 us, the packet stays until the first step at least 100 us after its
    // interrupt.
    void poll() {
        if (out_delay != 0 && (rd8(rxcsrl(1)) & RXCSRL_RXRDY) && now >= out_arrived + out_delay) bulk_out();
    }

    // FIFO addresses count in units of 8 bytes: EP0 holds bytes 0 to 63, so 8 puts EP1 IN at byte
    // 64, 16 puts EP1 OUT at 128 and 24 puts EP2 IN at 192. EPIDX selects the endpoint for the
    // FIFO registers, so it is written before them.
    void start() {
        wr8(EPIDX, 1);
        wr8(TXFIFOSZ, FIFOSZ_64);
        wr16(TXFIFOADD, 8);
        wr8(RXFIFOSZ, FIFOSZ_64);
        wr16(RXFIFOADD, 16);
        wr8(EPIDX, 2);
        wr8(TXFIFOSZ, FIFOSZ_16);
        wr16(TXFIFOADD, 24);
        wr16(txmaxp(1), 64);
        wr16(rxmaxp(1), 64);
        wr16(txmaxp(2), 16);
        wr8(IE, INT_RESET | INT_DISCON);
        // The pull-up goes on last: from here the host may reset the bus, so FIFOs and interrupt
        // mask must be in place.
        wr8(POWER, POWER_SOFTCONN);
    }

    void isr() {
        // Reading these status registers clears them in the controller, so each is read once and
        // the copies are tested below.
        const uint8_t is = rd8(IS);
        const uint16_t txis = static_cast<uint16_t>(usb.read(TXIS, 2));
        const uint16_t rxis = static_cast<uint16_t>(usb.read(RXIS, 2));
        // Reset is handled before ep0(), so a SETUP packet noted in the same interrupt is parsed
        // in the Idle state.
        if (is & INT_RESET) {
            ++resets;
            state = Ep0::Idle;
            configured = false;
        }
        if (is & INT_DISCON) {
            ++disconnects;
            configured = false;
        }
        if (txis & TXI_EP0) ep0();
        if (rxis & ep_bit(1)) {
            out_arrived = now;
            if (out_delay == 0) bulk_out();
        }
        if (txis & ep_bit(1)) pump_in();
    }

private:
    enum class Ep0 { Idle, Send, Receive } state = Ep0::Idle;
    sim::UsbController& usb;
    std::vector<uint8_t> tx;
    size_t tx_pos = 0;
    uint8_t pending_address = 0;
    std::string echo;

    uint8_t rd8(uint32_t o) { return static_cast<uint8_t>(usb.read(o, 1)); }
    void wr8(uint32_t o, uint8_t v) { usb.write(o, v, 1); }
    void wr16(uint32_t o, uint16_t v) { usb.write(o, v, 2); }

    // Loads one packet of at most 64 bytes and marks the end only on a short one. The 67-byte
    // configuration goes as 64 with TXRDY alone, then 3 with DATAEND; 128 bytes would need 64, 64
    // and an empty packet.
    void send_next() {
        const size_t n = std::min<size_t>(64, tx.size() - tx_pos);
        for (size_t i = 0; i < n; ++i) wr8(fifo(0), tx[tx_pos + i]);
        tx_pos += n;
        const bool last = tx_pos == tx.size() && n < 64;  // full last packet: a ZLP follows
        wr8(CSRL0, last ? CSRL0_TXRDY | CSRL0_DATAEND : CSRL0_TXRDY);
        if (last) state = Ep0::Idle;
    }

    // Cuts the data to the length the host asked for, so an 8-byte read of the 18-byte device
    // descriptor gets 8 bytes. The SETUP packet is released before the reply enters the FIFO.
    void reply(std::vector<uint8_t> data, uint16_t length) {
        if (data.size() > length) data.resize(length);
        wr8(CSRL0, CSRL0_RXRDYC);
        tx = std::move(data);
        tx_pos = 0;
        state = Ep0::Send;
        send_next();
    }

    // Works from one snapshot of CSRL0. After a SETEND the state is Idle, so a new SETUP packet in
    // the same snapshot skips the sending step and is still parsed below.
    void ep0() {
        const uint8_t csr = rd8(CSRL0);
        if (csr & CSRL0_STALLED) wr8(CSRL0, 0);
        if (csr & CSRL0_SETEND) {
            wr8(CSRL0, CSRL0_SETENDC);
            state = Ep0::Idle;
        }
        // The status stage of SET_ADDRESS still runs on the old address, so FADDR may change only
        // after it. Zero in pending_address means no change is waiting.
        if (pending_address && !(csr & CSRL0_RXRDY)) {  // status stage of SET_ADDRESS done
            wr8(FADDR, pending_address);
            pending_address = 0;
        }
        if (state == Ep0::Send && !(csr & CSRL0_TXRDY)) {
            send_next();
            return;
        }
        if (!(csr & CSRL0_RXRDY)) return;
        if (state == Ep0::Receive) {
            last_set_line_coding.clear();
            for (unsigned n = rd8(COUNT0); n > 0; --n) last_set_line_coding.push_back(rd8(fifo(0)));
            wr8(CSRL0, CSRL0_RXRDYC | CSRL0_DATAEND);
            state = Ep0::Idle;
            return;
        }
        // SETUP holds request type, request, value, index and length, low byte first. The bytes 80
        // 06 00 01 00 00 12 00 give type 1, index 0, length 18: the whole device descriptor.
        uint8_t s[8];
        for (uint8_t& b : s) b = rd8(fifo(0));
        const uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
        const uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);
        const uint8_t type = s[3], index = s[2];
        auto no_data = [this] { wr8(CSRL0, CSRL0_RXRDYC | CSRL0_DATAEND); };
        if (s[0] == 0x80 && s[1] == 6 && type == 1) return reply(device, length);
        if (s[0] == 0x80 && s[1] == 6 && type == 2) return reply(config, length);
        if (s[0] == 0x80 && s[1] == 6 && type == 3 && index < strings.size()) return reply(strings[index], length);
        if (s[0] == 0x00 && s[1] == 5) {
            if (address_at_setup) wr8(FADDR, static_cast<uint8_t>(value));
            else pending_address = static_cast<uint8_t>(value);
            return no_data();
        }
        if (s[0] == 0x00 && s[1] == 9) {
            configured = true;
            // The host starts again at DATA0 after SET_CONFIGURATION, so the data toggles of both
            // bulk directions must start over too.
            wr8(txcsrl(1), TXCSRL_CLRDT);
            wr8(rxcsrl(1), RXCSRL_CLRDT);
            return no_data();
        }
        if (s[0] == 0x21 && s[1] == 0x20) {
            // No DATAEND yet: the line coding follows in a data stage, which a later ep0() call
            // reads in the Receive state.
            wr8(CSRL0, CSRL0_RXRDYC);
            state = Ep0::Receive;
            return;
        }
        if (s[0] == 0xA1 && s[1] == 0x21) return reply(line_coding, length);
        if (s[0] == 0x21 && (s[1] == 0x22 || s[1] == 0x23)) return no_data();
        wr8(CSRL0, CSRL0_RXRDYC | CSRL0_STALL);  // anything else, the device qualifier included
    }

    // RXRDY is cleared only once the FIFO is empty, because clearing it lets the host send the
    // next packet into that space.
    void bulk_out() {
        while (rd8(rxcsrl(1)) & RXCSRL_RXRDY) {
            const unsigned n = static_cast<unsigned>(usb.read(rxcount(1), 2));
            for (unsigned i = 0; i < n; ++i) echo.push_back(static_cast<char>(rd8(fifo(1))));
            wr8(rxcsrl(1), static_cast<uint8_t>(rd8(rxcsrl(1)) & ~RXCSRL_RXRDY));
        }
        pump_in();
    }

    // Does nothing while an earlier packet still waits in the FIFO; the interrupt for its
    // completion calls this again. An echo of 150 bytes leaves as 64, 64 and 22.
    void pump_in() {
        if (echo.empty() || (rd8(txcsrl(1)) & TXCSRL_TXRDY)) return;
        const size_t n = std::min<size_t>(64, echo.size());
        for (size_t i = 0; i < n; ++i) wr8(fifo(1), static_cast<uint8_t>(echo[i]));
        echo.erase(0, n);
        wr8(txcsrl(1), TXCSRL_TXRDY);
    }
};

class UsbHostTest : public ::testing::Test {
protected:
    sim::Machine m;
    sim::UsbController usb{m};
    ScriptedDevice dev{usb};
    sim::UsbHost host{m, usb};

    // Virtual time passes in small steps; the device takes its interrupt between them.
    void run_ms(unsigned n) {
        const sim::Cycles end = m.now() + sim::ms(n);
        while (m.now() < end && !m.stopped()) {
            m.advance_idle(sim::us(5));
            dev.now = m.now();
            // The bound of 8 keeps an interrupt line that stays up from hanging the test within
            // one step.
            for (int i = 0; i < 8 && usb.irq_line(); ++i) dev.isr();
            dev.poll();
        }
    }
    void enumerate() {
        dev.start();
        host.attach();
        for (int i = 0; i < 100 && !host.enumerated() && host.error().empty(); ++i) run_ms(10);
        ASSERT_TRUE(host.enumerated()) << host.error();
    }
};

TEST_F(UsbHostTest, EnumeratesAsAnOperatingSystemDoes) {
    enumerate();
    struct Read {
        uint8_t type, index;
        uint16_t length;
        bool stalled;
        bool operator==(const Read&) const = default;
    };
    std::vector<Read> reads;
    for (const auto& r : host.descriptor_reads()) reads.push_back({r.type, r.index, r.length, r.stalled});
    // The first 8 bytes of the device descriptor already hold the EP0 packet size. The device
    // stalls type 6, the qualifier. Nine bytes of configuration reveal the total of 67 for the
    // next read, and string 0 lists the languages.
    const std::vector<Read> expected{
        {1, 0, 8, false},   {1, 0, 18, false},  {6, 0, 10, true},   {2, 0, 9, false},
        {2, 0, 67, false},  {3, 0, 255, false}, {3, 1, 255, false}, {3, 2, 255, false},
        {3, 3, 255, false}, {3, 4, 255, false}, {3, 5, 255, false},
    };
    EXPECT_EQ(reads, expected);
    const auto& d = host.descriptors();
    EXPECT_EQ(d.vid, 0x1CBE);
    EXPECT_EQ(d.pid, 0x0002);
    EXPECT_TRUE(d.self_powered);
    EXPECT_EQ(d.max_power_ma, 0u);
    EXPECT_EQ(d.strings.at(1), "Quillmar");
    EXPECT_EQ(d.strings.at(5), "Self Powered Configuration");
    EXPECT_EQ(d.bulk_in.address, 0x81);
    EXPECT_EQ(d.bulk_out.address, 0x01);
    EXPECT_EQ(d.notify.address, 0x82);
    EXPECT_EQ(usb.address(), 1);
    EXPECT_TRUE(dev.configured);
    // SET_LINE_CODING 9600 8N1 went in; GET_LINE_CODING reads what the device says.
    EXPECT_EQ(dev.last_set_line_coding, (std::vector<uint8_t>{0x80, 0x25, 0, 0, 0, 0, 8}));
    ASSERT_TRUE(host.line_coding());
    EXPECT_EQ(*host.line_coding(), (sim::UsbHost::LineCoding{115200, 0, 0, 8}));
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();

    // The bytes 0x80, 0x25 are 9600, low byte first. The read-back stays at 115200 because the
    // device keeps the received setting apart from the line_coding it replies with.
    host.set_line_coding(9600, 2, 2, 7);
    host.get_line_coding();
    run_ms(5);
    EXPECT_FALSE(host.control_busy());
    EXPECT_EQ(dev.last_set_line_coding, (std::vector<uint8_t>{0x80, 0x25, 0, 0, 2, 2, 7}));
    EXPECT_EQ(*host.line_coding(), (sim::UsbHost::LineCoding{115200, 0, 0, 8}));
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbHostTest, AddressWrittenAtTheSetupFailsEnumeration) {
    // FADDR now changes before the status stage, which the host still runs on address 0, so the
    // device no longer answers there.
    dev.address_at_setup = true;
    dev.start();
    host.attach();
    run_ms(1000);
    EXPECT_EQ(host.state(), sim::UsbHost::State::Failed);
    EXPECT_NE(host.error().find("SET_ADDRESS(1)"), std::string::npos) << host.error();
    EXPECT_NE(host.error().find("no handshake in the status stage"), std::string::npos) << host.error();
}

TEST_F(UsbHostTest, BulkDataFlowsBothWaysIn64BytePackets) {
    enumerate();
    std::string sent;
    for (int i = 0; i < 300; ++i) sent.push_back(static_cast<char>('A' + i % 26));
    // Nothing moves until run_ms(), so on_receive is in place before the first packet. The second
    // write holds 289 bytes: four packets of 64 and one of 33.
    host.write(sent.substr(0, 11));
    host.write(sent.substr(11));
    std::vector<size_t> packets;
    host.on_receive = [&](std::string_view b) { packets.push_back(b.size()); };
    run_ms(20);
    EXPECT_EQ(host.pending_write(), 0u);
    EXPECT_EQ(host.read(), sent);
    // The 11-byte transfer stays one short packet; the rest goes in 64-byte packets.
    EXPECT_EQ(packets.front(), 11u);
    EXPECT_EQ(*std::max_element(packets.begin(), packets.end()), 64u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

// A full-speed frame has room for about 17 transactions of 64 bytes (0.9 ms
// of bus time): a long echo fills the frames both ways, also when the device
// takes 100 us to read each OUT packet (the host comes back to the NAKed pipe
// within the frame instead of leaving it for the next one).
TEST_F(UsbHostTest, BulkPacketsFillTheFrame) {
    struct Case {
        sim::Cycles out_delay;
        int max_ms;  // 340 transactions of 52 us fill 20 frames at the least
    } cases[] = {{0, 22}, {sim::us(100), 30}};
    enumerate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out_delay);
        dev.out_delay = c.out_delay;
        std::string sent;
        // This makes 170 packets. As 64 and 253 share no factor, each starts with a different
        // byte, so a lost, repeated or swapped packet shows in the comparison.
        for (int i = 0; i < 170 * 64; ++i) sent.push_back(static_cast<char>(i % 253));
        host.write(sent);
        std::string got;
        int ms = 0;
        for (; ms < 400 && got.size() < sent.size(); ++ms) {
            run_ms(1);
            got += host.read();
        }
        EXPECT_EQ(got, sent);
        EXPECT_LE(ms, c.max_ms) << "virtual ms for 170 packets out and 170 back";
    }
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
}

TEST_F(UsbHostTest, DetachEndsTheSessionAndReattachEnumeratesAgain) {
    enumerate();
    // No time passes before the detach, so this text is still queued and must be dropped, not
    // carried into the next session.
    host.write("pending");
    host.detach();
    run_ms(1);
    EXPECT_EQ(dev.disconnects, 1);
    EXPECT_FALSE(dev.configured);
    EXPECT_EQ(host.pending_write(), 0u);
    host.attach();
    for (int i = 0; i < 100 && !host.enumerated(); ++i) run_ms(10);
    ASSERT_TRUE(host.enumerated()) << host.error();
    EXPECT_EQ(host.enumerations(), 2);
    EXPECT_EQ(usb.address(), 2);  // a new address for the new session
    host.write("again");
    run_ms(5);
    EXPECT_EQ(host.read(), "again");
}

TEST_F(UsbHostTest, NoEnumerationWithoutThePullUp) {
    // Without start() the pull-up is off, so the host must keep waiting and must not reset the
    // bus.
    host.attach();
    run_ms(300);
    EXPECT_EQ(host.state(), sim::UsbHost::State::Waiting);
    EXPECT_EQ(dev.resets, 0);
    dev.start();  // the device connects late
    run_ms(300);
    EXPECT_TRUE(host.enumerated()) << host.error();
    EXPECT_EQ(dev.resets, 1);
}

}  // namespace
