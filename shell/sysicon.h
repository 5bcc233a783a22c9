#pragma once
// Our stand-in for the Windows calls through which the default window icon is read
// (GetSystemMetrics with SM_CXICON/SM_CYICON, LoadImageW of an icon group of the executable).
// Here the executable's icon group is an .ico file compiled in as bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellor::sysicon {

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int APP_ICON_GROUP = 32512;

// What the loader asks of the platform. Tests hand in their own.
struct Platform {
    std::function<int(int metric)> get_system_metrics;
    // The icon group resource `id` of the executable (an .ico file image), or nothing.
    std::function<std::optional<std::span<const std::uint8_t>>(int id)> find_icon_group;
};

// System icon size 32 x 32, and the icon group compiled into the executable (32512 only).
Platform default_platform();

// The .ico compiled into the executable (empty when the build had none).
std::span<const std::uint8_t> embedded_icon_group();

// Pixels as rows from top to bottom, 4 bytes a pixel.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One image of an .ico file: its directory size and where its data lie.
struct IconDirEntry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bit_count = 0;
    std::span<const std::uint8_t> data;
};

// Parses the directory of an .ico file; nothing when it is not one.
std::optional<std::vector<IconDirEntry>> parse_icon_directory(std::span<const std::uint8_t> ico);

// The index of the image that best fits cx x cy: an exact size first, else the smallest larger one,
// else the largest.
std::size_t best_fit(const std::vector<IconDirEntry>& images, int cx, int cy);

// Decodes one image (PNG or DIB) to RGBA rows, top to bottom. Errors: a monochrome (1-bit) image,
// a truncated or malformed image. An image whose alpha bytes are all 0 takes its alpha from its mask.
std::optional<Image> decode_icon_image(std::span<const std::uint8_t> data, std::string* error = nullptr);

// Like LoadImageW(IMAGE_ICON, cx, cy) followed by reading the colour bitmap: picks the best image of
// group `id`, decodes it and scales it to cx x cy. Nothing on any failure.
std::optional<Image> load_icon(const Platform& platform, int id, int cx, int cy);

// PNG to RGBA (libpng); nothing when the bytes are not a readable PNG.
std::optional<Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace vellor::sysicon
