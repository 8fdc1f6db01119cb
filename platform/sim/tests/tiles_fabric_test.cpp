// The fabric arithmetic against the worked values of the M280 timing model.
#include "tiles/fabric.hpp"

#include <gtest/gtest.h>

namespace {

struct MuxCase {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t mux;
};

// Each case pins one signed mux time, such as 0 to 64 at -31, the value the exchange tests take
// for physical tile 64.
TEST(TilesFabric, TimeToMuxWorkedValues) {
    const MuxCase cases[] = {
        {0, 2, -28}, {0, 64, -31}, {0, 1, -25}, {2, 0, -29}, {1440, 0, 112}, {1, 1412, -78},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qor_sim::time_to_mux(c.source, c.destination), c.mux) << c.source << " -> " << c.destination;
    }
}

struct RouteCase {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
};

// In these cases a positive displacement goes with direction 1 and the one negative displacement,
// 1440 to 0 at -47, with direction 2.
TEST(TilesFabric, RouteDisplacementAndDirection) {
    const RouteCase cases[] = {{0, 2, 2, 1}, {0, 1, 5, 1}, {1440, 0, -47, 2}, {1, 1412, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(qor_sim::route_displacement(c.source, c.destination), c.displacement)
            << c.source << " -> " << c.destination;
        EXPECT_EQ(qor_sim::direction(c.source, c.destination), c.direction) << c.source << " -> " << c.destination;
    }
}

TEST(TilesFabric, MuxTimeAndDisplacementStayInTheirRanges) {
    std::int32_t low = 0, high = 0, low_displacement = 0, high_displacement = 0;
    // Sweeps every ordered pair of the 1472 tiles; the expected mux extremes equal the worked
    // values of 1 to 1412 (-78) and 1440 to 0 (112).
    for (std::uint32_t s = 0; s < 1472; ++s) {
        for (std::uint32_t d = 0; d < 1472; ++d) {
            const std::int32_t displacement = qor_sim::route_displacement(s, d);
            low_displacement = std::min(low_displacement, displacement);
            high_displacement = std::max(high_displacement, displacement);
            // A tile's displacement to itself counts toward the displacement range, but its mux
            // time to itself is never checked.
            if (s == d) continue;
            const std::int32_t mux = qor_sim::time_to_mux(s, d);
            low = std::min(low, mux);
            high = std::max(high, mux);
        }
    }
    EXPECT_EQ(low, -78);
    EXPECT_EQ(high, 112);
    EXPECT_EQ(low_displacement, -47);
    EXPECT_EQ(high_displacement, 47);
}

}  // namespace
