// nn-run: runs a network on raw float32 inputs and writes raw float32
// outputs (plane order: channel by channel, row by row, no channel padding).
//
//   nn-run MODEL.param MODEL.bin --input NAME=FILE:CxHxW [--input ...]
//          --output NAME=FILE [--output ...] [--threads N] [--repeat K]
//          [--profile] [--packing on|off]
// --packing sets Option::use_packing_layout (default: the runtime's).
// --profile prints each layer's mean time over the timed runs (the one
// untimed run when no --repeat is given), slowest first, with its share,
// and the work one inference was charged (see Extractor::work_done).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "nn/net.h"

namespace {

// The runtime's own log lines are kept back: the last one becomes part of
// the tool's single error line.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> runtime_log;

// Builds the tool's error, adding the runtime's last log line in parentheses when one was
// captured, as in "cannot load weights m.bin (reason)"; the ring buffer holds only the newest
// line.
std::runtime_error failure(const std::string& what) {
    const std::vector<std::string> last = runtime_log ? runtime_log->last_formatted(1) : std::vector<std::string>();
    if (last.empty()) return std::runtime_error(what);
    std::string line = last[0];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return std::runtime_error(what + " (" + line + ")");
}

struct InputSpec {
    std::string name, file;
    std::vector<int> shape;  // outermost first
};

struct OutputSpec {
    std::string name, file;
};

// Accepts only a whole positive integer: "3x" fails because stoi stops after one of two
// characters, and "0" or "-2" fail the sign test. A string stoi rejects or cannot fit in int
// leaves used at 0, so it is reported the same way.
int parse_count(const std::string& s, const char* what) {
    size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(s, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != s.size() || v <= 0) throw std::runtime_error(std::string("invalid ") + what + ": " + s);
    return v;
}

// The name runs up to the first '=' and the shape starts after the last ':', so the file path may
// itself contain ':' or '='. "data=in.bin:3x224x224" gives name "data", file "in.bin" and shape
// {3, 224, 224}; an empty piece such as in "3xx4" fails in parse_count.
InputSpec parse_input(const std::string& arg) {
    const size_t eq = arg.find('=');
    const size_t colon = arg.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq || eq == 0)
        throw std::runtime_error("invalid --input (NAME=FILE:CxHxW): " + arg);
    InputSpec in{arg.substr(0, eq), arg.substr(eq + 1, colon - eq - 1), {}};
    const std::string dims = arg.substr(colon + 1);
    size_t start = 0;
    while (true) {
        const size_t x = dims.find('x', start);
        in.shape.push_back(
            parse_count(dims.substr(start, x == std::string::npos ? std::string::npos : x - start), "input shape"));
        if (x == std::string::npos) break;
        start = x + 1;
    }
    if (in.shape.size() > 3 || in.file.empty()) throw std::runtime_error("invalid --input (NAME=FILE:CxHxW): " + arg);
    return in;
}

// The shape is given outermost first and is reversed into the Mat's w, h, c: "3x224x224" makes w
// 224, h 224, c 3, and "HxW" makes a two-axis Mat of w W and h H.
ncnn::Mat read_input(const InputSpec& spec) {
    ncnn::Mat m;
    if (spec.shape.size() == 1)
        m.create(spec.shape[0]);
    else if (spec.shape.size() == 2)
        m.create(spec.shape[1], spec.shape[0]);
    else
        m.create(spec.shape[2], spec.shape[1], spec.shape[0]);
    if (m.empty()) throw std::runtime_error("cannot allocate input " + spec.name);
    std::ifstream f(spec.file, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + spec.file);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    f.seekg(0);
    // The plane size is taken in size_t so that the byte count below cannot wrap in int
    // arithmetic.
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    // The file must hold exactly w * h * c floats: 3x224x224 needs 602112 bytes, and a short or
    // long file is refused before anything is read.
    if (size != static_cast<std::streamoff>(plane * m.c * sizeof(float)))
        throw std::runtime_error("size of " + spec.file + " does not match its shape");
    // Each plane is read into its own channel because the file holds the planes back to back,
    // without the gaps the Mat may keep between channels.
    for (int q = 0; q < m.c; q++)
        f.read(reinterpret_cast<char*>(static_cast<float*>(m.channel(q).data)), plane * sizeof(float));
    if (!f) throw std::runtime_error("cannot read " + spec.file);
    return m;
}

// Writes each channel's w * h floats back to back, the layout read_input expects; a file that
// failed to open also shows up in the stream check after the loop.
void write_output(const ncnn::Mat& m, const std::string& file) {
    std::ofstream f(file, std::ios::binary);
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++)
        f.write(reinterpret_cast<const char*>(static_cast<const float*>(m.channel(q).data)), plane * sizeof(float));
    if (!f) throw std::runtime_error("cannot write " + file);
}

// Sorts layer indices by accumulated time, slowest first; stable_sort keeps layers with equal
// times in network order. Layers with no recorded time are left out. Each time is divided by runs
// to give the mean, and shares are taken of the sum of all layers' times.
void print_profile(const ncnn::Net& net, const std::vector<double>& layer_ms, int runs, double work) {
    const std::vector<ncnn::Layer*>& layers = net.layers();
    std::vector<size_t> order(layer_ms.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return layer_ms[a] > layer_ms[b]; });
    const double total = std::accumulate(layer_ms.begin(), layer_ms.end(), 0.0);
    std::printf("%-32s %-24s %10s %7s\n", "layer", "type", "ms", "share");
    for (size_t i : order) {
        if (layer_ms[i] <= 0) continue;
        std::printf("%-32s %-24s %10.4f %6.1f%%\n", layers[i]->name.c_str(), layers[i]->type.c_str(),
                    layer_ms[i] / runs, total > 0 ? 100 * layer_ms[i] / total : 0.0);
    }
    std::printf("%-32s %-24s %10.4f %6.1f%%\n", "total", "", total / runs, 100.0);
    std::printf("work=%.4g\n", work);
}

void run(int argc, char** argv) {
    if (argc < 3)
        throw std::runtime_error(
            "usage: nn-run MODEL.param MODEL.bin --input NAME=FILE:CxHxW --output NAME=FILE [--threads N] [--repeat "
            "K] [--profile] [--packing on|off]");
    std::vector<InputSpec> inputs;
    std::vector<OutputSpec> outputs;
    int threads = 1, repeat = 0;
    bool profile = false;
    // -1 leaves the runtime's default packing layout; 0 and 1 force it off or on.
    int packing = -1;
    // Options start after the two model paths; --profile alone takes no value, and every other
    // option consumes the next argument.
    for (int i = 3; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "--profile") {
            profile = true;
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + opt);
        const std::string value = argv[++i];
        if (opt == "--input") {
            inputs.push_back(parse_input(value));
        } else if (opt == "--output") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
                throw std::runtime_error("invalid --output (NAME=FILE): " + value);
            outputs.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else if (opt == "--threads") {
            threads = parse_count(value, "thread count");
        } else if (opt == "--repeat") {
            repeat = parse_count(value, "repeat count");
        } else if (opt == "--packing") {
            if (value != "on" && value != "off") throw std::runtime_error("invalid --packing (on or off): " + value);
            packing = value == "on";
        } else {
            throw std::runtime_error("unknown option " + opt);
        }
    }
    if (inputs.empty() || outputs.empty()) throw std::runtime_error("at least one --input and one --output are needed");

    ncnn::Net net;
    if (packing >= 0) net.opt.use_packing_layout = packing == 1;
    if (net.load_param(argv[1]) != 0) throw failure(std::string("cannot load parameters ") + argv[1]);
    if (net.load_model(argv[2]) != 0) throw failure(std::string("cannot load weights ") + argv[2]);
    std::vector<ncnn::Mat> mats;
    for (const InputSpec& in : inputs) mats.push_back(read_input(in));

    std::vector<ncnn::Mat> results(outputs.size());
    std::vector<double> layer_ms;
    double work = 0;  // of one inference, against the runtime's limit
    // Each call makes a new extractor, so every run computes the whole network again. layer_ms
    // keeps collecting across calls, while work holds only the last inference's charge.
    auto infer = [&] {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(threads);
        if (profile) ex.set_layer_times(&layer_ms);
        for (size_t i = 0; i < inputs.size(); i++)
            if (ex.input(inputs[i].name.c_str(), mats[i]) != 0)
                throw std::runtime_error("unknown input blob " + inputs[i].name);
        for (size_t i = 0; i < outputs.size(); i++)
            if (ex.extract(outputs[i].name.c_str(), results[i]) != 0)
                throw failure("cannot compute blob " + outputs[i].name);
        work = ex.work_done();
    };
    // The first run's outputs are the ones written, before any timed repeats.
    infer();
    for (size_t i = 0; i < outputs.size(); i++) write_output(results[i], outputs[i].file);
    if (repeat > 0) {
        // Times gathered in the untimed first run are discarded, so the profile averages the
        // repeats only and print_profile divides by repeat.
        layer_ms.clear();  // the first run pays for first touches; time the repeats
        std::vector<double> ms;
        for (int r = 0; r < repeat; r++) {
            const auto t0 = std::chrono::steady_clock::now();
            infer();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        const size_t n = ms.size();
        // For an even count the two middle times are averaged: sorted {5, 6, 7, 9} gives 6.5; for
        // {5, 6, 9} it gives 6.
        const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
        if (profile) print_profile(net, layer_ms, repeat, work);
        std::printf("median_ms=%.3f min_ms=%.3f\n", median, ms[0]);
    } else if (profile) {
        print_profile(net, layer_ms, 1, work);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A one-entry ring buffer with pattern "%v" keeps just the message text of the runtime's
    // latest log line. Making it the default logger keeps runtime messages off the console, so
    // failure can fold the last one into the error.
    runtime_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1);
    runtime_log->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("nn", runtime_log));
    try {
        run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nn-run: %s\n", e.what());
        return 1;
    }
    return 0;
}
