/*
 * ModelBinFromBytes takes weight blobs one after another from a ByteReader. A type-0 load first
 * reads a 4-byte tag, then turns the payload into a one-dimensional float Mat according to that
 * tag. The 2-D and 3-D loads read w*h or w*h*c values and reshape them. Because take moves one
 * shared cursor forward, blobs must be loaded in file order, and a take that fails leaves the
 * cursor where it was. ModelBinFromMatArray instead hands out the next Mat of its array on each
 * call, whatever size is asked for.
 */
#include "nn/modelbin.h"

#include <cstdint>
#include <cstring>

#include "nn/modelbin_reader.h"

namespace ncnn {

Mat ModelBin::load(int w, int h, int type) const {
    // The product is formed in 64 bits so that counts that overflow int are refused: 65536 x 65536
    // is 2^32.
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > INT32_MAX) return Mat();
    return load(w * h, type).reshape(w, h);
}

Mat ModelBin::load(int w, int h, int c, int type) const {
    if (w <= 0 || h <= 0 || c <= 0 || static_cast<int64_t>(w) * h * c > INT32_MAX) return Mat();
    return load(w * h * c, type).reshape(w, h, c);
}

ModelBinFromMatArray::ModelBinFromMatArray(const Mat* weights) : weights_(weights) {}

Mat ModelBinFromMatArray::load(int /*w*/, int /*type*/) const {
    if (!weights_) return Mat();
    return *weights_++;
}

namespace {

constexpr uint32_t kTagFloat16 = 0x01306B47;
constexpr uint32_t kTagInt8 = 0x000D4B38;
constexpr uint32_t kTagFloat32Scaled = 0x0002C056;

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent moves from the half bias (15) to the float bias (127), so 112 is added:
        // half 1.0 has exponent 15, which becomes 127.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // subnormal half: normalise into a float
        exponent = 113;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            exponent--;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Payloads are padded to a multiple of 4 bytes: 3 float16 values take 6 bytes but 8 are consumed.
size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // namespace

ByteReader::ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size), pos_(0) {}

const unsigned char* ByteReader::take(size_t n) {
    // The check compares n with the remaining size rather than adding n to pos_, so a huge n, or a
    // size_ of SIZE_MAX, cannot wrap around.
    if (!data_ || n > size_ - pos_) return nullptr;
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
}

ModelBinFromBytes::ModelBinFromBytes(ByteReader& reader) : reader_(reader) {}

Mat ModelBinFromBytes::load(int w, int type) const {
    if (w <= 0) return Mat();
    const size_t n = static_cast<size_t>(w);
    if (type == 1) return raw_floats(n);
    if (type != 0) return Mat();

    const unsigned char* tag_bytes = reader_.take(4);
    if (!tag_bytes) return Mat();
    uint32_t tag;
    std::memcpy(&tag, tag_bytes, 4);

    if (tag == kTagFloat16) {
        const unsigned char* p = reader_.take(align4(n * 2));
        if (!p) return Mat();  // checked before allocating: the count comes from the file
        Mat m(w);
        if (m.empty()) return Mat();
        for (size_t i = 0; i < n; i++) {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            m[i] = half_to_float(h);
        }
        return m;
    }
    if (tag == kTagInt8) {
        const unsigned char* p = reader_.take(align4(n));
        if (!p) return Mat();
        Mat m(w);
        if (m.empty()) return Mat();
        // Each byte is read as signed, so 0xFF becomes -1.0.
        for (size_t i = 0; i < n; i++) m[i] = static_cast<float>(static_cast<int8_t>(p[i]));
        return m;
    }
    if (tag == kTagFloat32Scaled) return raw_floats(n);
    if (tag != 0) {
        // 8-bit indices into a table of 256 float values
        const unsigned char* table_bytes = reader_.take(256 * sizeof(float));
        const unsigned char* index = table_bytes ? reader_.take(align4(n)) : nullptr;
        if (!index) return Mat();
        Mat m(w);
        if (m.empty()) return Mat();
        float table[256];
        std::memcpy(table, table_bytes, sizeof(table));
        // An index byte is at most 255, so every lookup stays inside the 256-entry table.
        for (size_t i = 0; i < n; i++) m[i] = table[index[i]];
        return m;
    }
    return raw_floats(n);
}

Mat ModelBinFromBytes::raw_floats(size_t n) const {
    if (n > SIZE_MAX / sizeof(float)) return Mat();
    const unsigned char* p = reader_.take(n * sizeof(float));
    if (!p) return Mat();
    // n came from a positive int w, so converting it back loses nothing.
    const int w = static_cast<int>(n);
    // Aligned data is used in place; the owner of the bytes keeps them alive.
    if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) return Mat(w, const_cast<unsigned char*>(p));
    // Misaligned bytes are copied into the Mat's own storage.
    Mat m(w);
    if (!m.empty()) std::memcpy(m.data, p, n * sizeof(float));
    return m;
}

}  // namespace ncnn
