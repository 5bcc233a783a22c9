#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellor {

// Encoded length of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of `data[0..n)` to `out`.
void base64_append(std::string& out, const unsigned char* data, std::size_t n);

std::string base64_encode(std::string_view bytes);

// Strict decoder (padding required, no white space); nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vellor
