#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/xft_scale.h"

namespace {

TEST(XftScale, ReadsTheDpiEntry) {
    struct Case {
        std::string resources;
        std::optional<double> scale;
    };
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5},
        {"Xft.antialias:\t1\nXft.dpi:\t96\nXft.hinting:\t1\n", 1.0},
        {"Xft.dpi: 120", 1.25},
        {"Xft.dpi:\t192\r\n", 2.0},
        {"Xft.dpi:\t96\nXft.dpi:\t144\n", 1.5},  // the later entry wins
        {"Xft.dpi:\t144\nXft.dpi:\tbig\n", std::nullopt},
        {"", std::nullopt},
        {"Xft.dpix:\t144\n*dpi:\t144\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\t144dpi\n", std::nullopt},
        {"Xft.dpi:\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::xft_scale(c.resources), c.scale) << c.resources;
    }
}

}  // namespace
