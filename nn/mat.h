// Blob storage of the inference runtime: float tensors of up to three
// dimensions (w, h, c), channels aligned to 16 bytes, shared by reference.
//
// A 3-D blob may hold its channels packed: with elempack 8, element (x, y)
// of pack q holds channels 8q .. 8q+7 side by side (one AVX register per
// pixel), c counts the packs and elemsize is 32 bytes. cstep stays counted
// in floats: a pack plane is w * h * 8 floats, so total() is the number of
// floats either way.
#pragma once

#include <cstddef>

#include "nn/option.h"

namespace ncnn {

class Mat {
  public:
    Mat();
    explicit Mat(int w);
    Mat(int w, int h);
    Mat(int w, int h, int c);
    // Views over caller-owned memory (never freed by the Mat).
    Mat(int w, void* data);
    Mat(int w, int h, void* data);
    Mat(int w, int h, int c, void* data);
    Mat(const Mat& m);
    Mat(Mat&& m) noexcept;
    ~Mat();
    Mat& operator=(const Mat& m);
    Mat& operator=(Mat&& m) noexcept;

    void fill(float v);
    // Deep copy with its own storage.
    Mat clone() const;
    // Same values seen with another shape; copies when the channel padding
    // differs. Returns an empty Mat when the element counts disagree.
    Mat reshape(int w) const;
    Mat reshape(int w, int h) const;
    Mat reshape(int w, int h, int c) const;

    void create(int w);
    void create(int w, int h);
    void create(int w, int h, int c);
    // c packs of `elempack` channels each (1 or 8); elemsize is
    // elempack * sizeof(float).
    void create(int w, int h, int c, size_t elemsize, int elempack);
    // Same shape and packing as m.
    void create_like(const Mat& m);
    void release();

    bool empty() const;
    // Number of floats including channel padding (cstep * c).
    size_t total() const;

    Mat channel(int c);
    const Mat channel(int c) const;
    float* row(int y);
    const float* row(int y) const;
    template <typename T>
    T* row(int y) {
        return reinterpret_cast<T*>(static_cast<unsigned char*>(data) + sizeof(float) * static_cast<size_t>(w) * y);
    }
    template <typename T>
    const T* row(int y) const {
        return reinterpret_cast<const T*>(static_cast<const unsigned char*>(data) +
                                          sizeof(float) * static_cast<size_t>(w) * y);
    }
    Mat channel_range(int c, int channels);
    const Mat channel_range(int c, int channels) const;
    Mat row_range(int y, int rows);
    const Mat row_range(int y, int rows) const;
    Mat range(int x, int n);
    const Mat range(int x, int n) const;

    template <typename T>
    operator T*() {
        return static_cast<T*>(data);
    }
    template <typename T>
    operator const T*() const {
        return static_cast<const T*>(data);
    }
    float& operator[](size_t i) { return static_cast<float*>(data)[i]; }
    const float& operator[](size_t i) const { return static_cast<const float*>(data)[i]; }

    enum PixelType {
        PIXEL_CONVERT_SHIFT = 16,
        PIXEL_FORMAT_MASK = 0x0000ffff,
        PIXEL_CONVERT_MASK = 0xffff0000,

        PIXEL_RGB = 1,
        PIXEL_BGR = 2,
        PIXEL_GRAY = 3,
        PIXEL_RGBA = 4,
        PIXEL_BGRA = 5,

        PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_RGB2GRAY = PIXEL_RGB | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_RGB2RGBA = PIXEL_RGB | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
        PIXEL_RGB2BGRA = PIXEL_RGB | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),

        PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2GRAY = PIXEL_BGR | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2RGBA = PIXEL_BGR | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2BGRA = PIXEL_BGR | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),

        PIXEL_GRAY2RGB = PIXEL_GRAY | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_GRAY2BGR = PIXEL_GRAY | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_GRAY2RGBA = PIXEL_GRAY | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
        PIXEL_GRAY2BGRA = PIXEL_GRAY | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),

        PIXEL_RGBA2RGB = PIXEL_RGBA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_RGBA2BGR = PIXEL_RGBA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_RGBA2GRAY = PIXEL_RGBA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_RGBA2BGRA = PIXEL_RGBA | (PIXEL_BGRA << PIXEL_CONVERT_SHIFT),

        PIXEL_BGRA2RGB = PIXEL_BGRA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_BGRA2BGR = PIXEL_BGRA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_BGRA2GRAY = PIXEL_BGRA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_BGRA2RGBA = PIXEL_BGRA | (PIXEL_RGBA << PIXEL_CONVERT_SHIFT),
    };

    // 8-bit interleaved pixels to a planar float Mat (one channel per
    // component of the target format). A type without a conversion part
    // keeps the source format. Rows are packed unless a stride is given.
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h);
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, int stride);
    // As from_pixels, after a bilinear resize of the pixels to the target size.
    static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width,
                                  int target_height);
    static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                                  int target_height);
    // Planar float Mat back to interleaved 8-bit pixels (truncated, saturated).
    void to_pixels(unsigned char* pixels, int type) const;
    void to_pixels(unsigned char* pixels, int type, int stride) const;

    // Per channel: v = (v - mean[q]) * norm[q]; either array may be null.
    void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

    void* data;
    // Shared reference count; null for views over foreign memory.
    int* refcount;
    size_t elemsize;
    int elempack;
    int dims;
    int w;
    int h;
    int d;
    int c;
    // Floats between the starts of two consecutive channels.
    size_t cstep;
};

// dst = src with its channels in packs of `elempack` (1 or 8). A 3-D blob
// whose channel count elempack does not divide, and any blob of fewer
// dimensions, is handed over unchanged; so is one already so packed. dst is
// empty when the new blob cannot be created.
void convert_packing(const Mat& src, Mat& dst, int elempack, const Option& opt = Option());

enum BorderType {
    BORDER_CONSTANT = 0,
    BORDER_REPLICATE = 1,
    BORDER_REFLECT = 2,
};

// dst = src with the given margins added on every channel, filled by `type`
// (constant value v, edge replication or mirror reflection).
void copy_make_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right, int type, float v,
                      const Option& opt = Option());

// One plane of copy_make_border: the w x h plane `in` into the outw x outh
// plane `out`, at row `top` and column `left`.
void border_plane(const float* in, int w, int h, float* out, int top, int left, int outw, int outh, int type, float v);

}  // namespace ncnn
