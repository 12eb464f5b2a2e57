// GPIO port registers (offsets from a port base) and the unlock key.
#pragma once
#include <cstdint>

namespace hw::gpio {
inline constexpr uint32_t DATA = 0x000;  // 0x000-0x3FC, address bits 9:2 mask the access
// Mask 0xFF shifted left by 2: all eight pins. For pin 3 alone the offset is 0x08 << 2 = 0x020,
// and a write there leaves the other pins untouched without a read-modify-write.
inline constexpr uint32_t DATA_ALL = 0x3FC;
inline constexpr uint32_t DIR = 0x400;
inline constexpr uint32_t IS = 0x404;
inline constexpr uint32_t IBE = 0x408;
inline constexpr uint32_t IEV = 0x40C;
inline constexpr uint32_t IM = 0x410;
inline constexpr uint32_t RIS = 0x414;
inline constexpr uint32_t MIS = 0x418;
inline constexpr uint32_t ICR = 0x41C;
inline constexpr uint32_t AFSEL = 0x420;
inline constexpr uint32_t DR2R = 0x500;
inline constexpr uint32_t DR4R = 0x504;
inline constexpr uint32_t DR8R = 0x508;
inline constexpr uint32_t ODR = 0x50C;
inline constexpr uint32_t PUR = 0x510;
inline constexpr uint32_t PDR = 0x514;
inline constexpr uint32_t SLR = 0x518;
inline constexpr uint32_t DEN = 0x51C;
inline constexpr uint32_t LOCK = 0x520;
// Accepts writes only after LOCK_KEY has been written to LOCK.
inline constexpr uint32_t CR = 0x524;
inline constexpr uint32_t AMSEL = 0x528;
// Four bits per pin: the function of pin 5 sits in bits 23:20.
inline constexpr uint32_t PCTL = 0x52C;
inline constexpr uint32_t ADCCTL = 0x530;
inline constexpr uint32_t DMACTL = 0x534;
inline constexpr uint32_t LOCK_KEY = 0x4C4F434Bu;
}  // namespace hw::gpio
