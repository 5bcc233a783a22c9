/*
 * Tests load_default_window_icon. The Platform hooks supply the system icon size and the bytes of
 * an icon group. The loader picks one image, decodes it from PNG or DIB into top-down RGBA and
 * scales it to the system size. The cases cover the choice of image, missing or broken data, alpha
 * and mask handling, rejection of monochrome icons, and the embedded icon group.
 */
#include <gtest/gtest.h>

#include <array>

#include "config.h"
#include "ico_builder.h"
#include "sysicon.h"

namespace vellor {
namespace {

using namespace vellor::testing;

// One colour per size, so the chosen image shows in the pixels.
std::array<std::uint8_t, 3> colour_of(std::uint32_t size) {
    // Red is the size modulo 256 and green is 255 minus that, so each of the six sizes gets a
    // distinct colour; 256 gives red 0 and green 255.
    return {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(255 - size % 256), 0x42};
}

Bytes six_size_icon() {
    std::vector<IcoImage> images;
    for (std::uint32_t s : {16u, 24u, 32u, 48u, 64u, 256u}) {
        auto c = colour_of(s);
        // Alpha 200 lets the checks see that alpha passes through unchanged.
        images.push_back({s, s, 32, encode_png(s, s, solid(s, s, c[0], c[1], c[2], 200))});
    }
    return make_ico(images);
}

// The bytes live in a shared_ptr owned by the lambda, so the span it returns stays valid for as
// long as any copy of the Platform exists. Any metric other than icon width or height returns -1.
// Any group id other than `group` finds nothing.
sysicon::Platform platform_with(Bytes ico, int cx, int cy, int group = sysicon::APP_ICON_GROUP) {
    auto stored = std::make_shared<Bytes>(std::move(ico));
    sysicon::Platform p;
    p.get_system_metrics = [cx, cy](int m) { return m == sysicon::SM_CXICON ? cx : m == sysicon::SM_CYICON ? cy : -1; };
    p.find_icon_group = [stored, group](int id) -> std::optional<std::span<const std::uint8_t>> {
        if (id != group) return std::nullopt;
        return std::span<const std::uint8_t>(*stored);
    };
    return p;
}

std::array<std::uint8_t, 4> pixel(const sysicon::Image& img, std::uint32_t x, std::uint32_t y) {
    // rgba is row-major with 4 bytes per pixel.
    const auto* p = &img.rgba[(y * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// A size of zero or below falls back to 32. Size 40 has no exact image, so the 48 image is scaled
// down, and 300 scales the 256 image up. The images are solid colours, so scaling keeps the
// source's colour, which shows which image was picked.
TEST(DefaultIcon, PicksTheImageForTheSystemSize) {
    struct Case {
        int cx, cy;
        std::uint32_t size, from;
    } cases[] = {
        {32, 32, 32, 32}, {0, 0, 32, 32}, {-5, 0, 32, 32}, {16, 16, 16, 16},
        {48, 48, 48, 48}, {256, 256, 256, 256}, {40, 40, 40, 48}, {300, 300, 300, 256},
    };
    for (const auto& c : cases) {
        auto icon = load_default_window_icon(platform_with(six_size_icon(), c.cx, c.cy));
        ASSERT_TRUE(icon) << c.cx;
        EXPECT_EQ(icon->width, c.size);
        EXPECT_EQ(icon->height, c.size);
        ASSERT_EQ(icon->rgba.size(), std::size_t{c.size} * c.size * 4);
        auto want = colour_of(c.from);
        // Checks both corners and a pixel near the top middle.
        for (auto [x, y] : {std::pair{0u, 0u}, std::pair{c.size - 1, c.size - 1}, std::pair{c.size / 2, 1u}})
            EXPECT_EQ(pixel(*icon, x, y), (std::array<std::uint8_t, 4>{want[0], want[1], want[2], 200}))
                << c.cx << " at " << x << "," << y;
    }
}

// The broken-PNG case sets the system size to 256, so the corrupted image is the one the loader
// chooses. A default Platform has no hooks set at all.
TEST(DefaultIcon, MissingOrBrokenGroupGivesNoIcon) {
    auto good = six_size_icon();
    auto truncated = good;
    truncated.resize(good.size() / 2);
    auto broken_png = good;
    broken_png[good.size() - 30] ^= 0xFF;  // inside the last (256 px) PNG's data
    const std::vector<std::pair<std::string, sysicon::Platform>> cases = {
        {"other group only", platform_with(good, 32, 32, 101)},
        {"not an ico", platform_with(Bytes{'G', 'I', 'F', '8'}, 32, 32)},
        {"empty", platform_with(Bytes{}, 32, 32)},
        {"truncated", platform_with(truncated, 32, 32)},
        {"broken png", platform_with(broken_png, 256, 256)},
        {"no platform", sysicon::Platform{}},
    };
    for (const auto& [name, platform] : cases) EXPECT_FALSE(load_default_window_icon(platform)) << name;

    // The context is built all the same, without an icon.
    auto ctx = build_context(AssetMap{}, platform_with(good, 32, 32, 101));
    EXPECT_FALSE(ctx.default_window_icon);
    EXPECT_EQ(ctx.config.product_name, "Vellor Filters");
}

// Alpha is x × 8 + 1, so column 3 has 25 and column 31 has 249. The BGRA bytes {0,0,255} come out
// as RGBA {255,0,0}. Every mask bit is set, yet no pixel becomes transparent, because the alpha is
// non-zero.
TEST(DefaultIcon, AlphaIsKeptAndOnlyTheByteOrderChanges) {
    // Top row red, bottom row blue, with alpha varying per column; stored bottom-up as BGRA.
    auto dib = make_dib(
        32, 32, 32,
        [](std::uint32_t x, std::uint32_t y) {
            std::uint8_t a = static_cast<std::uint8_t>(x * 8 + 1);
            return y == 0 ? std::array<std::uint8_t, 4>{0, 0, 255, a} : std::array<std::uint8_t, 4>{255, 0, 0, a};
        },
        [](std::uint32_t, std::uint32_t) { return true; });  // mask ignored when alpha exists
    auto icon = load_default_window_icon(platform_with(make_ico({{32, 32, 32, dib}}), 32, 32));
    ASSERT_TRUE(icon);
    EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 1}));
    EXPECT_EQ(pixel(*icon, 31, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 249}));
    EXPECT_EQ(pixel(*icon, 3, 31), (std::array<std::uint8_t, 4>{0, 0, 255, 25}));
    // Row 17 shows that every row below the top one is blue, not just the bottom row.
    EXPECT_EQ(pixel(*icon, 3, 17), (std::array<std::uint8_t, 4>{0, 0, 255, 25}));
}

TEST(DefaultIcon, AllZeroAlphaTakesTransparencyFromTheMask) {
    // Green everywhere, alpha bytes 0; the mask marks the left half transparent.
    auto green = [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{0, 200, 0, 0}; };
    auto left_half = [](std::uint32_t x, std::uint32_t) { return x < 16; };
    // A 24-bit image has no alpha at all, and a 32-bit image here has only zero alpha. Both must
    // take transparency from the mask: a set bit gives alpha 0, a clear bit gives 255.
    for (std::uint16_t bits : {std::uint16_t{32}, std::uint16_t{24}}) {
        auto dib = make_dib(32, 32, bits, green, left_half);
        auto icon = load_default_window_icon(platform_with(make_ico({{32, 32, bits, dib}}), 32, 32));
        ASSERT_TRUE(icon) << bits;
        EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{0, 200, 0, 0})) << bits;
        EXPECT_EQ(pixel(*icon, 15, 31), (std::array<std::uint8_t, 4>{0, 200, 0, 0})) << bits;
        EXPECT_EQ(pixel(*icon, 16, 0), (std::array<std::uint8_t, 4>{0, 200, 0, 255})) << bits;
        EXPECT_EQ(pixel(*icon, 31, 31), (std::array<std::uint8_t, 4>{0, 200, 0, 255})) << bits;
    }
}

TEST(DefaultIcon, MonochromeIconGivesNoIcon) {
    auto dib = make_dib(
        32, 32, 1, [](std::uint32_t x, std::uint32_t) { return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x % 2 ? 255 : 0), 0, 0, 0}; },
        [](std::uint32_t, std::uint32_t) { return false; });
    auto ico = make_ico({{32, 32, 1, dib}});
    std::string error;
    // The directory is parsed directly so that the decode error text can be checked too.
    auto parsed = sysicon::parse_icon_directory(ico);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(sysicon::decode_icon_image((*parsed)[0].data, &error));
    EXPECT_EQ(error, "monochrome icon not supported");
    EXPECT_FALSE(load_default_window_icon(platform_with(ico, 32, 32)));
}

TEST(DefaultIcon, EmbeddedGroupHasTheSixImages) {
    auto ico = sysicon::embedded_icon_group();
    auto images = sysicon::parse_icon_directory(ico);
    ASSERT_TRUE(images);
    std::vector<std::uint32_t> sizes;
    for (const auto& e : *images) {
        sizes.push_back(e.width);
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bit_count, 32);
        ASSERT_GE(e.data.size(), 8u);
        // The byte at index 1 is where a PNG signature puts 'P'.
        EXPECT_EQ(e.data[1], 'P');  // stored as PNG
        auto img = sysicon::decode_icon_image(e.data);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, e.width);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));

    // With only an asset map given, the resulting icon is 32 × 32.
    auto ctx = build_context(AssetMap{});
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    EXPECT_EQ(ctx.default_window_icon->height, 32u);
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
}

}  // namespace
}  // namespace vellor
