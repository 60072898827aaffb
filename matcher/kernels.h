// Similarity kernels of the matcher and the in-memory table they scan.
// The kernels use AVX2/FMA when the processor has them (checked once at run
// time) and plain code otherwise; both give the same integer scores, and the
// float score of a pair is the same in every kernel of one process.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Qelvaris {
namespace Kernels {

// Which score a search computes.
enum class Kind {
    Float,               // single-precision dot product
    Int16,               // signed 16-bit values, two per float slot, 32-bit wrapping sum x 2^-30
    Int16EarlyStopping,  // Int16 over 125 slots, abandoning poor records after each of five segments
};

// Float slots of the templates that early stopping is made for.
constexpr std::size_t EARLY_STOPPING_SLOTS = 125;

template <typename T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::size_t ALIGNMENT = 64;

    CacheAlignedAllocator() = default;
    template <typename U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) {}

    // A block of a collection's size is laid out in huge pages where the system gives them on request: filling it
    // then takes one page fault per 2 MiB instead of one per 4 KiB, which is much of what a load costs.
    static constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

    T* allocate(std::size_t n) {
        const bool huge = n * sizeof(T) >= HUGE_PAGE;
        const std::size_t alignment = huge ? HUGE_PAGE : ALIGNMENT;
        const std::size_t bytes = (n * sizeof(T) + alignment - 1) / alignment * alignment;
        void* p = std::aligned_alloc(alignment, bytes);
        if (!p) throw std::bad_alloc();
        if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: without it the block has ordinary pages
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    bool operator==(const CacheAlignedAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const CacheAlignedAllocator<U>&) const {
        return false;
    }
};

// The loaded collection's templates, row after row in one block so that a
// scan streams memory: every row starts on a cache line and is padded with
// zeros to a whole number of cache lines. Identities and UUIDs sit beside,
// and an index finds the rows of a UUID without a scan.
class TemplateTable {
  public:
    std::size_t size() const { return identities_.size(); }
    bool empty() const { return identities_.empty(); }
    // Float slots per template; 0 while the table is empty.
    std::size_t slots() const { return slots_; }
    std::size_t stride() const { return stride_; }
    const float* row(std::size_t i) const { return data_.data() + i * stride_; }
    const std::string& identity(std::size_t i) const { return identities_[i]; }
    std::string uuid(std::size_t i) const { return std::string(uuidText(i)); }
    // Whether row i holds this UUID (no copy made).
    bool uuidIs(std::size_t i, const std::string& uuid) const { return uuidText(i) == uuid; }
    // Whether a row holds this UUID.
    bool holds(const std::string& uuid) const;

    // Room for `rows` templates of `slots` float slots.
    void reserve(std::size_t rows, std::size_t slots);
    // Whether `rows` more templates fit without the table moving.
    bool hasRoomFor(std::size_t rows) const;
    // A copy with room for `rows` more templates (and at least as many again as it holds): a table grows beside
    // itself, while it is still searched, and the copy takes its place if it is still current (see version).
    TemplateTable withRoomFor(std::size_t rows) const;
    // Changes with every change of the table, and differs between tables: a copy made at one version is the
    // table's contents as long as the table keeps that version.
    uint64_t version() const { return version_; }
    // False (nothing added) for an empty vector or, in a table that is not
    // empty, a vector of another length.
    bool append(const std::vector<float>& featureVector, const std::string& identity, const std::string& uuid);
    // Removes the row of this UUID without a scan: the last row takes its
    // place. False when no row holds it.
    bool eraseUuid(const std::string& uuid);
    // Removes the rows for which `remove(i)` holds, keeping the others in
    // order; returns how many went.
    std::size_t eraseIf(const std::function<bool(std::size_t)>& remove);
    void clear();

  private:
    // The row of this UUID, or size() when none holds it.
    std::size_t find(const std::string& uuid) const;
    void changed();

    std::vector<float, CacheAlignedAllocator<float>> data_;
    std::vector<std::string> identities_;
    // A row's UUID in place: its 36 characters (any text up to that length) inline, a longer text by its index in
    // `longUuids_`. A row thus keeps no heap block of its own for it, which would take more than the UUID.
    struct UuidText {
        static constexpr std::size_t INLINE = 36;
        static constexpr uint8_t LONG = 0xff;
        char text[INLINE];
        uint8_t size;  // LONG: `text` begins with the index in longUuids_
    };
    std::string_view uuidText(std::size_t i) const;
    std::vector<UuidText> uuids_;
    std::vector<std::string> longUuids_;
    // The hash of each row's UUID to the row: a few bytes per row, where a copy of every UUID would take tens.
    std::unordered_multimap<std::size_t, std::size_t> rowsByUuidHash_;
    std::size_t slots_ = 0;
    std::size_t stride_ = 0;
    uint64_t version_ = 0;
};

// Best pair of a top-1 scan: score and record index (-1: none).
struct Best {
    float score;
    int32_t index;
};

// Plain dot product of n floats.
float dotFloat(const float* a, const float* b, std::size_t n);
// Sum of the products of n signed 16-bit values in a wrapping 32-bit integer.
int32_t dotInt16(const int16_t* a, const int16_t* b, std::size_t n);
// The score of one template of `slots` float slots (no early stopping).
float score(Kind kind, const float* probe, const float* row, std::size_t slots);

// Scans rows [begin, end) of the table and replaces `best` by every record
// whose score is strictly greater. `probe` holds table.stride() slots (zero
// padded) and is 64-byte aligned. `floors` are the four early-stopping floors.
void scanTop1(Kind kind, const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
              const float* floors, Best& best);

// True when the AVX2/FMA kernels are in use.
bool usingAvx2();

}  // namespace Kernels
}  // namespace Qelvaris
