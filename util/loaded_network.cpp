/*
 * Turns pixels into network input and runs a LoadedNetwork with checked outputs. networkInput
 * builds an input matrix from 8-bit pixels, optionally resized, then normalised when a mean or
 * scale is given. run makes a threaded extractor in light mode, feeds every named input, then
 * extracts each requested output in order and checks its shape. It returns the first problem found
 * as text, or an empty text on success. The single-input overload wraps its arguments in
 * one-element vectors and copies back the only result.
 */
#include "util/loaded_network.h"

#include <algorithm>

#include "nn/net.h"

namespace Qelvaris {
namespace Util {

LoadedNetwork::LoadedNetwork(uint32_t threadCap, uint32_t configuredThreads)
    : m_net(std::make_unique<ncnn::Net>()), m_threads(std::max(1u, std::min(threadCap, configuredThreads))) {}

LoadedNetwork::LoadedNetwork(LoadedNetwork&&) noexcept = default;

LoadedNetwork::~LoadedNetwork() = default;

ncnn::Extractor LoadedNetwork::extractor() const {
    ncnn::Extractor extractor = m_net->create_extractor();
    extractor.set_num_threads(static_cast<int>(m_threads));
    return extractor;
}

ncnn::Mat networkInput(const NetworkPixels& pixels, const Normalisation& normalisation) {
    const bool resize = pixels.targetWidth > 0 && pixels.targetHeight > 0;
    ncnn::Mat input;
    // A stride of 0 takes the packed-row overloads; any other stride is passed on for padded rows.
    if (pixels.stride == 0) {
        input = resize ? ncnn::Mat::from_pixels_resize(pixels.data, pixels.type, pixels.width, pixels.height,
                                                       pixels.targetWidth, pixels.targetHeight)
                       : ncnn::Mat::from_pixels(pixels.data, pixels.type, pixels.width, pixels.height);
    } else {
        input = resize ? ncnn::Mat::from_pixels_resize(pixels.data, pixels.type, pixels.width, pixels.height,
                                                       pixels.stride, pixels.targetWidth, pixels.targetHeight)
                       : ncnn::Mat::from_pixels(pixels.data, pixels.type, pixels.width, pixels.height, pixels.stride);
    }
    // Skipped when the conversion failed (empty input) or when both arrays are null.
    if (!input.empty() && (normalisation.mean || normalisation.scale))
        input.substract_mean_normalize(normalisation.mean, normalisation.scale);
    return input;
}

namespace {

std::string quoted(const char* blob) { return std::string("\"") + blob + "\""; }

// Empty when `output` has the shape `spec` asks for (and then in the form it asks for), else why not.
std::string shapeProblem(const NetworkOutput& spec, ncnn::Mat& output) {
    // Widened to long before multiplying, so a 10 x 1 x 3 output counts 30 values without int
    // overflow.
    const long values = static_cast<long>(output.w) * output.h * output.c;
    if (spec.form == NetworkOutput::Form::Row && (output.h != 1 || output.c != 1)) {
        return "output " + quoted(spec.blob) + " is " + std::to_string(output.w) + " x " + std::to_string(output.h) +
               " x " + std::to_string(output.c) + " values where one row is wanted";
    }
    if (spec.exactValues != 0 && values != spec.exactValues) {
        return "output " + quoted(spec.blob) + " holds " + std::to_string(values) + " values where " +
               std::to_string(spec.exactValues) + " are wanted";
    }
    if (values < spec.minValues) {
        return "output " + quoted(spec.blob) + " holds " + std::to_string(values) + " values where at least " +
               std::to_string(spec.minValues) + " are wanted";
    }
    // Flattening happens only after every check passes, so a 4 x 5 x 2 output comes back as one
    // row of 40.
    if (spec.form == NetworkOutput::Form::Flat) output = output.reshape(static_cast<int>(values));
    return {};
}

}  // namespace

std::string LoadedNetwork::run(const std::vector<NetworkInput>& inputs, const std::vector<NetworkOutput>& outputs,
                               std::vector<ncnn::Mat>& results) const {
    ncnn::Extractor extractor = this->extractor();
    extractor.set_light_mode(true);
    for (const auto& [blob, values] : inputs) {
        if (extractor.input(blob, values) != 0) return "the network takes no input " + quoted(blob);
    }
    // Sized first so each output lands in its own slot; an early return leaves the later slots
    // empty.
    results.assign(outputs.size(), ncnn::Mat());
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (extractor.extract(outputs[i].blob, results[i]) != 0 || results[i].empty())
            return "the network gave no output " + quoted(outputs[i].blob);
        std::string problem = shapeProblem(outputs[i], results[i]);
        if (!problem.empty()) return problem;
    }
    return {};
}

std::string LoadedNetwork::run(const NetworkInput& input, const NetworkOutput& output, ncnn::Mat& result) const {
    std::vector<ncnn::Mat> results;
    std::string problem = run(std::vector<NetworkInput>{input}, std::vector<NetworkOutput>{output}, results);
    // On failure `result` keeps whatever it held before.
    if (problem.empty()) result = results.front();
    return problem;
}

}  // namespace Util
}  // namespace Qelvaris
