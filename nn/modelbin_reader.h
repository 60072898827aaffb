// Internal: weight blobs read from a byte range in ncnn's weight file layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nn/modelbin.h"

namespace ncnn {

// Sequential reader over a byte range; size may be SIZE_MAX for a buffer of
// unknown length that the caller vouches for.
class ByteReader {
  public:
    ByteReader(const unsigned char* data, size_t size);
    // Pointer to the next n bytes, or null when fewer remain.
    const unsigned char* take(size_t n);
    size_t consumed() const { return pos_; }

  private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_;
};

class ModelBinFromBytes : public ModelBin {
  public:
    explicit ModelBinFromBytes(ByteReader& reader);
    Mat load(int w, int type) const override;

  private:
    Mat raw_floats(size_t n) const;
    ByteReader& reader_;
};

}  // namespace ncnn
