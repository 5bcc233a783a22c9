/*
 * Turns an .ico icon group into a top-down RGBA image of a requested size. `load_icon` drives the
 * path: the platform hands over the group's bytes, `parse_icon_directory` splits them into
 * entries, `best_fit` picks one, `decode_icon_image` sends it to libpng or to the bitmap decoder,
 * and `scale` resizes the result when its size differs from the request. Entry spans point into
 * the group's bytes, so those bytes must stay alive until decoding is done. MAX_SIDE bounds every
 * allocation, both decoded and scaled, and no state is shared between calls.
 */
#include "sysicon.h"

#include <algorithm>
#include <cstring>

#include <png.h>

namespace vellor::generated {
// The executable's icon group, written by the asset map generator from shell/resources/icon.ico.
extern const std::span<const std::uint8_t> app_icon_ico;
}  // namespace vellor::generated

namespace vellor::sysicon {

namespace {

// Larger images than any icon size are refused before anything is allocated.
constexpr std::uint32_t MAX_SIDE = 4096;

// Little-endian read of two bytes; callers have already checked that `at + 1` lies inside `d`.
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
// Little-endian read of four bytes; the caller guarantees `at + 3` is in range.
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
           (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Writes `text` only when the caller asked for an error, so every decoder can `return fail(...)`
// in one step.
std::optional<Image> fail(std::string* error, const char* text) {
    if (error) *error = text;
    return std::nullopt;
}

// Compares the fixed eight-byte PNG signature; anything shorter or different is treated as a
// bitmap.
bool is_png(std::span<const std::uint8_t> d) {
    static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return d.size() >= 8 && std::memcmp(d.data(), sig, 8) == 0;
}

// A device-independent bitmap as an .ico stores it: colour rows, then the 1-bit AND mask, bottom-up.
std::optional<Image> decode_dib(std::span<const std::uint8_t> d, std::string* error) {
    // 40 bytes is the smallest header whose fields (size, width, height, depth, compression,
    // colours used) are read below.
    if (d.size() < 40) return fail(error, "bitmap header truncated");
    const std::uint32_t header = u32(d, 0);
    const auto width = static_cast<std::int32_t>(u32(d, 4));
    const auto height2 = static_cast<std::int32_t>(u32(d, 8));
    const std::uint16_t bits = u16(d, 14);
    const std::uint32_t compression = u32(d, 16);
    const std::uint32_t colours_used = u32(d, 32);
    // The palette starts right after the header, so a header longer than the data would put it out
    // of range.
    if (header < 40 || header > d.size()) return fail(error, "bitmap header malformed");
    if (bits == 1) return fail(error, "monochrome icon not supported");
    if (bits != 4 && bits != 8 && bits != 24 && bits != 32) return fail(error, "unsupported bit depth");
    if (compression != 0) return fail(error, "compressed bitmap not supported");
    const bool bottom_up = height2 > 0;
    // Widened to 64 bits before negating, so a stored height of INT32_MIN still yields a positive
    // value.
    const std::int64_t abs_h2 = height2 > 0 ? height2 : -static_cast<std::int64_t>(height2);
    // A stored height of 64 means a 32-row image, since colour rows and mask rows are counted
    // together; below 2 there is no row at all.
    if (width <= 0 || abs_h2 < 2 || static_cast<std::uint32_t>(width) > MAX_SIDE || abs_h2 / 2 > MAX_SIDE)
        return fail(error, "bitmap size out of range");
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(abs_h2 / 2);  // colour and mask share the stored height

    std::size_t palette_size = 0;
    if (bits <= 8) {
        // Zero colours used means a full palette: 16 entries for 4 bits, 256 for 8.
        palette_size = colours_used ? colours_used : (1u << bits);
        if (palette_size > (1u << bits)) return fail(error, "palette too large");
    }
    const std::size_t palette_at = header;
    const std::size_t colour_at = palette_at + palette_size * 4;
    // Rows are padded to 4 bytes. For example, a 5-pixel row at 4 bits needs 20 bits, which rounds
    // up to 4 bytes, and a 32-pixel row at 32 bits is 128 bytes.
    const std::size_t colour_stride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
    const std::size_t mask_at = colour_at + colour_stride * h;
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    // Because `mask_at` lies past the palette and every colour row, this one check keeps all
    // palette and colour reads below inside `d`.
    if (mask_at > d.size()) return fail(error, "bitmap data truncated");
    // A missing or short mask is allowed; the pixels are then taken as opaque.
    const bool has_mask = mask_at + mask_stride * h <= d.size();

    Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        // With a positive stored height the first stored row is the bottom one, so output row `y`
        // reads stored row `h - 1 - y`.
        const std::size_t row = colour_at + colour_stride * (bottom_up ? h - 1 - y : y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t b, g, r, a = 0;
            if (bits == 32) {
                const std::size_t p = row + x * 4;
                b = d[p], g = d[p + 1], r = d[p + 2], a = d[p + 3];
            } else if (bits == 24) {
                const std::size_t p = row + x * 3;
                b = d[p], g = d[p + 1], r = d[p + 2];
            } else {
                // At 4 bits two pixels share a byte and the even pixel sits in the high nibble, so
                // x = 0 reads bits 7..4 and x = 1 reads bits 3..0.
                std::size_t index = bits == 8 ? d[row + x] : ((d[row + x / 2] >> (x % 2 ? 0 : 4)) & 0x0F);
                // The palette may be shorter than the depth allows, so an index past
                // `palette_size` is refused rather than read from pixel data.
                if (index >= palette_size) return fail(error, "palette index out of range");
                const std::size_t p = palette_at + index * 4;
                b = d[p], g = d[p + 1], r = d[p + 2];
            }
            std::uint8_t* out = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            out[0] = r, out[1] = g, out[2] = b, out[3] = a;
            // Only 32-bit images can set this, because the other depths leave `a` at 0; those
            // always go through the mask.
            any_alpha = any_alpha || a != 0;
        }
    }
    if (!any_alpha) {
        // No alpha at all: the AND mask says which pixels are transparent (bit set) or opaque.
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::size_t row = mask_at + mask_stride * (bottom_up ? h - 1 - y : y);
            for (std::uint32_t x = 0; x < w; ++x) {
                // The mask is 1 bit per pixel, most significant bit first, and a set bit means
                // transparent.
                const bool transparent = has_mask && ((d[row + x / 8] >> (7 - x % 8)) & 1);
                img.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = transparent ? 0 : 255;
            }
        }
    }
    return img;
}

// Area average when shrinking, nearest pixel when growing; colour weighted by alpha.
Image scale(const Image& src, std::uint32_t cw, std::uint32_t ch) {
    Image dst;
    dst.width = cw;
    dst.height = ch;
    dst.rgba.resize(static_cast<std::size_t>(cw) * ch * 4);
    for (std::uint32_t dy = 0; dy < ch; ++dy) {
        // The product is taken in 64 bits so that large sides cannot overflow before the division.
        std::uint32_t y0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(dy) * src.height / ch);
        std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(dy + 1) * src.height / ch));
        for (std::uint32_t dx = 0; dx < cw; ++dx) {
            std::uint32_t x0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(dx) * src.width / cw);
            std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(dx + 1) * src.width / cw));
            std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (std::uint32_t y = y0; y < y1; ++y)
                for (std::uint32_t x = x0; x < x1; ++x) {
                    const std::uint8_t* p = &src.rgba[(static_cast<std::size_t>(y) * src.width + x) * 4];
                    // Colour is summed times alpha, so a transparent pixel adds nothing to the
                    // block's colour.
                    r += p[0] * p[3], g += p[1] * p[3], b += p[2] * p[3], a += p[3], ++n;
                }
            std::uint8_t* out = &dst.rgba[(static_cast<std::size_t>(dy) * cw + dx) * 4];
            // Dividing by the summed alpha undoes the weighting. A fully transparent block has no
            // colour to recover and becomes black.
            out[0] = a ? static_cast<std::uint8_t>(r / a) : 0;
            out[1] = a ? static_cast<std::uint8_t>(g / a) : 0;
            out[2] = a ? static_cast<std::uint8_t>(b / a) : 0;
            // Alpha is the plain mean over the block; for example, two pixels with alpha 255 and 0
            // give 127.
            out[3] = static_cast<std::uint8_t>(a / n);
        }
    }
    return dst;
}

}  // namespace

std::span<const std::uint8_t> embedded_icon_group() { return generated::app_icon_ico; }

Platform default_platform() {
    Platform p;
    // Only the two icon metrics are known; every other metric answers 0.
    p.get_system_metrics = [](int metric) { return metric == SM_CXICON || metric == SM_CYICON ? 32 : 0; };
    p.find_icon_group = [](int id) -> std::optional<std::span<const std::uint8_t>> {
        auto ico = embedded_icon_group();
        // Any other resource id, or a build without an icon, reports no group.
        if (id != APP_ICON_GROUP || ico.empty()) return std::nullopt;
        return ico;
    };
    return p;
}

std::optional<std::vector<IconDirEntry>> parse_icon_directory(std::span<const std::uint8_t> ico) {
    // The header must read reserved 0 and type 1; any other type is refused.
    if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return std::nullopt;
    const std::uint16_t count = u16(ico, 4);
    // All `count` 16-byte directory entries must fit after the 6-byte header before any of them is
    // read.
    if (count == 0 || ico.size() < 6 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
    std::vector<IconDirEntry> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        IconDirEntry e;
        // A stored width or height of 0 means 256.
        e.width = ico[at] ? ico[at] : 256;
        e.height = ico[at + 1] ? ico[at + 1] : 256;
        e.bit_count = u16(ico, at + 6);
        // Offset and size are added in 64 bits, so their sum cannot wrap past the bounds check.
        const std::uint64_t size = u32(ico, at + 8), offset = u32(ico, at + 12);
        if (size == 0 || offset + size > ico.size()) return std::nullopt;
        // The entry points into `ico` and copies nothing.
        e.data = ico.subspan(offset, size);
        images.push_back(e);
    }
    return images;
}

// `*largest` relies on `images` being non-empty, which `parse_icon_directory` ensures. Negative
// sizes become huge unsigned values here; `load_icon` rejects them first.
std::size_t best_fit(const std::vector<IconDirEntry>& images, int cx, int cy) {
    auto area = [](const IconDirEntry& e) { return static_cast<std::uint64_t>(e.width) * e.height; };
    auto better = [&](std::size_t candidate, std::size_t current) {
        // Same size: the deeper colour wins.
        if (area(images[candidate]) == area(images[current]))
            return images[candidate].bit_count > images[current].bit_count;
        // Otherwise the earlier entry keeps its place, so among equal size and depth the first one
        // in the directory wins.
        return false;
    };
    std::optional<std::size_t> exact, larger, largest;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto& e = images[i];
        const bool fits = e.width >= static_cast<std::uint32_t>(cx) && e.height >= static_cast<std::uint32_t>(cy);
        if (e.width == static_cast<std::uint32_t>(cx) && e.height == static_cast<std::uint32_t>(cy)) {
            if (!exact || better(i, *exact)) exact = i;
        } else if (fits) {
            // Among larger images the smallest area wins. Asked for 24 x 24 with 16, 32 and 48 on
            // offer, 32 x 32 is chosen.
            if (!larger || area(e) < area(images[*larger]) || better(i, *larger)) larger = i;
        }
        if (!largest || area(e) > area(images[*largest]) || better(i, *largest)) largest = i;
    }
    return exact ? *exact : larger ? *larger : *largest;
}

// Uses libpng's simplified API: the header is read first, so the size check runs before the pixel
// buffer is allocated.
std::optional<Image> decode_png(std::span<const std::uint8_t> png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // The view's own size is passed, so libpng never reads past the entry.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > MAX_SIDE || image.height > MAX_SIDE) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = image.width;
    out.height = image.height;
    // With the format set to RGBA this is width x height x 4 bytes.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for packed rows, which matches `Image`'s layout.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// The format is chosen by the PNG signature alone; every other input goes to the bitmap decoder,
// whose error text is passed on.
std::optional<Image> decode_icon_image(std::span<const std::uint8_t> data, std::string* error) {
    if (is_png(data)) {
        auto img = decode_png(data);
        if (!img) return fail(error, "unreadable PNG image");
        return img;
    }
    return decode_dib(data, error);
}

std::optional<Image> load_icon(const Platform& platform, int id, int cx, int cy) {
    // Sizes below 1 are refused here, which also keeps the unsigned casts further down meaningful.
    if (!platform.find_icon_group || cx < 1 || cy < 1) return std::nullopt;
    auto group = platform.find_icon_group(id);
    if (!group) return std::nullopt;
    auto images = parse_icon_directory(*group);
    if (!images) return std::nullopt;
    auto img = decode_icon_image((*images)[best_fit(*images, cx, cy)].data);
    if (!img) return std::nullopt;
    // A decoded image of the exact size is returned unscaled.
    if (img->width == static_cast<std::uint32_t>(cx) && img->height == static_cast<std::uint32_t>(cy)) return img;
    // Caps the target size so that scaling cannot allocate more than MAX_SIDE squared pixels.
    if (static_cast<std::uint32_t>(cx) > MAX_SIDE || static_cast<std::uint32_t>(cy) > MAX_SIDE) return std::nullopt;
    return scale(*img, static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy));
}

}  // namespace vellor::sysicon
