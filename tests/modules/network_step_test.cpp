// The network step every module takes: pixels in, normalised, one run, outputs checked for their shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/tiny_network.h"
#include "util/engine.h"
#include "util/loaded_network.h"

using namespace Qelvaris;
using Form = Util::NetworkOutput::Form;

namespace {

// "data" goes two ways: flattened into "flat" (one row of all its values) and through ReLU into "relu" (its shape).
Util::LoadedNetwork splitNetwork() {
    // Built once for every call. The Split gives "data" two users, so one run can return the same
    // values in two shapes.
    static const std::string param = qvtest::paramText(
        {"Input data 0 1 data", "Split split 1 2 data a b", "Flatten flat 1 1 a flat", "ReLU relu 1 1 b relu"});
    // No layer has weights, so the weight buffer is one unused byte passed with length 0.
    static const unsigned char noWeights[1] = {0};
    return Util::Engine::loadEmbeddedNetwork(param.c_str(), noWeights, 0, 1, 1);
}

// 3 x 2 RGB pixels, each channel holding its own value.
const uint8_t PIXELS[2 * 3 * 3] = {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30};

}  // namespace

TEST(NetworkStep, PixelsAreNormalisedPerChannel) {
    // Each channel becomes (value - mean) x scale: 10, 20, 30 turn into 3, 40 and -10. A null mean
    // skips the subtraction (10 x 0.5 = 5). Rows 9 bytes apart read only the first two of each
    // row's three pixels. RGB2BGR reverses the channels, and 6 x 4 resizes; as all pixels match,
    // resizing keeps the values.
    const float mean[3] = {4.f, 0.f, 40.f};
    const float scale[3] = {0.5f, 2.f, 1.f};
    const struct {
        const char* what;
        Util::NetworkPixels pixels;
        Util::Normalisation normalisation;
        int width;
        int height;
        float expected[3];
    } cases[] = {
        {"as they are", {PIXELS, ncnn::Mat::PIXEL_RGB, 3, 2}, {}, 3, 2, {10.f, 20.f, 30.f}},
        {"mean and scale", {PIXELS, ncnn::Mat::PIXEL_RGB, 3, 2}, {mean, scale}, 3, 2, {3.f, 40.f, -10.f}},
        {"scale only, rows with a stride",
         {PIXELS, ncnn::Mat::PIXEL_RGB, 2, 2, 9},
         {nullptr, scale},
         2,
         2,
         {5.f, 40.f, 30.f}},
        {"swapped and resized", {PIXELS, ncnn::Mat::PIXEL_RGB2BGR, 3, 2, 0, 6, 4}, {}, 6, 4, {30.f, 20.f, 10.f}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        const ncnn::Mat input = Util::networkInput(c.pixels, c.normalisation);
        ASSERT_EQ(input.c, 3);
        EXPECT_EQ(input.w, c.width);
        EXPECT_EQ(input.h, c.height);
        for (int ch = 0; ch < 3; ++ch) {
            const ncnn::Mat plane = input.channel(ch);
            for (int i = 0; i < c.width * c.height; ++i) ASSERT_FLOAT_EQ(plane[i], c.expected[ch]) << "channel " << ch;
        }
    }
}

TEST(NetworkStep, OutputsComeInOrderAndInTheFormAskedFor) {
    const Util::LoadedNetwork network = splitNetwork();
    const ncnn::Mat input = Util::networkInput({PIXELS, ncnn::Mat::PIXEL_RGB, 3, 2});
    std::vector<ncnn::Mat> outputs;
    // An empty string means success. Flat with 18 wants at least 18 values in one row, Row with 1,
    // 18 exactly one row of 18, and a bare name keeps the blob's own 3 x 2 x 3 shape.
    ASSERT_EQ(network.run({{"data", input}}, {{"relu", Form::Flat, 18}, {"flat", Form::Row, 1, 18}, {"relu"}}, outputs),
              "");
    ASSERT_EQ(outputs.size(), 3u);
    for (int k : {0, 1}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(outputs[k].w, 18);
        EXPECT_EQ(outputs[k].h * outputs[k].c, 1);
        // Channel by channel: six values of each colour.
        for (int i = 0; i < 18; ++i) EXPECT_EQ(outputs[k][i], 10.f * (1 + i / 6)) << i;
    }
    EXPECT_EQ(std::vector<int>({outputs[2].w, outputs[2].h, outputs[2].c}), std::vector<int>({3, 2, 3}));
}

TEST(NetworkStep, EachFaultIsNamed) {
    const Util::LoadedNetwork network = splitNetwork();
    const ncnn::Mat input = Util::networkInput({PIXELS, ncnn::Mat::PIXEL_RGB, 3, 2});
    // Each case breaks one thing and expects run to return its message. An empty input Mat is
    // reported like an unknown input name, and Row without counts still demands a single row.
    const struct {
        const char* inputBlob;
        ncnn::Mat inputValues;
        Util::NetworkOutput output;
        const char* problem;
    } cases[] = {
        {"image", input, {"flat"}, "the network takes no input \"image\""},
        {"data", ncnn::Mat(), {"flat"}, "the network takes no input \"data\""},
        {"data", input, {"fc1"}, "the network gave no output \"fc1\""},
        {"data", input, {"relu", Form::Row}, "output \"relu\" is 3 x 2 x 3 values where one row is wanted"},
        {"data", input, {"flat", Form::Row, 1, 17}, "output \"flat\" holds 18 values where 17 are wanted"},
        {"data", input, {"relu", Form::Flat, 19}, "output \"relu\" holds 18 values where at least 19 are wanted"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.problem);
        ncnn::Mat output;
        EXPECT_EQ(network.run({c.inputBlob, c.inputValues}, c.output, output), c.problem);
    }
}
