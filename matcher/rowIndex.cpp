/*
 * Each of the 256 parts is a linear-probing table whose size is a power of two. insert grows a
 * part before it passes half full, erase closes the gap by shifting later entries back, and move
 * rewrites a row number in place. Every probe stops at the first EMPTY row, so each part must
 * always keep an empty slot.
 */
#include "matcher/rowIndex.h"

namespace Qelvaris {

void RowIndex::place(std::vector<Slot>& slots, Slot slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = slot.tag & mask;
    while (slots[i].row != EMPTY) i = (i + 1) & mask;
    slots[i] = slot;
}

void RowIndex::insert(Hash hash, uint32_t row) {
    Part& part = parts_[partOf(hash)];
    // Grows when the new entry would put use above half. For example, with 16 slots and 8 used,
    // 2*9=18 > 16, so the part becomes 32 slots before the ninth entry goes in.
    if (2 * (part.used + 1) > part.slots.size()) {
        std::vector<Slot> larger(part.slots.empty() ? FIRST_SLOTS : 2 * part.slots.size(), Slot{0, EMPTY});
        for (const Slot& slot : part.slots)
            if (slot.row != EMPTY) place(larger, slot);
        part.slots.swap(larger);
    }
    place(part.slots, Slot{tagOf(hash), row});
    ++part.used;
    ++size_;
}

std::size_t RowIndex::slotOf(const Part& part, Hash hash, uint32_t row) {
    if (part.slots.empty()) return 0;
    const uint32_t tag = tagOf(hash);
    const std::size_t mask = part.slots.size() - 1;
    for (std::size_t i = tag & mask; part.slots[i].row != EMPTY; i = (i + 1) & mask)
        if (part.slots[i].row == row && part.slots[i].tag == tag) return i;
    return part.slots.size();
}

bool RowIndex::erase(Hash hash, uint32_t row) {
    Part& part = parts_[partOf(hash)];
    std::size_t hole = slotOf(part, hash, row);
    if (hole >= part.slots.size()) return false;
    // Linear probing without tombstones: each later entry of the run moves back into the hole unless that would
    // put it before its home slot.
    const std::size_t mask = part.slots.size() - 1;
    for (std::size_t i = (hole + 1) & mask; part.slots[i].row != EMPTY; i = (i + 1) & mask) {
        const std::size_t home = part.slots[i].tag & mask;
        // Moves the entry when its distance from home is at least its distance from the hole. For
        // example, with mask 15, home 3, hole 4 and i 6, 3 >= 2, so the entry moves into slot 4.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            part.slots[hole] = part.slots[i];
            hole = i;
        }
    }
    part.slots[hole].row = EMPTY;
    --part.used;
    --size_;
    return true;
}

bool RowIndex::move(Hash hash, uint32_t from, uint32_t to) {
    Part& part = parts_[partOf(hash)];
    const std::size_t slot = slotOf(part, hash, from);
    if (slot >= part.slots.size()) return false;
    part.slots[slot].row = to;
    return true;
}

void RowIndex::clear() {
    for (Part& part : parts_) {
        // Swapping with an empty vector frees the slots' memory, which clear() alone would keep.
        std::vector<Slot>().swap(part.slots);
        part.used = 0;
    }
    size_ = 0;
}

}  // namespace Qelvaris
