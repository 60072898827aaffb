// Damaged network files: seeded random damage to the parameter text and to
// the weights of every shipped network, and seeded random networks that are
// valid as files, then loading and one inference. Every case must either be
// refused or run; a crash, a sanitizer report, an allocation past the blob
// limits or a hang fails the suite. A failing case is named by network (or
// its whole text), seed and damage, so that it can be replayed alone.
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

#include <unistd.h>

#include "nn_test_support.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/sanitizer.h"

// Under AddressSanitizer, any single allocation above 1 GiB is a report
// and fails the test: no blob may pass the runtime's own limits.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace {

using qvtest::NetworkCase;
using qvtest::Weights;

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
std::vector<qvtest::InputSpec> small_inputs(const NetworkCase& nc) {
    static const char* const kAnySize[] = {"detector",   "orientation", "objects", "pose",
                                           "squeezenet", "nanodet",     "scrfd"};
    std::vector<qvtest::InputSpec> inputs = nc.inputs;
    for (const char* label : kAnySize)
        if (std::string(label) == nc.label)
            for (qvtest::InputSpec& in : inputs) in.h = in.w = 64;
    return inputs;
}

// How far a case got.
enum Outcome { kParamsRefused, kWeightsRefused, kForwardRefused, kRan, kOutcomes };

// Loads a network, feeds it the named inputs and extracts every output.
Outcome run_network(const std::string& text, const std::vector<unsigned char>& weights,
                    const std::vector<std::pair<std::string, ncnn::Mat>>& inputs, int threads) {
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return kParamsRefused;
    if (net.load_model(weights.data(), weights.size()) < 0) return kWeightsRefused;
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    for (const auto& [name, mat] : inputs) ex.input(name.c_str(), mat);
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

Outcome run_case(const NetworkCase& nc, const std::string& text, const std::vector<unsigned char>& weights) {
    std::vector<std::pair<std::string, ncnn::Mat>> inputs;
    uint32_t seed = 1;
    for (const qvtest::InputSpec& in : small_inputs(nc))
        inputs.emplace_back(in.name,
                            qvtest::make_mat({in.c, in.h, in.w},
                                             qvtest::random_values(size_t(in.c) * in.h * in.w, seed++, 0.f, 255.f)));
    return run_network(text, weights, inputs, 1);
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
    qvtest::read_network(nc, text, weights);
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

INSTANTIATE_TEST_SUITE_P(Shipped, DamageTest, testing::ValuesIn(qvtest::shipped_networks()),
                         [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.label); });

// Single crafted layers that used to crash the runner through wrapped
// shape arithmetic or a missing input, and layers refused at load or at
// inference. Each goes through nn-run with an empty weight file; it must
// fail with its own error line, not a signal, the reason in it.
TEST(CraftedLayers, NnRunRefusesThemWithAnErrorLine) {
    const struct {
        const char* line;
        const char* input;  // file:shape of blob "data"
        const char* output;
        const char* why;
    } cases[] = {
        {"Reshape r 1 1 data r 0=69632 1=858001 2=308761441", "4096", "r", "parameter 2 is 308761441, outside"},
        {"Padding p 1 1 data out 2=2147483647 3=2147483647", "10x10", "out", "parameter 2 is 2147483647, outside"},
        {"Crop c 1 1 data out 0=2147483647 6=2147483647", "10x10", "out", "parameter 0 is 2147483647, outside"},
        {"Interp i 0 1 out 0=1", "10x10", "out", "needs one input and one output"},
        {"BinaryOp b 0 1 out 0=0 1=1 2=1.0", "10x10", "out", "needs one input and one output"},
        {"Pooling p 1 1 data out 1=3 5=4", "4096", "out", "parameter 5 is 4, outside [0, 3]"},
        {"Reshape r 1 1 data out 0=2 1=2 11=2 2=1024", "4096", "out", "parameter 11 (depth) is 2"},
        {"Slice s 1 1 data out -23300=1,5000", "4096", "out", "output 0 would span 5000 values"},
        {"Reshape r 1 1 data out 0=3 1=-1", "4096", "out", "4096 values cannot take the shape 3 x -1"},
    };
    const qvtest::TempDir temp;  // of its own: runs of other builds may be at this test too
    const std::string dir = temp.path() + "/";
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
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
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
        {"Pooling p 1 1 data out 0=0 1=3 2=1 3=32768", {1, 10, 10}},
        {"Deconvolution d 1 1 data out 0=1 1=1 3=1024 6=1", {1, 1, 131073}},
        {"Concat c 8 1 data data data data data data data data out 0=0", {17000000}},  // 136M values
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
        ASSERT_EQ(ex.input("data", qvtest::make_mat(c.input, std::vector<float>(n, 1.f))), 0);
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
    ex.input("data", qvtest::make_mat({1, 3, 5}, std::vector<float>(15, 1.5f)));
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_EQ(out.w, 1);
    EXPECT_EQ(out.h, 3);
    EXPECT_EQ(qvtest::plane_values(out), (std::vector<float>{3.f, 3.f, 3.f}));
}

}  // namespace

namespace {

// Shape of a generated blob as far as the generator follows it: layers
// whose output it does not work out keep their input's.
struct GenShape {
    int dims = 3, w = 1, h = 1, c = 1;
    int64_t count() const { return int64_t{w} * h * c; }
};

// Syntactically valid random networks: registered layer types with their
// parameters drawn around and past the bounds the layers accept, every
// blob read by later layers only (one blob may feed several layers, or one
// layer twice, without a Split), and the weights each layer reads, in
// their order. What the file says may still not fit the shapes at run
// time: that is for the layers to refuse.
class NetworkGenerator {
  public:
    explicit NetworkGenerator(uint32_t seed) : dice_(seed) {}

    void generate(std::string& text, std::vector<unsigned char>& weights, GenShape& input) {
        input.dims = dice_.below(6) == 0 ? 1 + static_cast<int>(dice_.below(2)) : 3;
        input.w = 1 + static_cast<int>(dice_.below(16));
        input.h = input.dims >= 2 ? 1 + static_cast<int>(dice_.below(12)) : 1;
        input.c = input.dims == 3 ? pick({1, 2, 3, 4, 8}) : 1;
        blobs_ = {{"data", input}};
        lines_ = {"Input data 0 1 data"};
        weights_.clear();
        const int layers = 1 + static_cast<int>(dice_.below(6));
        for (int i = 0; i < layers; i++) add_layer(i);
        text = qvtest::paramText(lines_);
        weights = weights_;
    }

  private:
    int pick(std::initializer_list<int> v) { return *(v.begin() + dice_.below(v.size())); }
    // A typical value, or (one time in eight) one at or past a bound.
    std::string value(std::initializer_list<int> typical, std::initializer_list<int> edges = {}) {
        if (dice_.below(8) != 0) return std::to_string(pick(typical));
        static const int kBounds[] = {0, -1, -233, 1023, 1024, 1025, 4096, 16777215, 16777216, 2147483647, INT32_MIN};
        if (edges.size() != 0 && dice_.below(2) == 0) return std::to_string(pick(edges));
        return std::to_string(kBounds[dice_.below(std::size(kBounds))]);
    }
    std::string real(std::initializer_list<const char*> typical) {
        static const char* const kOdd[] = {"0", "-1e38", "1e38", "nan", "inf", "1024.0", "0.0000001"};
        if (dice_.below(8) == 0) return kOdd[dice_.below(std::size(kOdd))];
        return *(typical.begin() + dice_.below(typical.size()));
    }
    static int as_int(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

    // A blob to read: the newest ones most often.
    size_t bottom() {
        const size_t n = blobs_.size();
        return dice_.below(2) == 0 ? n - 1 : dice_.below(n);
    }
    // Weight values; counts beyond any real layer are cut short, so that
    // the file stays small (and the layer is refused at load).
    void floats(int64_t n, bool tagged) {
        if (tagged) weights_.insert(weights_.end(), 4, 0);
        n = std::clamp<int64_t>(n, 0, 1 << 16);
        for (int64_t i = 0; i < n; i++) {
            const float v = static_cast<float>(static_cast<int>(dice_.below(2001)) - 1000) / 500.f;
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
            weights_.insert(weights_.end(), b, b + 4);
        }
    }
    std::string activation() {
        switch (dice_.below(7)) {
            case 1:
                return " 9=1";
            case 2:
                return " 9=2 -23310=1,0.1";
            case 3:
                return " 9=3 -23310=2,-1.0,1.0";
            case 4:
                return " 9=4";
            case 5:
                return " 9=5";
            case 6:
                return " 9=6 -23310=2,0.2,0.5";
            default:
                return "";
        }
    }

    void add_layer(int index) {
        static const char* const kTypes[] = {"AbsVal",
                                             "BatchNorm",
                                             "Bias",
                                             "BinaryOp",
                                             "Clip",
                                             "Concat",
                                             "Convolution",
                                             "ConvolutionDepthWise",
                                             "Crop",
                                             "Deconvolution",
                                             "DeconvolutionDepthWise",
                                             "Dropout",
                                             "ELU",
                                             "Eltwise",
                                             "Flatten",
                                             "GroupNorm",
                                             "HardSigmoid",
                                             "HardSwish",
                                             "InnerProduct",
                                             "Interp",
                                             "MemoryData",
                                             "Mish",
                                             "Noop",
                                             "PReLU",
                                             "Padding",
                                             "Permute",
                                             "Pooling",
                                             "ReLU",
                                             "Reshape",
                                             "Scale",
                                             "ShuffleChannel",
                                             "Sigmoid",
                                             "Slice",
                                             "Softmax",
                                             "Split",
                                             "Swish",
                                             "TanH",
                                             "UnaryOp"};
        const std::string type = kTypes[dice_.below(std::size(kTypes))];
        const size_t b0 = bottom();
        const GenShape in = blobs_[b0].second;
        std::vector<size_t> bottoms = {b0};
        int tops = 1;
        GenShape out = in;
        std::string p;
        if (type == "BatchNorm") {
            const std::string ch = value({in.c}, {in.c + 1});
            p = "0=" + ch + " 1=" + real({"0.001", "0.00001"});
            floats(int64_t{4} * as_int(ch), false);
        } else if (type == "Bias" || type == "PReLU") {
            const std::string n = value({in.c, 1}, {in.c + 1});
            p = "0=" + n;
            floats(as_int(n), false);
        } else if (type == "BinaryOp") {
            p = "0=" + value({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {12, -1});
            if (dice_.below(5) == 0) {
                p += " 1=1 2=" + real({"0.5", "2.0", "-1.0"});
            } else {
                bottoms.push_back(dice_.below(3) == 0 ? b0 : bottom());  // x op x now and then
            }
        } else if (type == "Clip") {
            p = "0=" + real({"-1.0", "0.0"}) + " 1=" + real({"1.0", "6.0"});
        } else if (type == "Concat" || type == "Eltwise") {
            const int n = 2 + static_cast<int>(dice_.below(2));
            for (int i = 1; i < n; i++) bottoms.push_back(dice_.below(3) == 0 ? b0 : bottom());
            if (type == "Concat") {
                p = "0=" + value({0, 0, 1, 2, -1}, {3, -4});
                out.c = in.c * n;
            } else {
                p = "0=" + value({0, 1, 2}, {3});
                if (dice_.below(2) == 0) p += " -23301=" + std::to_string(n) + ",1.0,-0.5,2.0";
            }
        } else if (type == "Convolution" || type == "ConvolutionDepthWise" || type == "Deconvolution" ||
                   type == "DeconvolutionDepthWise") {
            const bool depthwise = type.find("DepthWise") != std::string::npos;
            const int k = as_int(value({1, 3, 3, 5}, {0, 1024, 1025}));
            const int no = depthwise ? in.c * pick({1, 1, 2}) : pick({1, 2, 4, 8, 16});
            const int group = depthwise ? as_int(value({in.c}, {in.c + 1, 0})) : 1;
            const int64_t per_group = group > 0 ? in.c / group : in.c;
            // in floating point: an extreme kernel size squared passes int64
            std::string wds =
                std::to_string(static_cast<int64_t>(std::min(static_cast<double>(no) * per_group * k * k, 1e12)));
            if (dice_.below(10) == 0) wds = value({1}, {as_int(wds) + 1});
            const bool bias = dice_.below(2) == 0;
            p = "0=" + std::to_string(no) + " 1=" + std::to_string(k) + " 2=" + value({1, 1, 2}, {1024}) +
                " 3=" + value({1, 1, 2}, {1024, 1025}) + " 4=" + value({0, 1, 2, -233, -234}, {1025}) +
                " 5=" + std::to_string(bias) + " 6=" + wds + activation();
            if (depthwise) p += " 7=" + std::to_string(group);
            if (type[0] == 'D' && dice_.below(4) == 0) p += " 18=1 20=" + value({4, 8}, {16777216});
            floats(as_int(wds), true);
            if (bias) floats(no, false);
            out.c = no;
        } else if (type == "Crop") {
            if (dice_.below(4) == 0) {
                bottoms.push_back(bottom());
                p = "0=" + value({0, -233}) + " 1=" + value({0, -233});
            } else if (dice_.below(2) == 0) {
                p = "-23309=1," + value({0, 1, -1}) + " -23310=1," + value({-1, 2, -233}) + " -23311=1," +
                    value({0, -1, 1});
            } else {
                p = "0=" + value({0, 1}) + " 1=" + value({0, 1}) + " 3=" + value({0, 2, 4}) + " 4=" + value({0, 2}) +
                    " 6=" + value({0, 1}) + " 7=" + value({0, 1});
            }
        } else if (type == "Dropout" || type == "ELU" || type == "ReLU") {
            p = "0=" + real({"0.1", "1.0", "0.5"});
        } else if (type == "HardSigmoid" || type == "HardSwish") {
            p = "0=" + real({"0.2", "0.1666667"}) + " 1=" + real({"0.5"});
        } else if (type == "Flatten") {
            out = {1, static_cast<int>(std::min<int64_t>(in.count(), 1 << 24)), 1, 1};
        } else if (type == "GroupNorm") {
            const int ch = as_int(value({in.c}, {in.c + 1}));
            const bool affine = dice_.below(2) == 0;
            p = "0=" + value({1, in.c}) + " 1=" + std::to_string(ch) + " 2=0.001 3=" + std::to_string(affine);
            if (affine) floats(int64_t{2} * ch, false);
        } else if (type == "InnerProduct") {
            const int no = pick({1, 2, 3, 8});
            std::string wds = std::to_string(int64_t{no} * in.count());
            if (dice_.below(10) == 0) wds = value({no}, {as_int(wds) + no});
            const bool bias = dice_.below(2) == 0;
            p = "0=" + std::to_string(no) + " 1=" + std::to_string(bias) + " 2=" + wds + activation();
            floats(as_int(wds), true);
            if (bias) floats(no, false);
            out = {1, no, 1, 1};
        } else if (type == "Interp") {
            p = "0=" + value({1, 2, 3}, {0, 4}) + " 6=" + std::to_string(dice_.below(2));
            if (dice_.below(5) == 0) {
                bottoms.push_back(bottom());
                p += " 5=1";
            } else if (dice_.below(2) == 0) {
                p += " 1=" + real({"2.0", "0.5", "1.5"}) + " 2=" + real({"2.0", "0.5", "3.0"});
            } else {
                p += " 3=" + value({1, 5, 12}, {2048, 4096}) + " 4=" + value({1, 7, 16}, {2048, 4096});
            }
        } else if (type == "MemoryData") {
            bottoms.clear();
            out = {3, pick({1, 3}), pick({1, 2}), pick({1, 4})};
            p = "0=" + value({out.w}) + " 1=" + value({out.h}) + " 2=" + value({out.c});
            floats(int64_t{as_int(p.substr(2))} * std::max(1, out.h) * std::max(1, out.c), false);
        } else if (type == "Padding") {
            const int per_channel = dice_.below(4) == 0 ? as_int(value({in.c}, {in.c + 1})) : 0;
            p = "0=" + value({0, 1, 2}, {1025}) + " 1=" + value({0, 1}) + " 2=" + value({0, 2}) +
                " 3=" + value({0, 1}) + " 4=" + value({0, 1, 2}, {3}) + " 5=" + real({"0.0", "1.5"}) +
                " 6=" + std::to_string(per_channel) + " 7=" + value({0, 0, 1}) + " 8=" + value({0, 0, 2});
            if (per_channel > 0) floats(per_channel, false);
        } else if (type == "Permute") {
            p = "0=" + value({0, 1, 2, 3, 4, 5}, {6});
        } else if (type == "Pooling") {
            p = "0=" + value({0, 1}, {2}) + " 1=" + value({1, 2, 3}, {1024}) + " 2=" + value({1, 2}, {1024}) +
                " 3=" + value({0, 1}) + " 5=" + value({0, 1, 2, 3}, {4}) + " 6=" + std::to_string(dice_.below(2));
            if (dice_.below(6) == 0) p += " 4=1";
            if (dice_.below(6) == 0) p += " 7=1 8=" + value({1, 2, 3}, {16777216});
        } else if (type == "Reshape") {
            p = "0=" + value({-1, 0, 1, 2, 4}, {static_cast<int>(in.count())}) + " 1=" + value({-1, 0, 1, 2}) +
                (dice_.below(2) == 0 ? " 2=" + value({-1, 0, 1}) : "");
        } else if (type == "Scale") {
            const std::string size = dice_.below(3) == 0 ? "-233" : value({in.c}, {in.c + 1});
            const bool bias = dice_.below(2) == 0;
            p = "0=" + size + " 1=" + std::to_string(bias);
            if (size == "-233") {
                bottoms.push_back(bottom());
            } else {
                floats(as_int(size), false);
                if (bias) floats(as_int(size), false);
            }
        } else if (type == "ShuffleChannel") {
            p = "0=" + value({1, 2, 4}, {0}) + " 1=" + std::to_string(dice_.below(2));
        } else if (type == "Slice") {
            tops = 2 + static_cast<int>(dice_.below(2));
            p = "-23300=" + std::to_string(tops);
            for (int i = 0; i < tops; i++) p += "," + value({-233, -233, 1, 2});
            p += " 1=" + value({0, 1, 2, -1}, {3});
        } else if (type == "Softmax") {
            p = "0=" + value({0, 1, 2, -1}, {3}) + " 1=1";
        } else if (type == "Split") {
            tops = 2 + static_cast<int>(dice_.below(2));
        } else if (type == "UnaryOp") {
            p = "0=" + value({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {20});
        }
        std::string line =
            type + " l" + std::to_string(index) + " " + std::to_string(bottoms.size()) + " " + std::to_string(tops);
        for (size_t b : bottoms) line += " " + blobs_[b].first;
        for (int t = 0; t < tops; t++) {
            const std::string name = "b" + std::to_string(index) + "_" + std::to_string(t);
            line += " " + name;
            blobs_.emplace_back(name, out);
        }
        lines_.push_back(line + (p.empty() ? "" : " " + p));
    }

    Dice dice_;
    std::vector<std::pair<std::string, GenShape>> blobs_;
    std::vector<std::string> lines_;
    std::vector<unsigned char> weights_;
};

// A few thousand generated networks through loading and inference, on one
// and on two threads; every one must be refused or run.
TEST(GeneratedNetworks, AreRefusedOrRun) {
    constexpr int kCases = 3000;
    spdlog::set_level(spdlog::level::off);
    Watchdog watchdog;
    int outcomes[kOutcomes] = {};
    for (int i = 0; i < kCases; i++) {
        const uint32_t seed = 0x5eed0000u + i;
        std::string text;
        std::vector<unsigned char> weights;
        GenShape input;
        NetworkGenerator(seed).generate(text, weights, input);
        const std::string what = "generated seed " + std::to_string(seed) + ":\n" + text;
        SCOPED_TRACE(what);
        watchdog.begin(what);
        std::vector<int> shape = {input.c, input.h, input.w};
        shape.erase(shape.begin(), shape.begin() + (3 - input.dims));
        const ncnn::Mat data = qvtest::make_mat(shape, qvtest::random_values(input.count(), seed, -2.f, 2.f));
        outcomes[run_network(text, weights, {{"data", data}}, 1 + i % 2)]++;
    }
    watchdog.begin("");
    spdlog::set_level(spdlog::level::info);
    std::printf("generated: params refused %d, weights refused %d, inference refused %d, ran %d\n",
                outcomes[kParamsRefused], outcomes[kWeightsRefused], outcomes[kForwardRefused], outcomes[kRan]);
    // most must get through loading, and many run to the end
    EXPECT_GT(outcomes[kForwardRefused] + outcomes[kRan], kCases / 2);
    EXPECT_GT(outcomes[kRan], kCases / 4);
}

}  // namespace

namespace {

// Loads a network of weightless layers (or with `weights`) and feeds `data`.
struct Crafted {
    ncnn::Net net;
    std::vector<unsigned char> bytes;  // the weights are used in place
    explicit Crafted(const std::string& layers, const std::vector<unsigned char>& weights = {}) : bytes(weights) {
        int count = 0;
        for (const char c : layers) count += c == '\n';
        const std::string text = "7767517\n" + std::to_string(count) + " 64\n" + layers;
        EXPECT_EQ(net.load_param_mem(text.c_str()), 0) << text;
        bytes.resize(bytes.size() + 4, 0);
        EXPECT_GE(net.load_model(bytes.data(), bytes.size()), 0);
    }
    int run(const std::vector<int>& shape, const std::vector<float>& data, const char* out_name, ncnn::Mat& out,
            int threads = 1) {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(threads);
        EXPECT_EQ(ex.input("data", qvtest::make_mat(shape, data)), 0);
        return ex.extract(out_name, out);
    }
};

// Resident memory of the process in bytes.
size_t resident_bytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A layer that names one blob twice reads its values twice, as the file
// format means: light mode may drop the blob only after its last mention.
TEST(CraftedNetworks, OneBlobReadTwiceByOneLayer) {
    const std::vector<float> data = qvtest::random_values(100, 7);
    for (const char* layer : {"BinaryOp add 2 1 data data out 0=0", "Eltwise sum 2 1 data data out 0=1",
                              "Concat cat 2 1 data data out 0=0"}) {
        SCOPED_TRACE(layer);
        Crafted net(std::string("Input data 0 1 data 0=10 1=10 2=1\n") + layer + "\n");
        ncnn::Mat out;
        ASSERT_EQ(net.run({1, 10, 10}, data, "out", out), 0);
        const std::vector<float> got = qvtest::plane_values(out);
        std::vector<float> want;
        if (std::string(layer).rfind("Concat", 0) == 0) {
            want = data;
            want.insert(want.end(), data.begin(), data.end());
        } else {
            for (const float v : data) want.push_back(v + v);
        }
        EXPECT_EQ(got, want);
    }
}

// Scale by a second blob of more values than one blob axis may hold: the
// factors are read in place, in plane order.
TEST(CraftedNetworks, ScaleByABlobPastOneAxis) {
    Crafted net(
        "Input data 0 1 data\nSplit s 1 2 data d0 d1\nInterp i 1 1 d1 big 0=1 3=4096 4=4096\n"
        "Scale m 2 1 d0 big out 0=-233\n");
    const std::vector<float> data = qvtest::random_values(3 * 2 * 2, 8, 0.5f, 2.f);
    ncnn::Mat out;
    ASSERT_EQ(net.run({3, 2, 2}, data, "out", out), 0);
    // the first three values of the resized blob are the input's first
    std::vector<float> want;
    for (const float v : data) want.push_back(v * data[0]);
    EXPECT_EQ(qvtest::plane_values(out), want);
}

// The narrow-plane 3x3 depthwise path on planes of millions of rows: its
// scratch must not grow with the plane, nor stay with the threads after the
// call.
TEST(CraftedNetworks, NarrowDepthwisePlanesKeepNoScratch) {
    constexpr int kRows = 4194302;
    Weights weights;
    weights.tagged(std::vector<float>(8 * 9, 1.f));
    Crafted net("Input data 0 1 data\nConvolutionDepthWise dw 1 1 data out 0=8 1=3 4=1 6=72 7=8\n", weights.bytes);
    const size_t before = resident_bytes();
    {
        ncnn::Mat out;
        ASSERT_EQ(net.run({8, kRows, 1}, std::vector<float>(size_t{8} * kRows, 1.f), "out", out, 4), 0);
        ASSERT_EQ(out.h, kRows);
        // one column between pad columns: three rows inside, two at the ends
        for (int q : {0, 7}) {
            const float* p = out.channel(q);
            EXPECT_EQ(p[0], 2.f);
            EXPECT_EQ(p[1], 3.f);
            EXPECT_EQ(p[kRows / 2], 3.f);
            EXPECT_EQ(p[kRows - 1], 2.f);
        }
    }
#if !defined(QV_UNDER_ASAN)
    // the blobs (128 MiB each) are gone; eight threads' worth of scratch
    // of the plane's size would still be there
    EXPECT_LT(resident_bytes(), before + (size_t{256} << 20));
#else
    (void)before;  // the sanitizer holds freed blocks back
#endif
}

// Networks whose work or blobs pass the limits a real network stays far
// below are refused before any layer runs, at once, by a log line naming the
// limit and the numbers; the four 512x512 convolutions (2.75e11 operations
// each) ran for minutes before the last was refused.
TEST(CraftedNetworks, WorkOrBlobsPastTheLimitsAreRefusedAtOnce) {
    std::string chain = "Input data 0 1 data\n";
    for (int i = 0; i < 4; i++)
        chain += "Convolution c" + std::to_string(i) + " 1 1 " + (i ? "x" + std::to_string(i) : "data") + " " +
                 (i == 3 ? "out" : "x" + std::to_string(i + 1)) + " 0=1 1=512 4=256 6=262144\n";
    const struct {
        std::string layers;
        int convolutions;  // of 512x512 weights
        std::vector<int> input;
        std::vector<const char*> said;
    } cases[] = {
        {"Input data 0 1 data\nInterp i 1 1 data big 0=1 3=2048 4=2048\nPooling p 1 1 big out 0=0 1=1024 2=1\n",
         0,
         {2, 4, 4},
         {"layer p (Pooling)", "past the limit of 1e+12", "nothing was run"}},
        {chain, 4, {1, 1024, 1024}, {"1.1e+12 operations by layer c3 (Convolution)", "past the limit of 1e+12"}},
        {"Input data 0 1 data\nInterp i 1 1 data out 0=2 3=16777216 4=16777216\n",
         0,
         {1, 10, 10},
         {"layer i (Interp)", "16777216 x 16777216 x 1", "limit of 134217728 per blob"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layers);
        Weights weights;
        for (int i = 0; i < c.convolutions; i++) weights.tagged(std::vector<float>(262144, 0.f));
        Crafted net(c.layers, weights.bytes);
        std::ostringstream log;
        const std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
        spdlog::set_default_logger(qvtest::makeLogger(log, spdlog::level::info));
        size_t n = 1;
        for (const int v : c.input) n *= v;
        const auto t0 = std::chrono::steady_clock::now();
        ncnn::Mat out;
        const int ret = net.run(c.input, std::vector<float>(n, 1.f), "out", out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        spdlog::set_default_logger(previous);
        EXPECT_NE(ret, 0);
        EXPECT_LT(seconds, 1.0);
        for (const char* text : c.said) EXPECT_NE(log.str().find(text), std::string::npos) << log.str();
    }
    // a network that passed on small inputs is estimated again on larger ones
    Weights weights;
    for (int i = 0; i < 4; i++) weights.tagged(std::vector<float>(262144, 0.f));
    Crafted net(chain, weights.bytes);
    ncnn::Mat out;
    EXPECT_EQ(net.run({1, 8, 8}, std::vector<float>(64, 1.f), "out", out), 0);
    const std::vector<float> big(1024 * 1024, 1.f);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(net.run({1, 1024, 1024}, big, "out", out), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

}  // namespace

namespace {
// Large but honest shapes, well inside the work and memory estimate of the
// whole network, run: vectors past 2^24 values, offsets, pads and windows
// of some thousands, a dot product over a million inputs.
TEST(CraftedNetworks, LargeHonestShapesRun) {
    const struct {
        std::string layer;
        std::vector<int> input;   // (c, h, w), outermost first; values 0, 1, 2, ... (ones with weights)
        size_t weights;           // of value 1
        std::vector<int> output;  // (c, h, w)
        size_t at;                // an output value, and what it holds
        float want;
    } cases[] = {
        {"Flatten f 1 1 data out", {17, 1024, 1024}, 0, {17825792}, 17825791, 17825791.f},
        {"Concat c 2 1 data data out", {8500000}, 0, {17000000}, 16999999, 8499999.f},
        {"Crop c 1 1 data out 0=2000", {5000}, 0, {3000}, 0, 2000.f},
        {"Padding p 1 1 data out 0=1500 1=1500 2=1500 3=1500", {1, 2, 2}, 0, {1, 3002, 3002}, 1501u * 3002 + 1501, 3.f},
        {"Pooling p 1 1 data out 0=0 1=2000 2=1", {1, 2000, 2000}, 0, {1, 1, 1}, 0, 3999999.f},
        {"InnerProduct fc 1 1 data out 0=1 2=1130000", {1130000}, 1130000, {1}, 0, 1130000.f},
        {"Convolution c 1 1 data out 0=1 1=1 6=1200000", {1200000, 1, 1}, 1200000, {1, 1, 1}, 0, 1200000.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer);
        Weights weights;
        if (c.weights) weights.tagged(std::vector<float>(c.weights, 1.f));
        Crafted net("Input data 0 1 data\n" + c.layer + "\n", weights.bytes);
        size_t n = 1;
        for (const int v : c.input) n *= v;
        std::vector<float> data(n);
        for (size_t i = 0; i < n; i++) data[i] = c.weights ? 1.f : static_cast<float>(i);
        ncnn::Mat out;
        ASSERT_EQ(net.run(c.input, data, "out", out, 2), 0);
        const std::vector<float> values = qvtest::plane_values(out);
        const std::vector<int> shape = out.dims == 1   ? std::vector<int>{out.w}
                                       : out.dims == 2 ? std::vector<int>{out.h, out.w}
                                                       : std::vector<int>{out.c, out.h, out.w};
        ASSERT_EQ(shape, c.output);
        EXPECT_NEAR(values[c.at], c.want, std::abs(c.want) * 1e-4);
    }
}

}  // namespace
