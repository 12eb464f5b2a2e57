// The virtual USB host's checks of what a device describes, as an operating
// system's USB core and CDC-ACM driver make them: each returns an empty
// string when the descriptor is sound, else what is wrong with it, and fills
// in what it read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb_host.h"

namespace sim::usb_desc {

// printf-style message with up to three unsigned values.
std::string fmt(const char* f, unsigned a = 0, unsigned b = 0, unsigned c = 0);
inline uint16_t le16(const std::vector<uint8_t>& d, size_t i) { return static_cast<uint16_t>(d[i] | d[i + 1] << 8); }

// The first 8 bytes (`full` false), then all 18, which must repeat them.
std::string check_device(const std::vector<uint8_t>& d, bool full, UsbHost::Descriptors& out);
std::string check_qualifier(const std::vector<uint8_t>& q);
std::string check_configuration_header(const std::vector<uint8_t>& h);
// The whole configuration, read after its header `head`: interfaces, endpoints
// and the CDC-ACM function.
std::string check_configuration(const std::vector<uint8_t>& c, const std::vector<uint8_t>& head,
                                UsbHost::Descriptors& out);
// String descriptor 0: the language list; picks US English when offered.
// Also lists the string indexes the other descriptors name.
std::string check_languages(const std::vector<uint8_t>& d, UsbHost::Descriptors& out, std::vector<uint8_t>& named);
std::string check_string(uint8_t index, const std::vector<uint8_t>& d, UsbHost::Descriptors& out);

}  // namespace sim::usb_desc
