// Rows of the template table found by the hash of a key (a UUID, an identity) without a scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Qelvaris {

// An open-addressing index from a 64-bit hash to rows, in 256 parts chosen by the hash's top byte. Each part
// doubles on its own when half full, so growth rehashes a 256th of the entries at a time (at a million rows some
// four thousand, from the hashes kept in the entries, never the keys): no insert waits for the whole index.
// Several rows may share a hash or a key; the caller compares the key itself.
class RowIndex {
  public:
    using Hash = uint64_t;

    void insert(Hash hash, uint32_t row);
    // Drops the entry of `row` under this hash; false when there is none.
    bool erase(Hash hash, uint32_t row);
    // The entry of `from` under this hash names `to` from now on.
    bool move(Hash hash, uint32_t from, uint32_t to);
    // Calls visit(row) for each row whose entry may hold this hash, until visit returns true; returns whether
    // one did.
    template <typename Visit>
    bool find(Hash hash, Visit&& visit) const {
        const Part& part = parts_[partOf(hash)];
        if (part.slots.empty()) return false;
        const uint32_t tag = tagOf(hash);
        const std::size_t mask = part.slots.size() - 1;
        for (std::size_t i = tag & mask; part.slots[i].row != EMPTY; i = (i + 1) & mask)
            if (part.slots[i].tag == tag && visit(part.slots[i].row)) return true;
        return false;
    }
    void clear();
    std::size_t size() const { return size_; }

  private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    static constexpr std::size_t PARTS = 256;
    static constexpr std::size_t FIRST_SLOTS = 16;

    struct Slot {
        uint32_t tag;  // the hash's low half: its home slot and a first comparison
        uint32_t row;
    };
    struct Part {
        std::vector<Slot> slots;  // a power of two of them, at most half in use
        std::size_t used = 0;
    };

    static std::size_t partOf(Hash hash) { return static_cast<std::size_t>(hash >> 56); }
    static uint32_t tagOf(Hash hash) { return static_cast<uint32_t>(hash); }
    static void place(std::vector<Slot>& slots, Slot slot);
    // The slot holding `row` under this hash, or the part's size when none does.
    static std::size_t slotOf(const Part& part, Hash hash, uint32_t row);

    std::array<Part, PARTS> parts_;
    std::size_t size_ = 0;
};

}  // namespace Qelvaris
