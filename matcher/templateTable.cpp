#include "matcher/templateTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace Qelvaris {

namespace {

constexpr std::size_t CACHE_LINE_FLOATS = 16;
constexpr std::size_t CACHE_LINE_BYTES = 64;
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

RowIndex::Hash hashOf(std::string_view text) { return std::hash<std::string_view>()(text); }

std::size_t strideFor(std::size_t slots) {
    return (slots + CACHE_LINE_FLOATS - 1) / CACHE_LINE_FLOATS * CACHE_LINE_FLOATS;
}

// Writes one byte in every page of [p, p + bytes): the system gives the pages now rather than at first use.
void touchPages(void* p, std::size_t bytes) {
    constexpr std::size_t PAGE = 4096;
    auto* bytesAt = static_cast<volatile char*>(p);
    for (std::size_t i = 0; i < bytes; i += PAGE) bytesAt[i] = 0;
}

}  // namespace

void TemplateTable::FreeTemplates::operator()(float* p) const { std::free(p); }

TemplateTable::Block TemplateTable::makeBlock(BlockShape shape, bool touch) {
    // Filling a block laid out in huge pages takes one page fault per 2 MiB instead of one per 4 KiB, which is
    // much of what a load costs.
    const std::size_t wanted = shape.rows * shape.stride * sizeof(float);
    const bool huge = wanted >= HUGE_PAGE;
    const std::size_t alignment = huge ? HUGE_PAGE : CACHE_LINE_BYTES;
    const std::size_t bytes = (wanted + alignment - 1) / alignment * alignment;
    void* templates = std::aligned_alloc(alignment, bytes);
    if (!templates) throw std::bad_alloc();
    if (huge) madvise(templates, bytes, MADV_HUGEPAGE);  // only a hint: without it the block has ordinary pages
    Block block;
    block.shape = shape;
    block.templates.reset(static_cast<float*>(templates));
    block.identities.reset(new std::string[shape.rows]);
    block.uuids.reset(new UuidText[shape.rows]);
    block.links.reset(new uint32_t[2 * shape.rows]);
    if (touch) {
        touchPages(templates, bytes);
        touchPages(block.uuids.get(), shape.rows * sizeof(UuidText));
        touchPages(block.links.get(), 2 * shape.rows * sizeof(uint32_t));
    }
    return block;
}

TemplateTable::BlockShape TemplateTable::blockWanted(std::size_t slots, std::size_t appends) const {
    if (slots == 0 || (!empty() && slots != slots_)) return {};
    const std::size_t stride = empty() ? strideFor(slots) : stride_;
    // Blocks cut for templates of another size count for nothing: the table starts again from its first block.
    const std::size_t held = stride == blockStride_ ? blocks_.size() : 0;
    const std::size_t heldRows = blockStart(held);
    const std::size_t rows = size_ + appends;
    if (rows > heldRows) return shapeFor(held, stride);
    if (held > 0 && !spareHeld() && heldRows - rows < blockRows(held - 1) / 8) {
        BlockShape shape = shapeFor(held, stride);
        shape.ahead = true;
        return shape;
    }
    return {};
}

void TemplateTable::adopt(Block& block) {
    if (!block) return;
    if (!empty() && block.shape.stride != stride_) return;
    if (empty() && block.shape.stride != blockStride_) {
        if (block.shape.rows != blockRows(0)) return;
        blocks_.clear();  // blocks cut for templates of another size
        blockStride_ = block.shape.stride;
    }
    if (block.shape.rows != blockRows(blocks_.size())) return;  // made for another place in the table
    if (spareHeld()) return;
    blocks_.push_back(std::move(block));
}

std::string_view TemplateTable::uuidText(std::size_t i) const {
    const Place at = placeOf(i);
    const UuidText& stored = blocks_[at.block].uuids[at.offset];
    if (stored.size != UuidText::LONG) return {stored.text, stored.size};
    uint32_t index = 0;
    std::memcpy(&index, stored.text, sizeof index);
    return longUuids_[index];
}

std::size_t TemplateTable::find(const std::string& uuid) const {
    std::size_t found = size_;
    rowsByUuid_.find(hashOf(uuid), [&](uint32_t row) {
        if (!uuidIs(row, uuid)) return false;
        found = row;
        return true;
    });
    return found;
}

std::size_t TemplateTable::firstOf(const std::string& identity, RowIndex::Hash hash) const {
    std::size_t first = size_;
    firstRowByIdentity_.find(hash, [&](uint32_t row) {
        if (this->identity(row) != identity) return false;
        first = row;
        return true;
    });
    return first;
}

std::vector<std::size_t> TemplateTable::rowsOf(const std::string& identity) const {
    std::vector<std::size_t> rows;
    for (std::size_t row = firstOf(identity, hashOf(identity)); row < size_; row = nextOf(row)) rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool TemplateTable::append(const std::vector<float>& featureVector, const std::string& identity,
                           const std::string& uuid) {
    if (featureVector.empty() || (!empty() && featureVector.size() != slots_)) return false;
    if (empty()) {
        const std::size_t stride = strideFor(featureVector.size());
        if (stride != blockStride_) blocks_.clear();  // blocks cut for templates of another size
        slots_ = featureVector.size();
        stride_ = blockStride_ = stride;
    }
    if (size_ == blockStart(blocks_.size())) blocks_.push_back(makeBlock(shapeFor(blocks_.size(), stride_), false));
    const std::size_t i = size_;
    // Second in its identity's rows when the identity is held, so that the first stays where the index says.
    const RowIndex::Hash identityHash = hashOf(identity);
    const std::size_t first = firstOf(identity, identityHash);
    if (first == size_) {
        firstRowByIdentity_.insert(identityHash, static_cast<uint32_t>(i));
        nextOf(i) = previousOf(i) = NO_ROW;
    } else {
        nextOf(i) = nextOf(first);
        previousOf(i) = static_cast<uint32_t>(first);
        if (nextOf(first) != NO_ROW) previousOf(nextOf(first)) = static_cast<uint32_t>(i);
        nextOf(first) = static_cast<uint32_t>(i);
    }
    float* row = rowSlot(i);
    std::copy(featureVector.begin(), featureVector.end(), row);
    std::fill(row + slots_, row + stride_, 0.f);
    identitySlot(i) = identity;
    UuidText& stored = uuidSlot(i);
    if (uuid.size() <= UuidText::INLINE) {
        std::memcpy(stored.text, uuid.data(), uuid.size());
        stored.size = static_cast<uint8_t>(uuid.size());
    } else {
        const auto index = static_cast<uint32_t>(longUuids_.size());
        longUuids_.push_back(uuid);
        std::memcpy(stored.text, &index, sizeof index);
        stored.size = UuidText::LONG;
    }
    rowsByUuid_.insert(hashOf(uuid), static_cast<uint32_t>(i));
    ++size_;
    return true;
}

void TemplateTable::unlink(std::size_t i) {
    const uint32_t next = nextOf(i), previous = previousOf(i);
    if (previous != NO_ROW) {
        nextOf(previous) = next;
    } else if (next != NO_ROW) {
        firstRowByIdentity_.move(hashOf(identity(i)), static_cast<uint32_t>(i), next);
    } else {
        firstRowByIdentity_.erase(hashOf(identity(i)), static_cast<uint32_t>(i));
    }
    if (next != NO_ROW) previousOf(next) = previous;
}

void TemplateTable::eraseRow(std::size_t hole) {
    const std::size_t last = size_ - 1;
    rowsByUuid_.erase(hashOf(uuidText(hole)), static_cast<uint32_t>(hole));
    unlink(hole);
    // (A long UUID's text stays in longUuids_ until the table empties: such UUIDs are rare.)
    if (hole != last) {
        rowsByUuid_.move(hashOf(uuidText(last)), static_cast<uint32_t>(last), static_cast<uint32_t>(hole));
        const uint32_t next = nextOf(last), previous = previousOf(last);
        if (previous != NO_ROW)
            nextOf(previous) = static_cast<uint32_t>(hole);
        else
            firstRowByIdentity_.move(hashOf(identity(last)), static_cast<uint32_t>(last), static_cast<uint32_t>(hole));
        if (next != NO_ROW) previousOf(next) = static_cast<uint32_t>(hole);
        nextOf(hole) = next;
        previousOf(hole) = previous;
        std::copy_n(row(last), stride_, rowSlot(hole));
        identitySlot(hole).swap(identitySlot(last));
        uuidSlot(hole) = uuidSlot(last);
    }
    std::string().swap(identitySlot(last));
    size_ = last;
    // One empty block stays for the next growth; a second goes.
    const std::size_t needed = size_ == 0 ? 0 : placeOf(size_ - 1).block + 1;
    if (blocks_.size() > needed + 1) blocks_.pop_back();
    if (size_ == 0) {
        slots_ = stride_ = 0;
        std::vector<std::string>().swap(longUuids_);
    }
}

bool TemplateTable::eraseUuid(const std::string& uuid) {
    const std::size_t hole = find(uuid);
    if (hole == size_) return false;
    eraseRow(hole);
    return true;
}

std::size_t TemplateTable::eraseRows(std::vector<std::size_t> rows) {
    // From the last: every row after the one removed is then either gone already or not to go, so the last row
    // that fills a hole is never one still to be removed.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::size_t removed = 0;
    for (auto i = rows.rbegin(); i != rows.rend(); ++i)
        if (*i < size_) {
            eraseRow(*i);
            ++removed;
        }
    return removed;
}

void TemplateTable::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    std::vector<std::string>().swap(longUuids_);
    rowsByUuid_.clear();
    firstRowByIdentity_.clear();
    size_ = slots_ = stride_ = blockStride_ = 0;
}

}  // namespace Qelvaris
