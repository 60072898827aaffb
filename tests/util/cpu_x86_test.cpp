/*
 * Checks the x86 feature gate. enforceCPUCompatibility must accept a cpu_x86 record only when both
 * the hardware and the operating-system AVX flags are set. The real host must pass detection, and
 * print must lay out its report in fixed sections. The first and last tests set flags by hand on a
 * default cpu_x86, so only the middle test depends on the machine it runs on.
 */
#include "util/cpu_x86.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using Qelvaris::FeatureDetector::cpu_x86;
using Qelvaris::Util::x86::enforceCPUCompatibility;

TEST(CpuCheckTest, RequiresAvxAndOperatingSystemSupport) {
    struct Case {
        bool hardwareAvx;
        bool osAvx;
        bool accepted;
    };
    // All four combinations of the two flags are tried; only both-true passes, so neither flag is
    // enough alone.
    for (const Case c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, false, false}, Case{false, true, false}}) {
        cpu_x86 features;
        features.HW_AVX = c.hardwareAvx;
        features.OS_AVX = c.osAvx;
        SCOPED_TRACE("AVX " + std::to_string(c.hardwareAvx) + ", OS AVX " + std::to_string(c.osAvx));
        if (c.accepted) {
            EXPECT_NO_THROW(enforceCPUCompatibility(features));
        } else {
            // A try/catch is used instead of EXPECT_THROW so the exact message of the
            // runtime_error is checked too.
            try {
                enforceCPUCompatibility(features);
                ADD_FAILURE() << "accepted";
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "Error: AVX CPU support is required for Qelvaris SDK.");
            }
        }
    }
}

// The library is compiled for AVX, so the test host must pass the check.
TEST(CpuCheckTest, HostIsDetected) {
    cpu_x86 features;
    features.detect_host();
    EXPECT_TRUE(features.OS_x64);
    EXPECT_TRUE(features.HW_AVX);
    EXPECT_TRUE(features.OS_AVX);
    EXPECT_TRUE(features.HW_SSE2);
    EXPECT_TRUE(features.HW_x64);
    // Both vendor flags may be false on other vendors, but they must never both be true.
    EXPECT_NE(features.Vendor_AMD && features.Vendor_Intel, true);
    // CPUID reports the vendor as twelve characters.
    EXPECT_EQ(cpu_x86::get_vendor_string().size(), 12u);
    // Without an argument the check runs on the host's own detection.
    EXPECT_NO_THROW(enforceCPUCompatibility());
    // The OS AVX-512 state implies the OS AVX state.
    if (features.OS_AVX512) {
        EXPECT_TRUE(features.OS_AVX);
    }
}

TEST(CpuCheckTest, PrintLayout) {
    cpu_x86 features;
    features.HW_AVX = true;
    features.OS_AVX = true;
    // AVX512-F and OS AVX-512 stay false, so the summary expects AVX512 to be unsafe while AVX,
    // with both its flags set, is safe.
    features.HW_AVX512_VPOPCNTDQ = true;
    testing::internal::CaptureStdout();
    features.print();
    const std::string text = testing::internal::GetCapturedStdout();

    // Each fragment is searched for separately, so wording and order inside a section are fixed
    // but the order of sections is not.
    for (const char* line :
         {"CPU Vendor:\n    AMD         = No\n    Intel       = No\n\n",
          "OS Features:\n    OS AVX      = Yes\n    OS AVX512   = No\n\n", "    AVX         = Yes\n",
          "    SSE4.1      = No\n", "SIMD: 512-bit\n    AVX512-F         = No\n", "    AVX512-VPOPCNTDQ = Yes\n",
          "Summary:\n    Safe to use AVX:     Yes\n    Safe to use AVX512:  No\n\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
    }
    // Field OS_x64 is not part of the printed report.
    EXPECT_EQ(text.find("OS x64"), std::string::npos);
}
