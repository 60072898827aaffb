// Hashing and AES-128 in counter mode: the cipher layer under encrypted model
// files and encrypted templates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct evp_mac_ctx_st;

namespace Qelvaris {
namespace Util {
namespace Cryptography {

using Key = std::array<uint8_t, 16>;
using IV = std::array<uint8_t, 16>;
using Tag = std::array<uint8_t, 16>;
using Digest = std::array<uint8_t, 32>;

// SHA-256 of every byte of `text` (embedded NUL bytes included).
void sha256(const std::string& text, Digest& digest);

// Running state of one counter-mode stream: the next counter block, the
// position inside the current keystream block and that block. A stream may
// be transformed in calls of any lengths and gives the same bytes as one call.
struct CtrState {
    explicit CtrState(const IV& iv);

    std::array<uint8_t, 16> counter;
    uint32_t position = 0;
    std::array<uint8_t, 16> keystream{};
};

// AES-128 in counter mode under one key. The counter block is one 128-bit
// big-endian number that starts at the IV (the first keystream block is
// AES(key, IV)) and wraps from all-ones to zero.
// Every member is safe to call from several threads at once.
class Crypto {
  public:
    explicit Crypto(const Key& key);
    // The text must hold exactly 16 bytes (NUL bytes allowed).
    explicit Crypto(const std::string& key);
    ~Crypto();
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    // 16 bytes from the operating system's cryptographic random source.
    void generateIV(IV& iv) const;

    // Transforms `length` bytes from `in` to `out` (which may be the same
    // buffer), advancing `state`; enciphering and deciphering are the same.
    void xcryptBuffer(const uint8_t* in, uint8_t* out, std::size_t length, CtrState& state) const;

  private:
    void initKey(const Key& key);

    Key key_{};
};

// Reads and writes encrypted model containers: a 40-byte header (tag,
// ciphered length, ciphered start, IV; integers little-endian) followed by
// the payload, of which [start, start + length) is enciphered under the
// model key.
class ModelCrypto {
  public:
    static constexpr std::size_t HEADER_SIZE = 40;

    ModelCrypto();

    // Reads the header of the `size`-byte container at `data`; throws
    // std::runtime_error unless the container holds a whole header and the
    // ciphered range lies inside its payload.
    static void readMetadata(const uint8_t* data, std::size_t size, uint32_t& length, uint32_t& start, IV& iv,
                             Tag& tag);

    // `out` receives the payload with its ciphered range deciphered, `tag`
    // the header's tag. Throws as readMetadata does.
    void decryptBuffer(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out, Tag& tag) const;

    // Makes a container of the `size` bytes at `data` with [start, start +
    // length) enciphered under a fresh IV.
    void encryptChunk(const uint8_t* data, std::size_t size, uint32_t length, uint32_t start, const Tag& tag,
                      std::vector<uint8_t>& out) const;
    // encryptChunk over the whole buffer.
    void encryptBuffer(const uint8_t* data, std::size_t size, const Tag& tag, std::vector<uint8_t>& out) const;

  private:
    Crypto crypto_;
};

// Enciphers templates and identities for the stores: a fresh 16-byte IV
// followed by the counter-mode ciphertext of the value's bytes.
class TemplateCrypto {
  public:
    explicit TemplateCrypto(const Key& key);

    // `out` = IV + ciphertext (text length + 16 bytes).
    void encryptBuffer(const std::string& text, std::vector<uint8_t>& out) const;
    // `out` = 4 slots of IV + the ciphertext of the floats' bytes (count + 4 slots).
    void encryptBuffer(const std::vector<float>& values, std::vector<float>& out) const;

    // The inverse of the two above. Throws std::runtime_error when `size` is
    // below 16 bytes or, for floats, when size - 16 is not a multiple of 4.
    void decryptBuffer(const uint8_t* data, uint64_t size, std::vector<float>& out) const;
    void decryptBuffer(const uint8_t* data, uint64_t size, std::string& out) const;

  private:
    Crypto crypto_;
};

// HMAC-SHA-256 under a key of its own: the tags that bind a stored row's fields together and the value that
// tells whether a collection was written under this key. Safe for concurrent use.
class RowAuthenticator {
  public:
    // One input of a tag: `size` bytes at `data` (null allowed when `size` is 0).
    struct Part {
        const void* data;
        std::size_t size;
    };

    explicit RowAuthenticator(const Digest& key);
    ~RowAuthenticator();
    RowAuthenticator(const RowAuthenticator&) = delete;
    RowAuthenticator& operator=(const RowAuthenticator&) = delete;

    // The tag of the parts, each preceded by its length, so that no two different lists of parts give the
    // same input.
    Digest tag(std::initializer_list<Part> parts) const;
    // Whether `size` bytes at `stored` are `expected`, compared in constant time.
    static bool matches(const Digest& expected, const uint8_t* stored, std::size_t size);

  private:
    evp_mac_ctx_st* keyed_ = nullptr;  // the keyed HMAC state; only ever copied after construction
};

}  // namespace Cryptography

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
void sha256(const std::string& text, std::string& hex);

}  // namespace Util
}  // namespace Qelvaris
