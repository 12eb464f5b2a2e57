/*
 * Keeps the map of address ranges to peripherals and decides, for one access, which range it hits
 * and whether it can complete. Regions stay sorted by base and never overlap, so a look-up is a
 * binary search, with a small page cache in front of it. An access is tested for a mapping first,
 * then alignment, then the clock gate, and the first failure becomes the fault text.
 */
#include "sim/bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

void Bus::map(uint32_t base, uint32_t size, Peripheral* p, Gate gate, std::string gate_name) {
    for (const Region& r : regions_) {
        if (uint64_t{base} < uint64_t{r.base} + r.size && uint64_t{r.base} < uint64_t{base} + size) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "bus: 0x%08X-0x%08X is mapped already (0x%08X-0x%08X)", base,
                          unsigned(uint64_t{base} + size - 1), r.base, unsigned(uint64_t{r.base} + r.size - 1));
            throw std::logic_error(buf);
        }
    }
    p->base_ = base;
    regions_.push_back(Region{base, size, p, std::move(gate), std::move(gate_name)});
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.base < b.base; });
    pages_.fill({});  // the regions moved
}

const Bus::Region* Bus::find(uint32_t addr) const {
    const uint32_t page = addr / kPageSize;
    PageSlot& slot = pages_[page % pages_.size()];
    // An unused slot holds page ~0u, which no address can produce (the highest page is 0xFFFFF),
    // so it never matches.
    if (slot.page == page) return slot.region;
    auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                               [](uint32_t a, const Region& r) { return a < r.base; });
    if (it == regions_.begin()) return nullptr;
    --it;
    if (addr - it->base >= it->size) return nullptr;
    // Only a page whose first and last byte both lie in the region is cached, since a hit skips
    // the range test. A region of 0x800 bytes never fills a page, so it takes the search each
    // time.
    if (page * kPageSize >= it->base && page * kPageSize + (kPageSize - 1) - it->base < it->size) slot = {page, &*it};
    return &*it;
}

std::string Bus::describe(const Region& r, uint32_t addr) { return r.p->where(addr - r.base); }

std::string Bus::check(uint32_t addr, unsigned size, bool write) const {
    char buf[256];
    const Region* r = find(addr);
    if (!r) {
        std::snprintf(buf, sizeof buf, "bus fault: %u-bit %s of unmapped address 0x%08X", size * 8,
                      write ? "write" : "read", addr);
        return buf;
    }
    if (addr % size != 0) {
        std::snprintf(buf, sizeof buf, "bus fault: unaligned %u-bit %s of %s", size * 8, write ? "write" : "read",
                      describe(*r, addr).c_str());
        return buf;
    }
    if (r->gate && !r->gate()) {
        std::snprintf(buf, sizeof buf, "bus fault: %s of %s while its clock is off (%s)", write ? "write" : "read",
                      describe(*r, addr).c_str(), r->gate_name.c_str());
        return buf;
    }
    return {};
}

}  // namespace sim
