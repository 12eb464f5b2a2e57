// The flash log as the host tools decode it: the input is the start of an
// image (slots of 1 KiB, the record in each slot's first 87 bytes).
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/flash_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    image.resize((size / qlrt::kSlotSize + 1) * qlrt::kSlotSize, 0xFF);
    const std::string header = qlrt::csv_header();
    const auto columns = std::count(header.begin(), header.end(), ',');
    for (unsigned slot : qlrt::used_slots(image.data(), image.size())) {
        const uint8_t* rec = image.data() + size_t(slot) * qlrt::kSlotSize;
        if (qlrt::record_erased(rec)) fuzz::fail("an erased slot listed as used");
        const qlrt::FlashRecord r = qlrt::decode_record(slot, rec);
        if (r.slot != slot) fuzz::fail("a record decoded into another slot");
        const std::string row = qlrt::csv_row(r);
        if (row.empty() || row.back() != '\n') fuzz::fail("a CSV row without its line feed", row);
        if (std::count(row.begin(), row.end(), ',') != columns && r.kind == qlrt::FlashRecord::Kind::Answer)
            fuzz::fail("a CSV row with another number of columns than the header", row);
        if (std::count(row.begin(), row.end(), '\n') != 1) fuzz::fail("a CSV row over two lines", row);
    }
    return 0;
}
