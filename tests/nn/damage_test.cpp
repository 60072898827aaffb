// Damaged network files: seeded random damage to the parameter text and to
// the weights of every shipped network, then loading and one inference.
// Every case must either be refused or run; a crash, a sanitizer report, an
// allocation past the blob limits or a hang fails the suite. A failing case
// is named by network, seed and damage, so that it can be replayed alone.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "nn_test_support.h"
#include "tests/common/paths.h"

// Under AddressSanitizer, any single allocation above 1 GiB is a report
// and fails the test: no blob may pass the runtime's own limits.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace {

using nntest::NetworkCase;

// Case counts per network: parameter damage is cheap to refuse and finds
// the most; weight damage nearly always loads and runs a whole inference.
constexpr int kParamCases = 150;
constexpr int kWeightCases = 8;
// A case still running after this long is taken for a hang.
constexpr auto kHangAfter = std::chrono::seconds(120);

// Aborts the process, naming the case, when one case runs too long.
class Watchdog {
  public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void begin(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = what;
        started_ = std::chrono::steady_clock::now();
        serial_++;
        wake_.notify_all();
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const uint64_t serial = serial_;
            const auto deadline = started_ + kHangAfter;
            if (wake_.wait_until(lock, deadline, [&] { return stop_ || serial_ != serial; })) continue;
            if (!current_.empty()) {
                std::fprintf(stderr, "case hangs: %s\n", current_.c_str());
                std::abort();
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string current_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    uint64_t serial_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Seeded choices (std::mt19937 gives the same sequence everywhere).
class Dice {
  public:
    explicit Dice(uint32_t seed) : rng_(seed) {}
    size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }
    uint32_t word() { return rng_(); }

  private:
    std::mt19937 rng_;
};

// Values that break naive size arithmetic, at and around the runtime's
// bounds, and the format's own sentinels.
const char* const kExtremeNumbers[] = {"2147483647",
                                       "-2147483648",
                                       "4294967296",
                                       "-1",
                                       "0",
                                       "-233",
                                       "-234",
                                       "1",
                                       "65536",
                                       "1024",
                                       "1025",
                                       "4096",
                                       "16777216",
                                       "16777217",
                                       "134217728",
                                       "1e38",
                                       "-1e38",
                                       "3.4e39",
                                       "nan",
                                       "inf",
                                       "-inf",
                                       "0.0000001",
                                       "99999999999999999999"};

const uint32_t kExtremeWords[] = {
    0x00000000, 0xffffffff, 0x7fffffff, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000,
    0x01306B47,  // float16 tag
    0x000D4B38,  // 8-bit tag
    0x0002C056,  // scaled float32 tag
    0x00000001,  // quantisation table
};

// Spans of the numbers in a parameter text (runs of digits with sign,
// point and exponent).
std::vector<std::pair<size_t, size_t>> number_spans(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> spans;
    const auto part = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+';
    };
    for (size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])) &&
            !(text[i] == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            i++;
            continue;
        }
        // a number starts after a separator only: not inside a blob name
        if (i > 0 && text[i - 1] != '=' && text[i - 1] != ',' && text[i - 1] != ' ' && text[i - 1] != '\n') {
            while (i < text.size() && text[i] != ' ' && text[i] != '\n') i++;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && part(text[j])) j++;
        spans.emplace_back(i, j - i);
        i = j;
    }
    return spans;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) text += (i ? "\n" : "") + lines[i];
    return text;
}

// The text with its layer count set to the layer lines it holds and room
// for more blobs, so that an edit of the lines reaches the layers instead of
// failing the count check.
std::string recount(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    if (lines.size() < 2) return text;
    int layers = 0, blobs = 0;
    if (std::sscanf(lines[1].c_str(), "%d %d", &layers, &blobs) != 2) return text;
    layers = 0;
    for (size_t i = 2; i < lines.size(); i++) layers += lines[i].find_first_not_of(" \t\r") != std::string::npos;
    lines[1] = std::to_string(layers) + " " + std::to_string(blobs + 64);
    return join_lines(lines);
}

// One to three random edits of the parameter text; `how` says which.
std::string edit_text(std::string text, Dice& dice, std::string& how) {
    const int edits = 1 + static_cast<int>(dice.below(3));
    for (int e = 0; e < edits && !text.empty(); e++) {
        switch (dice.below(7)) {
            case 0: {
                const size_t at = dice.below(text.size());
                text[at] = static_cast<char>(dice.word());
                how += " flip@" + std::to_string(at);
                break;
            }
            case 1: {
                const size_t at = dice.below(text.size());
                text.resize(at);
                how += " cut@" + std::to_string(at);
                break;
            }
            case 2:
            case 5: {  // one number replaced by an extreme
                const auto spans = number_spans(text);
                if (spans.empty()) break;
                const auto [at, len] = spans[dice.below(spans.size())];
                const std::string value = kExtremeNumbers[dice.below(std::size(kExtremeNumbers))];
                text.replace(at, len, value);
                how += " number@" + std::to_string(at) + "=" + value;
                break;
            }
            case 6: {  // one number nudged: still plausible, so more of these load
                const auto spans = number_spans(text);
                if (spans.empty()) break;
                const auto [at, len] = spans[dice.below(spans.size())];
                const long long v =
                    std::clamp(std::strtoll(text.substr(at, len).c_str(), nullptr, 10), -(1LL << 40), 1LL << 40);
                const long long nudged[] = {v + 1, v - 1, v * 2, v / 2, 0, 1};
                const std::string value = std::to_string(nudged[dice.below(std::size(nudged))]);
                text.replace(at, len, value);
                how += " number@" + std::to_string(at) + "=" + value;
                break;
            }
            default: {
                std::vector<std::string> lines = split_lines(text);
                const size_t a = dice.below(lines.size()), b = dice.below(lines.size());
                const size_t op = dice.below(3);
                if (op == 0) lines.insert(lines.begin() + a, lines[a]);
                if (op == 1) lines.erase(lines.begin() + a);
                if (op == 2) std::swap(lines[a], lines[b]);
                how += std::string(op == 0 ? " dup" : op == 1 ? " drop" : " swap") + "-line" + std::to_string(a);
                text = join_lines(lines);
                break;
            }
        }
    }
    return text;
}

// Random edits of the parameter text, its counts set right again half of
// the time.
std::string damage_text(const std::string& text, Dice& dice, std::string& how) {
    const bool fix_counts = dice.below(2) == 0;
    std::string damaged = edit_text(text, dice, how);
    if (!fix_counts) return damaged;
    how += " recount";
    return recount(damaged);
}

// One to four random edits of the weights.
std::vector<unsigned char> damage_bytes(std::vector<unsigned char> bytes, Dice& dice, std::string& how) {
    const int edits = 1 + static_cast<int>(dice.below(4));
    for (int e = 0; e < edits && bytes.size() >= 4; e++) {
        switch (dice.below(4)) {
            case 0: {
                const size_t at = dice.below(bytes.size());
                bytes[at] ^= static_cast<unsigned char>(1 + dice.below(255));
                how += " flip@" + std::to_string(at);
                break;
            }
            case 1: {
                const size_t at = dice.below(bytes.size());
                bytes.resize(at);
                how += " cut@" + std::to_string(at);
                break;
            }
            case 2: {  // storage tags and float specials in place of a word
                const size_t at = dice.below(bytes.size() / 4) * 4;
                const uint32_t v = kExtremeWords[dice.below(std::size(kExtremeWords))];
                std::memcpy(&bytes[at], &v, 4);
                how += " word@" + std::to_string(at);
                break;
            }
            default: {  // a range dropped: every later blob shifts
                const size_t at = dice.below(bytes.size()), n = 1 + dice.below(64);
                bytes.erase(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + n));
                how += " drop@" + std::to_string(at);
                break;
            }
        }
    }
    return bytes;
}

// The network's inputs, smaller where the network takes any size: damage
// that loads runs a whole inference, and the suite runs under sanitizers.
std::vector<nntest::InputSpec> small_inputs(const NetworkCase& nc) {
    static const char* const kAnySize[] = {"detector",   "orientation", "objects", "pose",
                                           "squeezenet", "nanodet",     "scrfd"};
    std::vector<nntest::InputSpec> inputs = nc.inputs;
    for (const char* label : kAnySize)
        if (std::string(label) == nc.label)
            for (nntest::InputSpec& in : inputs) in.h = in.w = 64;
    return inputs;
}

// How far a case got.
enum Outcome { kParamsRefused, kWeightsRefused, kForwardRefused, kRan, kOutcomes };

Outcome run_case(const NetworkCase& nc, const std::string& text, const std::vector<unsigned char>& weights) {
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return kParamsRefused;
    if (net.load_model(weights.data(), weights.size()) < 0) return kWeightsRefused;
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(1);
    uint32_t seed = 1;
    for (const nntest::InputSpec& in : small_inputs(nc))
        ex.input(in.name, nntest::make_mat({in.c, in.h, in.w},
                                           nntest::random_values(size_t(in.c) * in.h * in.w, seed++, 0.f, 255.f)));
    Outcome outcome = kRan;
    for (const char* name : net.output_names()) {
        ncnn::Mat out;
        if (ex.extract(name, out) != 0) {
            outcome = kForwardRefused;
            continue;
        }
        // success is never an empty or shapeless blob
        EXPECT_FALSE(out.empty()) << name;
        EXPECT_TRUE(out.dims >= 1 && out.dims <= 3) << name;
    }
    return outcome;
}

class DamageTest : public testing::TestWithParam<NetworkCase> {
  protected:
    void SetUp() override { spdlog::set_level(spdlog::level::off); }
    void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

TEST_P(DamageTest, DamagedFilesAreRefusedOrRun) {
    const NetworkCase& nc = GetParam();
    std::string text;
    std::vector<unsigned char> weights;
    nntest::read_network(nc, text, weights);
    ASSERT_FALSE(text.empty());
    ASSERT_FALSE(weights.empty());
    ASSERT_EQ(run_case(nc, text, weights), kRan) << "the undamaged network must run";

    Watchdog watchdog;
    int outcomes[kOutcomes] = {};
    uint32_t seed = 0;
    for (const char c : std::string(nc.label)) seed = seed * 31 + static_cast<unsigned char>(c);
    // the two large recognisers cost ten times the others per inference
    const int share = std::string(nc.label) == "recognizer_v4" || std::string(nc.label) == "recognizer_v6" ? 5 : 1;
    const int param_cases = kParamCases / share, weight_cases = kWeightCases / share;
    for (int i = 0; i < param_cases + weight_cases; i++) {
        Dice dice(seed + i);
        std::string how;
        const bool params = i < param_cases;
        const std::string damaged_text = params ? damage_text(text, dice, how) : text;
        const std::vector<unsigned char> damaged_weights =
            params ? std::vector<unsigned char>() : damage_bytes(weights, dice, how);
        const std::string what =
            std::string(nc.label) + " seed " + std::to_string(seed + i) + (params ? " params" : " weights") + how;
        SCOPED_TRACE(what);
        watchdog.begin(what);
        outcomes[run_case(nc, damaged_text, params ? weights : damaged_weights)]++;
    }
    watchdog.begin("");
    std::printf("%s: params refused %d, weights refused %d, inference refused %d, ran %d\n", nc.label,
                outcomes[kParamsRefused], outcomes[kWeightsRefused], outcomes[kForwardRefused], outcomes[kRan]);
    // damage that never gets past the parser would test nothing else
    EXPECT_GT(outcomes[kForwardRefused] + outcomes[kRan], (param_cases + weight_cases) / 10);
}

INSTANTIATE_TEST_SUITE_P(Shipped, DamageTest, testing::ValuesIn(nntest::shipped_networks()),
                         [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.label); });

// Single crafted layers that used to crash the runner through wrapped
// shape arithmetic or a missing input. Each goes through nn-run with an
// empty weight file; it must fail with its own error line, not a signal.
TEST(CraftedLayers, NnRunRefusesThemWithAnErrorLine) {
    const struct {
        const char* line;
        const char* input;  // file:shape of blob "data"
        const char* output;
    } cases[] = {
        {"Reshape r 1 1 data r 0=69632 1=858001 2=308761441", "4096", "r"},
        {"Padding p 1 1 data out 2=2147483647 3=2147483647", "10x10", "out"},
        {"Crop c 1 1 data out 0=2147483647 6=2147483647", "10x10", "out"},
        {"Interp i 0 1 out 0=1", "10x10", "out"},
        {"BinaryOp b 0 1 out 0=0 1=1 2=1.0", "10x10", "out"},
    };
    const std::string dir = testing::TempDir();
    {
        std::ofstream(dir + "crafted.bin", std::ios::binary);
        const std::vector<float> values(4096, 0.5f);
        std::ofstream(dir + "crafted_in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(dir + "crafted.param") << "7767517\n2 2\nInput data 0 1 data\n" << c.line << "\n";
        const std::string command = qvtest::binPath("nn-run") + " " + dir + "crafted.param " + dir +
                                    "crafted.bin --input data=" + dir + "crafted_in.raw:" + c.input + " --output " +
                                    c.output + "=" + dir + "crafted_out.raw 2>" + dir + "crafted_err.txt";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << "killed by a signal";
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::ifstream err(dir + "crafted_err.txt");
        const std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        const std::string layer =
            std::string("layer ") + std::string(c.line).substr(std::string(c.line).find(' ') + 1, 1);
        EXPECT_NE(message.find(layer), std::string::npos) << message;
    }
}

// Parameters within their bounds whose shapes still overflow once the
// input is known: refused by forward, never wrapped.
TEST(CraftedLayers, ShapesThatOverflowAtInferenceAreRefused) {
    const struct {
        const char* line;
        std::vector<int> input;  // (c, h, w), outermost first
    } cases[] = {
        {"Reshape r 1 1 data out 0=16777216 1=16777216 2=16777216", {16, 16, 16}},
        {"Reshape r 1 1 data out 0=-1 1=16777216 2=16777216", {16, 16, 16}},
        {"Padding p 1 1 data out 0=1024 1=1024 2=1024 3=1024 7=1024 8=1024", {3000, 10, 10}},
        {"Crop c 1 1 data out 0=1024 3=16777216", {1, 10, 10}},
        {"Interp i 1 1 data out 0=2 3=16777216 4=16777216", {1, 10, 10}},
        {"Interp i 1 1 data out 0=2 1=1024.0 2=1024.0", {64, 10, 10}},
        {"Interp i 1 1 data out 0=2 4=16384 3=1", {1, 16384, 1}},  // rows of 16384 x 16384
        {"Pooling p 1 1 data out 0=0 1=3 2=1 3=1024", {1, 10, 10}},
        {"Deconvolution d 1 1 data out 0=1 1=1 3=1024 6=1", {1, 1, 16385}},
        {"Concat c 2 1 data data out 0=0", {9000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ncnn::Net net;
        const std::string text = std::string("7767517\n2 2\nInput data 0 1 data\n") + c.line + "\n";
        if (net.load_param_mem(text.c_str()) != 0) continue;  // refused up front: also sound
        const std::vector<unsigned char> weights(64, 0);
        net.load_model(weights.data(), weights.size());
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(1);
        size_t n = 1;
        for (const int s : c.input) n *= s;
        ASSERT_EQ(ex.input("data", nntest::make_mat(c.input, std::vector<float>(n, 1.f))), 0);
        ncnn::Mat out;
        EXPECT_NE(ex.extract("out", out), 0);
    }
}

// A stride wider than the input leaves phases with no source column; under
// AddressSanitizer a read past the row shows here.
TEST(CraftedLayers, StrideWiderThanTheInputRuns) {
    ncnn::Net net;
    ASSERT_EQ(
        net.load_param_mem("7767517\n2 2\nInput data 0 1 data\nConvolution c 1 1 data out 0=1 1=1 3=1024 13=1 6=1\n"),
        0);
    const float weight = 2.f;
    std::vector<unsigned char> weights(4, 0);  // float32 tag
    weights.insert(weights.end(), reinterpret_cast<const unsigned char*>(&weight),
                   reinterpret_cast<const unsigned char*>(&weight) + 4);
    ASSERT_EQ(net.load_model(weights.data(), weights.size()), 8);
    ncnn::Extractor ex = net.create_extractor();
    ex.input("data", nntest::make_mat({1, 3, 5}, std::vector<float>(15, 1.5f)));
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_EQ(out.w, 1);
    EXPECT_EQ(out.h, 3);
    EXPECT_EQ(nntest::plane_values(out), (std::vector<float>{3.f, 3.f, 3.f}));
}

}  // namespace
