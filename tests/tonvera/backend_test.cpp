/*
 * Checks how engine device records become Device values: text cleanup, absent ids and the range of
 * the type code. Hand-made records cover the conversion without hardware, and the last test asks
 * the real engine for its list.
 */
#include <gtest/gtest.h>

#include "raw_params.h"
#include "tonvera/backend.h"

namespace {

using tonvera::backend::Device;
using tonvera::backend::to_device;

// The engine's own init runs first, so a test sets just the fields it is about.
transcribe_backend_device record(int32_t type) {
    transcribe_backend_device r;
    transcribe_backend_device_init(&r);
    r.type = type;
    return r;
}

TEST(DeviceRecord, TextsAndNumbers) {
    transcribe_backend_device r = record(1);
    r.name = "Vulkan0";
    // 0xFF is never valid in UTF-8; it must arrive as U+FFFD, the bytes EF BF BD.
    r.description = "GPU \xFF";
    r.kind = "vulkan";
    r.device_id = "0000:01:00.0";
    // Sizes above 4 GiB would show a cut to 32 bits.
    r.memory_total = 8ull << 30;
    r.memory_free = 6ull << 30;
    const Device device = to_device(2, r);
    EXPECT_EQ(device.index, 2u);
    EXPECT_EQ(device.name, "Vulkan0");
    EXPECT_EQ(device.description, "GPU \xEF\xBF\xBD");
    EXPECT_EQ(device.kind, "vulkan");
    EXPECT_EQ(device.device_id, "0000:01:00.0");
    EXPECT_EQ(device.memory_total, 8ull << 30);
    EXPECT_EQ(device.memory_free, 6ull << 30);
    EXPECT_EQ(device.device_type, 1);
}

TEST(DeviceRecord, NullAndEmptyTexts) {
    transcribe_backend_device r = record(0);
    const Device nulls = to_device(0, r);
    EXPECT_EQ(nulls.name, "");
    EXPECT_EQ(nulls.kind, "");
    EXPECT_EQ(nulls.device_id, std::nullopt);
    // An empty id counts as absent, like null, whereas a null name or kind becomes an empty
    // string.
    r.device_id = "";
    EXPECT_EQ(to_device(0, r).device_id, std::nullopt);
}

TEST(DeviceRecord, TypesOutsideTheEnginesRangeBecomeFour) {
    struct Case {
        int32_t engine;
        int32_t stored;
    };
    // Both sides of the range fold to 4: 7 above and -1 below.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 4}, {-1, 4}};
    for (const Case& c : cases) EXPECT_EQ(to_device(0, record(c.engine)).device_type, c.stored) << c.engine;
}

TEST(Devices, TheEngineListsAtLeastTheCpu) {
    ASSERT_TRUE(tonvera::backend::init_backends_default().ok());
    const std::vector<Device> devices = tonvera::backend::devices();
    ASSERT_FALSE(devices.empty());
    bool cpu = false;
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_TRUE(devices[i].index.has_value());
        EXPECT_FALSE(devices[i].name.empty());
        // The CPU may be at any place in the list.
        cpu = cpu || devices[i].kind == "cpu";
    }
    EXPECT_TRUE(cpu);
}

}  // namespace
