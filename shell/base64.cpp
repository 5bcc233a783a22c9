/*
 * Encodes and strictly decodes standard Base64. The encoder sizes its output once and turns every
 * 3 bytes into 4 characters, padding a short tail with "="; the decoder walks groups of 4 and
 * accepts padding only at the end of the final group.
 */
#include "base64.h"

namespace vellor {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; -1 for anything else, "=" included, which is how padding in any other
// position fails.
int decode_char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

void base64_append(std::string& out, const unsigned char* in, std::size_t n) {
    std::size_t start = out.size();
    // Sizing once lets the loops write through a raw pointer; for example, 4 input bytes add 8
    // characters.
    out.resize(start + base64_encoded_size(n));
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One leftover byte carries 8 bits, enough for two characters plus "=="; two leftover bytes
    // carry 16 bits, three characters plus "=".
    if (n - i == 1) {
        unsigned v = unsigned(in[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_append(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // An empty text passes this test and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = decode_char(text[i]), b = decode_char(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12);
        if (last && text[i + 2] == '=' && text[i + 3] == '=') {
            // With "==" only 12 bits arrive; the low 4 bits of b would start a byte that is not
            // there, so any set bit is refused.
            if (b & 15) return std::nullopt;
            out.push_back(char(v >> 16));
            break;
        }
        int c = decode_char(text[i + 2]);
        if (c < 0) return std::nullopt;
        v |= unsigned(c) << 6;
        if (last && text[i + 3] == '=') {
            // Likewise the low 2 bits of c must be zero when a single "=" ends the text.
            if (c & 3) return std::nullopt;
            out.push_back(char(v >> 16));
            out.push_back(char((v >> 8) & 255));
            break;
        }
        int d = decode_char(text[i + 3]);
        if (d < 0) return std::nullopt;
        v |= unsigned(d);
        out.push_back(char(v >> 16));
        out.push_back(char((v >> 8) & 255));
        out.push_back(char(v & 255));
    }
    return out;
}

}  // namespace vellor
