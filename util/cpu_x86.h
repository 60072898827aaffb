// Processor feature flags read from CPUID and XGETBV, and the start-up processor check.
#pragma once

#include <cstdint>
#include <string>

namespace Qelvaris {
namespace FeatureDetector {

// Extended control register `index` (XGETBV), EDX:EAX as one value.
uint64_t xgetbv(unsigned index);

// Feature flags of the processor; all false until detect_host() fills them.
struct cpu_x86 {
    bool Vendor_AMD = false;
    bool Vendor_Intel = false;

    bool OS_x64 = false;
    bool OS_AVX = false;
    bool OS_AVX512 = false;

    bool HW_MMX = false;
    bool HW_x64 = false;
    bool HW_ABM = false;
    bool HW_RDRAND = false;
    bool HW_RDSEED = false;
    bool HW_BMI1 = false;
    bool HW_BMI2 = false;
    bool HW_ADX = false;
    bool HW_MPX = false;
    bool HW_PREFETCHW = false;
    bool HW_PREFETCHWT1 = false;
    bool HW_RDPID = false;

    bool HW_SSE = false;
    bool HW_SSE2 = false;
    bool HW_SSE3 = false;
    bool HW_SSSE3 = false;
    bool HW_SSE41 = false;
    bool HW_SSE42 = false;
    bool HW_SSE4a = false;
    bool HW_AES = false;
    bool HW_SHA = false;

    bool HW_AVX = false;
    bool HW_XOP = false;
    bool HW_FMA3 = false;
    bool HW_FMA4 = false;
    bool HW_AVX2 = false;

    bool HW_AVX512_F = false;
    bool HW_AVX512_CD = false;
    bool HW_AVX512_PF = false;
    bool HW_AVX512_ER = false;
    bool HW_AVX512_VL = false;
    bool HW_AVX512_BW = false;
    bool HW_AVX512_DQ = false;
    bool HW_AVX512_IFMA = false;
    bool HW_AVX512_VBMI = false;
    bool HW_AVX512_VPOPCNTDQ = false;
    bool HW_AVX512_4FMAPS = false;
    bool HW_AVX512_4VNNIW = false;
    bool HW_AVX512_VNNI = false;
    bool HW_AVX512_BF16 = false;
    bool HW_AVX512_VBMI2 = false;
    bool HW_GFNI = false;
    bool HW_VAES = false;
    bool HW_AVX512_VPCLMUL = false;
    bool HW_AVX512_BITALG = false;

    // CPUID of `leaf` / `subleaf`: EAX, EBX, ECX, EDX into out[0..3].
    static void cpuid(int out[4], int leaf, int subleaf);
    static bool detect_OS_x64();
    // The processor has AVX and the operating system saves its register state.
    static bool detect_OS_AVX();
    static bool detect_OS_AVX512();
    static std::string get_vendor_string();

    void detect_host();
    void print() const;
    static void print_host();
};

}  // namespace FeatureDetector

namespace Util {
namespace x86 {

// Throws runtime_error unless the processor has AVX and the operating system has enabled its state.
void enforceCPUCompatibility();
// The same decision on a given feature record.
void enforceCPUCompatibility(FeatureDetector::cpu_x86 const& features);

}  // namespace x86
}  // namespace Util
}  // namespace Qelvaris
