// The loaded collection's templates in memory, with their identities and UUIDs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/rowIndex.h"

namespace Qelvaris {

// Rows in blocks that grow from 2^FIRST_BLOCK_SHIFT rows, doubling, up to 2^BLOCK_SHIFT rows, and stay at that size
// from there on: a small collection holds little memory, and a table that grows takes one more block and never copies
// or moves the rows it holds, so an enrolment past the room a load made costs what any other does. Every template
// starts on a cache line and is padded with zeros to a whole number of them, so that a scan streams memory within a
// block; a block's templates are laid out in huge pages where the system gives them on request. Identities and UUIDs
// sit beside, and an index finds the row of a UUID without a scan. The rows of one identity are linked to each
// other, and a second index finds the first of them, so that an identity of many rows costs no more to add to or
// look up than one of a few. Removal moves the last row into the hole, so the rows stay packed; the table keeps at
// most one empty block for the next growth.
class TemplateTable {
  public:
    // 64K rows: a block of 512-byte templates is 16 huge pages, and a new one is a small step at any size.
    static constexpr std::size_t BLOCK_SHIFT = 16;
    // 256 rows: the first block of a collection of 2048-byte templates is half a megabyte.
    static constexpr std::size_t FIRST_BLOCK_SHIFT = 8;

    // `blockShift`: rows of the largest blocks as a power of two; `firstBlockShift`: of the first (at most
    // `blockShift`). Smaller ones let tests cross blocks with few rows.
    explicit TemplateTable(std::size_t blockShift = BLOCK_SHIFT, std::size_t firstBlockShift = FIRST_BLOCK_SHIFT)
        : blockShift_(blockShift), firstShift_(std::min(firstBlockShift, blockShift)) {}
    TemplateTable(TemplateTable&&) noexcept = default;
    TemplateTable& operator=(TemplateTable&&) noexcept = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Float slots per template; 0 while the table is empty.
    std::size_t slots() const { return slots_; }
    std::size_t stride() const { return stride_; }
    const float* row(std::size_t i) const {
        const Place at = placeOf(i);
        return blocks_[at.block].templates.get() + at.offset * stride_;
    }
    const std::string& identity(std::size_t i) const {
        const Place at = placeOf(i);
        return blocks_[at.block].identities[at.offset];
    }
    std::string uuid(std::size_t i) const { return std::string(uuidText(i)); }
    // Row i's UUID in place, valid while the table is unchanged.
    std::string_view uuidText(std::size_t i) const;
    // Whether row i holds this UUID (no copy made).
    bool uuidIs(std::size_t i, const std::string& uuid) const { return uuidText(i) == uuid; }
    // Whether a row holds this UUID.
    bool holds(const std::string& uuid) const { return find(uuid) < size_; }
    // The rows of this identity, in ascending order.
    std::vector<std::size_t> rowsOf(const std::string& identity) const;
    // Blocks held, the spare one included.
    std::size_t blocks() const { return blocks_.size(); }
    // Rows block k holds, and the first of them.
    std::size_t blockRows(std::size_t k) const {
        return std::size_t(1) << std::min(firstShift_ + (k == 0 ? 0 : k - 1), blockShift_);
    }
    std::size_t blockStart(std::size_t k) const {
        if (k == 0) return 0;
        if (k <= fullBlock()) return std::size_t(1) << (firstShift_ + k - 1);
        return (k - fullBlock() + 1) << blockShift_;
    }

    // False (nothing added) for an empty vector or, in a table that is not
    // empty, a vector of another length.
    bool append(const std::vector<float>& featureVector, const std::string& identity, const std::string& uuid);
    // Removes the row of this UUID without a scan: the last row takes its
    // place. False when no row holds it.
    bool eraseUuid(const std::string& uuid);
    // Removes these rows (each once, any order), the last rows taking their places; returns how many went.
    std::size_t eraseRows(std::vector<std::size_t> rows);
    void clear();

    // Growth without the writer lock: under a shared lock `blockWanted` says whether the next appends want a block
    // and of what shape; `makeBlock` makes it with no lock held, its pages written once so that no append faults
    // them in; `adopt`, under the writer lock, takes it when the table still wants it and otherwise leaves it to
    // the caller, to be freed after the lock is let go.
    struct FreeTemplates {
        void operator()(float* p) const;
    };
    // A row's UUID in place: its 36 characters (any text up to that length) inline, a longer text by its index in
    // `longUuids_`. A row thus keeps no heap block of its own for it, which would take more than the UUID.
    struct UuidText {
        static constexpr std::size_t INLINE = 36;
        static constexpr uint8_t LONG = 0xff;
        char text[INLINE];
        uint8_t size;  // LONG: `text` begins with the index in longUuids_
    };
    struct BlockShape {
        std::size_t rows = 0;  // 0: no block wanted
        std::size_t stride = 0;
        bool ahead = false;  // the rows still fit: the block is wanted for later appends
    };
    struct Block {
        std::unique_ptr<float[], FreeTemplates> templates;
        std::unique_ptr<std::string[]> identities;
        std::unique_ptr<UuidText[]> uuids;
        std::unique_ptr<uint32_t[]> links;  // per row: the next and the previous row of its identity
        BlockShape shape;
        explicit operator bool() const { return templates != nullptr; }
    };
    // The block that `appends` more rows of `slots` floats would want: one when they would not fit the blocks
    // held, or would leave less than an eighth of a block free with no spare block held. No rows when none is
    // wanted (or the rows would not fit the table at all).
    BlockShape blockWanted(std::size_t slots, std::size_t appends = 1) const;
    // A block of this shape; with `touch`, every page of it written once.
    static Block makeBlock(BlockShape shape, bool touch);
    // Takes `block` as the next block when it fits the table and the table holds no spare; otherwise leaves it.
    void adopt(Block& block);

  private:
    static constexpr uint32_t NO_ROW = UINT32_MAX;
    struct Place {
        std::size_t block;
        std::size_t offset;
    };
    // The first block of the largest size; the blocks before it hold 2^blockShift_ rows together.
    std::size_t fullBlock() const { return blockShift_ - firstShift_ + 1; }
    // Block and offset of row i. Below 2^blockShift_, row i is in the block numbered by the bit length of
    // i >> firstShift_, and the blocks before that one hold as many rows as the top bit of i says.
    Place placeOf(std::size_t i) const {
        if (i >> blockShift_) return {fullBlock() - 1 + (i >> blockShift_), i & ((std::size_t(1) << blockShift_) - 1)};
        const std::size_t high = i >> firstShift_;
        if (high == 0) return {0, i};
        const auto top = static_cast<std::size_t>(63 - __builtin_clzll(high));
        return {top + 1, i - (std::size_t(1) << (firstShift_ + top))};
    }
    BlockShape shapeFor(std::size_t k, std::size_t stride) const { return {blockRows(k), stride}; }
    // Whether the last block held is empty.
    bool spareHeld() const { return !blocks_.empty() && blockStart(blocks_.size() - 1) >= size_; }
    // The row of this UUID, or size() when none holds it.
    std::size_t find(const std::string& uuid) const;
    UuidText& uuidSlot(std::size_t i) {
        const Place at = placeOf(i);
        return blocks_[at.block].uuids[at.offset];
    }
    std::string& identitySlot(std::size_t i) {
        const Place at = placeOf(i);
        return blocks_[at.block].identities[at.offset];
    }
    float* rowSlot(std::size_t i) {
        const Place at = placeOf(i);
        return blocks_[at.block].templates.get() + at.offset * stride_;
    }
    uint32_t* linksOf(std::size_t i) const {
        const Place at = placeOf(i);
        return blocks_[at.block].links.get() + 2 * at.offset;
    }
    uint32_t& nextOf(std::size_t i) { return linksOf(i)[0]; }
    uint32_t& previousOf(std::size_t i) { return linksOf(i)[1]; }
    uint32_t nextOf(std::size_t i) const { return linksOf(i)[0]; }
    // The first row of this identity (whose hash is given), or size() when none holds it.
    std::size_t firstOf(const std::string& identity, RowIndex::Hash hash) const;
    // Takes row i out of its identity's rows.
    void unlink(std::size_t i);
    // Moves the last row into `hole` (or drops it when it is the hole) and frees a second empty block.
    void eraseRow(std::size_t hole);

    std::size_t blockShift_;
    std::size_t firstShift_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
    std::size_t slots_ = 0;
    std::size_t stride_ = 0;
    std::size_t blockStride_ = 0;  // of the blocks held, which an empty table keeps
    std::vector<std::string> longUuids_;
    RowIndex rowsByUuid_;
    RowIndex firstRowByIdentity_;
};

}  // namespace Qelvaris
