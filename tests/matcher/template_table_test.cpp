// The template table across its blocks and its row indexes: blocks grow from small to the largest size, rows never
// move as the table grows, removals fill holes across blocks, a scan gives exactly what a plain search of the rows
// held gives, and a small collection holds little memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "matcher/kernels.h"
#include "matcher/rowIndex.h"
#include "matcher_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

// Blocks of 2, 2, 4 and then 8 rows: a few dozen rows cross the growing blocks and many of the largest.
constexpr std::size_t SMALL_BLOCKS = 3;
constexpr std::size_t SMALL_FIRST_BLOCK = 1;
constexpr std::size_t SMALL_BLOCK_ROWS = std::size_t(1) << SMALL_BLOCKS;

std::vector<float> valuesOf(int k, std::size_t slots) {
    std::vector<float> values(slots);
    for (std::size_t s = 0; s < slots; ++s) values[s] = static_cast<float>(k) + static_cast<float>(s) / 64.f;
    return values;
}

std::string uuidOf(int k) { return "uuid-" + std::to_string(k); }
std::string identityOf(int k) { return "person " + std::to_string(k % 7); }

// Every row holds the values, identity and UUID of the number its UUID names, and is found by its UUID and its
// identity; the table holds exactly `held` and keeps at most one block beyond its rows.
void expectWhole(const TemplateTable& table, const std::set<int>& held, std::size_t slots) {
    ASSERT_EQ(table.size(), held.size());
    std::set<int> seen;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const int k = std::stoi(table.uuid(i).substr(5));
        seen.insert(k);
        ASSERT_EQ(table.identity(i), identityOf(k)) << i;
        ASSERT_TRUE(std::equal(table.row(i), table.row(i) + slots, valuesOf(k, slots).begin())) << i;
        ASSERT_TRUE(std::all_of(table.row(i) + slots, table.row(i) + table.stride(), [](float v) { return v == 0.f; }));
        ASSERT_TRUE(table.holds(uuidOf(k)));
        const std::vector<std::size_t> rows = table.rowsOf(identityOf(k));
        ASSERT_TRUE(std::binary_search(rows.begin(), rows.end(), i)) << i;
    }
    EXPECT_EQ(seen, held);
    std::size_t needed = 0;
    while (table.blockStart(needed) < held.size()) ++needed;
    EXPECT_LE(table.blocks(), needed + 1);
}

// The four early-stopping floors and segment rule, from the kernel's own dot product of each segment.
float earlyStoppingScore(const float* probe, const float* row, const float* floors, bool& abandoned) {
    static const std::size_t bounds[] = {0, 25, 50, 100, 125, 250};
    const auto* p = reinterpret_cast<const int16_t*>(probe);
    const auto* r = reinterpret_cast<const int16_t*>(row);
    float running = 0.f;
    abandoned = false;
    for (std::size_t k = 0; k < 5; ++k) {
        running += static_cast<float>(Kernels::dotInt16(p + bounds[k], r + bounds[k], bounds[k + 1] - bounds[k])) *
                   std::ldexp(1.f, -30);
        if (k < 4 && floors[k] > running) {
            abandoned = true;
            return running;
        }
    }
    return running;
}

}  // namespace

TEST(TemplateTable, BlocksDoubleFromTheFirstToTheLargestAndTileTheRows) {
    for (const auto& [largest, first] :
         {std::pair<std::size_t, std::size_t>{TemplateTable::BLOCK_SHIFT, TemplateTable::FIRST_BLOCK_SHIFT},
          {SMALL_BLOCKS, SMALL_FIRST_BLOCK},
          {SMALL_BLOCKS, SMALL_BLOCKS}}) {
        SCOPED_TRACE(std::to_string(largest) + " " + std::to_string(first));
        const TemplateTable table(largest, first);
        EXPECT_EQ(table.blockRows(0), std::size_t(1) << first);
        EXPECT_EQ(table.blockStart(0), 0u);
        for (std::size_t k = 1; k < 40; ++k) {
            EXPECT_EQ(table.blockStart(k), table.blockStart(k - 1) + table.blockRows(k - 1)) << k;
            const std::size_t expected =
                k < 2 ? table.blockRows(0) : std::min(2 * table.blockRows(k - 1), std::size_t(1) << largest);
            EXPECT_EQ(table.blockRows(k), expected) << k;
        }
    }
    EXPECT_EQ(TemplateTable().blockRows(0), 256u);
    EXPECT_EQ(TemplateTable().blockRows(100), 65536u);
    // A table's first rows take only the first block.
    TemplateTable table;
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(table.append(valuesOf(k, 512), identityOf(k), uuidOf(k)));
    EXPECT_EQ(table.blocks(), 1u);
    EXPECT_EQ(table.blockWanted(512).rows, 0u);
}

TEST(TemplateTable, GrowsByBlocksWithoutMovingRowsAndFillsHolesAcrossThem) {
    constexpr std::size_t SLOTS = 20;
    TemplateTable table(SMALL_BLOCKS, SMALL_FIRST_BLOCK);
    std::set<int> held;
    std::vector<const float*> placed;
    for (int k = 0; k < 5 * static_cast<int>(SMALL_BLOCK_ROWS) + 3; ++k) {
        ASSERT_TRUE(table.append(valuesOf(k, SLOTS), identityOf(k), uuidOf(k)));
        held.insert(k);
        placed.push_back(table.row(static_cast<std::size_t>(k)));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(placed.back()) % 64, 0u);
    }
    EXPECT_EQ(table.blocks(), 8u);  // 2 + 2 + 4 + 5 * 8 rows
    for (std::size_t i = 0; i < placed.size(); ++i) EXPECT_EQ(table.row(i), placed[i]) << "row " << i << " moved";
    EXPECT_FALSE(table.append(valuesOf(0, SLOTS + 1), "id", "other"));
    expectWhole(table, held, SLOTS);

    // Holes in the first blocks, filled from the last; blocks that empty go, one spare stays.
    for (int k : {0, 9, 17, 42, 41, 3, 8}) {
        ASSERT_TRUE(table.eraseUuid(uuidOf(k))) << k;
        EXPECT_FALSE(table.eraseUuid(uuidOf(k))) << k;
        held.erase(k);
        expectWhole(table, held, SLOTS);
    }
    // An identity's rows, in every block, at once.
    const std::vector<std::size_t> rows = table.rowsOf(identityOf(5));
    EXPECT_EQ(table.eraseRows(rows), rows.size());
    for (auto k = held.begin(); k != held.end();) k = identityOf(*k) == identityOf(5) ? held.erase(k) : std::next(k);
    EXPECT_TRUE(table.rowsOf(identityOf(5)).empty());
    expectWhole(table, held, SLOTS);

    // Down to nothing and up again: the same blocks take templates of another size.
    for (int k : std::set<int>(held)) ASSERT_TRUE(table.eraseUuid(uuidOf(k)));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.slots(), 0u);
    EXPECT_LE(table.blocks(), 1u);
    ASSERT_TRUE(table.append(valuesOf(1, 3), identityOf(1), uuidOf(1)));
    expectWhole(table, {1}, 3);
}

TEST(TemplateTable, GrowsOnlyByBlocksMadeAheadAndKeepsOneSpare) {
    constexpr std::size_t SLOTS = 20;
    TemplateTable table(SMALL_BLOCKS, SMALL_FIRST_BLOCK);
    std::set<int> held;
    for (int k = 0; k < 4 * static_cast<int>(SMALL_BLOCK_ROWS) + 1; ++k) {
        const TemplateTable::BlockShape shape = table.blockWanted(SLOTS);
        if (shape.rows) {
            EXPECT_EQ(shape.rows, table.blockRows(table.blocks())) << k;
            // One made for another place in the table is left.
            TemplateTable::Block misplaced = TemplateTable::makeBlock({2 * shape.rows, shape.stride}, false);
            table.adopt(misplaced);
            EXPECT_TRUE(misplaced) << k;
            // Two writers each made one; the table takes one and leaves the other.
            TemplateTable::Block first = TemplateTable::makeBlock(shape, true);
            TemplateTable::Block second = TemplateTable::makeBlock(shape, false);
            table.adopt(first);
            table.adopt(second);
            EXPECT_FALSE(first) << k;
            EXPECT_TRUE(second) << k;
        }
        // A block cut for templates of another size never joins a table that is not empty.
        TemplateTable::Block other = TemplateTable::makeBlock({table.blockRows(table.blocks()), 48}, false);
        if (!table.empty()) table.adopt(other);
        EXPECT_TRUE(other) << k;
        const std::size_t blocks = table.blocks();
        ASSERT_TRUE(table.append(valuesOf(k, SLOTS), identityOf(k), uuidOf(k)));
        EXPECT_EQ(table.blocks(), blocks) << "row " << k << " took a block under the append";
        held.insert(k);
        expectWhole(table, held, SLOTS);
    }
    EXPECT_EQ(table.blockWanted(SLOTS + 1).rows, 0u);
}

TEST(TemplateTable, ScansAcrossBlocksGiveThePlainSearchesResult) {
    // Quantised templates of the early-stopping size, some of them near the probe so that every kind finds one.
    constexpr std::size_t SLOTS = Kernels::EARLY_STOPPING_SLOTS;
    std::mt19937 random(11);
    const std::vector<float> unitProbe = randomUnitVector(random, 2 * SLOTS);
    TemplateTable table(SMALL_BLOCKS, SMALL_FIRST_BLOCK);
    std::map<std::string, std::vector<float>> stored;
    for (int k = 0; k < 150; ++k) {
        std::vector<float> unit = randomUnitVector(random, 2 * SLOTS);
        if (k % 9 == 0)
            for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = 0.6f * unit[i] + 0.8f * unitProbe[i];
        stored[uuidOf(k)] = quantize(unit);
        ASSERT_TRUE(table.append(stored[uuidOf(k)], identityOf(k), uuidOf(k)));
    }
    std::vector<float, Kernels::CacheAlignedAllocator<float>> probe(table.stride(), 0.f);
    const std::vector<float> packed = quantize(unitProbe);
    std::copy(packed.begin(), packed.end(), probe.begin());

    const auto check = [&](const char* when) {
        for (float threshold : {-1.f, 0.3f, 0.55f}) {
            float floors[4] = {-0.049f, 0.0249f, 0.1f, 0.2f};
            for (float& f : floors) f = std::min(f, threshold);
            for (Kernels::Kind kind : {Kernels::Kind::Float, Kernels::Kind::Int16, Kernels::Kind::Int16EarlyStopping}) {
                // The plain search over what the table holds, by UUID.
                float bestScore = threshold;
                std::string bestUuid;
                for (const auto& [uuid, values] : stored) {
                    bool abandoned = false;
                    const float s = kind == Kernels::Kind::Int16EarlyStopping
                                        ? earlyStoppingScore(probe.data(), values.data(), floors, abandoned)
                                        : Kernels::score(kind, probe.data(), values.data(), SLOTS);
                    if (!abandoned && s > bestScore) {
                        bestScore = s;
                        bestUuid = uuid;
                    }
                }
                // The whole table in one scan, and in parts that cut blocks anywhere.
                for (std::size_t parts : {1u, 7u}) {
                    Kernels::Best best{threshold, -1};
                    for (std::size_t t = 0; t < parts; ++t) {
                        Kernels::Best local{threshold, -1};
                        Kernels::scanTop1(kind, probe.data(), table, table.size() * t / parts,
                                          table.size() * (t + 1) / parts, floors, local);
                        if (local.score > best.score) best = local;
                    }
                    EXPECT_EQ(best.score, bestScore) << when << " kind " << int(kind) << " threshold " << threshold;
                    EXPECT_EQ(best.index < 0 ? std::string() : table.uuid(static_cast<std::size_t>(best.index)),
                              bestUuid)
                        << when << " kind " << int(kind) << " threshold " << threshold;
                }
            }
        }
    };
    check("after the appends");
    for (int k = 0; k < 150; k += 4) {  // the best matches among them
        ASSERT_TRUE(table.eraseUuid(uuidOf(k)));
        stored.erase(uuidOf(k));
    }
    check("after the removals");
}

// Ten records cost little resident memory, whatever the template size: measured in a process of its own (the test
// binary started again for this one case), so that no memory freed by earlier tests takes them.
TEST(TemplateTable, TenRecordsOfACollectionAddLittleResidentMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::size_t LIMIT = std::size_t(8) << 20;
    const auto resident = [] {
        long pages = 0, held = 0;
        std::ifstream("/proc/self/statm") >> pages >> held;
        return static_cast<std::size_t>(held) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    };
    // The lengths of the two models' templates: 128 and 512 values.
    for (const auto& [model, length] : {std::pair<const char*, std::size_t>{"qvv5", 128}, {"qvv6", 512}}) {
        SCOPED_TRACE(model);
        const auto enrolTen = [&, model = std::string(model), length = length] {
            std::ostringstream log;
            ConfigurationOptions options;
            options.dbms = DatabaseManagementSystem::NONE;
            TestMatcher matcher(options, makeLogger(log));
            std::mt19937 random(5);
            std::vector<Faceprint> faceprints;
            for (int k = 0; k < 10; ++k) faceprints.push_back(makeFaceprint(randomUnitVector(random, length), model));
            if (matcher.createCollection("c") != ErrorCode::NO_ERROR ||
                matcher.loadCollection("c") != ErrorCode::NO_ERROR)
                std::_Exit(2);
            const std::size_t before = resident();
            std::string uuid;
            for (int k = 0; k < 10; ++k)
                if (matcher.enrollIdentity(faceprints[k], identityOf(k), uuid) != ErrorCode::NO_ERROR) std::_Exit(2);
            const std::size_t after = resident();
            const std::size_t grown = after > before ? after - before : 0;
            std::fprintf(stderr, "%s the limit: %zu KiB added\n", grown <= LIMIT ? "within" : "beyond", grown >> 10);
            std::_Exit(0);
        };
        EXPECT_EXIT(enrolTen(), ::testing::ExitedWithCode(0), "within the limit");
    }
}

TEST(TemplateTable, RowIndexAgreesWithAMultimapThroughGrowthAndRemovals) {
    // Hashes in two parts with few distinct home slots, so that runs collide, wrap round the end of a part and
    // are cut by removals; each row is held once, a hash holds several.
    std::mt19937 random(3);
    std::vector<RowIndex::Hash> hashes;
    for (uint64_t part : {0u, 255u})
        for (uint32_t tag : {0u, 1u, 7u, 15u, 16u, 31u, 4095u, 0xffffffffu})
            hashes.push_back(part << 56 | uint64_t(random() & 0xffffff) << 32 | tag);
    for (int k = 0; k < 64; ++k) hashes.push_back(uint64_t(random()) << 32 | random());  // short runs too
    RowIndex index;
    std::unordered_multimap<RowIndex::Hash, uint32_t> reference;
    std::vector<std::pair<RowIndex::Hash, uint32_t>> entries;
    // The index tells hashes apart by their part and low half only: rows of hashes alike there are found together.
    const auto alike = [](RowIndex::Hash a, RowIndex::Hash b) {
        return a >> 56 == b >> 56 && uint32_t(a) == uint32_t(b);
    };
    const auto found = [&](RowIndex::Hash hash) {
        std::multiset<uint32_t> rows;
        index.find(hash, [&](uint32_t row) {
            rows.insert(row);
            return false;
        });
        return rows;
    };
    uint32_t next = 0;
    for (int step = 0; step < 6000; ++step) {
        if (entries.empty() || random() % 3 != 0) {
            const RowIndex::Hash hash = hashes[random() % hashes.size()];
            index.insert(hash, next);
            reference.emplace(hash, next);
            entries.emplace_back(hash, next++);
        } else {
            const std::size_t pick = random() % entries.size();
            const auto [hash, row] = entries[pick];
            if (random() % 2) {
                ASSERT_TRUE(index.move(hash, row, next));
                for (auto range = reference.equal_range(hash); range.first != range.second; ++range.first)
                    if (range.first->second == row) range.first->second = next;
                entries[pick].second = next++;
            } else {
                ASSERT_TRUE(index.erase(hash, row));
                EXPECT_FALSE(index.erase(hash, row));
                for (auto range = reference.equal_range(hash); range.first != range.second; ++range.first)
                    if (range.first->second == row) {
                        reference.erase(range.first);
                        break;
                    }
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick));
            }
        }
        if (step % 500 == 0 || step == 5999) {
            ASSERT_EQ(index.size(), reference.size());
            for (RowIndex::Hash hash : hashes) {
                std::multiset<uint32_t> expected;
                for (const auto& [other, row] : reference)
                    if (alike(hash, other)) expected.insert(row);
                ASSERT_EQ(found(hash), expected) << "step " << step;
            }
        }
    }
}
