/*
 * Detects x86 processor and operating-system features with CPUID and XGETBV, records them as bool
 * members of cpu_x86, prints them, and requires AVX before the SDK runs. One table, FLAGS, drives
 * both detection and printing: each row ties a member pointer to a CPUID query, a register, a bit
 * and a print group. detect_host sets the OS and vendor flags directly, runs each CPUID leaf the
 * processor offers once into an answers array, and then copies each row's bit.
 * enforceCPUCompatibility throws unless both the hardware AVX flag and the OS AVX flag are set.
 */
#include "util/cpu_x86.h"

#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Qelvaris {
namespace FeatureDetector {

namespace {

// Where a flag comes from: a CPUID query (none for the vendor and OS flags), a register and a bit.
enum Query { NO_QUERY, LEAF_1, LEAF_7, LEAF_7_SUB_1, LEAF_EXT_1, QUERY_COUNT };
// These index the four ints that cpuid fills in EAX, EBX, ECX, EDX order, so regs[ECX] is the
// third word.
enum Register { EAX, EBX, ECX, EDX };
// The order here is the print order, and GROUP_COUNT sizes GROUP_HEADINGS, so a new group needs a
// heading at the same position.
enum Group { VENDOR, OS, HARDWARE, SIMD_128, SIMD_256, SIMD_512, GROUP_COUNT };

struct Flag {
    Group group;
    const char* label;
    // A pointer to member lets one row both set and read the same flag on any cpu_x86 through
    // this->*member.
    bool cpu_x86::*member;
    Query query;
    Register reg;
    int bit;
};

// Rows with NO_QUERY carry a register and bit that are never read; detect_host sets those members
// itself. Within a group, the row order is the printed order.
constexpr Flag FLAGS[] = {
    {VENDOR, "AMD", &cpu_x86::Vendor_AMD, NO_QUERY, EAX, 0},
    {VENDOR, "Intel", &cpu_x86::Vendor_Intel, NO_QUERY, EAX, 0},
    {OS, "OS AVX", &cpu_x86::OS_AVX, NO_QUERY, EAX, 0},
    {OS, "OS AVX512", &cpu_x86::OS_AVX512, NO_QUERY, EAX, 0},
    {HARDWARE, "MMX", &cpu_x86::HW_MMX, LEAF_1, EDX, 23},
    {HARDWARE, "x64", &cpu_x86::HW_x64, LEAF_EXT_1, EDX, 29},
    {HARDWARE, "ABM", &cpu_x86::HW_ABM, LEAF_EXT_1, ECX, 5},
    {HARDWARE, "RDRAND", &cpu_x86::HW_RDRAND, LEAF_1, ECX, 30},
    {HARDWARE, "RDSEED", &cpu_x86::HW_RDSEED, LEAF_7, EBX, 18},
    {HARDWARE, "BMI1", &cpu_x86::HW_BMI1, LEAF_7, EBX, 3},
    {HARDWARE, "BMI2", &cpu_x86::HW_BMI2, LEAF_7, EBX, 8},
    {HARDWARE, "ADX", &cpu_x86::HW_ADX, LEAF_7, EBX, 19},
    {HARDWARE, "MPX", &cpu_x86::HW_MPX, LEAF_7, EBX, 14},
    {HARDWARE, "PREFETCHW", &cpu_x86::HW_PREFETCHW, LEAF_EXT_1, ECX, 8},
    {HARDWARE, "PREFETCHWT1", &cpu_x86::HW_PREFETCHWT1, LEAF_7, ECX, 0},
    {HARDWARE, "RDPID", &cpu_x86::HW_RDPID, LEAF_7, ECX, 22},
    {SIMD_128, "SSE", &cpu_x86::HW_SSE, LEAF_1, EDX, 25},
    {SIMD_128, "SSE2", &cpu_x86::HW_SSE2, LEAF_1, EDX, 26},
    {SIMD_128, "SSE3", &cpu_x86::HW_SSE3, LEAF_1, ECX, 0},
    {SIMD_128, "SSSE3", &cpu_x86::HW_SSSE3, LEAF_1, ECX, 9},
    {SIMD_128, "SSE4.1", &cpu_x86::HW_SSE41, LEAF_1, ECX, 19},
    {SIMD_128, "SSE4.2", &cpu_x86::HW_SSE42, LEAF_1, ECX, 20},
    {SIMD_128, "SSE4a", &cpu_x86::HW_SSE4a, LEAF_EXT_1, ECX, 6},
    {SIMD_128, "AES-NI", &cpu_x86::HW_AES, LEAF_1, ECX, 25},
    {SIMD_128, "SHA", &cpu_x86::HW_SHA, LEAF_7, EBX, 29},
    {SIMD_256, "AVX", &cpu_x86::HW_AVX, LEAF_1, ECX, 28},
    {SIMD_256, "XOP", &cpu_x86::HW_XOP, LEAF_EXT_1, ECX, 11},
    {SIMD_256, "FMA3", &cpu_x86::HW_FMA3, LEAF_1, ECX, 12},
    {SIMD_256, "FMA4", &cpu_x86::HW_FMA4, LEAF_EXT_1, ECX, 16},
    {SIMD_256, "AVX2", &cpu_x86::HW_AVX2, LEAF_7, EBX, 5},
    {SIMD_512, "AVX512-F", &cpu_x86::HW_AVX512_F, LEAF_7, EBX, 16},
    {SIMD_512, "AVX512-CD", &cpu_x86::HW_AVX512_CD, LEAF_7, EBX, 28},
    {SIMD_512, "AVX512-PF", &cpu_x86::HW_AVX512_PF, LEAF_7, EBX, 26},
    {SIMD_512, "AVX512-ER", &cpu_x86::HW_AVX512_ER, LEAF_7, EBX, 27},
    {SIMD_512, "AVX512-VL", &cpu_x86::HW_AVX512_VL, LEAF_7, EBX, 31},
    {SIMD_512, "AVX512-BW", &cpu_x86::HW_AVX512_BW, LEAF_7, EBX, 30},
    {SIMD_512, "AVX512-DQ", &cpu_x86::HW_AVX512_DQ, LEAF_7, EBX, 17},
    {SIMD_512, "AVX512-IFMA", &cpu_x86::HW_AVX512_IFMA, LEAF_7, EBX, 21},
    {SIMD_512, "AVX512-VBMI", &cpu_x86::HW_AVX512_VBMI, LEAF_7, ECX, 1},
    {SIMD_512, "AVX512-VPOPCNTDQ", &cpu_x86::HW_AVX512_VPOPCNTDQ, LEAF_7, ECX, 14},
    {SIMD_512, "AVX512-4FMAPS", &cpu_x86::HW_AVX512_4FMAPS, LEAF_7, EDX, 3},
    {SIMD_512, "AVX512-4VNNIW", &cpu_x86::HW_AVX512_4VNNIW, LEAF_7, EDX, 2},
    {SIMD_512, "AVX512-VNNI", &cpu_x86::HW_AVX512_VNNI, LEAF_7, ECX, 11},
    {SIMD_512, "AVX512-BF16", &cpu_x86::HW_AVX512_BF16, LEAF_7_SUB_1, EAX, 5},
    {SIMD_512, "AVX512-VBMI2", &cpu_x86::HW_AVX512_VBMI2, LEAF_7, ECX, 6},
    {SIMD_512, "GFNI", &cpu_x86::HW_GFNI, LEAF_7, ECX, 8},
    {SIMD_512, "VAES", &cpu_x86::HW_VAES, LEAF_7, ECX, 9},
    {SIMD_512, "AVX512-VPCLMUL", &cpu_x86::HW_AVX512_VPCLMUL, LEAF_7, ECX, 10},
    {SIMD_512, "AVX512-BITALG", &cpu_x86::HW_AVX512_BITALG, LEAF_7, ECX, 12},
};

// Indexed by Group, in the same order as that enum.
constexpr const char* GROUP_HEADINGS[GROUP_COUNT] = {
    "CPU Vendor:", "OS Features:", "Hardware Features:", "SIMD: 128-bit", "SIMD: 256-bit", "SIMD: 512-bit"};

// Extended leaves start here; asking this leaf returns the highest extended leaf in EAX.
constexpr uint32_t EXTENDED_BASE = 0x80000000u;
constexpr int LEAF1_ECX_OSXSAVE = 27;
constexpr int LEAF1_ECX_AVX = 28;
constexpr uint64_t XCR0_SSE_AVX = 0x6;  // XMM and YMM state
constexpr uint64_t XCR0_AVX512 = 0xE6;  // plus opmask and both ZMM halves

// %-*s left-aligns the label in `width` columns so the "=" signs line up; for example, "SSE" at
// width 12 is followed by nine spaces.
void printFlag(const char* label, bool value, int width) {
    std::printf("    %-*s= %s\n", width, label, value ? "Yes" : "No");
}

}  // namespace

// Reads extended control register `index`, which the instruction returns split across EDX (high)
// and EAX (low). It must run only once OSXSAVE has been seen.
uint64_t xgetbv(unsigned index) {
    uint32_t eax = 0;
    uint32_t edx = 0;
    __asm__ __volatile__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
    return (uint64_t(edx) << 32) | eax;
}

void cpu_x86::cpuid(int out[4], int leaf, int subleaf) {
    unsigned regs[4] = {0, 0, 0, 0};
    // The unsigned results are stored as signed ints; bit tests in detect_host cast them back to
    // uint32_t before shifting.
    __cpuid_count(static_cast<unsigned>(leaf), static_cast<unsigned>(subleaf), regs[0], regs[1], regs[2], regs[3]);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int>(regs[i]);
}

bool cpu_x86::detect_OS_x64() { return true; }

// True only when leaf 1 reports both OSXSAVE and AVX and XCR0 has both the XMM and the YMM state
// bits enabled.
bool cpu_x86::detect_OS_AVX() {
    int regs[4];
    cpuid(regs, 1, 0);
    const bool osxsave = (regs[ECX] >> LEAF1_ECX_OSXSAVE) & 1;
    const bool avx = (regs[ECX] >> LEAF1_ECX_AVX) & 1;
    // XGETBV faults unless the OS has enabled XSAVE, so it runs only after both bits are seen.
    return osxsave && avx && (xgetbv(0) & XCR0_SSE_AVX) == XCR0_SSE_AVX;
}

// The && runs detect_OS_AVX first, so the second xgetbv is reached only after OSXSAVE is
// confirmed.
bool cpu_x86::detect_OS_AVX512() { return detect_OS_AVX() && (xgetbv(0) & XCR0_AVX512) == XCR0_AVX512; }

// The vendor is the 12 bytes of EBX, EDX and ECX in that order, with no terminator, so the string
// is built with an explicit length.
std::string cpu_x86::get_vendor_string() {
    int regs[4];
    cpuid(regs, 0, 0);
    char text[12];
    std::memcpy(text, &regs[EBX], 4);
    std::memcpy(text + 4, &regs[EDX], 4);
    std::memcpy(text + 8, &regs[ECX], 4);
    return std::string(text, sizeof text);
}

void cpu_x86::detect_host() {
    OS_x64 = detect_OS_x64();
    OS_AVX = detect_OS_AVX();
    OS_AVX512 = detect_OS_AVX512();

    const std::string vendor = get_vendor_string();
    // Only these two exact strings set a vendor flag; any other vendor sets neither.
    if (vendor == "GenuineIntel")
        Vendor_Intel = true;
    else if (vendor == "AuthenticAMD")
        Vendor_AMD = true;

    int regs[4];
    cpuid(regs, 0, 0);
    // Leaf 0 reports the highest standard leaf in EAX, which decides whether leaves 1 and 7 may be
    // asked.
    const int highestLeaf = regs[EAX];
    cpuid(regs, static_cast<int>(EXTENDED_BASE), 0);
    const uint32_t highestExtendedLeaf = static_cast<uint32_t>(regs[EAX]);

    // Queries the processor does not offer stay zero, so their flags stay false.
    int answers[QUERY_COUNT][4] = {};
    if (highestLeaf >= 1) cpuid(answers[LEAF_1], 1, 0);
    if (highestLeaf >= 7) {
        cpuid(answers[LEAF_7], 7, 0);
        cpuid(answers[LEAF_7_SUB_1], 7, 1);
    }
    // Extended leaf 1 is asked only when the highest extended leaf is at least EXTENDED_BASE + 1.
    if (highestExtendedLeaf > EXTENDED_BASE) cpuid(answers[LEAF_EXT_1], static_cast<int>(EXTENDED_BASE + 1), 0);

    for (const Flag& flag : FLAGS) {
        if (flag.query == NO_QUERY) continue;
        // For example, the SSE2 row takes bit 26 of answers[LEAF_1][EDX]. The unsigned cast lets
        // bit 31, used by AVX512-VL, shift down cleanly.
        this->*flag.member = (static_cast<uint32_t>(answers[flag.query][flag.reg]) >> flag.bit) & 1u;
    }
}

void cpu_x86::print() const {
    for (int group = 0; group < GROUP_COUNT; ++group) {
        std::printf("%s\n", GROUP_HEADINGS[group]);
        // Width 17 fits "AVX512-VPOPCNTDQ" (16 characters) plus a space, and width 12 fits
        // "PREFETCHWT1" (11).
        const int width = group == SIMD_512 ? 17 : 12;
        for (const Flag& flag : FLAGS)
            if (flag.group == group) printFlag(flag.label, this->*flag.member, width);
        std::printf("\n");
    }
    std::printf("Summary:\n");
    // Each verdict needs both the hardware bit and the OS state bit, since the OS must save the
    // wider registers.
    std::printf("    Safe to use AVX:     %s\n", HW_AVX && OS_AVX ? "Yes" : "No");
    std::printf("    Safe to use AVX512:  %s\n", HW_AVX512_F && OS_AVX512 ? "Yes" : "No");
    std::printf("\n");
}

// Detects into a fresh local object, so no results are kept after printing.
void cpu_x86::print_host() {
    cpu_x86 features;
    features.detect_host();
    features.print();
}

}  // namespace FeatureDetector

namespace Util {
namespace x86 {

// Throws std::runtime_error for the given features; the overload below detects the host first.
void enforceCPUCompatibility(FeatureDetector::cpu_x86 const& features) {
    // Without the OS saving the AVX registers the first AVX instruction would kill the process.
    if (!features.HW_AVX || !features.OS_AVX)
        throw std::runtime_error("Error: AVX CPU support is required for Qelvaris SDK.");
}

// Detects the running machine, then applies the same check.
void enforceCPUCompatibility() {
    FeatureDetector::cpu_x86 features;
    features.detect_host();
    enforceCPUCompatibility(features);
}

}  // namespace x86
}  // namespace Util
}  // namespace Qelvaris
