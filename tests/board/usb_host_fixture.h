// A powered board whose USB link is driven by the virtual host, for the USB
// device tests: the cable, the host's serial port, and the firmware's rings.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "board_fixture.h"
#include "crc.h"
#include "sim/board.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

class UsbHostTest : public ::testing::Test {
protected:
    explicit UsbHostTest(bool attached = true) : board(options(attached)) {}

    void SetUp() override {
        board.power_on();
        if (board.options.usb_attached) {
            ASSERT_TRUE(wait_enumerated());
        }
    }
    void TearDown() override {
        EXPECT_FALSE(board.stopped()) << board.stop_reason();
        EXPECT_TRUE(host().problems().empty()) << host().problems().front();
    }

    sim::UsbHost& host() { return *board.usb_host; }

    void run_ms(uint64_t n) {
        for (uint64_t i = 0; i < n && !board.stopped(); ++i) {
            board.run_for(sim::ms(1));
            received += host().read();
        }
    }
    // Runs in 1 ms steps until `done` holds; false after `limit_ms`.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ms = 2000) {
        for (uint64_t i = 0; i < limit_ms && !board.stopped(); ++i) {
            if (done()) return true;
            run_ms(1);
        }
        return done();
    }
    bool wait_enumerated() {
        const int before = host().enumerations();
        const bool ok = run_until([&] { return host().enumerations() > before && host().enumerated(); });
        EXPECT_TRUE(ok) << "enumeration: " << host().error();
        return ok;
    }
    bool wait_received(size_t n) {
        return run_until([&] { return received.size() >= n; });
    }
    void reattach() {
        host().detach();
        run_ms(20);
        host().attach();
        wait_enumerated();
    }
    std::string take() {
        received += host().read();
        std::string s;
        s.swap(received);
        return s;
    }

    // Appends to the transmit ring directly, as producers do, between two
    // main-loop passes (the firmware is paused while the test runs).
    void queue_for_host(std::string_view bytes) {
        DBYTE in = FW(UsbTxInPointer);
        for (char c : bytes) {
            FW_SET_AT(UsbTxBuffer, in, static_cast<BYTE>(c));
            in = static_cast<DBYTE>((in + 1) % USB_RING_SIZE);
        }
        FW_SET(UsbTxInPointer, in);
    }

    sim::Board board;
    std::string received;

private:
    static sim::BoardOptions options(bool attached) {
        sim::BoardOptions o = test::on_test_core();
        o.usb_attached = attached;
        return o;
    }
};
