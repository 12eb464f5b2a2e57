/*
 * Checks the descriptors a USB device returns while it is being enumerated and fills
 * UsbHost::Descriptors from them. Each check returns an empty string on success, or a message
 * about the first problem it meets. Order matters: the full device check compares against the
 * bytes stored by the short one, check_configuration against a header read earlier, and
 * check_languages draws on string indexes that both have stored. A failed configuration check can
 * leave desc_ partly filled, so its contents count only after an empty result.
 */
#include "sim/usb_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sim::usb_desc {

namespace {

// Descriptor types
constexpr uint8_t kDevice = 1, kConfiguration = 2, kString = 3, kInterface = 4, kEndpoint = 5, kDeviceQualifier = 6,
                  kInterfaceAssociation = 11, kCsInterface = 0x24;
constexpr uint8_t kCdcClass = 0x02, kAcmSubclass = 0x02, kCdcDataClass = 0x0A;
constexpr uint16_t kLangEnUs = 0x0409;

// Skips the length and type bytes, then converts one little-endian 16-bit unit at a time. The unit
// 0x00E9 becomes the two bytes 0xC3 0xA9.
std::string utf16_to_utf8(const std::vector<uint8_t>& d) {
    std::string out;
    for (size_t i = 2; i + 1 < d.size(); i += 2) {
        const unsigned c = d[i] | d[i + 1] << 8;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Units from 0x800 up take three bytes: 0x20AC becomes 0xE2 0x82 0xAC.
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

std::string fmt(const char* f, unsigned a, unsigned b, unsigned c) {
    // snprintf cuts longer text to 199 characters, and arguments the format does not use are
    // ignored. The format may only hold conversions for unsigned values.
    char buf[200];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

std::string check_device(const std::vector<uint8_t>& d, bool full, UsbHost::Descriptors& desc_) {
    // The short read ends with bMaxPacketSize0 at offset 7, which is what a host needs before it
    // can read the rest.
    const size_t want = full ? 18 : 8;
    if (d.size() != want) {
        return fmt("device descriptor: %u bytes for a wLength of %u", static_cast<unsigned>(d.size()),
                   static_cast<unsigned>(want));
    }
    if (d[0] != 18) return fmt("device descriptor: bLength %u, not 18", d[0]);
    if (d[1] != kDevice) return fmt("device descriptor: bDescriptorType %u, not 1", d[1]);
    const uint16_t bcd = le16(d, 2);
    if (bcd != 0x0100 && bcd != 0x0110 && bcd != 0x0200) return fmt("device descriptor: bcdUSB 0x%04X", bcd);
    if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64) return fmt("device descriptor: bMaxPacketSize0 %u", d[7]);
    if (!full) {
        // Only the raw bytes are kept here, for the full read to be compared with; the decoded
        // fields wait for that read.
        desc_.device = d;
        return {};
    }
    // Compares as many bytes as are stored, so with nothing stored the test passes.
    if (!std::equal(desc_.device.begin(), desc_.device.end(), d.begin()))
        return "device descriptor: the first 8 bytes differ between reads";
    const uint8_t cls = d[4], sub = d[5], proto = d[6];
    const bool cdc = cls == kCdcClass && sub == 0 && proto == 0;
    // Three class triples are accepted: CDC at device level, the one for interface associations
    // (0xEF/0x02/0x01), and class 0, which leaves the class to the interfaces.
    const bool iad = cls == 0xEF && sub == 0x02 && proto == 0x01;
    if (!cdc && !iad && cls != 0) return fmt("device descriptor: class 0x%02X/0x%02X/0x%02X", cls, sub, proto);
    if (d[17] < 1) return "device descriptor: bNumConfigurations is 0";
    // Stored only after all the tests above, so a rejected full descriptor leaves the earlier
    // values alone.
    desc_.device = d;
    desc_.usb_version = bcd;
    desc_.device_class = cls;
    desc_.ep0_max_packet = d[7];
    desc_.vid = le16(d, 8);
    desc_.pid = le16(d, 10);
    desc_.device_version = le16(d, 12);
    desc_.manufacturer = d[14];
    desc_.product = d[15];
    desc_.serial = d[16];
    return {};
}

// Works in two stages: a walk along the chained descriptors checks them one by one and builds
// desc_.interfaces, then cross-checks pick out the CDC ACM interface pair. The head must be the 9
// bytes that check_configuration_header accepted, since c being at least that long is what makes
// c[4] to c[8] readable. Interfaces are appended, so the list has to be empty on entry.
std::string check_configuration(const std::vector<uint8_t>& c, const std::vector<uint8_t>& head,
                                UsbHost::Descriptors& desc_) {
    using Interface = UsbHost::Interface;
    using Endpoint = UsbHost::Endpoint;
    auto bad = [](const std::string& why) { return "configuration descriptor: " + why; };
    if (c.size() < head.size() || !std::equal(head.begin(), head.end(), c.begin()))
        return bad("header differs between reads");
    const uint8_t num_interfaces = c[4];
    desc_.configuration = c;
    desc_.configuration_value = c[5];
    desc_.configuration_string = c[6];
    desc_.attributes = c[7];
    desc_.self_powered = (c[7] & 0x40) != 0;
    desc_.remote_wakeup = (c[7] & 0x20) != 0;
    // The field counts in units of 2 mA, so 50 means 100 mA.
    desc_.max_power_ma = c[8] * 2u;
    if (!(c[7] & 0x80) || (c[7] & 0x1F))
        return bad(fmt("bmAttributes 0x%02X (bit 7 must be set, bits 4-0 clear)", c[7]));

    // Gathers the CDC functional descriptors over the whole configuration, not per interface; they
    // are judged after the walk.
    struct Functional {
        bool header = false, acm = false, uni = false, call = false;
        uint8_t master = 0, slave = 0, call_data = 0;
        bool first_seen = false;
    } f;
    // The direction bit is part of the address, so 0x01 and 0x81 are different endpoints and may
    // both appear.
    std::set<uint8_t> endpoint_addresses;
    Interface* cur = nullptr;
    size_t expected_eps = 0;
    // Runs when the next interface descriptor arrives and once more after the walk, because an
    // interface's endpoints are complete only then. Before the first interface it does nothing.
    auto close_interface = [&]() -> std::string {
        if (cur && cur->endpoints.size() != expected_eps)
            return bad(fmt("interface %u declares %u endpoints and has %u", cur->number,
                           static_cast<unsigned>(expected_eps), static_cast<unsigned>(cur->endpoints.size())));
        return {};
    };
    // The walk starts behind the 9-byte configuration header and moves on by each descriptor's own
    // length.
    for (size_t i = 9; i < c.size();) {
        const uint8_t len = c[i];
        // A length of at least 2 keeps the type byte inside the descriptor and the loop moving; a
        // length of 0 would never advance.
        if (len < 2 || i + len > c.size())
            return bad(fmt("descriptor at offset %u has bLength %u and runs past wTotalLength",
                           static_cast<unsigned>(i), len));
        const uint8_t type = c[i + 1];
        const std::vector<uint8_t> d(c.begin() + static_cast<long>(i), c.begin() + static_cast<long>(i + len));
        if (type == kInterface) {
            if (len != 9) return bad(fmt("interface descriptor of %u bytes", len));
            if (std::string e = close_interface(); !e.empty()) return e;
            desc_.interfaces.push_back(Interface{d[2], d[3], d[5], d[6], d[7], d[8], {}});
            // push_back may move the vector's elements, so the pointer is taken again after every
            // insertion.
            cur = &desc_.interfaces.back();
            // The declared endpoint count is kept aside for close_interface and not stored in the
            // interface.
            expected_eps = d[4];
        } else if (type == kEndpoint) {
            if (len != 7) return bad(fmt("endpoint descriptor of %u bytes", len));
            if (!cur) return bad("endpoint descriptor before any interface");
            const Endpoint e{d[2], d[3], le16(d, 4), d[6]};
            // Bits 4 to 6 are reserved and number 0 belongs to the control pipe, so 0x81 passes
            // while 0x91 and 0x80 do not.
            if ((e.address & 0x70) || (e.address & 0x0F) == 0) return bad(fmt("endpoint address 0x%02X", e.address));
            if (!endpoint_addresses.insert(e.address).second)
                return bad(fmt("endpoint 0x%02X appears twice", e.address));
            // The low two bits give the transfer type: 0 control, 1 isochronous, 2 bulk, 3
            // interrupt.
            const unsigned xfer = e.attributes & 3;
            if (xfer == 0) return bad(fmt("endpoint 0x%02X is a control endpoint", e.address));
            if (xfer == 2 && e.max_packet != 8 && e.max_packet != 16 && e.max_packet != 32 && e.max_packet != 64)
                return bad(fmt("bulk endpoint 0x%02X has wMaxPacketSize %u", e.address, e.max_packet));
            if (xfer == 3 && (e.max_packet == 0 || e.max_packet > 64 || e.interval == 0))
                return bad(fmt("interrupt endpoint 0x%02X has wMaxPacketSize %u, bInterval %u", e.address, e.max_packet,
                               e.interval));
            // Isochronous endpoints are exempt because they use the higher bits for
            // synchronisation and usage.
            if (xfer != 1 && (e.attributes & 0xFC))
                return bad(fmt("endpoint 0x%02X has bmAttributes 0x%02X", e.address, e.attributes));
            cur->endpoints.push_back(e);
        } else if (type == kCsInterface) {
            if (!cur || cur->cls != kCdcClass) return bad("CDC functional descriptor outside a CDC interface");
            if (len < 3) return bad("CDC functional descriptor of 2 bytes");
            const uint8_t sub = d[2];
            // The flag covers the whole configuration, so only the very first functional
            // descriptor has to be the header.
            if (!f.first_seen && sub != 0x00) return bad("the CDC header functional descriptor does not come first");
            f.first_seen = true;
            switch (sub) {
                case 0x00:
                    if (len != 5) return bad(fmt("CDC header functional descriptor of %u bytes", len));
                    f.header = true;
                    break;
                case 0x01:
                    if (len != 5) return bad(fmt("CDC call management descriptor of %u bytes", len));
                    f.call = true;
                    f.call_data = d[4];
                    break;
                case 0x02:
                    if (len != 4) return bad(fmt("CDC ACM descriptor of %u bytes", len));
                    f.acm = true;
                    desc_.acm_capabilities = d[3];
                    break;
                case 0x06:
                    // A union may list several subordinates; 5 bytes is the shortest with one, and
                    // only the first is used.
                    if (len < 5) return bad(fmt("CDC union descriptor of %u bytes", len));
                    f.uni = true;
                    f.master = d[3];
                    f.slave = d[4];
                    break;
                // Other subtypes are accepted without being interpreted.
                default: break;
            }
        } else if (type == kInterfaceAssociation) {
            // Only the length is checked; the interface pairing is taken from the union descriptor
            // instead.
            if (len != 8) return bad(fmt("interface association descriptor of %u bytes", len));
        } else if (type == kDevice || type == kConfiguration || type == kString) {
            return bad(fmt("a descriptor of type %u inside the configuration", type));
        }
        // Types not named above reach this point too and are skipped by their length.
        i += len;
    }
    if (std::string e = close_interface(); !e.empty()) return e;

    // Alternate settings share an interface number, so the set counts an interface once however
    // many alternates it has.
    std::set<uint8_t> numbers;
    for (const Interface& in : desc_.interfaces)
        if (in.alternate == 0) numbers.insert(in.number);
    if (numbers.size() != num_interfaces)
        return bad(fmt("bNumInterfaces %u, but %u interfaces are described", num_interfaces,
                       static_cast<unsigned>(numbers.size())));

    // Returns null when no interface has that number with alternate setting 0, which the caller
    // must test for.
    auto find = [&](uint8_t number) -> const Interface* {
        for (const Interface& in : desc_.interfaces)
            if (in.number == number && in.alternate == 0) return &in;
        return nullptr;
    };
    const Interface* comm = nullptr;
    // If several interfaces match, the last one is used.
    for (const Interface& in : desc_.interfaces)
        if (in.alternate == 0 && in.cls == kCdcClass && in.subclass == kAcmSubclass) comm = &in;
    if (!comm) return bad("no CDC ACM communication interface");
    if (!f.header || !f.acm || !f.uni) return bad("the CDC header, ACM or union functional descriptor is missing");
    if (f.master != comm->number) return bad(fmt("the union's master is interface %u, not %u", f.master, comm->number));
    const Interface* data = find(f.slave);
    if (!data || data->cls != kCdcDataClass)
        return bad(fmt("the union's subordinate %u is not a CDC data interface", f.slave));
    // Call management is optional, but when present it must name the same data interface as the
    // union.
    if (f.call && f.call_data != data->number)
        return bad(fmt("call management names data interface %u, not %u", f.call_data, data->number));
    // The size test comes first, as it guards the two uses of endpoints[0].
    if (comm->endpoints.size() != 1 || (comm->endpoints[0].attributes & 3) != 3 || !(comm->endpoints[0].address & 0x80))
        return bad("the communication interface needs one interrupt IN endpoint");
    desc_.notify = comm->endpoints[0];
    // Sorts the endpoints by direction. Two of the same direction overwrite one slot and leave the
    // other unset, which the address test below catches, since the walk has already refused
    // endpoint number 0.
    for (const Endpoint& e : data->endpoints) {
        if ((e.attributes & 3) != 2) return bad(fmt("data interface endpoint 0x%02X is not bulk", e.address));
        if (e.address & 0x80) desc_.bulk_in = e;
        else desc_.bulk_out = e;
    }
    if (data->endpoints.size() != 2 || !desc_.bulk_in.address || !desc_.bulk_out.address)
        return bad("the data interface needs one bulk IN and one bulk OUT endpoint");
    desc_.comm_interface = comm->number;
    desc_.data_interface = data->number;
    return {};
}

std::string check_qualifier(const std::vector<uint8_t>& q) {
    // The size is tested first so that the byte reads stay in range; the remaining fields are not
    // examined.
    if (q.size() != 10 || q[0] != 10 || q[1] != kDeviceQualifier)
        return "device qualifier descriptor: bLength or type is wrong";
    return {};
}

std::string check_configuration_header(const std::vector<uint8_t>& h) {
    // wTotalLength includes this 9-byte header, so a smaller value cannot be right.
    if (h.size() != 9 || h[0] != 9 || h[1] != kConfiguration || le16(h, 2) < 9)
        return "configuration descriptor header: bLength, type or wTotalLength is wrong";
    return {};
}

std::string check_languages(const std::vector<uint8_t>& d, UsbHost::Descriptors& desc_, std::vector<uint8_t>& named) {
    // Two header bytes plus two per language make the length even, and 4 bytes is the least that
    // holds one language.
    if (d.size() < 4 || d[0] != d.size() || (d[0] & 1) || d[1] != kString)
        return "string descriptor 0: bLength, type or the language list is wrong";
    // The first language listed is the fallback; US English wins wherever it stands in the list.
    desc_.language = le16(d, 2);
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        if (le16(d, i) == kLangEnUs) desc_.language = kLangEnUs;
    // The set removes duplicates and sorts, and index 0 means no string. Indexes 1, 2, 3, 0 and an
    // interface string 2 leave 1, 2, 3 to be fetched.
    std::set<uint8_t> indexes{desc_.manufacturer, desc_.product, desc_.serial, desc_.configuration_string};
    for (const UsbHost::Interface& in : desc_.interfaces) indexes.insert(in.string);
    indexes.erase(0);
    named.assign(indexes.begin(), indexes.end());
    return {};
}

std::string check_string(uint8_t index, const std::vector<uint8_t>& d, UsbHost::Descriptors& desc_) {
    // The text comes in 16-bit units, so an odd length is refused. A descriptor of just the two
    // header bytes passes and stores an empty string.
    if (d.size() < 2 || d[0] != d.size() || (d[0] & 1) || d[1] != kString)
        return fmt("string descriptor %u: bLength %u, type %u for %u bytes received", index, d.empty() ? 0 : d[0],
                   d.size() > 1 ? d[1] : 0) +
               fmt(" (%u)", static_cast<unsigned>(d.size()));
    desc_.strings[index] = utf16_to_utf8(d);
    return {};
}

}  // namespace sim::usb_desc
