/*
 * Exercises the AES counter-mode layer and the formats built on it. Crypto and a CtrState
 * (counter, position within a keystream block, keystream) encrypt and decrypt with the same
 * xcryptBuffer call, checked against the NIST known answers and across split calls. ModelCrypto
 * wraps a payload in a 40-byte header recording a ciphered range, a tag and a fresh IV.
 * TemplateCrypto prefixes 16 IV bytes to enciphered floats or text, and RowAuthenticator tags a
 * list of byte parts under a 32-byte key. Helpers build byte arrays from hex and repeatable
 * pseudo-random bytes.
 */
#include "util/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>

using namespace Qelvaris::Util;
using namespace Qelvaris::Util::Cryptography;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// Parses two hex digits per byte with stoi in base 16; an odd trailing digit is dropped because
// the size is halved down.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Precondition: hex holds at least 2N digits, since exactly N bytes are copied from the parsed
// vector.
template <std::size_t N>
std::array<uint8_t, N> arrayFromHex(const std::string& hex) {
    std::array<uint8_t, N> out{};
    auto bytes = fromHex(hex);
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

// A fixed seed makes the bytes the same on every run; each byte is the low 8 bits of one mt19937
// output.
std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(engine());
    return bytes;
}

// Runs one buffer through a fresh CtrState that starts at iv. Counter mode is its own inverse, so
// this one helper both encrypts and decrypts.
std::vector<uint8_t> xcrypt(const Crypto& crypto, const IV& iv, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out(in.size());
    CtrState state(iv);
    crypto.xcryptBuffer(in.data(), out.data(), in.size(), state);
    return out;
}

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
const Key NIST_KEY = arrayFromHex<16>("2b7e151628aed2a6abf7158809cf4f3c");
// The initial counter block, used as the IV of the CtrState.
const IV NIST_COUNTER = arrayFromHex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::vector<uint8_t> NIST_PLAIN = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> NIST_CIPHER = fromHex(
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");

TEST(CounterMode, KnownAnswersBothWaysAndInPlace) {
    const Crypto crypto(NIST_KEY);
    EXPECT_EQ(xcrypt(crypto, NIST_COUNTER, NIST_PLAIN), NIST_CIPHER);
    EXPECT_EQ(xcrypt(crypto, NIST_COUNTER, NIST_CIPHER), NIST_PLAIN);

    // In place: the input and output pointers alias, which xcryptBuffer must allow.
    std::vector<uint8_t> buffer = NIST_PLAIN;
    CtrState state(NIST_COUNTER);
    crypto.xcryptBuffer(buffer.data(), buffer.data(), buffer.size(), state);
    EXPECT_EQ(buffer, NIST_CIPHER);
    // Four blocks used: the counter went from ...feff to ...ff03.
    EXPECT_EQ(state.counter, arrayFromHex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));
    // 64 bytes are four whole blocks, so no partly used keystream block remains and position is
    // back at 0.
    EXPECT_EQ(state.position, 0u);
}

TEST(CounterMode, SplitCallsGiveTheSameStream) {
    const Crypto crypto(NIST_KEY);
    const std::vector<uint8_t> plain = randomBytes(200, 1);
    const std::vector<uint8_t> whole = xcrypt(crypto, NIST_COUNTER, plain);

    // Piece sizes cross block edges at odd offsets (1 then 15 fills exactly one block, 17 overruns
    // one by a byte) and include zero-length calls; each list sums to 200.
    for (std::vector<std::size_t> pieces :
         {std::vector<std::size_t>{1, 15, 17, 0, 167}, std::vector<std::size_t>{17, 15, 1, 33, 134},
          std::vector<std::size_t>{16, 0, 16, 1, 167}}) {
        std::vector<uint8_t> out(plain.size());
        CtrState state(NIST_COUNTER);
        std::size_t offset = 0;
        for (std::size_t piece : pieces) {
            // This copy lets the test show that a zero-length call leaves counter, position and
            // keystream untouched.
            const CtrState before = state;
            crypto.xcryptBuffer(plain.data() + offset, out.data() + offset, piece, state);
            if (piece == 0) {
                EXPECT_EQ(state.counter, before.counter);
                EXPECT_EQ(state.position, before.position);
                EXPECT_EQ(state.keystream, before.keystream);
            }
            offset += piece;
        }
        ASSERT_EQ(offset, plain.size());
        // Matching one whole call shows that the state carries the unused rest of a keystream
        // block from one call to the next.
        EXPECT_EQ(out, whole) << "pieces starting with " << pieces[0];
    }
}

TEST(CounterMode, CounterWrapsThroughAllSixteenBytes) {
    const Crypto crypto(NIST_KEY);
    IV allOnes;
    allOnes.fill(0xFF);
    // Starting at ff..ff, the increment must carry through all sixteen bytes as one big-endian
    // number: ff..ff, then 00..00, then 00..01.
    CtrState state(allOnes);
    std::vector<uint8_t> stream(32, 0);
    crypto.xcryptBuffer(stream.data(), stream.data(), stream.size(), state);
    IV one{};
    one[15] = 1;
    EXPECT_EQ(state.counter, one) << "ff..ff advanced by two blocks";

    // The second keystream block is AES of the all-zero block: the first
    // block of a stream that starts at zero.
    const std::vector<uint8_t> fromZero = xcrypt(crypto, IV{}, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 16, stream.end()), fromZero);
    EXPECT_NE(std::vector<uint8_t>(stream.begin(), stream.begin() + 16), fromZero);
}

TEST(Crypto, TextKeyMustHoldExactlySixteenBytes) {
    const std::string withNul("\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c", 16);
    // The text constructor must take its 16 characters as raw key bytes; the explicit length keeps
    // std::string from stopping at a zero byte.
    EXPECT_EQ(xcrypt(Crypto(withNul), NIST_COUNTER, NIST_PLAIN), NIST_CIPHER);

    // A zero byte inside the text counts as a key byte, not as the end.
    const std::string nulInside("abc\0defghijklmno", 16);
    EXPECT_NO_THROW(Crypto{nulInside});
    // Keys that are too short and too long are both refused, with the same message.
    for (std::size_t size : {0, 15, 17}) {
        EXPECT_THAT([size] { Crypto(std::string(size, 'k')); },
                    ThrowsMessage<std::runtime_error>("Encryption key must be 16 bytes"));
    }
}

TEST(Crypto, GeneratedIVsDiffer) {
    const Crypto first(NIST_KEY);
    const Crypto second(NIST_KEY);
    IV a, b, c;
    // Two draws from one object and one from a second object with the same key must all differ, so
    // the IV is not a fixed function of the key.
    first.generateIV(a);
    first.generateIV(b);
    second.generateIV(c);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
}

TEST(Sha256, StandardDigests) {
    std::string hex;
    // The string overload writes lower-case hex.
    sha256("", hex);
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha256("abc", hex);
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Digest digest;
    // The Digest overload gives the raw 32 bytes.
    Cryptography::sha256("abc", digest);
    EXPECT_EQ(digest, (arrayFromHex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
    // Embedded NUL bytes are part of the text.
    Digest withNul;
    // The explicit length 4 keeps the trailing zero byte in the hashed text.
    Cryptography::sha256(std::string("abc\0", 4), withNul);
    EXPECT_NE(withNul, digest);
}

// ---- Model containers -------------------------------------------------------

Tag makeTag(uint8_t seed) {
    // Each byte is the seed plus its index, wrapping mod 256, so tags made from different seeds
    // differ.
    Tag tag;
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(seed + i);
    return tag;
}

TEST(ModelCrypto, RoundTripKeepsPlainPartsAsStored) {
    const ModelCrypto crypto;
    const std::vector<uint8_t> payload = randomBytes(1000, 2);
    struct Range {
        uint32_t start, length;
    };
    // The ranges cover the whole payload, a prefix, a middle, a tail ending exactly at 1000, and
    // an empty range.
    for (Range range : {Range{0, 1000}, Range{0, 37}, Range{123, 456}, Range{990, 10}, Range{500, 0}}) {
        SCOPED_TRACE(testing::Message() << "start " << range.start << " length " << range.length);
        std::vector<uint8_t> container;
        // Argument order is length before start.
        crypto.encryptChunk(payload.data(), payload.size(), range.length, range.start, makeTag(7), container);
        // Counter mode keeps the size, so the container is the payload plus the fixed header.
        ASSERT_EQ(container.size(), payload.size() + ModelCrypto::HEADER_SIZE);

        uint32_t length = 0, start = 0;
        IV iv;
        Tag tag;
        ModelCrypto::readMetadata(container.data(), container.size(), length, start, iv, tag);
        EXPECT_EQ(length, range.length);
        EXPECT_EQ(start, range.start);
        EXPECT_EQ(tag, makeTag(7));

        const uint8_t* stored = container.data() + ModelCrypto::HEADER_SIZE;
        const std::size_t end = range.start + range.length;
        // Bytes outside [start, start+length) are stored exactly as they came in.
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + range.start, stored));
        EXPECT_TRUE(std::equal(payload.begin() + end, payload.end(), stored + end));
        // Only ranges of at least one block are checked for change, so a ciphertext that matches
        // by accident is not a practical concern.
        if (range.length >= 16) {
            EXPECT_FALSE(std::equal(payload.begin() + range.start, payload.begin() + end, stored + range.start));
        }

        std::vector<uint8_t> out;
        Tag readTag{};
        // decryptBuffer reads the range from the header itself and returns the whole payload
        // together with the tag.
        crypto.decryptBuffer(container.data(), container.size(), out, readTag);
        EXPECT_EQ(out, payload);
        EXPECT_EQ(readTag, makeTag(7));
    }
}

TEST(ModelCrypto, EveryWritingDrawsAFreshIV) {
    const ModelCrypto crypto;
    const std::vector<uint8_t> payload = randomBytes(64, 3);
    std::vector<uint8_t> first, second;
    crypto.encryptBuffer(payload.data(), payload.size(), makeTag(0), first);
    crypto.encryptBuffer(payload.data(), payload.size(), makeTag(0), second);
    // Bytes 24 to 39 of the header hold the IV; the payload begins at byte 40.
    EXPECT_FALSE(std::equal(first.begin() + 24, first.begin() + 40, second.begin() + 24)) << "IVs";
    // With fresh IVs, the same payload must also encrypt to different bytes.
    EXPECT_FALSE(std::equal(first.begin() + 40, first.end(), second.begin() + 40)) << "ciphertexts";
}

TEST(ModelCrypto, HeaderOnlyContainerIsAnEmptyEntry) {
    const ModelCrypto crypto;
    std::vector<uint8_t> container;
    // A null pointer with size 0 is accepted and writes only the 40-byte header.
    crypto.encryptBuffer(nullptr, 0, makeTag(1), container);
    ASSERT_EQ(container.size(), 40u);
    // The pre-filled output shows that decryptBuffer replaces its contents rather than appending
    // to them.
    std::vector<uint8_t> out{1, 2, 3};
    Tag tag;
    crypto.decryptBuffer(container.data(), container.size(), out, tag);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tag, makeTag(1));
}

// Builds a zeroed container whose header holds only length at bytes 16..19 and start at bytes
// 20..23; the IV and all other header bytes stay zero.
std::vector<uint8_t> containerWithHeader(std::size_t payloadSize, uint32_t length, uint32_t start) {
    std::vector<uint8_t> container(ModelCrypto::HEADER_SIZE + payloadSize, 0);
    // Byte i takes bits 8i to 8i+7, so the lowest byte comes first: 0x12345678 is stored as 78 56
    // 34 12.
    for (int i = 0; i < 4; ++i) {
        container[16 + i] = static_cast<uint8_t>(length >> (8 * i));
        container[20 + i] = static_cast<uint8_t>(start >> (8 * i));
    }
    return container;
}

TEST(ModelCrypto, MalformedContainersAreRefused) {
    const ModelCrypto crypto;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const char* shortMessage = "Model container is shorter than its header";
    const char* rangeMessage = "Model container's ciphered range lies outside its payload";
    // start+length must not exceed the payload size. The wrapping cases show the check cannot be a
    // 32-bit sum: 0xFFFFFFF0 + 0x20 wraps to 0x10, which is below 100, yet the container must
    // still be refused.
    const std::vector<Case> cases = {
        {"empty", {}, shortMessage},
        {"39 bytes", std::vector<uint8_t>(39, 0), shortMessage},
        {"length past the end", containerWithHeader(100, 101, 0), rangeMessage},
        {"start past the end", containerWithHeader(100, 0, 101), rangeMessage},
        {"range one byte too long", containerWithHeader(100, 51, 50), rangeMessage},
        {"range wraps in 32 bits", containerWithHeader(100, 0x20, 0xFFFFFFF0u), rangeMessage},
        {"range of 4 GiB", containerWithHeader(100, 0xFFFFFFFFu, 0xFFFFFFFFu), rangeMessage},
        {"range in a header-only container", containerWithHeader(0, 1, 0), rangeMessage},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        Tag tag;
        EXPECT_THAT([&] { crypto.decryptBuffer(c.bytes.data(), c.bytes.size(), out, tag); },
                    ThrowsMessage<std::runtime_error>(c.message))
            << c.what;
    }
    // Ranges that exactly fill the payload pass.
    for (auto bytes : {containerWithHeader(100, 50, 50), containerWithHeader(100, 0, 100)}) {
        std::vector<uint8_t> out;
        Tag tag;
        // Only the size is checked here, because the payload bytes are arbitrary.
        EXPECT_NO_THROW(crypto.decryptBuffer(bytes.data(), bytes.size(), out, tag));
        EXPECT_EQ(out.size(), 100u);
    }
}

TEST(ModelCrypto, WriterRefusesRangesOutsideTheBuffer) {
    const ModelCrypto crypto;
    const std::vector<uint8_t> payload(10, 1);
    std::vector<uint8_t> out{9};
    // 0+11 and 10+1 overrun a 10-byte buffer by one byte; 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so
    // the writer must not sum in 32 bits either.
    for (auto [start, length] : {std::pair<uint32_t, uint32_t>{0, 11}, {10, 1}, {0xFFFFFFFFu, 2}}) {
        // Structured bindings are copied in through init-captures, because capturing them directly
        // is ill-formed before C++20.
        const auto write = [&, start = start, length = length] {
            crypto.encryptChunk(payload.data(), payload.size(), length, start, Tag{}, out);
        };
        EXPECT_THAT(write, ThrowsMessage<std::runtime_error>("Error, trying to encrypt out of range!"));
        // The output must be untouched after a throw, so the range is checked before anything is
        // written.
        EXPECT_EQ(out, std::vector<uint8_t>{9}) << "nothing written";
    }
}

// ---- Templates --------------------------------------------------------------

const Key TEMPLATE_KEY = arrayFromHex<16>("000102030405060708090a0b0c0d0e0f");

// Views a float vector as its raw bytes, so values are compared by bit pattern rather than as
// floats.
const uint8_t* bytesOf(const std::vector<float>& values) { return reinterpret_cast<const uint8_t*>(values.data()); }

TEST(TemplateCrypto, FloatsRoundTripBitForBit) {
    const TemplateCrypto crypto(TEMPLATE_KEY);
    std::vector<float> values = {
        0.5f, -0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(), 0.f, 0.f, 0.f};
    const uint32_t nanPatterns[] = {0x7FC00001u, 0xFFBFFFFFu, 0x7F800001u};  // quiet, negative, signalling
    // memcpy puts the exact NaN bits into elements 4 to 6; since == fails on NaN, the later checks
    // compare bytes with memcmp.
    std::memcpy(&values[4], nanPatterns, sizeof nanPatterns);

    std::vector<float> encrypted;
    crypto.encryptBuffer(values, encrypted);
    // The 16 IV bytes take the room of four extra floats.
    ASSERT_EQ(encrypted.size(), values.size() + 4);

    // The stored bytes: 16 IV bytes, then the counter-mode ciphertext.
    IV iv;
    std::memcpy(iv.data(), encrypted.data(), 16);
    std::vector<uint8_t> plain(values.size() * 4);
    CtrState state(iv);
    // Decrypting by hand with a plain Crypto under the same key shows the layout is the IV
    // followed by counter-mode ciphertext of the raw float bytes, with no other framing.
    Crypto(TEMPLATE_KEY).xcryptBuffer(bytesOf(encrypted) + 16, plain.data(), plain.size(), state);
    EXPECT_EQ(std::memcmp(plain.data(), values.data(), plain.size()), 0);

    std::vector<float> decrypted;
    // The size passed is in bytes: the float count times 4.
    crypto.decryptBuffer(bytesOf(encrypted), encrypted.size() * 4, decrypted);
    ASSERT_EQ(decrypted.size(), values.size());
    EXPECT_EQ(std::memcmp(decrypted.data(), values.data(), values.size() * 4), 0);

    std::vector<float> again;
    crypto.encryptBuffer(values, again);
    // Only the first 16 bytes, the IV, are compared.
    EXPECT_NE(std::memcmp(again.data(), encrypted.data(), 16), 0) << "a fresh IV for every value";
}

TEST(TemplateCrypto, OneObjectEnciphersOnSeveralThreads) {
    const TemplateCrypto crypto(TEMPLATE_KEY);
    constexpr int THREADS = 4, VALUES = 200;
    std::vector<std::vector<std::vector<uint8_t>>> encrypted(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // All threads share one const TemplateCrypto, and each writes only its own slot of
        // encrypted, so the outer vector needs no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < VALUES; ++i) {
                std::vector<uint8_t> out;
                crypto.encryptBuffer("identity " + std::to_string(t * VALUES + i), out);
                encrypted[t].push_back(std::move(out));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::vector<uint8_t>> ivs;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < VALUES; ++i) {
            const std::vector<uint8_t>& value = encrypted[t][i];
            // The IV is the first 16 bytes of each value; the set keeps each distinct IV once.
            ivs.emplace(value.begin(), value.begin() + 16);
            std::string text;
            crypto.decryptBuffer(value.data(), value.size(), text);
            EXPECT_EQ(text, "identity " + std::to_string(t * VALUES + i));
        }
    }
    // 4 × 200 = 800 values must give 800 distinct IVs, so no IV repeats across threads.
    EXPECT_EQ(ivs.size(), std::size_t{THREADS * VALUES});
}

TEST(TemplateCrypto, TextsRoundTrip) {
    const TemplateCrypto crypto(TEMPLATE_KEY);
    // The cases are empty text, plain text, and text with an embedded zero byte whose explicit
    // length keeps all 10 bytes.
    for (const std::string& text : {std::string(), std::string("Ada Lovelace"), std::string("nul\0inside", 10)}) {
        std::vector<uint8_t> encrypted;
        crypto.encryptBuffer(text, encrypted);
        // Text is stored as 16 IV bytes plus one ciphertext byte per character.
        ASSERT_EQ(encrypted.size(), text.size() + 16);
        // The stale starting value shows that the output is replaced, not appended to.
        std::string decrypted = "stale";
        crypto.decryptBuffer(encrypted.data(), encrypted.size(), decrypted);
        EXPECT_EQ(decrypted, text);
    }
}

TEST(TemplateCrypto, AnotherKeyGivesTheRightLengthAndOtherBytes) {
    std::vector<uint8_t> encrypted;
    TemplateCrypto(TEMPLATE_KEY).encryptBuffer(std::string(40, 'x'), encrypted);
    std::string decrypted;
    // Counter mode cannot detect a wrong key: decryption succeeds with the right length but wrong
    // bytes.
    TemplateCrypto(NIST_KEY).decryptBuffer(encrypted.data(), encrypted.size(), decrypted);
    EXPECT_EQ(decrypted.size(), 40u);
    EXPECT_NE(decrypted, std::string(40, 'x'));
}

TEST(TemplateCrypto, MalformedValuesAreRefused) {
    const TemplateCrypto crypto(TEMPLATE_KEY);
    const std::vector<uint8_t> bytes(64, 0);
    std::vector<float> floats;
    std::string text;
    // Fewer than 16 bytes cannot hold the IV, and both the float and the text forms refuse them.
    for (std::size_t size : {0, 1, 15}) {
        EXPECT_THAT([&] { crypto.decryptBuffer(bytes.data(), size, floats); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("shorter than its 16-byte IV")));
        EXPECT_THAT([&] { crypto.decryptBuffer(bytes.data(), size, text); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("shorter than its 16-byte IV")));
    }
    // After the IV, the float payload must be a multiple of 4 bytes: sizes 17 to 19 leave 1 to 3
    // bytes, and 63 leaves 47.
    for (std::size_t size : {17, 18, 19, 63}) {
        EXPECT_THAT([&] { crypto.decryptBuffer(bytes.data(), size, floats); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("not a whole number of floats")));
    }
    // Exactly 16 bytes is an IV with no floats, which is valid and yields an empty result.
    crypto.decryptBuffer(bytes.data(), 16, floats);
    EXPECT_TRUE(floats.empty());
}

TEST(RowAuthenticator, TagsTellKeysAndPartBoundariesApart) {
    Digest key{}, other{};
    other[0] = 1;
    const RowAuthenticator authenticator(key);
    const auto tagOf = [](const RowAuthenticator& a, const std::string& x, const std::string& y) {
        // Each part is passed as a pointer and length pair.
        return a.tag({{x.data(), x.size()}, {y.data(), y.size()}});
    };
    const Digest tag = tagOf(authenticator, "ab", "c");
    EXPECT_EQ(tagOf(authenticator, "ab", "c"), tag);
    // The same bytes split otherwise, another key, or nothing: each a different tag.
    EXPECT_NE(tagOf(authenticator, "a", "bc"), tag);
    EXPECT_NE(tagOf(RowAuthenticator(other), "ab", "c"), tag);
    EXPECT_NE(authenticator.tag({{"abc", 3}}), tag);
    // matches needs the full 32 tag bytes: one flipped bit, a truncated range or an empty range
    // each fail.
    EXPECT_TRUE(RowAuthenticator::matches(tag, tag.data(), tag.size()));
    Digest altered = tag;
    altered[31] ^= 1;
    EXPECT_FALSE(RowAuthenticator::matches(tag, altered.data(), altered.size()));
    EXPECT_FALSE(RowAuthenticator::matches(tag, tag.data(), tag.size() - 1));
    EXPECT_FALSE(RowAuthenticator::matches(tag, nullptr, 0));
}

}  // namespace
