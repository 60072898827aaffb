/*
 * Implements the Mat blob: float storage of 1, 2 or 3 dims, where a 3-dim blob may pack 8 channels
 * into each element, plus views, reshaping, packing conversion and border padding. Each owned blob
 * lives in one block from allocate(): the values come first, then a tail holding an atomic
 * reference count and the capacity. Copies share the block and raise the count; release lowers it,
 * and the last release hands the block to a per-process cache that keeps large blocks for reuse.
 * Mats built on an outside pointer, and the channel and range views, carry no count and never free
 * anything, so their source must outlive them. create keeps the storage when the shape already
 * matches; otherwise it releases before allocating and leaves an empty Mat on any failure.
 */
#include "nn/mat.h"

#include <immintrin.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "nn/cpus.h"
#include "nn/parallel.h"
#include "nn/process_local.h"
#include "nn/shape.h"
#include "nn/transpose8.h"

namespace ncnn {

namespace {

// Block starts and capacities are multiples of 64 bytes, so the tail after the values also lands
// on a 64-byte boundary.
constexpr size_t kAlign = 64;

// Rounds n up to a multiple of a, e.g. 100 bytes to 128.
size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Floats between channel starts: whole channels rounded up to 16 bytes.
size_t channel_step(int w, int h) { return static_cast<size_t>(channel_step_of(w, h)); }

// Returns the value before the add. Acquire-release ordering makes writes done through other
// references visible to the thread that drops the count to zero and frees the block.
int fetch_add(int* p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); }

// The CPUs the process may use, counted once: an Option is made for many a
// single call (convert_packing's default, say).
int default_threads() {
    // A function-local static is initialised exactly once, even if first calls happen
    // concurrently.
    static const int threads = usable_cpus();
    return threads;
}

// Returns a block made by allocate() (defined below).
void deallocate(void* data, int* refcount);

}  // namespace

Option::Option()
    : lightmode(true),
      num_threads(default_threads()),
      use_winograd_convolution(true),
      use_sgemm_convolution(true),
      use_int8_inference(true),
      use_vulkan_compute(false),
      use_bf16_storage(false),
      use_fp16_packed(true),
      use_fp16_storage(true),
      use_fp16_arithmetic(false),
      use_int8_packed(true),
      use_int8_storage(true),
      use_int8_arithmetic(false),
      use_packing_layout(true),
      use_local_pool_allocator(true) {}

// An empty blob: no data, no count, dims 0, plain floats.
Mat::Mat()
    : data(nullptr),
      refcount(nullptr),
      elemsize(sizeof(float)),
      elempack(1),
      dims(0),
      w(0),
      h(0),
      d(1),
      c(0),
      cstep(0) {}

Mat::Mat(int w) : Mat() { create(w); }
Mat::Mat(int w, int h) : Mat() { create(w, h); }
Mat::Mat(int w, int h, int c) : Mat() { create(w, h, c); }

// Borrowed storage: refcount stays null, so neither copies nor release ever free data, and the
// caller must keep it alive.
Mat::Mat(int w_, void* data_) : Mat() {
    data = data_;
    dims = 1;
    w = w_;
    h = 1;
    c = 1;
    cstep = static_cast<size_t>(w_);
}

Mat::Mat(int w_, int h_, void* data_) : Mat() {
    data = data_;
    dims = 2;
    w = w_;
    h = h_;
    c = 1;
    cstep = static_cast<size_t>(w_) * h_;
}

// cstep comes from channel_step, so the outside buffer must hold its channels that many floats
// apart.
Mat::Mat(int w_, int h_, int c_, void* data_) : Mat() {
    data = data_;
    dims = 3;
    w = w_;
    h = h_;
    c = c_;
    cstep = channel_step(w_, h_);
}

Mat::Mat(const Mat& m)
    : data(m.data),
      refcount(m.refcount),
      elemsize(m.elemsize),
      elempack(m.elempack),
      dims(m.dims),
      w(m.w),
      h(m.h),
      d(m.d),
      c(m.c),
      cstep(m.cstep) {
    // Mats on outside pointers have no count, so only their header is copied.
    if (refcount) fetch_add(refcount, 1);
}

Mat::Mat(Mat&& m) noexcept
    : data(m.data),
      refcount(m.refcount),
      elemsize(m.elemsize),
      elempack(m.elempack),
      dims(m.dims),
      w(m.w),
      h(m.h),
      d(m.d),
      c(m.c),
      cstep(m.cstep) {
    // These are cleared before m.release(), so that call only resets m's shape and does not drop
    // the reference now held here.
    m.data = nullptr;
    m.refcount = nullptr;
    m.release();
}

Mat::~Mat() { release(); }

namespace {

// Makes `dst` describe the same storage and shape as `src` (no reference counting).
void shareHeader(Mat& dst, const Mat& src) {
    dst.data = src.data;
    dst.refcount = src.refcount;
    dst.elemsize = src.elemsize;
    dst.elempack = src.elempack;
    dst.dims = src.dims;
    dst.w = src.w;
    dst.h = src.h;
    dst.d = src.d;
    dst.c = src.c;
    dst.cstep = src.cstep;
}

}  // namespace

Mat& Mat::operator=(const Mat& m) {
    if (this == &m) return *this;
    // The count is raised before release(), so assigning a Mat that shares this same block cannot
    // free it in between.
    if (m.refcount) fetch_add(m.refcount, 1);
    release();
    shareHeader(*this, m);
    return *this;
}

Mat& Mat::operator=(Mat&& m) noexcept {
    if (this == &m) return *this;
    // This Mat's own block is dropped first; m's reference then passes over without touching its
    // count.
    release();
    shareHeader(*this, m);
    m.data = nullptr;
    m.refcount = nullptr;
    m.release();
    return *this;
}

void Mat::release() {
    // An old value of 1 means this was the last reference.
    if (refcount && fetch_add(refcount, -1) == 1) deallocate(data, refcount);
    data = nullptr;
    refcount = nullptr;
    elemsize = sizeof(float);
    elempack = 1;
    dims = 0;
    w = h = c = 0;
    d = 1;
    cstep = 0;
}

namespace {

// Large blocks are kept for reuse after release: inference allocates blobs
// of the same sizes over and over, and fresh pages cost a fault each.
class BlockCache {
  public:
    // Blocks smaller than this bypass the cache and go straight to free. The cache holds at most
    // 128 MiB in all.
    static constexpr size_t kMinBytes = 64 * 1024;
    static constexpr size_t kMaxCachedBytes = 128 * 1024 * 1024;

    // A block of at least `bytes` (and at most twice that), or null.
    void* take(size_t bytes, size_t& capacity) {
        if (bytes < kMinBytes) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        // Best fit among blocks of one to two times the request, so a small blob cannot pin a much
        // larger block. E.g. for 100 KiB with blocks of 96, 150 and 300 KiB cached: 96 is too
        // small, 300 is more than twice the request, and 150 is taken.
        size_t best = blocks_.size();
        for (size_t i = 0; i < blocks_.size(); i++)
            if (blocks_[i].capacity >= bytes && blocks_[i].capacity / 2 <= bytes &&
                (best == blocks_.size() || blocks_[i].capacity < blocks_[best].capacity))
                best = i;
        if (best == blocks_.size()) return nullptr;
        void* p = blocks_[best].data;
        // The caller gets the block's real capacity, and allocate places the tail after it, at the
        // true end of the block.
        capacity = blocks_[best].capacity;
        cached_ -= capacity;
        // Swapping with the last entry and popping makes removal constant time; the list order
        // doesn't matter.
        blocks_[best] = blocks_.back();
        blocks_.pop_back();
        return p;
    }
    // Keeps the block when there is room, frees it otherwise.
    void give(void* p, size_t capacity) {
        // Small blocks, and blocks that would push the cache over its limit, are freed at once.
        if (capacity >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cached_ + capacity <= kMaxCachedBytes) {
                blocks_.push_back({p, capacity});
                cached_ += capacity;
                return;
            }
        }
        std::free(p);
    }
    ~BlockCache() {
        // Cached blocks are freed when the cache is destroyed; blocks still held by Mats are not
        // in the list.
        for (const Block& b : blocks_) std::free(b.data);
    }

    // The cache a forked child inherited, kept reachable and never used
    // again (see ProcessLocal).
    BlockCache* abandoned_before = nullptr;

  private:
    struct Block {
        void* data;
        size_t capacity;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t cached_ = 0;
};

// In a forked child another thread of the parent may have held the cache's
// mutex, or been halfway through its list, at the fork: the child leaves that
// cache as it is (its blocks with it) and makes its own on first use.
BlockCache& block_cache() { return ProcessLocal<BlockCache>::get(); }

// Block layout: the values, then (at the next 64-byte boundary) the
// reference count and the capacity of the value area.
struct BlockTail {
    // This is the first member, so a pointer to refcount is also a pointer to the whole tail;
    // deallocate relies on this.
    int refcount;
    size_t capacity;
};

void allocate(Mat& m, size_t floats) {
    // The request rounded up to 64 bytes. take() overwrites it with the cached block's capacity
    // when it reuses one.
    size_t capacity = align_up(floats * sizeof(float), kAlign);
    void* p = block_cache().take(capacity, capacity);
    // The extra 64 bytes hold the tail. capacity is a multiple of 64, so the size passed to
    // aligned_alloc is one too. E.g. 1000 floats: 4000 bytes, capacity 4032, block 4096.
    if (!p) p = std::aligned_alloc(kAlign, capacity + kAlign);
    if (!p) {
        // On failure m is emptied, and create() checks for that.
        m.release();
        return;
    }
    BlockTail* tail = reinterpret_cast<BlockTail*>(static_cast<unsigned char*>(p) + capacity);
    tail->refcount = 1;
    tail->capacity = capacity;
    m.data = p;
    m.refcount = &tail->refcount;
}

void deallocate(void* data, int* refcount) {
    // The count is the tail's first member, so its address locates the capacity that allocate()
    // wrote.
    const BlockTail* tail = reinterpret_cast<const BlockTail*>(refcount);
    block_cache().give(data, tail->capacity);
}

bool same_shape(const Mat& m, int dims, int w, int h, int c, int elempack = 1) {
    // True only for an owned block of exactly this shape, so Mats on outside pointers (null
    // refcount) always get new storage. elemsize is not compared.
    return m.dims == dims && m.w == w && m.h == h && m.c == c && m.elempack == elempack && m.data && m.refcount;
}

}  // namespace

namespace {

// Whether a blob of these sizes may be allocated; sizes below 1 give an
// empty blob quietly, sizes beyond the limits are refused with a log line.
bool creatable(int dims, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return false;
    if (blob_shape_ok(dims, w, h, c)) return true;
    spdlog::error("blob of {} x {} x {} values exceeds the size limit", w, h, c);
    return false;
}

}  // namespace

void Mat::create(int w_) {
    // A matching blob keeps its block and its values, even if other Mats share it.
    if (same_shape(*this, 1, w_, 1, 1)) return;
    release();
    if (!creatable(1, w_, 1, 1)) return;
    dims = 1;
    w = w_;
    h = 1;
    c = 1;
    cstep = static_cast<size_t>(w_);
    // total() is cstep * c, so the padding between channels is allocated too.
    allocate(*this, total());
    if (!data) release();
}

void Mat::create(int w_, int h_) {
    if (same_shape(*this, 2, w_, h_, 1)) return;
    release();
    if (!creatable(2, w_, h_, 1)) return;
    dims = 2;
    w = w_;
    h = h_;
    c = 1;
    cstep = static_cast<size_t>(w_) * h_;
    allocate(*this, total());
    if (!data) release();
}

void Mat::create(int w_, int h_, int c_) {
    if (same_shape(*this, 3, w_, h_, c_)) return;
    release();
    if (!creatable(3, w_, h_, c_)) return;
    dims = 3;
    w = w_;
    h = h_;
    c = c_;
    cstep = channel_step(w_, h_);
    allocate(*this, total());
    if (!data) release();
}

void Mat::create(int w_, int h_, int c_, size_t elemsize_, int elempack_) {
    // A plain request takes the 3-argument path.
    if (elempack_ == 1) {
        create(w_, h_, c_);
        return;
    }
    if (same_shape(*this, 3, w_, h_, c_, elempack_)) return;
    release();
    // Only packs of 8 floats (32-byte elements) are accepted. The channel check keeps c_ * 8 from
    // overflowing before creatable() sees it. Anything else leaves the Mat empty.
    if (elempack_ != 8 || elemsize_ != elempack_ * sizeof(float) || c_ > kMaxBlobAxis / elempack_ ||
        !creatable(3, w_, h_, c_ * elempack_))
        return;
    dims = 3;
    w = w_;
    h = h_;
    c = c_;
    elempack = elempack_;
    elemsize = elemsize_;
    // a pack plane of w * h elements of 32 bytes keeps every pack aligned
    cstep = static_cast<size_t>(w_) * h_ * elempack_;
    allocate(*this, total());
    if (!data) release();
}

void Mat::create_like(const Mat& m) {
    // A dims-0 source releases this Mat.
    if (m.dims == 3 && m.elempack != 1)
        create(m.w, m.h, m.c, m.elemsize, m.elempack);
    else if (m.dims == 1)
        create(m.w);
    else if (m.dims == 2)
        create(m.w, m.h);
    else if (m.dims == 3)
        create(m.w, m.h, m.c);
    else
        release();
}

// A Mat with data but a zero cstep or c, such as a borrowed view of 0 floats, also counts as
// empty.
bool Mat::empty() const { return data == nullptr || total() == 0; }

// Counts floats including the gaps between channels; for packed blobs cstep already holds 8 floats
// per pixel.
size_t Mat::total() const { return cstep * static_cast<size_t>(c); }

// The padding between channels is filled too.
void Mat::fill(float v) {
    float* p = static_cast<float*>(data);
    std::fill(p, p + total(), v);
}

// A deep copy with the same layout. memcpy copies the padding as well, so no walk over the shape
// is needed.
Mat Mat::clone() const {
    Mat m;
    if (empty()) return m;
    m.create_like(*this);
    if (!m.empty()) std::memcpy(m.data, data, total() * sizeof(float));
    return m;
}

namespace {

// Copies the values of `src` in plane order into `dst` (same element
// count, plain): runs of whole planes, or for a packed source each pack's
// channels taken apart into a dense destination.
void copy_plane_order(const Mat& src, Mat& dst) {
    // Plain path, by example: with source planes of 6 floats and destination planes of 4, the
    // first source plane fills destination plane 0 and half of plane 1, and the second fills the
    // rest of plane 1 and all of plane 2. The packed path writes lane l of pack q to plane q*p+l,
    // with planes plane_src floats apart; this is why callers pass it only a dense destination.
    const size_t plane_src = static_cast<size_t>(src.w) * src.h;
    const size_t plane_dst = static_cast<size_t>(dst.w) * dst.h;
    float* out = static_cast<float*>(dst.data);
    if (src.elempack != 1) {
        const int p = src.elempack;
        for (int q = 0; q < src.c; q++) {
            const float* s = static_cast<const float*>(src.data) + src.cstep * q;
            float* d = out + plane_src * p * q;
            for (size_t i = 0; i < plane_src; i++, s += p)
                for (int l = 0; l < p; l++) d[plane_src * l + i] = s[l];
        }
        return;
    }
    size_t qd = 0, at = 0;  // destination plane and position in it
    for (int q = 0; q < src.c; q++) {
        const float* s = static_cast<const float*>(src.data) + src.cstep * q;
        for (size_t left = plane_src; left > 0;) {
            const size_t n = std::min(left, plane_dst - at);
            std::memcpy(out + dst.cstep * qd + at, s, n * sizeof(float));
            s += n, left -= n, at += n;
            if (at == plane_dst) qd++, at = 0;
        }
    }
}

// True when the blob holds exactly w * h * c values (padding aside) and
// that shape is within the blob limits.
bool same_count(const Mat& m, int dims, int w, int h, int c) {
    if (!blob_shape_ok(dims, w, h, c)) return false;
    const uint64_t want = static_cast<uint64_t>(w) * h * c;  // at most 2^27
    const uint64_t plane = static_cast<uint64_t>(m.w) * m.h;
    // E.g. a 4x3x2 blob checked against w 24: plane is 12, and 12*2*1 is 24, so the reshape goes
    // ahead. A packed blob counts elempack values per element.
    return m.c > 0 && plane <= want && plane * m.c * m.elempack == want;
}

}  // namespace

Mat Mat::reshape(int w_) const {
    if (empty() || !same_count(*this, 1, w_, 1, 1)) return Mat();
    // A copy is needed when the values are not contiguous in plane order: that is, for packed
    // blobs and for 3-dim blobs whose cstep was rounded above w*h.
    if (elempack != 1 || (dims == 3 && cstep != static_cast<size_t>(w) * h)) {
        Mat m(w_);
        if (!m.empty()) copy_plane_order(*this, m);
        return m;
    }
    // Otherwise the result shares the block and its count, so writes through the result show in
    // the original.
    Mat m = *this;
    m.dims = 1;
    m.w = w_;
    m.h = 1;
    m.c = 1;
    m.cstep = static_cast<size_t>(w_);
    return m;
}

Mat Mat::reshape(int w_, int h_) const {
    if (empty() || !same_count(*this, 2, w_, h_, 1)) return Mat();
    if (elempack != 1 || (dims == 3 && cstep != static_cast<size_t>(w) * h)) {
        Mat m(w_, h_);
        if (!m.empty()) copy_plane_order(*this, m);
        return m;
    }
    Mat m = *this;
    m.dims = 2;
    m.w = w_;
    m.h = h_;
    m.c = 1;
    m.cstep = static_cast<size_t>(w_) * h_;
    return m;
}

Mat Mat::reshape(int w_, int h_, int c_) const {
    if (empty() || !same_count(*this, 3, w_, h_, c_)) return Mat();
    // The new channel step. When it exceeds w_*h_, the new channels need gaps and the data can't
    // be shared.
    const size_t step = channel_step(w_, h_);
    if (elempack != 1) {
        // the values in plane order, taken apart in one pass where the
        // planes lie end to end
        Mat plain;
        // A dense destination takes the packed values apart directly; otherwise they are unpacked
        // first and then reshaped as a plain blob.
        if (step == static_cast<size_t>(w_) * h_) {
            plain.create(w_, h_, c_);
            if (!plain.empty()) copy_plane_order(*this, plain);
            return plain;
        }
        convert_packing(*this, plain, 1);
        // If the conversion failed or left the blob packed, the result is empty.
        return plain.elempack == 1 ? plain.reshape(w_, h_, c_) : Mat();
    }
    // The source values are contiguous in plane order when the blob is 1- or 2-dim, has unpadded
    // channels, or has a single channel.
    const bool dense_src = dims < 3 || cstep == static_cast<size_t>(w) * h || c == 1;
    if (step == static_cast<size_t>(w_) * h_ && dense_src) {
        Mat m = *this;
        m.dims = 3;
        m.w = w_;
        m.h = h_;
        m.c = c_;
        m.cstep = step;
        return m;
    }
    // With the same channel count and plane size, only w and h change, and the old cstep keeps
    // every channel start where it was.
    if (dims == 3 && c == c_ && w * h == w_ * h_) {
        Mat m = *this;
        m.w = w_;
        m.h = h_;
        return m;
    }
    // Otherwise the values are copied into a fresh blob that has the new gaps.
    Mat m(w_, h_, c_);
    if (!m.empty()) copy_plane_order(*this, m);
    return m;
}

Mat Mat::channel(int q) {
    // A borrowed 2-dim view of plane q, valid only while this Mat keeps its block. A 1- or 2-dim
    // blob's own dims are kept.
    Mat m(w, h, static_cast<float*>(data) + cstep * q);
    if (dims < 3) m.dims = dims;
    return m;
}

const Mat Mat::channel(int q) const { return const_cast<Mat*>(this)->channel(q); }

// Rows are counted from the start of the data, so they lie within the first plane.
float* Mat::row(int y) { return static_cast<float*>(data) + static_cast<size_t>(w) * y; }
const float* Mat::row(int y) const { return static_cast<const float*>(data) + static_cast<size_t>(w) * y; }

// The view's cstep is recomputed by channel_step, which matches the parent's cstep for plain 3-dim
// blobs.
Mat Mat::channel_range(int q, int channels) { return Mat(w, h, channels, static_cast<float*>(data) + cstep * q); }
const Mat Mat::channel_range(int q, int channels) const { return const_cast<Mat*>(this)->channel_range(q, channels); }
// A 2-dim view of rows y..y+rows-1 of the first plane.
Mat Mat::row_range(int y, int rows) { return Mat(w, rows, static_cast<float*>(data) + static_cast<size_t>(w) * y); }
const Mat Mat::row_range(int y, int rows) const { return const_cast<Mat*>(this)->row_range(y, rows); }
// A 1-dim view of n floats, starting at float x.
Mat Mat::range(int x, int n) { return Mat(n, static_cast<float*>(data) + x); }
const Mat Mat::range(int x, int n) const { return const_cast<Mat*>(this)->range(x, n); }

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
    // Either array may be null to skip its step; an array that is given needs one entry per
    // channel.
    if (empty() || (!mean_vals && !norm_vals)) return;
    const size_t plane = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
        float* p = static_cast<float*>(data) + cstep * q;
        const float mean = mean_vals ? mean_vals[q] : 0.f;
        const float norm = norm_vals ? norm_vals[q] : 1.f;
        // Only the w*h values of each plane change; channel padding stays untouched.
        for (size_t i = 0; i < plane; i++) p[i] = (p[i] - mean) * norm;
    }
}

namespace {

// Pixels [i0, i1) of one pack of 8 channels between the plain planes
// (`plane_step` apart) and the packed plane.
void pack_pixels(const float* plain, size_t plane_step, float* packed, size_t i0, size_t i1) {
    size_t i = i0;
    // Whole groups of 8 pixels go through transpose8; the loop after it handles the rest, with
    // lane l of pixel i taken from plane l.
    for (; i + 8 <= i1; i += 8) transpose8(plain + i, plane_step, packed + i * 8, 8);
    for (; i < i1; i++)
        for (int l = 0; l < 8; l++) packed[i * 8 + l] = plain[plane_step * l + i];
}

// The reverse of pack_pixels: lane l of each packed pixel goes back to plane l.
void unpack_pixels(const float* packed, float* plain, size_t plane_step, size_t i0, size_t i1) {
    size_t i = i0;
    for (; i + 8 <= i1; i += 8) transpose8(packed + i * 8, 8, plain + i, plane_step);
    for (; i < i1; i++)
        for (int l = 0; l < 8; l++) plain[plane_step * l + i] = packed[i * 8 + l];
}

// Pixels of one conversion task: a few packs of a large plane still
// spread over the workers.
constexpr size_t kConvertPixels = 4096;

}  // namespace

// Sources it can't convert are shared into dst unchanged, so the caller must check dst.elempack.
// These are sources that are empty, not 3-dim or already in the wanted packing, requests for a
// pack other than 1 or 8, and channel counts not divisible by 8.
void convert_packing(const Mat& src, Mat& dst, int elempack, const Option& opt) {
    if (src.empty() || src.elempack == elempack || src.dims != 3 || (elempack != 1 && elempack != 8) ||
        (src.c * src.elempack) % elempack != 0) {
        dst = src;
        return;
    }
    Mat out;
    const int channels = src.c * src.elempack;
    if (elempack == 1)
        out.create(src.w, src.h, channels);
    else
        out.create(src.w, src.h, channels / elempack, elempack * sizeof(float), elempack);
    // An allocation failure leaves dst empty.
    if (out.empty()) {
        dst.release();
        return;
    }
    const size_t plane = static_cast<size_t>(src.w) * src.h;
    const bool packing = elempack == 8;
    const Mat& packed = packing ? out : src;
    const Mat& plain = packing ? src : out;
    // The work is split into pack-by-chunk tasks. E.g. 16 plain channels of 100x100 give 2 packs
    // and 3 chunks of up to 4096 pixels, so 6 tasks; task 4 is pack 1, pixels 4096..8191.
    const int chunks = static_cast<int>((plane + kConvertPixels - 1) / kConvertPixels);
    parallel_for(packed.c * chunks, opt.num_threads, out.total(), [&](int task, int) {
        const int q = task / chunks;
        const size_t i0 = static_cast<size_t>(task % chunks) * kConvertPixels;
        const size_t i1 = std::min(plane, i0 + kConvertPixels);
        float* pk = static_cast<float*>(packed.data) + packed.cstep * q;
        // Pack q covers plain channels 8q..8q+7.
        float* pl = static_cast<float*>(plain.data) + plain.cstep * q * 8;
        if (packing)
            pack_pixels(pl, plain.cstep, pk, i0, i1);
        else
            unpack_pixels(pk, pl, plain.cstep, i0, i1);
    });
    // dst is assigned only at the end, so it may be the same Mat as src.
    dst = out;
}

void border_plane(const float* in, int w, int h, float* out, int top, int left, int outw, int outh, int type, float v) {
    // source index of a position outside the source, along an axis of n
    auto source_index = [type](int i, int n) {
        // With a single pixel, that pixel is the only possible source.
        if (n == 1) return 0;
        if (type == BORDER_REPLICATE) return std::min(std::max(i, 0), n - 1);
        // mirror without repeating the edge: -1 -> 1, n -> n - 2
        const int period = 2 * (n - 1);
        // For n 4 the period is 6: -2 maps to 4 and then to 6-4 = 2, while 5 maps to 6-5 = 1.
        // Every type other than constant and replicate takes this mirror.
        i = ((i % period) + period) % period;
        return i < n ? i : period - i;
    };
    for (int y = 0; y < outh; y++) {
        const int sy = y - top;
        float* orow = out + static_cast<size_t>(y) * outw;
        const bool inside_y = sy >= 0 && sy < h;
        // Constant mode fills whole rows above and below the source.
        if (type == BORDER_CONSTANT && !inside_y) {
            std::fill(orow, orow + outw, v);
            continue;
        }
        // A row outside the source copies a replicated or mirrored source row; its side columns
        // are then filled from that same row.
        const float* irow = in + static_cast<size_t>(inside_y ? sy : source_index(sy, h)) * w;
        std::memcpy(orow + left, irow, w * sizeof(float));
        if (type == BORDER_CONSTANT) {
            std::fill(orow, orow + left, v);
            std::fill(orow + left + w, orow + outw, v);
        } else {
            for (int x = 0; x < left; x++) orow[x] = irow[source_index(x - left, w)];
            for (int x = left + w; x < outw; x++) orow[x] = irow[source_index(x - left, w)];
        }
    }
}

void copy_make_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right, int type, float v,
                      const Option& opt) {
    // The sizes are added in 64 bits, so large margins can't wrap around before blob_shape_ok
    // checks them.
    const int64_t outw64 = static_cast<int64_t>(src.w) + left + right;
    const int64_t outh64 = src.dims == 1 ? 1 : static_cast<int64_t>(src.h) + top + bottom;
    // Negative margins or an empty source release dst; only the non-empty case is logged.
    if (src.empty() || top < 0 || bottom < 0 || left < 0 || right < 0 ||
        !blob_shape_ok(src.dims, outw64, outh64, src.c)) {
        if (!src.empty())
            spdlog::error("cannot add a border of {}, {}, {}, {} to a {} x {} blob", top, bottom, left, right, src.w,
                          src.h);
        dst.release();
        return;
    }
    const int outw = static_cast<int>(outw64);
    const int outh = static_cast<int>(outh64);
    Mat out;
    if (src.dims == 1)
        out.create(outw);
    else if (src.dims == 2)
        out.create(outw, outh);
    else
        out.create(outw, outh, src.c);
    if (out.empty()) {
        dst.release();
        return;
    }
    // A 1-dim blob is a single row, so top and bottom are ignored.
    const int rtop = src.dims == 1 ? 0 : top;
    // src.c is 1 for 1- and 2-dim blobs, so they run as a single task.
    parallel_for(src.c, opt.num_threads, out.total(), [&](int q, int) {
        border_plane(static_cast<const float*>(src.data) + src.cstep * q, src.w, src.dims == 1 ? 1 : src.h,
                     static_cast<float*>(out.data) + out.cstep * q, rtop, left, outw, outh, type, v);
    });
    dst = out;
}

}  // namespace ncnn
