#pragma once
// Caller text repeated in an error message is cut to kQuoteLimit bytes: a name or address of many
// megabytes must not come back as an error of the same size.
#include <cstddef>
#include <string>
#include <string_view>

namespace vellor {

inline constexpr std::size_t kQuoteLimit = 200;

// At most `bytes` bytes of `s`, never ending inside a UTF-8 sequence.
inline std::string_view utf8_prefix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
    return s.substr(0, bytes);
}

// At most kQuoteLimit bytes of `s`, cut before a UTF-8 sequence, with an ellipsis when cut.
inline std::string clipped(std::string_view s) {
    if (s.size() <= kQuoteLimit) return std::string(s);
    return std::string(utf8_prefix(s, kQuoteLimit)) + "\u2026";
}

}  // namespace vellor
