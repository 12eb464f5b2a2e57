// The frame ring shared by the CAN transmit and receive queues.
#include <gtest/gtest.h>

#include <vector>

#include "frame_ring.h"

namespace {

constexpr BYTE kSize = 5;
struct Rec {
    int v;
};

class Ring : public ::testing::Test {
protected:
    Rec slots[kSize]{};
    volatile BYTE in = 0, out = 0;
    FrameRing<Rec, kSize> ring{slots, &in, &out};

    std::vector<int> drain() {
        std::vector<int> got;
        Rec r{};
        while (ring.take(r)) got.push_back(r.v);
        return got;
    }
};

// At most size - 1 records wait; one more is refused and the waiting ones
// stay intact, in order, across the wrap of both indices.
TEST_F(Ring, FullRingRefusesTheNewestAndKeepsTheRest) {
    for (BYTE start : {0, 1, 3, 4}) {
        in = start;
        out = start;
        for (int v = 1; v <= kSize - 1; ++v) ASSERT_TRUE(ring.push({v})) << int(start);
        EXPECT_TRUE(ring.full());
        EXPECT_EQ(ring.pending(), kSize - 1);
        EXPECT_FALSE(ring.push({99})) << int(start);
        EXPECT_EQ(ring.front().v, 1);
        EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3, 4})) << int(start);
        EXPECT_TRUE(ring.empty());
        EXPECT_EQ(in, out);
    }
}

TEST_F(Ring, IndicesRunFromZeroToSizeLessOne) {
    std::vector<int> got;
    for (int v = 0; v < 3 * kSize; ++v) {
        ASSERT_TRUE(ring.push({v}));
        EXPECT_LT(in, kSize);
        Rec r{};
        ASSERT_TRUE(ring.take(r));
        got.push_back(r.v);
        EXPECT_LT(out, kSize);
    }
    EXPECT_EQ(got.size(), 3u * kSize);
    for (int v = 0; v < 3 * kSize; ++v) EXPECT_EQ(got[v], v);
}

TEST_F(Ring, ClearEmptiesBothIndices) {
    in = 3;
    out = 1;
    EXPECT_EQ(ring.pending(), 2);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    Rec r{};
    EXPECT_FALSE(ring.take(r));
}

}  // namespace
