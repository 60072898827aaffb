// The letter encoding: every byte as two letters 'a'..'p', high nibble
// first, so that binary data travels inside plain text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qelvaris {
namespace Util {
namespace Encoding {

// Writes the 2n letters of the n bytes at `in` to `out`.
void apEncode(char* out, const uint8_t* in, uint64_t n);

// Writes the n / 2 bytes encoded by the n letters at `in` to `out`. Throws
// std::runtime_error, possibly after writing part of `out`, when n is odd
// or a letter lies outside 'a'..'p'.
void apDecode(uint8_t* out, const char* in, uint64_t n);

}  // namespace Encoding

std::string apEncodeToString(const uint8_t* data, uint64_t n);
// Throws as Encoding::apDecode does.
std::vector<uint8_t> apDecodeToVector(const std::string& text);

}  // namespace Util
}  // namespace Qelvaris
