/*
 * Implements the counter-mode cipher and the formats built on it. Crypto holds one AES-128 key and
 * transforms bytes through a CtrState that the caller creates from an IV and carries across calls.
 * ModelCrypto wraps a payload in a 40-byte header and ciphers one range of it, and TemplateCrypto
 * puts a fresh IV in front of each value. RowAuthenticator keys one HMAC-SHA-256 state at
 * construction and duplicates it for each tag. The cipher and MAC algorithms are fetched once into
 * function-local statics that every object shares.
 */
#include "util/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

// The key of the encrypted model files; a build setting. It is never logged
// nor put into a message.
#ifndef QV_MODEL_KEY
#define QV_MODEL_KEY "QelvarisModelKey"
#endif
// sizeof counts the string literal's terminating NUL, so 17 means a 16-byte key, which
// Crypto(const std::string&) also demands at run time.
static_assert(sizeof(QV_MODEL_KEY) == 17, "The model key must be 16 characters long");

namespace Qelvaris {
namespace Util {
namespace Cryptography {
namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Fetched once: an implicit fetch on every cipher set-up would take a lock.
const EVP_CIPHER* aes128Ctr() {
    // A function-local static is initialised once, even with concurrent first calls; it stays null
    // if the fetch fails, and initKey turns that into an exception.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return cipher;
}

// Adds `blocks` to the counter block, a 128-bit big-endian number.
void advanceCounter(std::array<uint8_t, 16>& counter, uint64_t blocks) {
    // Adds byte by byte from the least significant end, carrying each sum's high bits into what is
    // left to add; e.g. a last byte of 0xFF plus 1 gives 0x00 and carries 1 into byte 14. A carry
    // out of byte 0 is dropped, so the counter wraps modulo 2^128.
    for (int i = 15; i >= 0 && blocks != 0; --i) {
        uint64_t sum = counter[i] + (blocks & 0xFF);
        counter[i] = static_cast<uint8_t>(sum);
        blocks = (blocks >> 8) + (sum >> 8);
    }
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void writeLittleEndian32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr std::size_t IV_SIZE = 16;

// memcpy that accepts the null data pointer of an empty vector.
void copyBytes(void* to, const void* from, std::size_t size) {
    if (size != 0) std::memcpy(to, from, size);
}

// Copies `size` bytes from `from` to `to`, transforming [start, start +
// length) in counter mode from `iv`: the payload of a model container in
// either direction.
void transformRange(const Crypto& crypto, const uint8_t* from, uint8_t* to, std::size_t size, uint32_t start,
                    uint32_t length, const IV& iv) {
    // The caller guarantees start + length <= size; e.g. size 100, start 10, length 50 copies
    // bytes 0..9, transforms 10..59 and copies 60..99 unchanged.
    const std::size_t end = std::size_t{start} + length;
    copyBytes(to, from, start);
    CtrState state(iv);
    crypto.xcryptBuffer(from + start, to + start, length, state);
    copyBytes(to + end, from + end, size - end);
}

// IV + ciphertext of `size` bytes at `value`, written to `out` (which holds
// size + 16 bytes).
void encryptValue(const Crypto& crypto, const void* value, std::size_t size, void* out) {
    IV iv;
    crypto.generateIV(iv);
    auto* bytes = static_cast<uint8_t*>(out);
    CtrState state(iv);
    crypto.xcryptBuffer(static_cast<const uint8_t*>(value), bytes + IV_SIZE, size, state);
    std::memcpy(bytes, iv.data(), IV_SIZE);
}

// The inverse of encryptValue for an input of `size` bytes (at least 16).
void decryptValue(const Crypto& crypto, const uint8_t* data, std::size_t size, void* out) {
    IV iv;
    std::memcpy(iv.data(), data, IV_SIZE);
    CtrState state(iv);
    crypto.xcryptBuffer(data + IV_SIZE, static_cast<uint8_t*>(out), size - IV_SIZE, state);
}

void checkEncryptedSize(uint64_t size) {
    if (size < IV_SIZE) throw std::runtime_error("Encrypted value is shorter than its 16-byte IV");
}

}  // namespace

void sha256(const std::string& text, Digest& digest) {
    if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Unable to compute a SHA-256 digest");
    }
}

CtrState::CtrState(const IV& iv) : counter(iv) {}

Crypto::Crypto(const Key& key) { initKey(key); }

Crypto::Crypto(const std::string& key) {
    // key_.size() is 16, so any other length, an empty string included, is rejected before a byte
    // is copied.
    if (key.size() != key_.size()) throw std::runtime_error("Encryption key must be 16 bytes");
    Key bytes;
    std::memcpy(bytes.data(), key.data(), bytes.size());
    initKey(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

Crypto::~Crypto() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Crypto::initKey(const Key& key) {
    // Construction fails when the AES-128-CTR fetch failed, so xcryptBuffer is never reached with
    // a null cipher.
    if (!aes128Ctr()) throw std::runtime_error("Unable to set encryption key");
    key_ = key;
}

void Crypto::generateIV(IV& iv) const {
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("Unable to draw random bytes");
    }
}

void Crypto::xcryptBuffer(const uint8_t* in, uint8_t* out, std::size_t length, CtrState& state) const {
    // The rest of the current keystream block first.
    for (; length != 0 && state.position != 0; --length) {
        *out++ = *in++ ^ state.keystream[state.position];
        // Wraps to 0 after byte 15, which marks the stored keystream block as used up, so the rest
        // starts from state.counter.
        state.position = (state.position + 1) % 16;
    }
    if (length == 0) return;

    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    // The context starts at state.counter, the block after the last one already used; enciphering
    // and deciphering are both EncryptUpdate in counter mode.
    if (!context || EVP_EncryptInit_ex2(context.get(), aes128Ctr(), key_.data(), state.counter.data(), nullptr) != 1) {
        throw std::runtime_error("Unable to set encryption key");
    }
    auto update = [&context](const uint8_t* from, uint8_t* to, std::size_t size) {
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), to, &written, from, static_cast<int>(size)) != 1) {
            throw std::runtime_error("Counter-mode transform failed");
        }
    };

    // Whole blocks straight through the library; it carries the counter
    // through all 16 bytes as this stream does.
    const std::size_t whole = length - length % 16;
    // EVP_EncryptUpdate takes an int length, so whole blocks go in slices of at most 2^30 bytes,
    // itself a multiple of 16, which keeps every slice on block boundaries.
    constexpr std::size_t MAX_UPDATE = std::size_t{1} << 30;
    for (std::size_t done = 0; done < whole; done += std::min(whole - done, MAX_UPDATE)) {
        update(in + done, out + done, std::min(whole - done, MAX_UPDATE));
    }
    // Moves state.counter past the blocks just used; e.g. length 40 from position 0 gives whole 32
    // and adds 2.
    advanceCounter(state.counter, whole / 16);

    // A partial last block keeps its keystream for the next call.
    const std::size_t tail = length - whole;
    if (tail != 0) {
        const std::array<uint8_t, 16> zeros{};
        // Enciphering 16 zero bytes on the same context, which has already moved past the whole
        // blocks, yields the raw keystream of state.counter; e.g. length 40 gives tail 8, uses
        // keystream[0..7] and leaves position 8, so a next call of 8 bytes uses keystream[8..15]
        // without OpenSSL.
        update(zeros.data(), state.keystream.data(), zeros.size());
        advanceCounter(state.counter, 1);
        for (std::size_t i = 0; i < tail; ++i) out[whole + i] = in[whole + i] ^ state.keystream[i];
        state.position = static_cast<uint32_t>(tail);
    }
}

ModelCrypto::ModelCrypto() : crypto_(std::string(QV_MODEL_KEY)) {}

void ModelCrypto::readMetadata(const uint8_t* data, std::size_t size, uint32_t& length, uint32_t& start, IV& iv,
                               Tag& tag) {
    if (size < HEADER_SIZE) throw std::runtime_error("Model container is shorter than its header");
    std::memcpy(tag.data(), data, tag.size());
    length = readLittleEndian32(data + 16);
    start = readLittleEndian32(data + 20);
    std::memcpy(iv.data(), data + 24, iv.size());
    // Summed in 64 bits so a large start cannot wrap past the check; e.g. start 0xFFFFFFFF and
    // length 2 would give 1 in 32 bits. size - HEADER_SIZE cannot underflow after the first check.
    if (uint64_t{start} + length > size - HEADER_SIZE) {
        throw std::runtime_error("Model container's ciphered range lies outside its payload");
    }
}

void ModelCrypto::decryptBuffer(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out, Tag& tag) const {
    uint32_t length = 0;
    uint32_t start = 0;
    IV iv;
    readMetadata(data, size, length, start, iv, tag);
    // The output is the payload only; bytes outside the ciphered range are copied as they are.
    out.resize(size - HEADER_SIZE);
    transformRange(crypto_, data + HEADER_SIZE, out.data(), out.size(), start, length, iv);
}

void ModelCrypto::encryptChunk(const uint8_t* data, std::size_t size, uint32_t length, uint32_t start, const Tag& tag,
                               std::vector<uint8_t>& out) const {
    // Checked in 64 bits for the same overflow reason as readMetadata; length 0 is accepted and
    // leaves the whole payload plain.
    if (uint64_t{start} + length > size) throw std::runtime_error("Error, trying to encrypt out of range!");
    IV iv;
    crypto_.generateIV(iv);
    // Built in a local vector and moved into out last, so out is untouched when any step throws.
    std::vector<uint8_t> container(size + HEADER_SIZE);
    std::memcpy(container.data(), tag.data(), tag.size());
    writeLittleEndian32(container.data() + 16, length);
    writeLittleEndian32(container.data() + 20, start);
    std::memcpy(container.data() + 24, iv.data(), iv.size());
    transformRange(crypto_, data, container.data() + HEADER_SIZE, size, start, length, iv);
    out = std::move(container);
}

void ModelCrypto::encryptBuffer(const uint8_t* data, std::size_t size, const Tag& tag,
                                std::vector<uint8_t>& out) const {
    // The header's length field is 32 bits, so a larger buffer could not be described.
    if (size > UINT32_MAX) throw std::runtime_error("Error, trying to encrypt out of range!");
    encryptChunk(data, size, static_cast<uint32_t>(size), 0, tag, out);
}

TemplateCrypto::TemplateCrypto(const Key& key) : crypto_(key) {}

void TemplateCrypto::encryptBuffer(const std::string& text, std::vector<uint8_t>& out) const {
    std::vector<uint8_t> result(text.size() + IV_SIZE);
    encryptValue(crypto_, text.data(), text.size(), result.data());
    out = std::move(result);
}

void TemplateCrypto::encryptBuffer(const std::vector<float>& values, std::vector<float>& out) const {
    // The 16-byte IV takes IV_SIZE / sizeof(float) = 4 float slots; e.g. 3 floats give an output
    // of 7 floats.
    std::vector<float> result(values.size() + IV_SIZE / sizeof(float));
    encryptValue(crypto_, values.data(), values.size() * sizeof(float), result.data());
    out = std::move(result);
}

void TemplateCrypto::decryptBuffer(const uint8_t* data, uint64_t size, std::vector<float>& out) const {
    checkEncryptedSize(size);
    // e.g. size 24 holds 2 floats; size 22 is rejected before out is resized.
    if ((size - IV_SIZE) % sizeof(float) != 0) {
        throw std::runtime_error("Encrypted template is not a whole number of floats");
    }
    out.resize((size - IV_SIZE) / sizeof(float));
    decryptValue(crypto_, data, size, out.data());
}

void TemplateCrypto::decryptBuffer(const uint8_t* data, uint64_t size, std::string& out) const {
    checkEncryptedSize(size);
    out.resize(size - IV_SIZE);
    decryptValue(crypto_, data, size, out.data());
}

namespace {

struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetched once, as the cipher is.
EVP_MAC* hmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

RowAuthenticator::RowAuthenticator(const Digest& key) {
    // Keyed once; every tag starts from a copy of this state.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    keyed_ = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
    if (!keyed_ || EVP_MAC_init(keyed_, key.data(), key.size(), params) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MAC_CTX_free(keyed_);
        throw std::runtime_error("Unable to set the authentication key");
    }
}

RowAuthenticator::~RowAuthenticator() { EVP_MAC_CTX_free(keyed_); }

Digest RowAuthenticator::tag(std::initializer_list<Part> parts) const {
    // Each call works on its own copy, so keyed_ is never updated after construction.
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_dup(keyed_));
    bool ok = context != nullptr;
    for (const Part& part : parts) {
        uint8_t length[8];
        // The length goes in as 8 little-endian bytes; e.g. parts ab,c and a,bc give different
        // inputs because their prefixes hold 2,1 versus 1,2.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(static_cast<uint64_t>(part.size) >> (8 * i));
        // Once ok is false, && skips every later call, so a failed duplicate never reaches
        // OpenSSL; an empty part adds only its length prefix.
        ok = ok && EVP_MAC_update(context.get(), length, sizeof(length)) == 1 &&
             (part.size == 0 || EVP_MAC_update(context.get(), static_cast<const uint8_t*>(part.data), part.size) == 1);
    }
    Digest digest;
    std::size_t written = 0;
    if (!ok || EVP_MAC_final(context.get(), digest.data(), &written, digest.size()) != 1 || written != digest.size())
        throw std::runtime_error("Unable to compute an authentication tag");
    return digest;
}

bool RowAuthenticator::matches(const Digest& expected, const uint8_t* stored, std::size_t size) {
    // A null pointer or a wrong size returns false before any byte is compared.
    return stored && size == expected.size() && CRYPTO_memcmp(expected.data(), stored, size) == 0;
}

}  // namespace Cryptography

void sha256(const std::string& text, std::string& hex) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    Cryptography::Digest digest;
    Cryptography::sha256(text, digest);
    hex.resize(2 * digest.size());
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 15];
    }
}

}  // namespace Util
}  // namespace Qelvaris
