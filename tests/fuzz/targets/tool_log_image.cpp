// qlrt-log on a flash image file: the input is the file, of any size up to a
// few slots, read as the program reads it (a slot counts when its record area
// is in the file). The CSV holds the
// header and one row per written slot, in slot order, each row beginning with
// its slot and a serial number; a record that does not decode is named on
// standard error, and nothing else is.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

#define main qlrt_log_main
#include "../../../tools/qlrt-log/qlrt_log.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("flash.img", MFD_CLOEXEC);
    if (fd < 0) fuzz::fail("cannot make an image file");
    const std::vector<uint8_t> image(data, data + size);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, image.data(), image.size(), 0) != ssize_t(image.size()))
        fuzz::fail("cannot write the image file");
    Options o;
    o.image = "/proc/self/fd/" + std::to_string(fd);
    int status = -1;
    const toolfuzz::Caught c = toolfuzz::catch_output([&] {
        Sink sink(stdout);
        status = run_image(o, sink);
        sink.report_undecodable();
    });
    if (status != 0) fuzz::fail("an image that fits the flash refused", c.err);

    std::vector<unsigned> written;
    unsigned undecodable = 0;
    for (unsigned k = 0; size_t{k} * qlrt::kSlotSize + qlrt::kRecordSize <= image.size(); ++k) {
        const uint8_t* r = image.data() + size_t{k} * qlrt::kSlotSize;
        bool erased = true;
        for (unsigned i = 0; i < qlrt::kRecordSize; ++i) erased = erased && r[i] == 0xFF;
        if (erased) continue;
        written.push_back(k);
        if (qlrt::decode_record(k, r).kind == qlrt::FlashRecord::Kind::Undecodable) ++undecodable;
    }
    std::vector<std::string> rows;
    for (size_t i = 0; i < c.out.size();) {
        const size_t nl = c.out.find('\n', i);
        if (nl == std::string::npos) fuzz::fail("a CSV row without its line feed", c.out.substr(i));
        rows.push_back(c.out.substr(i, nl - i));
        i = nl + 1;
    }
    if (rows.empty() || rows[0] + "\n" != qlrt::csv_header()) fuzz::fail("a CSV without its header", c.out);
    if (rows.size() != written.size() + 1) fuzz::fail("a CSV with other rows than the written slots", c.out);
    for (size_t i = 0; i < written.size(); ++i) {
        const std::string& row = rows[i + 1];
        const unsigned k = written[i];
        const uint8_t* r = image.data() + size_t{k} * qlrt::kSlotSize;
        const std::string head = std::to_string(k) + "," + std::to_string(r[0] << 8 | r[1]) + ",";
        if (row.rfind(head, 0) != 0) fuzz::fail("a row that is not its slot's record", row);
    }
    if ((undecodable != 0) != !c.err.empty())
        fuzz::fail("undecodable records reported otherwise than there are", c.err);
    if (undecodable && c.err.find(std::to_string(undecodable) + " record") == std::string::npos)
        fuzz::fail("a wrong count of undecodable records", c.err);
    return 0;
}
