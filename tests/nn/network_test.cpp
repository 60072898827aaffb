// Whole networks: agreement with an independent runtime, every shipped
// network loading and running, concurrent extractors, and the nn-run tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "nn_test_support.h"
#include "tests/common/paths.h"

using qvtest::models_dir;

namespace {

struct LoadedNet {
    ncnn::Net net;
    std::vector<unsigned char> model;  // weights referenced in place
};

// A failed ASSERT here ends only this helper, not the calling test, which goes on running and
// reports the failure; the message names the file that did not load.
void load_files(ncnn::Net& net, const std::string& param, const std::string& bin) {
    ASSERT_EQ(net.load_param(param.c_str()), 0) << param;
    ASSERT_EQ(net.load_model(bin.c_str()), 0) << bin;
}

// Builds both paths under the embedded folder from one stem, e.g. "mobilefacenet" gives
// <models>/embedded/mobilefacenet.param and <models>/embedded/mobilefacenet.bin.
void load_embedded(ncnn::Net& net, const std::string& stem) {
    load_files(net, models_dir() + "/embedded/" + stem + ".param", models_dir() + "/embedded/" + stem + ".bin");
}

// One comparison run: a folder under reference/ holding manifest.json and raw float dumps, the
// embedded network stem, the extractor's thread count and two Option flags. Cases that list only
// three fields run the plain layout with Winograd on.
struct ReferenceCase {
    const char* folder;
    const char* network;
    int threads;
    bool packed = false;   // Option::use_packing_layout
    bool winograd = true;  // Option::use_winograd_convolution
};

// Found by gtest through argument-dependent lookup to name a failing case, e.g. "mnet25_496x624
// threads=4 packed direct".
void PrintTo(const ReferenceCase& rc, std::ostream* os) {
    *os << rc.folder << " threads=" << rc.threads << (rc.packed ? " packed" : "") << (rc.winograd ? "" : " direct");
}

class ReferenceTest : public testing::TestWithParam<ReferenceCase> {};

// The manifest names one input (blob name, shape, float file) and a list of outputs. Each output
// is extracted in turn from one extractor, its shape checked first, then its values against the
// dump.
TEST_P(ReferenceTest, EveryBlobMatchesTheIndependentRuntime) {
    const ReferenceCase& rc = GetParam();
    const std::string dir = models_dir() + "/reference/" + rc.folder + "/";
    std::ifstream mf(dir + "manifest.json");
    ASSERT_TRUE(mf.good());
    const nlohmann::json manifest = nlohmann::json::parse(mf);
    ncnn::Net net;
    net.opt.use_packing_layout = rc.packed;
    net.opt.use_winograd_convolution = rc.winograd;
    load_embedded(net, rc.network);

    // The shape is passed as listed: make_mat reads one entry as w, two as (h, w) and three as (c,
    // h, w).
    const auto& in = manifest["input"];
    const std::vector<int> shape = in["shape"].get<std::vector<int>>();
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(rc.threads);
    ASSERT_EQ(ex.input(in["name"].get<std::string>().c_str(),
                       qvtest::make_mat(shape, qvtest::read_floats(dir + in["file"].get<std::string>()))),
              0);
    size_t checked = 0;
    for (const auto& out : manifest["outputs"]) {
        const std::string name = out["name"].get<std::string>();
        ncnn::Mat m;
        ASSERT_EQ(ex.extract(name.c_str(), m), 0) << name;
        const std::vector<int> s = out["shape"].get<std::vector<int>>();
        // A one-entry manifest shape is matched against w alone; any other is compared as (c, h,
        // w), in that order.
        const std::vector<int> got = s.size() == 1 ? std::vector<int>{m.w} : std::vector<int>{m.c, m.h, m.w};
        ASSERT_EQ(got, s) << name;
        // A ratio of at most 1 means each element is within max(1e-4, 1e-3·|ref|): for a reference
        // of 2.0 the allowance is 0.002, for 0.01 it is 1e-4. A length mismatch gives 1e30 and
        // fails.
        EXPECT_LE(qvtest::tolerance_ratio(qvtest::plane_values(m),
                                          qvtest::read_floats(dir + out["file"].get<std::string>()), 1e-4, 1e-3),
                  1.0)
            << name;
        checked++;
    }
    // Keeps a manifest with an empty outputs list from passing without checking anything.
    EXPECT_GT(checked, 0u);
}

// The same reference folders are rerun under other thread counts, layouts and convolution paths;
// positional fields are folder, network, threads, packed, winograd.
INSTANTIATE_TEST_SUITE_P(Embedded, ReferenceTest,
                         testing::Values(ReferenceCase{"mnet25_496x624", "mnet.25-opt", 1},
                                         ReferenceCase{"mnet25_496x624", "mnet.25-opt", 4},
                                         ReferenceCase{"mnet25_96x128_all", "mnet.25-opt", 3},
                                         ReferenceCase{"mobilefacenet_112", "mobilefacenet", 1},
                                         ReferenceCase{"mobilefacenet_112", "mobilefacenet", 4},
                                         // every blob, each extracted from the packed layout
                                         ReferenceCase{"mnet25_96x128_all", "mnet.25-opt", 3, true},
                                         ReferenceCase{"mnet25_496x624", "mnet.25-opt", 4, true},
                                         ReferenceCase{"mobilefacenet_112", "mobilefacenet", 1, true},
                                         // 3x3 stride-1 layers computed without Winograd's transforms
                                         ReferenceCase{"mnet25_496x624", "mnet.25-opt", 4, false, false},
                                         ReferenceCase{"mnet25_496x624", "mnet.25-opt", 4, true, false}));

using qvtest::NetworkCase;

// An empty weights string selects the archive path: read_network takes both the parameter text and
// the weights out of the tar named by nc.param. Otherwise param and weights are a pair of files
// under the models folder.
void load_case(const NetworkCase& nc, LoadedNet& ln) {
    if (std::string(nc.weights).empty()) {
        std::string params;
        qvtest::read_network(nc, params, ln.model);
        ASSERT_FALSE(params.empty());
        ASSERT_EQ(ln.net.load_param_mem(params.c_str()), 0);
        // Loading from memory returns the bytes consumed, so equality with the buffer size means
        // the weights were read exactly to their end. The bytes stay in ln.model alongside the
        // net.
        ASSERT_EQ(ln.net.load_model(ln.model.data()), static_cast<int>(ln.model.size()));
    } else {
        load_files(ln.net, models_dir() + "/" + nc.param, models_dir() + "/" + nc.weights);
    }
}

class NetworkTest : public testing::TestWithParam<NetworkCase> {};

// Every output of one run of a shipped network on seeded random inputs.
std::vector<std::vector<float>> network_outputs(const NetworkCase& nc, bool packed) {
    // The net and its weights live only for this call; the outputs are returned as copied float
    // vectors.
    LoadedNet ln;
    ln.net.opt.use_packing_layout = packed;
    load_case(nc, ln);
    std::vector<std::vector<float>> outs;
    EXPECT_FALSE(ln.net.output_names().empty());
    ncnn::Extractor ex = ln.net.create_extractor();
    ex.set_num_threads(2);
    // Seeds 1, 2, … go to the inputs in spec order, so the plain and packed runs get identical
    // values in [0, 255); the two-input network gets seeds 1 and 2.
    uint32_t seed = 1;
    for (const qvtest::InputSpec& in : nc.inputs)
        EXPECT_EQ(
            ex.input(in.name, qvtest::make_mat({in.c, in.h, in.w},
                                               qvtest::random_values(size_t(in.c) * in.h * in.w, seed++, 0.f, 255.f))),
            0);
    for (const char* name : ln.net.output_names()) {
        ncnn::Mat out;
        EXPECT_EQ(ex.extract(name, out), 0) << name;
        EXPECT_FALSE(out.empty()) << name;
        // Extract hands back unpacked blobs even with packing on, which plane_values needs to read
        // the channels in order.
        EXPECT_EQ(out.elempack, 1) << name;
        outs.push_back(qvtest::plane_values(out));
        for (float v : outs.back()) EXPECT_TRUE(std::isfinite(v)) << name;
    }
    return outs;
}

TEST_P(NetworkTest, LoadsAndRunsToFiniteOutputs) {
    const NetworkCase& nc = GetParam();
    // Both runs load the network afresh and use the same seeds, so any difference comes from the
    // layout alone.
    const std::vector<std::vector<float>> plain = network_outputs(nc, false);
    // the packed layout gives the same values, up to the order of the sums
    const std::vector<std::vector<float>> packed = network_outputs(nc, true);
    ASSERT_EQ(packed.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_LE(qvtest::tolerance_ratio(packed[i], plain[i], 1e-4, 1e-3), 1.0) << "output " << i;
}

// A graph of the layers that take packed blobs, mixing packed and plain
// operands (Eltwise, BinaryOp, Concat): the packed layout gives every blob
// the plain layout gives.
TEST(Network, PackedLayoutMatchesPlainOnMixedOperands) {
    // Three inputs feed the graph: "side" (16x1x1) meets a 16-channel blob in BinaryOp bo, and
    // Eltwise el sums three operands including the input "plain". Concat cj joins two 8-channel
    // copies into 16 channels and cm joins that with h into 32.
    const char* param =
        "7767517\n"
        "16 20\n"
        "Input in 0 1 in\n"
        "Input side 0 1 side\n"
        "Input plain 0 1 plain\n"
        "Convolution c1 1 1 in a 0=16 1=1 5=1 6=256\n"
        "Split s 1 2 a a1 a2\n"
        "BatchNorm bn 1 1 a1 b 0=16\n"
        "PReLU pr 1 1 b c 0=16\n"
        "ReLU r 1 1 c d 0=0.1\n"
        "ConvolutionDepthWise dw 1 1 d e 0=16 1=3 4=1 5=1 6=144 7=16\n"
        "Eltwise el 3 1 e a2 plain f 0=1 -23301=3,1,0.5,-2\n"
        "BinaryOp bo 2 1 f side g 0=2\n"
        "BinaryOp bs 1 1 g h 0=0 1=1 2=0.5\n"
        "Convolution c2 1 1 h out 0=8 1=1 5=1 6=128 9=1\n"
        "Split s2 1 2 out o1 o2\n"
        "Concat cj 2 1 o1 o2 j\n"
        "Concat cm 2 1 j h m\n";
    // Weight arrays are appended in the layer order of the parameter text, with sizes matching it:
    // 256 and 16 for c1, four of 16 for bn, 16 for pr, 144 and 16 for dw, 128 and 8 for c2. Each
    // array has its own seed.
    qvtest::Weights w;
    w.tagged(qvtest::random_values(256, 1)).raw(qvtest::random_values(16, 2));
    w.raw(qvtest::random_values(16, 3)).raw(qvtest::random_values(16, 4));
    w.raw(qvtest::random_values(16, 5, 0.1f, 2.f)).raw(qvtest::random_values(16, 6));
    w.raw(qvtest::random_values(16, 7, 0.f, 0.5f));
    w.tagged(qvtest::random_values(144, 8)).raw(qvtest::random_values(16, 9));
    w.tagged(qvtest::random_values(128, 10)).raw(qvtest::random_values(8, 11));
    // Parallel arrays: channels[i] is the channel count expected for blobs[i], e.g. "out" has 8
    // and "m" has 16 + 16 = 32.
    const char* blobs[] = {"a", "b", "c", "d", "e", "f", "g", "h", "out", "j", "m"};
    const int channels[] = {16, 16, 16, 16, 16, 16, 16, 16, 8, 16, 32};
    auto run = [&](bool packed) {
        ncnn::Net net;
        net.opt.use_packing_layout = packed;
        EXPECT_EQ(net.load_param_mem(param), 0);
        EXPECT_EQ(net.load_model(w.bytes.data(), w.bytes.size()), static_cast<int>(w.bytes.size()));
        std::vector<std::vector<float>> outs;
        // the last blob first: the others are then read back from the run
        for (int order = 0; order < 2; order++) {
            ncnn::Extractor ex = net.create_extractor();
            // Light mode off keeps the intermediate blobs, so extracts after "m" in pass 1 read
            // what that run kept.
            ex.set_light_mode(false);
            // Fixed seeds 12 to 14 give both layouts and both passes the same inputs.
            ex.input("in", qvtest::make_mat({16, 6, 7}, qvtest::random_values(16 * 6 * 7, 12)));
            ex.input("side", qvtest::make_mat({16, 1, 1}, qvtest::random_values(16, 13)));
            ex.input("plain", qvtest::make_mat({16, 6, 7}, qvtest::random_values(16 * 6 * 7, 14)));
            ncnn::Mat m;
            if (order == 1) {
                EXPECT_EQ(ex.extract("m", m), 0);
            }
            for (size_t i = 0; i < std::size(blobs); i++) {
                EXPECT_EQ(ex.extract(blobs[i], m), 0) << blobs[i];
                EXPECT_EQ(m.elempack, 1) << blobs[i];
                EXPECT_EQ(m.c, channels[i]) << blobs[i];
                outs.push_back(qvtest::plane_values(m));
            }
        }
        return outs;
    };
    const auto plain = run(false), packed = run(true);
    ASSERT_EQ(packed.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_LE(qvtest::tolerance_ratio(packed[i], plain[i], 1e-5, 1e-5), 1.0) << blobs[i % std::size(blobs)];
}

// The case label becomes the test name, e.g.
// Shipped/NetworkTest.LoadsAndRunsToFiniteOutputs/detector.
INSTANTIATE_TEST_SUITE_P(Shipped, NetworkTest, testing::ValuesIn(qvtest::shipped_networks()),
                         [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.label); });

// All nine detector outputs of one run, in plane order.
std::vector<std::vector<float>> detector_outputs(const ncnn::Net& net, const ncnn::Mat& input, int threads,
                                                 bool light) {
    // The nine vectors come in stride order 32, 16, 8, with the three kinds inside each, so index
    // 4 is the bbox output of stride 16. Extract results are not checked; the comparisons between
    // runs use these vectors.
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    ex.set_light_mode(light);
    ex.input("data", input);
    std::vector<std::vector<float>> outs;
    for (int stride : {32, 16, 8})
        for (const char* kind :
             {"face_rpn_cls_prob_reshape_stride", "face_rpn_bbox_pred_stride", "face_rpn_landmark_pred_stride"}) {
            ncnn::Mat m;
            ex.extract((kind + std::to_string(stride)).c_str(), m);
            outs.push_back(qvtest::plane_values(m));
        }
    return outs;
}

TEST(Concurrency, ExtractorsOnOneNetGiveBitIdenticalResults) {
    ncnn::Net net;
    load_embedded(net, "mnet.25-opt");
    const std::string dir = models_dir() + "/reference/mnet25_96x128_all/";
    const ncnn::Mat input = qvtest::make_mat({3, 96, 128}, qvtest::read_floats(dir + "input.f32"));
    // The one-thread, light-mode run is the baseline; the comparisons use == on float vectors, so
    // the values must match bit for bit, not within a tolerance.
    const auto expected = detector_outputs(net, input, 1, true);
    // thread count and light mode change the schedule, never the values
    EXPECT_EQ(detector_outputs(net, input, 3, false), expected);

    // Four threads share one const net, each with its own extractors. Thread t uses 1 + t % 3
    // threads (1, 2, 3, 1), and light mode alternates over its three runs. mismatches[t] is
    // written by thread t alone and read only after join.
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int run = 0; run < 3; run++)
                if (detector_outputs(net, input, 1 + t % 3, run % 2 == 0) != expected) mismatches[t]++;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Extractor, IntermediateBlobsAndUnknownNames) {
    ncnn::Net net;
    load_embedded(net, "mobilefacenet");
    const std::string dir = models_dir() + "/reference/mobilefacenet_112/";
    ncnn::Extractor ex = net.create_extractor();
    ncnn::Mat out;
    // Extracting before any input is set must fail rather than run on an empty blob.
    EXPECT_NE(ex.extract("fc1", out), 0);  // no input yet
    // Mat(4, 4, 3) is w=4, h=4, c=3; the name alone is rejected.
    EXPECT_NE(ex.input("no_such_blob", ncnn::Mat(4, 4, 3)), 0);
    ASSERT_EQ(ex.input("data", qvtest::make_mat({3, 112, 112}, qvtest::read_floats(dir + "input.f32"))), 0);
    EXPECT_NE(ex.extract("no_such_blob", out), 0);
    // an intermediate blob alone, then the output, on the same extractor
    ASSERT_EQ(ex.extract("res_3_block1_conv_dw_relu", out), 0);
    EXPECT_LE(qvtest::tolerance_ratio(qvtest::plane_values(out),
                                      qvtest::read_floats(dir + "res_3_block1_conv_dw_relu.f32"), 1e-4, 1e-3),
              1.0);
    ASSERT_EQ(ex.extract("fc1", out), 0);
    EXPECT_LE(qvtest::tolerance_ratio(qvtest::plane_values(out), qvtest::read_floats(dir + "fc1.f32"), 1e-4, 1e-3),
              1.0);

    // an input of the wrong channel count fails instead of reading past it
    ncnn::Extractor bad = net.create_extractor();
    // Mat(112, 112, 2) has two channels where the network takes three; the input call is accepted
    // and the failure comes at extract.
    bad.input("data", ncnn::Mat(112, 112, 2));
    EXPECT_NE(bad.extract("fc1", out), 0);
}

TEST(Extractor, LayerTimesCoverExactlyTheLayersThatRan) {
    ncnn::Net net;
    load_embedded(net, "mobilefacenet");
    const std::string dir = models_dir() + "/reference/mobilefacenet_112/";
    const ncnn::Mat input = qvtest::make_mat({3, 112, 112}, qvtest::read_floats(dir + "input.f32"));
    ncnn::Mat plain, timed;
    ncnn::Extractor a = net.create_extractor();
    a.input("data", input);
    ASSERT_EQ(a.extract("fc1", plain), 0);

    std::vector<double> ms;
    ncnn::Extractor b = net.create_extractor();
    // The extractor writes one time per layer into ms, indexed like net.layers().
    b.set_layer_times(&ms);
    b.input("data", input);
    // mid is the index of the layer that produces the intermediate blob; the checks below take
    // every layer indexed after it as not yet run.
    const int mid = net.blobs()[net.find_blob_index_by_name("res_3_block1_conv_dw_relu")].producer;
    ASSERT_EQ(b.extract("res_3_block1_conv_dw_relu", timed), 0);
    ASSERT_EQ(ms.size(), net.layers().size());
    EXPECT_GT(ms[mid], 0.0);
    for (size_t i = mid + 1; i < ms.size(); i++) EXPECT_EQ(ms[i], 0.0) << net.layers()[i]->name;
    // A copy of the times after the first extract, to show that the second extract leaves layers 0
    // to mid untouched.
    const std::vector<double> first = ms;
    ASSERT_EQ(b.extract("fc1", timed), 0);
    // the layers already run are not run (nor timed) again
    for (int i = 0; i <= mid; i++) EXPECT_EQ(ms[i], first[i]) << net.layers()[i]->name;
    EXPECT_GT(ms.back(), 0.0);
    // Timing must not change results: the timed fc1 equals the untimed run exactly.
    EXPECT_EQ(qvtest::plane_values(timed), qvtest::plane_values(plain));
}

TEST(Net, MemoryLoadConsumesTheWholeWeightFile) {
    for (const char* stem : {"mnet.25-opt", "mobilefacenet", "glasses"}) {
        const std::vector<unsigned char> param = qvtest::read_bytes(models_dir() + "/embedded/" + stem + ".param");
        std::vector<unsigned char> model = qvtest::read_bytes(models_dir() + "/embedded/" + stem + ".bin");
        const std::string text(param.begin(), param.end());
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(text.c_str()), 0) << stem;
        // The return value is the count of bytes consumed and must equal the whole .bin size for
        // each of the three embedded networks.
        EXPECT_EQ(net.load_model(model.data()), static_cast<int>(model.size())) << stem;
    }
}

// nn-run: runs the tool through the shell; returns the exit status and
// fills the captured stdout and stderr.
int run_tool(const std::string& args, std::string& out, std::string& err) {
    // Output goes to files in a temporary folder through shell redirection; std::system returns
    // the wait status, which is 0 only when the tool exits with 0.
    const qvtest::TempDir temp;
    const std::string tmp = temp.path() + "/";
    const std::string cmd =
        qvtest::binPath("nn-run") + " " + args + " >" + tmp + "nn_run_out.txt 2>" + tmp + "nn_run_err.txt";
    const int status = std::system(cmd.c_str());
    const std::vector<unsigned char> o = qvtest::read_bytes(tmp + "nn_run_out.txt"),
                                     e = qvtest::read_bytes(tmp + "nn_run_err.txt");
    out.assign(o.begin(), o.end());
    err.assign(e.begin(), e.end());
    return status;
}

TEST(NnRun, WritesOutputsAndReportsTheMedian) {
    const std::string ref = models_dir() + "/reference/mobilefacenet_112/";
    const std::string net =
        models_dir() + "/embedded/mobilefacenet.param " + models_dir() + "/embedded/mobilefacenet.bin";
    const qvtest::TempDir temp;
    const std::string out_file = temp.file("nn_run_fc1.f32");
    std::string out, err;
    ASSERT_EQ(run_tool(net + " --input data=" + ref + "input.f32:3x112x112 --output fc1=" + out_file +
                           " --threads 2 --repeat 3",
                       out, err),
              0)
        << err;
    EXPECT_LE(qvtest::tolerance_ratio(qvtest::read_floats(out_file), qvtest::read_floats(ref + "fc1.f32"), 1e-4, 1e-3),
              1.0);
    ASSERT_FALSE(out.empty());
    // Searching from size-2 skips the final newline. For "a\nmedian_ms=3.1\n" it finds index 1, so
    // last is "median_ms=3.1\n"; with no earlier newline, last is the whole output.
    const std::string last =
        out.substr(out.rfind('\n', out.size() - 2) == std::string::npos ? 0 : out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(last.rfind("median_ms=", 0), 0u) << out;
    // Offset 10 skips the ten characters of "median_ms="; stod parses the number that follows.
    EXPECT_GT(std::stod(last.substr(10)), 0.0);

    // --profile: one line per layer that ran, slowest first, then the total
    ASSERT_EQ(run_tool(net + " --input data=" + ref + "input.f32:3x112x112 --output fc1=" + out_file +
                           " --profile --repeat 2",
                       out, err),
              0)
        << err;
    // Under --profile each layer line starts with the layer's name, so "\nfc1 " shows the fc1
    // layer was listed; the total line follows.
    EXPECT_NE(out.find("\nfc1 "), std::string::npos) << out;
    EXPECT_NE(out.find("\ntotal "), std::string::npos) << out;
    // The median line stays last: its last occurrence starts at the last line break before the
    // final one.
    EXPECT_EQ(out.rfind("\nmedian_ms="), out.rfind('\n', out.size() - 2)) << out;

    // Each case must fail with a nonzero status and exactly one stderr line starting "nn-run: ".
    const struct {
        std::string args;
    } failures[] = {
        {net + " --input data=" + ref +
         "input.f32:3x112x111 --output fc1=" + out_file},  // size does not match the shape
        {net + " --input data=" + ref + "input.f32:3x112x112 --output nothing=" + out_file},  // unknown blob
        {net + " --input data=/nonexistent.f32:3x112x112 --output fc1=" + out_file},          // missing file
        {net + " --input data=" + ref + "input.f32:3xAx112 --output fc1=" + out_file},        // malformed shape
        {models_dir() + "/embedded/mobilefacenet.bin " + models_dir() +
         "/embedded/mobilefacenet.bin --input data=x:1 --output fc1=y"},  // weights as parameters
        {net + " --input data=" + ref +
         "input.f32:2x112x168 --output fc1=" + out_file},  // right size, wrong shape for the network
    };
    for (const auto& f : failures) {
        EXPECT_NE(run_tool(f.args, out, err), 0) << f.args;
        // Counting newlines allows a single message and no trailing extra output on stderr.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("nn-run: ", 0), 0u) << err;
    }
}

}  // namespace
