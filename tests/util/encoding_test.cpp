/*
 * Checks the letter encoding. Each byte becomes two letters from a..p, high nibble first, so 0x0F
 * gives "ap" and 0x10 gives "ba". Encoded text sorts the same way as the bytes, and decoding
 * refuses odd lengths and any character outside a..p.
 */
#include "util/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace Qelvaris::Util;
using ::testing::ThrowsMessage;

namespace {

TEST(LetterEncoding, EveryByteValue) {
    std::vector<uint8_t> all(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    const std::string text = apEncodeToString(all.data(), all.size());
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 2), "aa");
    EXPECT_EQ(text.substr(2 * 0x0F, 2), "ap");
    EXPECT_EQ(text.substr(2 * 0x10, 2), "ba");
    EXPECT_EQ(text.substr(2 * 0xF0, 2), "pa");
    EXPECT_EQ(text.substr(2 * 0xFF, 2), "pp");
    // Letter pairs rise with the byte value, so comparing encoded strings keeps byte order.
    for (int b = 1; b < 256; ++b) EXPECT_LT(text.substr(2 * (b - 1), 2), text.substr(2 * b, 2)) << b;
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(apDecodeToVector(text), all);
}

TEST(LetterEncoding, FloatBytesHighNibbleFirst) {
    const float one = 1.0f;  // bytes 00 00 80 3f in memory
    uint8_t bytes[4];
    std::memcpy(bytes, &one, 4);
    // Worked example: 0x80 has high nibble 8 giving 'i' and low nibble 0 giving 'a'; 0x3f gives
    // 'd' then 'p'.
    EXPECT_EQ(apEncodeToString(bytes, 4), "aaaaiadp");
    EXPECT_EQ(apEncodeToString(nullptr, 0), "");
    EXPECT_TRUE(apDecodeToVector("").empty());
}

TEST(LetterEncoding, DecoderRefusesForeignText) {
    // The cases sit just outside the range on each side ('`' comes before 'a', 'q' after 'p') and
    // add upper case, a digit, a zero byte and a high byte.
    const std::pair<std::string, const char*> cases[] = {
        {"a", "Letter-encoded text has an odd length"},
        {"aaa", "Letter-encoded text has an odd length"},
        {"aq", "Letter-encoded text holds a character outside a..p"},
        {"Aa", "Letter-encoded text holds a character outside a..p"},
        {"a`", "Letter-encoded text holds a character outside a..p"},
        {"a1", "Letter-encoded text holds a character outside a..p"},
        {std::string("a\0", 2), "Letter-encoded text holds a character outside a..p"},
        {"aa\377a", "Letter-encoded text holds a character outside a..p"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_THAT([&text = text] { apDecodeToVector(text); }, ThrowsMessage<std::runtime_error>(message)) << text;
    }
}

}  // namespace
