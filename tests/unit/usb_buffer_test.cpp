// USB buffer layer against a fake class driver: ring order across the end of
// the storage, packet-wise sending and receiving, the remaining-data query.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "usblib/usbbuffer.h"

namespace {

// A class driver endpoint: takes packets of up to `packet` bytes while not
// busy (transmit), or holds received packets for the buffer to read.
struct FakeEndpoint {
    bool receiving = false;
    uint32_t packet = 4;
    bool busy = false;
    std::string sent;                                  // every byte handed over, in order
    std::vector<std::pair<uint32_t, bool>> transfers;  // (bytes, last) per call
    uint32_t fill = 0;
    std::deque<std::string> received;  // packets waiting at the endpoint
    size_t read_at = 0;

    static uint32_t available(void* h) {
        auto* e = static_cast<FakeEndpoint*>(h);
        if (e->receiving)
            return e->received.empty() ? 0 : static_cast<uint32_t>(e->received.front().size() - e->read_at);
        return e->busy ? 0 : e->packet - e->fill;
    }
    static uint32_t write(void* h, uint8_t* data, uint32_t n, bool last) {
        auto* e = static_cast<FakeEndpoint*>(h);
        e->sent.append(reinterpret_cast<const char*>(data), n);
        e->transfers.emplace_back(n, last);
        e->fill += n;
        if (last || e->fill == e->packet) {
            e->busy = true;
            e->fill = 0;
        }
        return n;
    }
    static uint32_t read(void* h, uint8_t* data, uint32_t n, bool) {
        auto* e = static_cast<FakeEndpoint*>(h);
        std::string& p = e->received.front();
        const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(p.size() - e->read_at));
        std::copy_n(p.data() + e->read_at, take, data);
        e->read_at += take;
        e->transfers.emplace_back(take, false);
        if (e->read_at == p.size()) {
            e->received.pop_front();
            e->read_at = 0;
        }
        return take;
    }
};

struct AppEvents {
    std::vector<std::pair<uint32_t, uint32_t>> events;  // (event, value)
    uint32_t remaining_answer = 0;
    static uint32_t callback(void* cb, uint32_t event, uint32_t value, void*) {
        auto* a = static_cast<AppEvents*>(cb);
        a->events.emplace_back(event, value);
        return event == USB_EVENT_DATA_REMAINING ? a->remaining_answer : 0;
    }
};

class UsbBuffer : public ::testing::Test {
protected:
    void make(bool transmit, uint32_t size) {
        storage.assign(size, 0);
        ep.receiving = !transmit;
        buf = tUSBBuffer{transmit,
                         AppEvents::callback,
                         &app,
                         transmit ? FakeEndpoint::write : FakeEndpoint::read,
                         FakeEndpoint::available,
                         &ep,
                         storage.data(),
                         size,
                         {}};
        ASSERT_EQ(USBBufferInit(&buf), &buf);
    }
    uint32_t put(const std::string& s) {
        return USBBufferWrite(&buf, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    }
    std::string get(uint32_t n) {
        std::string s(n, '\0');
        s.resize(USBBufferRead(&buf, reinterpret_cast<uint8_t*>(s.data()), n));
        return s;
    }
    // Moves both indexes forward so the next byte lands at `offset`.
    void start_at(uint32_t offset) {
        ep.busy = true;  // nothing leaves while positioning
        ASSERT_EQ(put(std::string(offset, '-')), offset);
        ASSERT_EQ(get(offset).size(), offset);
        ep.busy = false;
        ep.sent.clear();
        ep.transfers.clear();
    }
    void complete_packet() {
        ep.busy = false;
        USBBufferEventCallback(&buf, USB_EVENT_TX_COMPLETE, 0, nullptr);
    }

    std::vector<uint8_t> storage;
    FakeEndpoint ep;
    AppEvents app;
    tUSBBuffer buf{};
};

struct RingCase {
    uint32_t start;  // position of the first byte written
    std::string data;
    uint32_t accepted;
};

TEST_F(UsbBuffer, RingKeepsOrderAcrossTheEndAndNeverOverfills) {
    const RingCase cases[] = {
        {0, "ABCDEFGH", 8},    // exactly full: all of the storage is usable
        {5, "ABCDEF", 6},      // wraps after three bytes
        {7, "ABCDEFGHIJ", 8},  // more than the space: the excess is refused
        {3, "", 0},
    };
    for (const RingCase& c : cases) {
        make(false, 8);
        start_at(c.start);
        EXPECT_EQ(put(c.data), c.accepted) << "start " << c.start;
        EXPECT_EQ(USBBufferDataAvailable(&buf), c.accepted);
        EXPECT_EQ(USBBufferSpaceAvailable(&buf), 8 - c.accepted);
        EXPECT_EQ(put("Z"), c.accepted == 8 ? 0u : 1u);
        const std::string expect = c.data.substr(0, c.accepted) + (c.accepted == 8 ? "" : "Z");
        EXPECT_EQ(get(16), expect) << "start " << c.start;
        EXPECT_EQ(USBBufferDataAvailable(&buf), 0u);
    }
}

TEST_F(UsbBuffer, TransmitHandsOverOnePacketPerCompletionSplitAtTheEnd) {
    make(true, 16);
    start_at(14);
    ASSERT_EQ(put("0123456789"), 10u);
    // The first packet leaves at once, straight from the caller's bytes (the
    // ring is empty); the rest is queued from position 14 on.
    EXPECT_EQ(ep.sent, "0123");
    ASSERT_EQ(ep.transfers.size(), 1u);
    EXPECT_EQ(ep.transfers[0], std::make_pair(4u, true));
    EXPECT_EQ(USBBufferDataAvailable(&buf), 6u);

    put("AB");  // endpoint busy: queued only
    EXPECT_EQ(ep.sent, "0123");
    complete_packet();
    // The next packet in two pieces around the end of the storage.
    EXPECT_EQ(ep.sent, "01234567");
    ASSERT_EQ(ep.transfers.size(), 3u);
    EXPECT_EQ(ep.transfers[1], std::make_pair(2u, false));
    EXPECT_EQ(ep.transfers[2], std::make_pair(2u, true));
    complete_packet();
    complete_packet();
    EXPECT_EQ(ep.sent, "0123456789AB");
    EXPECT_EQ(USBBufferDataAvailable(&buf), 0u);
    complete_packet();  // nothing left: nothing sent
    EXPECT_EQ(ep.sent, "0123456789AB");
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back().first, USB_EVENT_TX_COMPLETE);
}

TEST_F(UsbBuffer, ReceiveTakesOnlyWholePacketsThatFitAndResumesWhenRead) {
    make(false, 16);
    start_at(10);
    ep.received = {"abcdef", "ghijkl", "mnopqr"};
    USBBufferEventCallback(&buf, USB_EVENT_RX_AVAILABLE, 6, nullptr);
    // Two packets fit (the second wraps); the third stays at the endpoint.
    EXPECT_EQ(USBBufferDataAvailable(&buf), 12u);
    EXPECT_EQ(ep.received.size(), 1u);
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back(), std::make_pair(USB_EVENT_RX_AVAILABLE, 12u));

    EXPECT_EQ(get(8), "abcdefgh");
    // Reading made room: the held packet came in.
    EXPECT_TRUE(ep.received.empty());
    EXPECT_EQ(get(32), "ijklmnopqr");
}

TEST_F(UsbBuffer, DataRemainingCountsTheBufferThenAsksTheApplication) {
    make(false, 16);
    EXPECT_EQ(USBBufferEventCallback(&buf, USB_EVENT_DATA_REMAINING, 0, nullptr), 0u);
    app.remaining_answer = 1;
    EXPECT_EQ(USBBufferEventCallback(&buf, USB_EVENT_DATA_REMAINING, 0, nullptr), 1u);
    app.remaining_answer = 0;
    app.events.clear();
    put("x");
    EXPECT_EQ(USBBufferEventCallback(&buf, USB_EVENT_DATA_REMAINING, 0, nullptr), 1u);
    EXPECT_TRUE(app.events.empty());  // answered without asking
    USBBufferFlush(&buf);
    EXPECT_EQ(USBBufferDataAvailable(&buf), 0u);
    EXPECT_EQ(USBBufferEventCallback(&buf, USB_EVENT_DATA_REMAINING, 0, nullptr), 0u);
}

}  // namespace
