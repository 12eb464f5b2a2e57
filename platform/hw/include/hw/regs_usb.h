// USB controller registers (offsets from USB0_BASE) and fields, device mode.
// Widths: 8-bit registers are accessed with HWREGB, 16-bit with HWREGH.
#pragma once
#include <cstdint>

namespace hw::usb {

// ---- Common registers -------------------------------------------------------
inline constexpr uint32_t FADDR = 0x000;      // 8
inline constexpr uint32_t POWER = 0x001;      // 8
inline constexpr uint32_t TXIS = 0x002;       // 16, clear on read
inline constexpr uint32_t RXIS = 0x004;       // 16, clear on read
inline constexpr uint32_t TXIE = 0x006;       // 16
inline constexpr uint32_t RXIE = 0x008;       // 16
inline constexpr uint32_t IS = 0x00A;         // 8, clear on read
inline constexpr uint32_t IE = 0x00B;         // 8
inline constexpr uint32_t FRAME = 0x00C;      // 16
inline constexpr uint32_t EPIDX = 0x00E;      // 8
inline constexpr uint32_t TEST = 0x00F;       // 8
inline constexpr uint32_t FIFO0 = 0x020;      // 8/16/32; FIFOn = FIFO0 + 4 * n
inline constexpr uint32_t DEVCTL = 0x060;     // 8
inline constexpr uint32_t TXFIFOSZ = 0x062;   // 8, endpoint selected by EPIDX
inline constexpr uint32_t RXFIFOSZ = 0x063;   // 8
inline constexpr uint32_t TXFIFOADD = 0x064;  // 16
inline constexpr uint32_t RXFIFOADD = 0x066;  // 16
inline constexpr uint32_t CONTIM = 0x07A;     // 8
inline constexpr uint32_t VPLEN = 0x07B;      // 8
inline constexpr uint32_t FSEOF = 0x07D;      // 8
inline constexpr uint32_t LSEOF = 0x07E;      // 8

constexpr uint32_t fifo(unsigned ep) { return FIFO0 + 4u * ep; }

// FADDR
inline constexpr uint8_t FADDR_MASK = 0x7F;

// POWER
inline constexpr uint8_t POWER_PWRDNPHY = 1u << 0;
inline constexpr uint8_t POWER_SUSPEND = 1u << 1;
inline constexpr uint8_t POWER_RESUME = 1u << 2;
inline constexpr uint8_t POWER_RESET = 1u << 3;  // read-only in device mode
inline constexpr uint8_t POWER_SOFTCONN = 1u << 6;
inline constexpr uint8_t POWER_ISOUP = 1u << 7;

// TXIS / TXIE: bit 0 = EP0, bit n = IN endpoint n.  RXIS / RXIE: bit n = OUT endpoint n.
constexpr uint16_t ep_bit(unsigned ep) { return static_cast<uint16_t>(1u << ep); }
inline constexpr uint16_t TXI_EP0 = 1u << 0;

// IS / IE
inline constexpr uint8_t INT_SUSPEND = 1u << 0;
inline constexpr uint8_t INT_RESUME = 1u << 1;
inline constexpr uint8_t INT_RESET = 1u << 2;  // BABBLE in host mode
inline constexpr uint8_t INT_SOF = 1u << 3;
inline constexpr uint8_t INT_CONN = 1u << 4;
inline constexpr uint8_t INT_DISCON = 1u << 5;
inline constexpr uint8_t INT_SESREQ = 1u << 6;
inline constexpr uint8_t INT_VBUSERR = 1u << 7;
inline constexpr uint8_t IE_RESET_VALUE = INT_RESET | INT_RESUME;

// FRAME
inline constexpr uint16_t FRAME_MASK = 0x07FF;

// EPIDX
inline constexpr uint8_t EPIDX_MASK = 0x0F;

// TEST
inline constexpr uint8_t TEST_FORCEFS = 1u << 5;
inline constexpr uint8_t TEST_FIFOACC = 1u << 6;
inline constexpr uint8_t TEST_FORCEH = 1u << 7;

// DEVCTL
inline constexpr uint8_t DEVCTL_SESSION = 1u << 0;
inline constexpr uint8_t DEVCTL_HOST = 1u << 2;
inline constexpr uint8_t DEVCTL_VBUS_SHIFT = 3, DEVCTL_VBUS_MASK = 0x3u << 3;
inline constexpr uint8_t DEVCTL_LSDEV = 1u << 5;
inline constexpr uint8_t DEVCTL_FSDEV = 1u << 6;
inline constexpr uint8_t DEVCTL_DEV = 1u << 7;

// TXFIFOSZ / RXFIFOSZ
inline constexpr uint8_t FIFOSZ_SIZE_MASK = 0x0F;
inline constexpr uint8_t FIFOSZ_DPB = 1u << 4;  // double packet buffer: twice the size reserved
inline constexpr uint8_t FIFOSZ_8 = 0, FIFOSZ_16 = 1, FIFOSZ_32 = 2, FIFOSZ_64 = 3, FIFOSZ_128 = 4, FIFOSZ_256 = 5,
                         FIFOSZ_512 = 6, FIFOSZ_1024 = 7, FIFOSZ_2048 = 8;
// Bytes of one packet buffer for a SIZE code (8 << code).
constexpr uint32_t fifo_bytes(uint8_t size_code) { return 8u << (size_code & FIFOSZ_SIZE_MASK); }
// Smallest SIZE code whose buffer holds `bytes` (bytes <= 2048).
constexpr uint8_t fifo_size_code(uint32_t bytes) {
    uint8_t code = 0;
    while (fifo_bytes(code) < bytes && code < FIFOSZ_2048) ++code;
    return code;
}
static_assert(fifo_bytes(FIFOSZ_64) == 64 && fifo_bytes(FIFOSZ_2048) == 2048);
static_assert(fifo_size_code(64) == FIFOSZ_64 && fifo_size_code(65) == FIFOSZ_128 && fifo_size_code(1) == FIFOSZ_8);

// TXFIFOADD / RXFIFOADD: start address in 8-byte units.
inline constexpr uint16_t FIFOADD_MASK = 0x01FF;
inline constexpr uint32_t FIFOADD_UNIT = 8;
// Endpoint RAM: EP0 uses the first 64 bytes, so configurable FIFOs start at ADDR 8.
inline constexpr uint32_t FIFO_RAM_BYTES = 2048;
inline constexpr uint32_t EP0_FIFO_BYTES = 64;
inline constexpr uint16_t FIFOADD_FIRST_FREE = EP0_FIFO_BYTES / FIFOADD_UNIT;

// ---- Endpoint 0 ---------------------------------------------------------------
inline constexpr uint32_t CSRL0 = 0x102;   // 8
inline constexpr uint32_t CSRH0 = 0x103;   // 8
inline constexpr uint32_t COUNT0 = 0x108;  // 8

inline constexpr uint8_t CSRL0_RXRDY = 1u << 0;    // RO: SETUP/OUT packet in FIFO
inline constexpr uint8_t CSRL0_TXRDY = 1u << 1;    // set by software, cleared by hardware when sent
inline constexpr uint8_t CSRL0_STALLED = 1u << 2;  // STALL was sent; clear by writing 0
inline constexpr uint8_t CSRL0_DATAEND = 1u << 3;  // last packet / no data stage; self-clearing
inline constexpr uint8_t CSRL0_SETEND = 1u << 4;   // RO: transfer ended before DATAEND
inline constexpr uint8_t CSRL0_STALL = 1u << 5;    // answer with STALL; self-clearing
inline constexpr uint8_t CSRL0_RXRDYC = 1u << 6;   // write 1: clear RXRDY
inline constexpr uint8_t CSRL0_SETENDC = 1u << 7;  // write 1: clear SETEND

inline constexpr uint8_t CSRH0_FLUSH = 1u << 0;

inline constexpr uint8_t COUNT0_MASK = 0x7F;
inline constexpr uint32_t EP0_MAX_PACKET = 64;

// ---- Endpoints 1..7 -------------------------------------------------------------
inline constexpr unsigned NUM_ENDPOINTS = 8;                                    // EP0 + 7 IN + 7 OUT
constexpr uint32_t ep_base(unsigned ep) { return 0x110u + 0x10u * (ep - 1u); }  // ep = 1..7
inline constexpr uint32_t EP_TXMAXP = 0x0;                                      // 16
inline constexpr uint32_t EP_TXCSRL = 0x2;                                      // 8
inline constexpr uint32_t EP_TXCSRH = 0x3;                                      // 8
inline constexpr uint32_t EP_RXMAXP = 0x4;                                      // 16
inline constexpr uint32_t EP_RXCSRL = 0x6;                                      // 8
inline constexpr uint32_t EP_RXCSRH = 0x7;                                      // 8
inline constexpr uint32_t EP_RXCOUNT = 0x8;                                     // 16
inline constexpr uint32_t EP_TXTYPE = 0xA;                                      // host mode only
inline constexpr uint32_t EP_TXINTERVAL = 0xB;
inline constexpr uint32_t EP_RXTYPE = 0xC;
inline constexpr uint32_t EP_RXINTERVAL = 0xD;
constexpr uint32_t txmaxp(unsigned ep) { return ep_base(ep) + EP_TXMAXP; }
constexpr uint32_t txcsrl(unsigned ep) { return ep_base(ep) + EP_TXCSRL; }
constexpr uint32_t txcsrh(unsigned ep) { return ep_base(ep) + EP_TXCSRH; }
constexpr uint32_t rxmaxp(unsigned ep) { return ep_base(ep) + EP_RXMAXP; }
constexpr uint32_t rxcsrl(unsigned ep) { return ep_base(ep) + EP_RXCSRL; }
constexpr uint32_t rxcsrh(unsigned ep) { return ep_base(ep) + EP_RXCSRH; }
constexpr uint32_t rxcount(unsigned ep) { return ep_base(ep) + EP_RXCOUNT; }
static_assert(txmaxp(1) == 0x110 && txcsrl(1) == 0x112 && rxcount(1) == 0x118 && ep_base(2) == 0x120 &&
              ep_base(7) == 0x170);

inline constexpr uint16_t MAXP_MASK = 0x07FF;

// TXCSRLn
inline constexpr uint8_t TXCSRL_TXRDY = 1u << 0;
inline constexpr uint8_t TXCSRL_FIFONE = 1u << 1;
inline constexpr uint8_t TXCSRL_UNDRN = 1u << 2;
inline constexpr uint8_t TXCSRL_FLUSH = 1u << 3;
inline constexpr uint8_t TXCSRL_STALL = 1u << 4;
inline constexpr uint8_t TXCSRL_STALLED = 1u << 5;
inline constexpr uint8_t TXCSRL_CLRDT = 1u << 6;
// TXCSRHn
inline constexpr uint8_t TXCSRH_DMAMOD = 1u << 2;
inline constexpr uint8_t TXCSRH_FDT = 1u << 3;
inline constexpr uint8_t TXCSRH_DMAEN = 1u << 4;
inline constexpr uint8_t TXCSRH_MODE = 1u << 5;  // 1 = TX
inline constexpr uint8_t TXCSRH_ISO = 1u << 6;
inline constexpr uint8_t TXCSRH_AUTOSET = 1u << 7;
// RXCSRLn
inline constexpr uint8_t RXCSRL_RXRDY = 1u << 0;
inline constexpr uint8_t RXCSRL_FULL = 1u << 1;
inline constexpr uint8_t RXCSRL_OVER = 1u << 2;
inline constexpr uint8_t RXCSRL_DATAERR = 1u << 3;
inline constexpr uint8_t RXCSRL_FLUSH = 1u << 4;
inline constexpr uint8_t RXCSRL_STALL = 1u << 5;
inline constexpr uint8_t RXCSRL_STALLED = 1u << 6;
inline constexpr uint8_t RXCSRL_CLRDT = 1u << 7;
// RXCSRHn
inline constexpr uint8_t RXCSRH_DMAMOD = 1u << 3;
inline constexpr uint8_t RXCSRH_DISNYET = 1u << 4;  // PIDERR in host mode
inline constexpr uint8_t RXCSRH_DMAEN = 1u << 5;
inline constexpr uint8_t RXCSRH_ISO = 1u << 6;
inline constexpr uint8_t RXCSRH_AUTOCL = 1u << 7;
// RXCOUNTn
inline constexpr uint16_t RXCOUNT_MASK = 0x1FFF;

// ---- Other registers -------------------------------------------------------------
constexpr uint32_t rqpktcount(unsigned ep) { return 0x304u + 8u * (ep - 1u); }  // host mode
inline constexpr uint32_t RXDPKTBUFDIS = 0x340;  // 16, bit n = 1 disables double buffering of EPn
inline constexpr uint32_t TXDPKTBUFDIS = 0x342;  // 16
inline constexpr uint32_t EPC = 0x400;
inline constexpr uint32_t EPCRIS = 0x404;
inline constexpr uint32_t EPCIM = 0x408;
inline constexpr uint32_t EPCISC = 0x40C;
inline constexpr uint32_t DRRIS = 0x410;
inline constexpr uint32_t DRIM = 0x414;
inline constexpr uint32_t DRISC = 0x418;  // W1C
inline constexpr uint32_t GPCS = 0x41C;
inline constexpr uint32_t VDC = 0x430;
inline constexpr uint32_t VDCRIS = 0x434;
inline constexpr uint32_t VDCIM = 0x438;
inline constexpr uint32_t VDCISC = 0x43C;
inline constexpr uint32_t IDVRIS = 0x444;
inline constexpr uint32_t IDVIM = 0x448;
inline constexpr uint32_t IDVISC = 0x44C;
inline constexpr uint32_t DMASEL = 0x450;
inline constexpr uint32_t PP = 0xFC0;

inline constexpr uint32_t DR_RESUME = 1u << 0;  // DRRIS / DRIM / DRISC
inline constexpr uint32_t GPCS_DEVMOD = 1u << 0;
inline constexpr uint32_t GPCS_DEVMODOTG = 1u << 1;
inline constexpr uint32_t VDC_VBDEN = 1u << 0;
inline constexpr uint32_t PP_TYPE_MASK = 0xF;
inline constexpr uint32_t PP_PHY = 1u << 4;
inline constexpr uint32_t PP_USB_SHIFT = 6, PP_USB_MASK = 0x3u << 6;  // 1 device, 2 host, 3 OTG
inline constexpr uint32_t PP_ECNT_SHIFT = 8, PP_ECNT_MASK = 0xFFu << 8;

// Size of the register block mapped on the bus.
inline constexpr uint32_t BLOCK_SIZE = 0x1000;

}  // namespace hw::usb
