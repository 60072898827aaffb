// Parameter text and weight file reading: formats, storage tags, custom
// layers and malformed input.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "nn_test_support.h"
#include "tests/common/log_capture.h"

namespace {

// Captures what the runtime logs while it lives.
class LogCapture {
  public:
    // Keeps the current default logger and installs one that writes into text_ at info level and
    // above, so what the runtime logs through spdlog's default logger while this object lives can
    // be read back with text().
    LogCapture() : previous_(spdlog::default_logger()) {
        spdlog::set_default_logger(qvtest::makeLogger(text_, spdlog::level::info));
    }
    // Puts the earlier logger back so later tests log as before; the destructor body runs before
    // text_ is destroyed.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return text_.str(); }

  private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Each text must make load_param_mem return non-zero and leave the net with no layers, so a load
// that fails part-way keeps none of the layers it had already built. The cases cover the header,
// the counts, the token layout of a layer line, key=value syntax and parameter values that a layer
// refuses.
TEST(ParamText, MalformedTextsAreRejected) {
    const struct {
        const char* why;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", "7767518\n1 1\nInput data 0 1 data\n"},
        {"missing counts", "7767517\n"},
        {"zero layers", "7767517\n0 1\n"},
        {"negative blobs", "7767517\n1 -1\nInput data 0 1 data\n"},
        {"fewer layers than declared", "7767517\n2 2\nInput data 0 1 data\n"},
        {"short layer line", "7767517\n1 1\nInput data 0\n"},
        {"more blob names than tokens", "7767517\n2 2\nInput data 0 1 data\nReLU r 1 1 data\n"},
        {"more blobs than declared", "7767517\n2 2\nInput data 0 1 data\nSplit s 1 2 data a b\n"},
        {"value without key", "7767517\n2 2\nInput data 0 1 data\nReLU r 1 1 data out =1\n"},
        {"non-numeric value", "7767517\n2 2\nInput data 0 1 data\nReLU r 1 1 data out 0=abc\n"},
        {"key out of range", "7767517\n2 2\nInput data 0 1 data\nReLU r 1 1 data out 32=1\n"},
        {"array count mismatch", "7767517\n2 4\nInput data 0 1 data\nSlice s 1 2 data a b -23300=3,1,2\n"},
        {"array value not a number", "7767517\n2 4\nInput data 0 1 data\nSlice s 1 2 data a b -23300=2,1,x\n"},
        {"count overflows", "7767517\n2 99999999999\nInput data 0 1 data\n"},
        {"old softmax axis", "7767517\n2 2\nInput data 0 1 data\nSoftmax s 1 1 data out 0=1\n"},
        {"invalid convolution", "7767517\n2 2\nInput data 0 1 data\nConvolution c 1 1 data out 0=0 1=3 6=0\n"},
        {"one-input layer with two", "7767517\n2 3\nInput data 0 1 data\nReLU r 2 1 data data out\n"},
        // one input or several as the parameters decide: checked after them
        {"scalar operation without input", "7767517\n2 2\nInput data 0 1 data\nBinaryOp b 0 1 out 0=0 1=1\n"},
        {"resize without input", "7767517\n2 2\nInput data 0 1 data\nInterp i 0 1 out 0=1\n"},
        // values no network has, which would wrap size arithmetic
        {"huge kernel", "7767517\n2 2\nInput data 0 1 data\nConvolution c 1 1 data out 0=1 1=134217728 6=1\n"},
        {"huge stride", "7767517\n2 2\nInput data 0 1 data\nConvolution c 1 1 data out 0=1 1=1 3=65536 6=1\n"},
        {"huge pad", "7767517\n2 2\nInput data 0 1 data\nPadding p 1 1 data out 2=2147483647\n"},
        // pooling names SAME by its pad mode: a marker beside an explicit mode is a pad below 0
        {"pooling SAME marker as a pad", "7767517\n2 2\nInput data 0 1 data\nPooling p 1 1 data out 1=2 3=-233 5=1\n"},
        {"crop offset", "7767517\n2 2\nInput data 0 1 data\nCrop c 1 1 data out 0=2147483647\n"},
        {"reshape size", "7767517\n2 2\nInput data 0 1 data\nReshape r 1 1 data out 0=308761441\n"},
        {"resize scale not a number", "7767517\n2 2\nInput data 0 1 data\nInterp i 1 1 data out 0=1 1=nan\n"},
        {"deconvolution output pad",
         "7767517\n2 2\nInput data 0 1 data\nDeconvolution d 1 1 data out 0=1 1=1 6=1 18=65536\n"},
    };
    for (const auto& c : cases) {
        ncnn::Net net;
        EXPECT_NE(net.load_param_mem(c.text), 0) << c.why;
        EXPECT_TRUE(net.layers().empty()) << c.why;
    }
}

// The one line a refused layer gives names the layer, the parameter and why.
TEST(ParamText, RefusedParametersGiveOneLineWithTheLayerAndTheReason) {
    const struct {
        const char* layer;
        const char* line;
    } cases[] = {
        {"pool5 (Pooling): parameter 2 is 70000, outside [1, 32768]", "Pooling pool5 1 1 data out 1=3 2=70000"},
        {"p (Pooling): parameter 5 is 4, outside [0, 3]", "Pooling p 1 1 data out 1=3 5=4"},
        // blobs here have three axes: a rank change to four is refused, not dropped
        {"r (Reshape): parameter 11 (depth) is 1: it makes a 4-D blob", "Reshape r 1 1 data out 0=2 1=2 11=1 2=3"},
        {"s (Slice): neither sizes (0) nor indices (2)", "Slice s 1 1 data out 1=0"},
        {"c (Crop): 2 starts (9) but 1 ends (10)", "Crop c 1 1 data out -23309=2,0,0 -23310=1,1"},
        {"i (Interp): parameter 2 is nan, outside [0, 32768]", "Interp i 1 1 data out 0=1 2=nan"},
    };
    // Each case line becomes the second layer after a fixed header that declares two layers and
    // two blobs and an Input layer producing data. The capture starts before the net is made, so
    // every line logged during the load is counted.
    for (const auto& c : cases) {
        LogCapture log;
        ncnn::Net net;
        EXPECT_NE(net.load_param_mem((std::string("7767517\n2 2\nInput data 0 1 data\n") + c.line + "\n").c_str()), 0);
        const std::string text = log.text();
        // The expected text names the layer as name then type in parentheses; the newline count of
        // 1 then proves the refusal gave exactly one log line and nothing else was logged.
        EXPECT_NE(text.find("invalid parameters of layer " + std::string(c.layer)), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// A layer that refuses its input at inference gives one line naming the
// layer, the input's shape and why.
TEST(Inference, RefusalsGiveOneLineWithTheLayerTheInputAndTheReason) {
    const struct {
        const char* layers;
        std::vector<int> input;  // of blob "data", outermost first
        const char* said;
    } cases[] = {
        {"Slice s 1 2 data a out -23302=1,9",
         {4},
         "layer s (Slice) cannot run on 4 (w): output 0 would span 9 values from 0 of an axis of 4"},
        {"Slice s 1 2 data a out -23302=1,-1 1=2",
         {1, 3},
         "layer s (Slice) cannot run on 3 x 1 (w x h): axis (1) 2 is not an axis of a 2-D blob"},
        {"Reshape r 1 1 data out 0=7 1=-1",
         {12},
         "layer r (Reshape) cannot run on 12 (w): 12 values cannot take the shape 7 x -1 x 1 (w x h x c)"},
        {"Pooling p 1 1 data out 0=0 1=5",
         {1, 2, 2},
         "layer p (Pooling) cannot run on 2 x 2 x 1 (w x h x c): a window of 5 x 5 (w x h) does not fit"},
        {"BinaryOp b 2 1 data data2 out 0=0",
         {3},
         "layer data2 (Input) cannot run on nothing: input blob data2 was "
         "not given"},
    };
    for (const auto& c : cases) {
        // The header declares three layers and four blobs, with data and data2 coming from the two
        // Input layers. Only data is fed below, so a layer that reads data2 reaches an Input layer
        // that was given nothing, as the last case expects.
        std::string text = std::string("7767517\n3 4\nInput data 0 1 data\nInput data2 0 1 data2\n") + c.layers + "\n";
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(text.c_str()), 0) << text;
        // None of these layers reads weights, so four zero bytes are enough and the return value
        // is not checked.
        const unsigned char no_weights[4] = {0, 0, 0, 0};
        net.load_model(no_weights);
        ncnn::Extractor ex = net.create_extractor();
        // n is the product of the shape: {1, 3} gives 3, and the input is filled with that many
        // ones.
        size_t n = 1;
        for (const int v : c.input) n *= v;
        ASSERT_EQ(ex.input("data", qvtest::make_mat(c.input, std::vector<float>(n, 1.f))), 0);
        // The capture begins only after the input is set, so the one line counted below comes from
        // extract alone.
        LogCapture log;
        ncnn::Mat out;
        EXPECT_NE(ex.extract("out", out), 0) << text;
        const std::string said = log.text();
        EXPECT_NE(said.find(std::string("inference: ") + c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

// An unknown type must fail the load, and the log must mention the type name as it was written.
TEST(ParamText, UnknownLayerTypeFailsWithALogLineNamingIt) {
    LogCapture log;
    ncnn::Net net;
    EXPECT_NE(net.load_param_mem("7767517\n2 2\nInput data 0 1 data\nFancyLayer f 1 1 data out\n"), 0);
    EXPECT_NE(log.text().find("FancyLayer"), std::string::npos) << log.text();
}

// A layer that records its parameters and doubles its input.
struct ProbeLayer : ncnn::Layer {
    // Holds the ParamDict from the most recent load_param of any ProbeLayer, so the test can
    // inspect what the parser produced once loading is done.
    static ncnn::ParamDict last;
    // one_blob_only makes the runtime call the single-input forward below.
    ProbeLayer() { one_blob_only = true; }
    int load_param(const ncnn::ParamDict& pd) override {
        last = pd;
        return 0;
    }
    int forward(const ncnn::Mat& in, ncnn::Mat& out, const ncnn::Option&) const override {
        // Clones first so the doubling writes to out's own buffer and the input blob keeps its
        // values.
        out = in.clone();
        for (size_t i = 0; i < out.total(); i++) out[i] *= 2.f;
        return 0;
    }
};
ncnn::ParamDict ProbeLayer::last;
// Counts calls to destroy_probe across the whole test binary; nothing resets it.
int destroyed = 0;
ncnn::Layer* create_probe(void*) { return new ProbeLayer; }
// The destroyer given at registration: it counts the call and frees the layer that create_probe
// allocated.
void destroy_probe(ncnn::Layer* layer, void*) {
    destroyed++;
    delete layer;
}

TEST(ParamText, ValuesArraysAndCustomLayers) {
    {
        ncnn::Net net;
        // A built-in type name cannot be taken over. A second registration of "Probe" is refused
        // as well, so the first one, with its destroyer, stays in force.
        EXPECT_NE(net.register_custom_layer("ReLU", create_probe), 0);  // built-in names stay
        ASSERT_EQ(net.register_custom_layer("Probe", create_probe, destroy_probe), 0);
        EXPECT_NE(net.register_custom_layer("Probe", create_probe), 0);
        // The values cover ints, a plain decimal and exponent forms with either case of E. The
        // -233xx keys carry comma-separated arrays whose first number is the count; the assertions
        // below read them back under key 5 as three values and under key 6 as an empty array.
        ASSERT_EQ(
            net.load_param_mem("7767517\n2 2\nInput data 0 1 data\n"
                               "Probe p 1 1 data out 0=7 1=-3 2=0.25 3=1e-3 4=-2.5E2 -23305=3,1,2.5,-4 -23306=0\n"),
            0);
        const ncnn::ParamDict& pd = ProbeLayer::last;
        EXPECT_EQ(pd.get(0, 0), 7);
        EXPECT_EQ(pd.get(1, 0), -3);
        EXPECT_FLOAT_EQ(pd.get(2, 0.f), 0.25f);
        EXPECT_FLOAT_EQ(pd.get(3, 0.f), 1e-3f);
        EXPECT_FLOAT_EQ(pd.get(4, 0.f), -250.f);
        // Key 9 was never given, so the supplied default comes back.
        EXPECT_EQ(pd.get(9, 42), 42);
        const ncnn::Mat arr = pd.get(5, ncnn::Mat());
        ASSERT_EQ(arr.w, 3);
        EXPECT_EQ(qvtest::plane_values(arr), (std::vector<float>{1.f, 2.5f, -4.f}));
        EXPECT_TRUE(pd.get(6, ncnn::Mat()).empty());

        const unsigned char no_weights[4] = {0, 0, 0, 0};
        EXPECT_EQ(net.load_model(no_weights), 0);  // nothing to read: no bytes consumed
        ncnn::Extractor ex = net.create_extractor();
        ex.input("data", qvtest::make_mat({3}, {1.f, -2.f, 3.f}));
        ncnn::Mat out;
        // The probe doubles each value, so {1, -2, 3} becomes {2, -4, 6}.
        ASSERT_EQ(ex.extract("out", out), 0);
        EXPECT_EQ(qvtest::plane_values(out), (std::vector<float>{2.f, -4.f, 6.f}));
        // more types registered later leave the loaded layers' destroyers intact
        for (const char* type : {"Other1", "Other2", "Other3", "Other4", "Other5"})
            ASSERT_EQ(net.register_custom_layer(type, create_probe), 0);
    }
    // The net went out of scope at the end of the block, and its one Probe layer passed through
    // destroy_probe exactly once. Registering Other1 to Other5 after the load must not have lost
    // or replaced that destroyer.
    EXPECT_EQ(destroyed, 1);
}

// Appends n raw bytes from p with no conversion, so every value lands in host byte order, as the
// loader is expected to read it.
void append(std::vector<unsigned char>& bytes, const void* p, size_t n) {
    bytes.insert(bytes.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
}
// Writes a 4-byte storage tag in host byte order.
void append_u32(std::vector<unsigned char>& bytes, uint32_t v) { append(bytes, &v, 4); }

// One fully connected layer y = W x + b with three weights; the weight blob
// is stored with the given tag, the bias always as raw float32.
const char* kDotParams = "7767517\n2 2\nInput data 0 1 data\nInnerProduct fc 1 1 data out 0=1 1=1 2=3\n";

// Each case is one storage tag with its weights, followed by the float32 bias. load_model must
// return exactly the byte count of these blobs, and the output must equal the decoded weights
// dotted with x, plus the bias. With x = {2, 3, -4}, float32 gives 3 - 6 - 1 + 0.5 = -3.5 and int8
// gives 6 - 12 - 4 + 0.5 = -9.5.
TEST(Weights, StorageTagsDecodeAndConsumeExactly) {
    const float bias = 0.5f;
    std::vector<unsigned char> f32, f16, i8, table;
    // float32: zero tag, then the values
    append_u32(f32, 0);
    const float w[3] = {1.5f, -2.f, 0.25f};
    append(f32, w, sizeof(w));
    // float16: tag, three halves (1.5, -2, 0.25) and two bytes of padding
    append_u32(f16, 0x01306B47);
    const uint16_t halves[4] = {0x3E00, 0xC000, 0x3400, 0xFFFF};
    append(f16, halves, 8);
    // 8-bit: tag, three signed bytes and one byte of padding
    append_u32(i8, 0x000D4B38);
    const signed char ints[4] = {3, -4, 1, 99};
    append(i8, ints, 4);
    // quantised: a non-zero tag, 256 table entries, three indices and padding
    append_u32(table, 0x00000001);
    std::vector<float> entries(256, 0.f);
    // Only entries 7, 200 and 13 are set, which are the three indices written below; every other
    // entry stays 0.
    entries[7] = 1.5f, entries[200] = -2.f, entries[13] = 0.25f;
    append(table, entries.data(), 256 * sizeof(float));
    const unsigned char index[4] = {7, 200, 13, 0};
    append(table, index, 4);

    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        std::vector<float> weights;
    } cases[] = {{"float32", f32, {1.5f, -2.f, 0.25f}},
                 {"float16", f16, {1.5f, -2.f, 0.25f}},
                 {"int8", i8, {3.f, -4.f, 1.f}},
                 {"table", table, {1.5f, -2.f, 0.25f}}};
    const std::vector<float> x = {2.f, 3.f, -4.f};
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes = c.bytes;
        append(bytes, &bias, 4);
        const size_t size = bytes.size();
        // A loader that reads past the bias would consume some of these 64 bytes and return a
        // count above size.
        bytes.resize(size + 64, 0xAB);  // what follows must stay unread
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(kDotParams), 0);
        // On a memory buffer, load_model returns the number of bytes it consumed: the weight blob
        // plus four bytes for the bias.
        EXPECT_EQ(net.load_model(bytes.data()), static_cast<int>(size)) << c.name;
        ncnn::Extractor ex = net.create_extractor();
        ex.input("data", qvtest::make_mat({3}, x));
        ncnn::Mat out;
        ASSERT_EQ(ex.extract("out", out), 0) << c.name;
        EXPECT_FLOAT_EQ(out[0], c.weights[0] * x[0] + c.weights[1] * x[1] + c.weights[2] * x[2] + bias) << c.name;
    }
}

// The weight file is cut to 0, 3 and 100 bytes, to half its length and to one byte short. Each cut
// must make load_model fail, and a later extraction must fail too rather than run on partly loaded
// weights. Missing files, and weights loaded before any parameters, must fail as well.
TEST(Weights, TruncatedFilesAndMissingParametersFail) {
    const std::string dir = qvtest::models_dir() + "/embedded/";
    const std::vector<unsigned char> full = qvtest::read_bytes(dir + "glasses.bin");
    const qvtest::TempDir temp;
    const std::string path = temp.file("truncated.bin");
    for (size_t len : {size_t(0), size_t(3), size_t(100), full.size() / 2, full.size() - 1}) {
        // The temporary ofstream closes at the end of this statement, so the file is complete on
        // disk before load_model opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(full.data()), len);
        ncnn::Net net;
        ASSERT_EQ(net.load_param((dir + "glasses.param").c_str()), 0);
        EXPECT_NE(net.load_model(path.c_str()), 0) << len;
        ncnn::Extractor ex = net.create_extractor();
        ex.input("data", ncnn::Mat(112, 50, 1));
        ncnn::Mat out;
        EXPECT_NE(ex.extract("hybridsequential0_dense1_fwd", out), 0) << len;
    }
    ncnn::Net empty;
    EXPECT_NE(empty.load_model((dir + "glasses.bin").c_str()), 0);
    EXPECT_NE(empty.load_param("/nonexistent.param"), 0);
    ncnn::Net net;
    ASSERT_EQ(net.load_param((dir + "glasses.param").c_str()), 0);
    EXPECT_NE(net.load_model("/nonexistent.bin"), 0);
}

// Damages the real parameter text 300 times and runs whatever still loads. Only the absence of a
// crash is required, so the results of extract are ignored.
TEST(ParamText, DamagedNetworksNeverCrash) {
    const std::vector<unsigned char> param = qvtest::read_bytes(qvtest::models_dir() + "/embedded/glasses.param");
    const std::vector<unsigned char> model = qvtest::read_bytes(qvtest::models_dir() + "/embedded/glasses.bin");
    const std::string original(param.begin(), param.end());
    // The fixed seed of 7 makes every run damage the text the same way, so a failure can be
    // reproduced.
    uint32_t s = 7;
    auto next = [&s](uint32_t n) {
        // One linear congruential step. The shift drops the low 8 bits, which repeat with short
        // periods in this kind of generator, before the value is reduced modulo n; n must not be
        // 0.
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % n;
    };
    // The replacements are digits, the format's separators and x, which no number contains. The
    // sizeof minus one below leaves out the terminating NUL.
    const char replacements[] = "0123456789=-,. \nx";
    const qvtest::TempDir temp;
    for (int round = 0; round < 300; round++) {
        std::string text = original;
        // Every third round first truncates the text at a random length, possibly to empty, which
        // the emptiness check below guards against before next is called with the size.
        if (round % 3 == 0) text.resize(next(static_cast<uint32_t>(text.size())));
        // Then one to four characters, a count that cycles with the round, are overwritten at
        // random positions.
        for (int k = 0; k < 1 + round % 4; k++)
            if (!text.empty())
                text[next(static_cast<uint32_t>(text.size()))] = replacements[next(sizeof(replacements) - 1)];
        ncnn::Net net;
        if (net.load_param_mem(text.c_str()) != 0) continue;
        // the weights may no longer fit the parameters: a file-backed load is bounded
        const std::string path = temp.file("fuzz.bin");
        // The weights are rewritten and loaded from a file each round, since the damaged
        // parameters may ask for more bytes than the file holds.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(model.data()), model.size());
        if (net.load_model(path.c_str()) != 0) continue;
        ncnn::Extractor ex = net.create_extractor();
        ex.input("data", ncnn::Mat(112, 50, 1));
        // Extracts every output the damaged net declares and ignores each result.
        for (const char* name : net.output_names()) {
            ncnn::Mat out;
            ex.extract(name, out);
        }
    }
}

}  // namespace
