/*
 * Builds icon files in memory for the tests. Little-endian helpers write the fields, encode_png
 * uses libpng's simplified write API, and solid fills an RGBA buffer. make_ico writes the file
 * header, then one directory entry per image, then the image bytes in the same order. make_dib
 * writes a header, a bottom-up colour section and a 1-bit AND mask, all in the layout icons use.
 */
#pragma once
// Small .ico files made in the tests: PNG-stored and DIB-stored images.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>

namespace vellor::testing {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: the low byte is written first.
inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// RGBA rows top to bottom -> PNG.
inline Bytes encode_png(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, with a null buffer, only stores the required size in `size`. The second call
    // writes into a buffer of that size, and the resize trims to the final length.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png");
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png");
    out.resize(size);
    return out;
}

// Repeats one RGBA quadruple for w × h pixels, row-major.
inline Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Bytes px;
    for (std::uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, a});
    return px;
}

struct IcoImage {
    std::uint32_t width, height;
    std::uint16_t bits;
    Bytes data;
};

// The header is reserved 0, type 1 and the image count, followed by one 16-byte entry per image. A
// width or height of 256 or more is stored as 0.
inline Bytes make_ico(const std::vector<IcoImage>& images) {
    Bytes out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(images.size()));
    // The image data starts after the 6-byte header and all the entries: two images give 6 + 32 =
    // 38.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& img : images) {
        out.push_back(img.width >= 256 ? 0 : static_cast<std::uint8_t>(img.width));
        out.push_back(img.height >= 256 ? 0 : static_cast<std::uint8_t>(img.height));
        // Colour count and reserved byte are both 0, and the plane count is 1.
        out.push_back(0);
        out.push_back(0);
        put16(out, 1);
        put16(out, img.bits);
        put32(out, static_cast<std::uint32_t>(img.data.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(img.data.size());
    }
    for (const auto& img : images) out.insert(out.end(), img.data.begin(), img.data.end());
    return out;
}

// A DIB as icons store it, bottom-up. `pixel(x, y)` gives BGRA (y from the top); `masked(x, y)` the AND bit.
// bits: 32, 24 or 1 (1: two-colour palette, black and white, pixel's blue byte > 127 picks white).
template <class Pixel, class Masked>
Bytes make_dib(std::uint32_t w, std::uint32_t h, std::uint16_t bits, Pixel pixel, Masked masked) {
    Bytes out;
    // A 40-byte header. The height is doubled because the stored image covers both the colour rows
    // and the mask rows.
    put32(out, 40);
    put32(out, w);
    put32(out, h * 2);
    put16(out, 1);
    put16(out, bits);
    // Six zeroed fields fill the rest of the 40-byte header.
    for (int i = 0; i < 6; ++i) put32(out, 0);
    // The 1-bit palette has two entries, black at index 0 and white at index 1.
    if (bits == 1) {
        put32(out, 0x00000000);
        put32(out, 0x00FFFFFF);
    }
    // Each row is padded to a multiple of 4 bytes. For w = 32, 24 bits give 96 bytes and 1 bit
    // gives 4.
    const std::size_t stride = ((w * bits + 31) / 32) * 4;
    for (std::uint32_t row = 0; row < h; ++row) {
        // Rows are written bottom-up, so the first row stored is y = h − 1.
        const std::uint32_t y = h - 1 - row;
        Bytes line(stride, 0);
        for (std::uint32_t x = 0; x < w; ++x) {
            auto p = pixel(x, y);  // std::array<uint8_t, 4> BGRA
            if (bits == 32) std::memcpy(&line[x * 4], p.data(), 4);
            // 24-bit rows take only the B, G and R bytes, so the alpha byte is dropped.
            if (bits == 24) std::memcpy(&line[x * 3], p.data(), 3);
            if (bits == 1 && p[0] > 127) line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    // The mask has one bit per pixel, padded the same way: w = 32 gives 4 bytes per row.
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint32_t y = h - 1 - row;
        Bytes line(mask_stride, 0);
        for (std::uint32_t x = 0; x < w; ++x)
            if (masked(x, y)) line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

}  // namespace vellor::testing
