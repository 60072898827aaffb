/*
 * Implements the letter encoding with a 512-entry table built at compile time, two letters per
 * byte, and a decoder that maps each letter back to a nibble; the string and vector wrappers size
 * their output before calling the raw functions.
 */
#include "util/encoding.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace Qelvaris {
namespace Util {
namespace Encoding {
namespace {

// Entry b holds the two letters of byte b.
constexpr std::array<char, 512> makeLetterTable() {
    std::array<char, 512> table{};
    for (int b = 0; b < 256; ++b) {
        // e.g. byte 0x3c gives 'a' + 3 = 'd' and 'a' + 12 = 'm'.
        table[2 * b] = static_cast<char>('a' + (b >> 4));
        table[2 * b + 1] = static_cast<char>('a' + (b & 15));
    }
    return table;
}
constexpr std::array<char, 512> LETTERS = makeLetterTable();

uint8_t nibble(char letter) {
    // 'p' is 'a' + 15, the largest nibble.
    if (letter < 'a' || letter > 'p') throw std::runtime_error("Letter-encoded text holds a character outside a..p");
    return static_cast<uint8_t>(letter - 'a');
}

}  // namespace

void apEncode(char* out, const uint8_t* in, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &LETTERS[2 * in[i]], 2);
}

void apDecode(uint8_t* out, const char* in, uint64_t n) {
    if (n % 2 != 0) throw std::runtime_error("Letter-encoded text has an odd length");
    for (uint64_t i = 0; i < n / 2; ++i) out[i] = static_cast<uint8_t>(nibble(in[2 * i]) << 4 | nibble(in[2 * i + 1]));
}

}  // namespace Encoding

std::string apEncodeToString(const uint8_t* data, uint64_t n) {
    std::string text(2 * n, '\0');
    Encoding::apEncode(text.data(), data, n);
    return text;
}

std::vector<uint8_t> apDecodeToVector(const std::string& text) {
    // Odd text rounds the size down, but apDecode throws before writing.
    std::vector<uint8_t> bytes(text.size() / 2);
    Encoding::apDecode(bytes.data(), text.data(), text.size());
    return bytes;
}

}  // namespace Util
}  // namespace Qelvaris
