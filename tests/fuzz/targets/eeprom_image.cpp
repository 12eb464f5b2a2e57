// The EEPROM image a board starts from (the persisted bit rates of CAN0,
// UART0, UART1 and UART7 in words 0-3, the rest): the input, padded erased.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_board.h"
#include "hw/regs_eeprom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/qlrt-fuzz-eeprom-" + std::to_string(::getpid()) + ".img";
    std::string image(hw::eeprom::BYTES, '\xFF');
    image.replace(0, size < image.size() ? size : image.size(), reinterpret_cast<const char*>(data),
                  size < image.size() ? size : image.size());
    ::unlink(path.c_str());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    {
        sim::BoardOptions o;
        o.eeprom_image = path;
        fuzz::FreshBoard b(o);
        b.send("UART1.Status.");
        b.send("CANBus.Status.");
        b.send("EEPROM.R16Add=0.");
        b.check_after(true);
    }
    ::unlink(path.c_str());
    return 0;
}
