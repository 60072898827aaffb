#include "nn/net.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "nn/layer_util.h"
#include "nn/modelbin_reader.h"
#include "nn/parallel.h"
#include "nn/shape.h"

namespace ncnn {

namespace {

constexpr int kParamMagic = 7767517;
// Far above any real network; guards allocations driven by file contents.
constexpr int kMaxCount = 1 << 20;

struct CustomLayer {
    std::string type;
    layer_creator_func creator;
    layer_destroyer_func destroyer;
    void* userdata;
};

bool parse_int(const std::string& s, int& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool looks_like_float(const std::string& s) {
    return s.find_first_of(".eEnN") != std::string::npos;  // decimal point, exponent, inf, nan
}

// One scalar value of a parameter line: a float when it looks like one.
bool parse_scalar(const std::string& s, ParamDict& pd, int id) {
    if (looks_like_float(s)) {
        char* end = nullptr;
        const float f = std::strtof(s.c_str(), &end);
        if (s.empty() || *end != '\0') return false;
        pd.set(id, f);
        return true;
    }
    int i;
    if (!parse_int(s, i)) return false;
    pd.set(id, i);
    return true;
}

// "n,v0,v1,..." into a one-dimensional Mat of n floats.
bool parse_array(const std::string& s, ParamDict& pd, int id) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    int n;
    if (!parse_int(parts[0], n) || n < 0 || static_cast<size_t>(n) != parts.size() - 1) return false;
    Mat v;
    if (n > 0) {
        v.create(n);
        if (v.empty()) return false;
    }
    for (int i = 0; i < n; i++) {
        const std::string& t = parts[i + 1];
        char* end = nullptr;
        const float f = std::strtof(t.c_str(), &end);
        if (t.empty() || *end != '\0') return false;
        v[i] = f;
    }
    pd.set(id, v);
    return true;
}

std::vector<std::string> split_words(const std::string& line) {
    std::istringstream in(line);
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

// Packing in which `layer` reads blob m: packs of 8 where the layer takes
// them and every channel has a lane (a layer that reads packed blobs still
// gets plain ones of other channel counts), the blob's own where the layer
// gains nothing from either, plain everywhere else.
int packing_for(const Layer& layer, const Mat& m, const Option& opt) {
    if (!opt.use_packing_layout || !layer.support_packing || m.dims != 3) return 1;
    if (layer.keeps_packing) return m.elempack;
    return (m.c * m.elempack) % 8 == 0 ? 8 : 1;
}

// A header with m's shape in plain channels and no storage of its own, for
// the work estimate, which counts values and reads no data.
Mat plain_shape(const Mat& m) {
    if (m.elempack == 1) return m;
    Mat v;
    v.data = m.data;
    v.dims = m.dims;
    v.w = m.w;
    v.h = m.h;
    v.c = m.c * m.elempack;
    v.cstep = static_cast<size_t>(m.w) * m.h;
    return v;
}

// The shapes of a layer's inputs for its error line: "5 x 4 x 3 (w x h x c)",
// several joined by "and".
std::string describe_shapes(const std::vector<Mat>& shapes) {
    std::string text;
    for (const Mat& m : shapes) {
        if (!text.empty()) text += " and ";
        if (m.dims == 1) text += fmt::format("{} (w)", m.w);
        if (m.dims == 2) text += fmt::format("{} x {} (w x h)", m.w, m.h);
        if (m.dims == 3) text += fmt::format("{} x {} x {} (w x h x c)", m.w, m.h, m.c);
    }
    return text.empty() ? "nothing" : text;
}

// Logs why a layer's output was refused when a blob of it passed the blob
// limits (the shape blob_shape_ok last refused on this thread); false when
// no shape was refused.
bool log_blob_refusal(const Layer& layer) {
    const RefusedShape r = refused_shape;
    if (r.dims == 0) return false;
    const double values = static_cast<double>(r.w) * (r.dims >= 2 ? r.h : 1) * (r.dims == 3 ? r.c : 1);
    spdlog::error(
        "inference: layer {} ({}) would make a blob of {} x {} x {} (w x h x c), {:.4g} values, past the limit of {} "
        "per blob",
        layer.name, layer.type, r.w, r.dims >= 2 ? r.h : 1, r.dims == 3 ? r.c : 1, values, kMaxBlobElements);
    return true;
}

// Everything left in a stream, read a block at a time (a character at a time, through stream iterators, weights
// of tens of megabytes took seconds wherever the iterators' code was not optimised).
std::vector<unsigned char> read_rest(std::istream& in) {
    std::vector<unsigned char> bytes;
    std::vector<char> block(size_t{1} << 16);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())), in.gcount() > 0)
        bytes.insert(bytes.end(), block.data(), block.data() + in.gcount());
    return bytes;
}

}  // namespace

class NetPrivate {
  public:
    std::vector<Blob> blobs;
    // Latest blob of each name: a later top of the same name shadows an
    // earlier one, as the file is read in order.
    std::unordered_map<std::string, int> blob_index;
    std::vector<Layer*> layers;
    // Index in custom_layers of the type of each layer, -1 for a built-in
    // type (plain delete); an index stays valid when more types are added.
    std::vector<int> layer_origin;
    std::vector<CustomLayer> custom_layers;
    std::vector<const char*> input_names;
    std::vector<const char*> output_names;
    // Weights read from a file; layers may reference them in place.
    std::vector<unsigned char> model_bytes;
    bool weights_loaded = false;
    // The most work one extractor has been charged so far: what the next
    // inference is likely to take.
    std::atomic<double> inference_work{0};
    // The input shapes and last layer the work estimate last passed (see
    // check_work_ahead): inferences on inputs of one size estimate once.
    mutable std::mutex passed_mutex;
    mutable std::vector<int64_t> passed;

    void destroy_layers(const Option& opt) {
        for (size_t i = 0; i < layers.size(); i++) {
            if (weights_loaded) layers[i]->destroy_pipeline(opt);
            const CustomLayer* origin = layer_origin[i] >= 0 ? &custom_layers[layer_origin[i]] : nullptr;
            if (origin && origin->destroyer)
                origin->destroyer(layers[i], origin->userdata);
            else
                delete layers[i];
        }
        layers.clear();
        layer_origin.clear();
        blobs.clear();
        blob_index.clear();
        input_names.clear();
        output_names.clear();
        model_bytes.clear();
        weights_loaded = false;
        passed.clear();
    }

    int find_blob(const std::string& name) const {
        const auto found = blob_index.find(name);
        return found == blob_index.end() ? -1 : found->second;
    }

    int add_blob(const std::string& name) {
        blobs.emplace_back();
        blobs.back().name = name;
        const int index = static_cast<int>(blobs.size()) - 1;
        blob_index[name] = index;
        return index;
    }

    Layer* make_layer(const std::string& type, int& origin) const {
        for (size_t i = 0; i < custom_layers.size(); i++) {
            const CustomLayer& c = custom_layers[i];
            if (c.type == type) {
                origin = static_cast<int>(i);
                Layer* layer = c.creator(c.userdata);
                if (layer) layer->userdata = c.userdata;
                return layer;
            }
        }
        origin = -1;
        return create_layer(type.c_str());
    }

    int parse(const std::string& text);
    int load_weights(ByteReader& reader, const Option& opt);
    int check_work_ahead(const std::vector<Mat>& blob_mats, const std::vector<char>& needed, int last,
                         double done) const;
};

// The work of the layers one extract still runs, from the shapes alone
// (Layer::forward_shape), before the first of them runs: inputs that take
// the work past its limit, or make a blob past the blob limits, are refused
// at once instead of after the work before. A layer whose outputs the
// shapes do not tell leaves those outputs, and the layers after them, to
// the count made as the layers run.
int NetPrivate::check_work_ahead(const std::vector<Mat>& blob_mats, const std::vector<char>& needed, int last,
                                 double done) const {
    // what the estimate depends on, when nothing has run yet: the blobs given
    // and the layer asked for
    std::vector<int64_t> key;
    if (done == 0) {
        key.push_back(last);
        for (size_t b = 0; b < blob_mats.size(); b++) {
            const Mat& m = blob_mats[b];
            if (!m.empty()) key.insert(key.end(), {static_cast<int64_t>(b), m.dims, m.w, m.h, m.c, m.elempack});
        }
        const std::lock_guard<std::mutex> lock(passed_mutex);
        if (key == passed) return 0;
    }
    // headers only: the estimate holds no reference to a blob
    std::vector<Mat> shapes(blobs.size());
    std::vector<char> known(blobs.size(), 0);
    for (size_t b = 0; b < blob_mats.size(); b++) {
        if (blob_mats[b].empty()) continue;
        const Mat m = plain_shape(blob_mats[b]);
        known[b] = shape_header(shapes[b], m.dims, m.w, m.h, m.c);
    }
    double work = done;
    std::vector<Mat> bottoms, tops;
    for (int i = 0; i <= last; i++) {
        const Layer& layer = *layers[i];
        if (!needed[i] || layer.type == "Input") continue;
        bottoms.clear();
        for (int b : layer.bottoms)
            if (known[b]) bottoms.push_back(shapes[b]);
        if (bottoms.size() != layer.bottoms.size()) continue;
        tops.assign(layer.tops.size(), Mat());
        refused_shape = RefusedShape();
        if (layer.forward_shape(bottoms, tops) != 0) {
            if (log_blob_refusal(layer)) return -1;
            continue;
        }
        work += layer.forward_work(bottoms);
        for (size_t k = 0; k < tops.size(); k++) {
            work += static_cast<double>(tops[k].total());
            shapes[layer.tops[k]] = tops[k];
            known[layer.tops[k]] = 1;
        }
        if (!(work <= kMaxInferenceWork)) {
            spdlog::error(
                "inference: these inputs take the work to {:.3g} operations by layer {} ({}), past the limit of "
                "{:.3g}; nothing was run",
                work, layer.name, layer.type, kMaxInferenceWork);
            return -1;
        }
    }
    if (done == 0) {
        const std::lock_guard<std::mutex> lock(passed_mutex);
        passed = std::move(key);
    }
    return 0;
}

int NetPrivate::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    auto next_line = [&](std::vector<std::string>& words) {
        while (std::getline(in, line)) {
            words = split_words(line);
            if (!words.empty()) return true;
        }
        return false;
    };
    std::vector<std::string> words;
    int magic = 0;
    if (!next_line(words) || words.size() != 1 || !parse_int(words[0], magic) || magic != kParamMagic) {
        spdlog::error("network parameters: bad magic number, expected {}", kParamMagic);
        return -1;
    }
    int layer_count = 0, blob_count = 0;
    if (!next_line(words) || words.size() != 2 || !parse_int(words[0], layer_count) ||
        !parse_int(words[1], blob_count) || layer_count <= 0 || blob_count <= 0 || layer_count > kMaxCount ||
        blob_count > kMaxCount) {
        spdlog::error("network parameters: bad layer or blob count");
        return -1;
    }
    layers.reserve(layer_count);
    blobs.reserve(blob_count);
    for (int li = 0; li < layer_count; li++) {
        int bottom_count = 0, top_count = 0;
        if (!next_line(words) || words.size() < 4 || !parse_int(words[2], bottom_count) ||
            !parse_int(words[3], top_count) || bottom_count < 0 || top_count < 0 ||
            words.size() - 4 < static_cast<size_t>(bottom_count) + top_count) {
            spdlog::error("network parameters: malformed layer line {}", li);
            return -1;
        }
        const std::string& type = words[0];
        int origin = -1;
        Layer* layer = make_layer(type, origin);
        if (!layer) {
            spdlog::error("network parameters: layer type {} is not known (layer {})", type, words[1]);
            return -1;
        }
        layers.push_back(layer);
        layer_origin.push_back(origin);
        layer->type = type;
        layer->name = words[1];
        layer->typeindex = -1;
        size_t w = 4;
        for (int i = 0; i < bottom_count; i++, w++) {
            int index = find_blob(words[w]);
            if (index < 0) {
                if (static_cast<int>(blobs.size()) >= blob_count) {
                    spdlog::error("network parameters: more blobs than declared at layer {}", layer->name);
                    return -1;
                }
                index = add_blob(words[w]);
            }
            blobs[index].consumer = li;
            layer->bottoms.push_back(index);
        }
        for (int i = 0; i < top_count; i++, w++) {
            if (static_cast<int>(blobs.size()) >= blob_count) {
                spdlog::error("network parameters: more blobs than declared at layer {}", layer->name);
                return -1;
            }
            const int index = add_blob(words[w]);
            blobs[index].producer = li;
            layer->tops.push_back(index);
        }
        ParamDict pd;
        for (; w < words.size(); w++) {
            const std::string& kv = words[w];
            const size_t eq = kv.find('=');
            int key;
            if (eq == std::string::npos || !parse_int(kv.substr(0, eq), key)) {
                spdlog::error("network parameters: malformed value {} of layer {}", kv, layer->name);
                return -1;
            }
            const bool is_array = key <= -23300;
            const int id = is_array ? -(key + 23300) : key;  // (-key itself overflows at INT_MIN)
            const std::string value = kv.substr(eq + 1);
            if (id < 0 || id >= ParamDict::kMaxKeys ||
                !(is_array ? parse_array(value, pd, id) : parse_scalar(value, pd, id))) {
                spdlog::error("network parameters: malformed value {} of layer {}", kv, layer->name);
                return -1;
            }
        }
        clear_refusal();
        if (layer->load_param(pd) != 0) {
            const std::string& why = refusal_reason();
            spdlog::error("network parameters: invalid parameters of layer {} ({}){}{}", layer->name, type,
                          why.empty() ? "" : ": ", why);
            return -1;
        }
        // after load_param: the parameters decide whether some layers take
        // one blob or several
        if (layer->one_blob_only && (bottom_count != 1 || top_count != 1) && type != "Input") {
            spdlog::error("network parameters: layer {} needs one input and one output", layer->name);
            return -1;
        }
    }
    for (size_t i = 0; i < blobs.size(); i++) {
        if (blobs[i].producer >= 0 && layers[blobs[i].producer]->type == "Input")
            input_names.push_back(blobs[i].name.c_str());
        if (blobs[i].consumer < 0) output_names.push_back(blobs[i].name.c_str());
    }
    return 0;
}

int NetPrivate::load_weights(ByteReader& reader, const Option& opt) {
    if (layers.empty()) {
        spdlog::error("network weights: no parameters loaded");
        return -1;
    }
    if (weights_loaded) {
        spdlog::error("network weights: already loaded");
        return -1;
    }
    ModelBinFromBytes mb(reader);
    // the reason a layer gives, after its name
    const auto because = [] { return refusal_reason().empty() ? std::string() : ": " + refusal_reason(); };
    for (Layer* layer : layers) {
        clear_refusal();
        if (layer->load_model(mb) != 0) {
            spdlog::error("network weights: missing or malformed weights of layer {} ({}){}", layer->name, layer->type,
                          because());
            return -1;
        }
    }
    for (size_t i = 0; i < layers.size(); i++) {
        clear_refusal();
        if (layers[i]->create_pipeline(opt) != 0) {
            for (size_t k = 0; k < i; k++) layers[k]->destroy_pipeline(opt);
            spdlog::error("network weights: cannot prepare layer {} ({}){}", layers[i]->name, layers[i]->type,
                          because());
            return -1;
        }
    }
    weights_loaded = true;
    return 0;
}

Blob::Blob() : producer(-1), consumer(-1) {}

Net::Net() : d(new NetPrivate) {}

Net::~Net() { clear(); }

int Net::register_custom_layer(const char* type, layer_creator_func creator, layer_destroyer_func destroyer,
                               void* userdata) {
    if (!type || !creator) return -1;
    Layer* builtin = create_layer(type);
    const bool known = builtin != nullptr;
    delete builtin;
    for (const CustomLayer& c : d->custom_layers)
        if (c.type == type) return -1;
    if (known) {
        spdlog::error("custom layer type {} is a built-in type", type);
        return -1;
    }
    d->custom_layers.push_back({type, creator, destroyer, userdata});
    return 0;
}

int Net::load_param_mem(const char* mem) {
    if (!mem) return -1;
    clear();
    if (d->parse(std::string(mem)) != 0) {
        clear();
        return -1;
    }
    return 0;
}

int Net::load_param(const char* protopath) {
    if (!protopath) return -1;
    std::ifstream f(protopath, std::ios::binary);
    if (!f) {
        spdlog::error("network parameters: cannot open {}", protopath);
        return -1;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    text.resize(std::strlen(text.c_str()));  // the text ends at its first NUL
    return load_param_mem(text.c_str());
}

int Net::load_model(const char* modelpath) {
    if (!modelpath) return -1;
    std::ifstream f(modelpath, std::ios::binary);
    if (!f) {
        spdlog::error("network weights: cannot open {}", modelpath);
        return -1;
    }
    std::vector<unsigned char> bytes = read_rest(f);
    d->model_bytes.swap(bytes);
    ByteReader reader(d->model_bytes.data(), d->model_bytes.size());
    return d->load_weights(reader, opt) == 0 ? 0 : -1;
}

int Net::load_model(const unsigned char* mem) {
    if (!mem) return 0;
    ByteReader reader(mem, SIZE_MAX);
    if (d->load_weights(reader, opt) != 0) return 0;
    return reader.consumed() > INT_MAX ? 0 : static_cast<int>(reader.consumed());
}

int Net::load_model(const unsigned char* mem, size_t size) {
    ByteReader reader(mem, size);
    if (d->load_weights(reader, opt) != 0) return -1;
    return reader.consumed() > INT_MAX ? -1 : static_cast<int>(reader.consumed());
}

void Net::clear() { d->destroy_layers(opt); }

Extractor Net::create_extractor() const { return Extractor(this); }

const std::vector<Blob>& Net::blobs() const { return d->blobs; }
const std::vector<Layer*>& Net::layers() const { return d->layers; }
const std::vector<const char*>& Net::input_names() const { return d->input_names; }
const std::vector<const char*>& Net::output_names() const { return d->output_names; }

int Net::find_blob_index_by_name(const char* name) const {
    if (!name) return -1;
    return d->find_blob(name);
}

Extractor::Extractor(const Net* net) : net_(net), blob_mats_(net->d->blobs.size()), opt_(net->opt) {}

Extractor::~Extractor() = default;
Extractor::Extractor(const Extractor& other) = default;
Extractor& Extractor::operator=(const Extractor& other) = default;

void Extractor::clear() {
    for (Mat& m : blob_mats_) m.release();
    work_ = 0;
}

double Extractor::work_done() const { return work_; }

void Extractor::set_light_mode(bool enable) { opt_.lightmode = enable; }

void Extractor::set_num_threads(int num_threads) { opt_.num_threads = num_threads > 0 ? num_threads : 1; }

int Extractor::input(const char* blob_name, const Mat& in) {
    return input(net_->find_blob_index_by_name(blob_name), in);
}

int Extractor::input(int blob_index, const Mat& in) {
    if (blob_index < 0 || blob_index >= static_cast<int>(blob_mats_.size()) || in.empty()) return -1;
    blob_mats_[blob_index] = in;
    return 0;
}

int Extractor::extract(const char* blob_name, Mat& feat, int type) {
    return extract(net_->find_blob_index_by_name(blob_name), feat, type);
}

int Extractor::extract(int blob_index, Mat& feat, int) {
    if (blob_index < 0 || blob_index >= static_cast<int>(blob_mats_.size())) return -1;
    if (!net_->d->weights_loaded) return -1;
    const std::vector<Blob>& blobs = net_->d->blobs;
    const std::vector<Layer*>& layers = net_->d->layers;
    if (blob_mats_[blob_index].empty()) {
        // Mark the layers the blob depends on (producers precede consumers),
        // then run them in file order.
        const int last = blobs[blob_index].producer;
        if (last < 0) return -1;
        std::vector<char> needed(last + 1, 0);
        needed[last] = 1;
        for (int i = last; i >= 0; i--) {
            if (!needed[i]) continue;
            for (int b : layers[i]->bottoms) {
                if (!blob_mats_[b].empty()) continue;
                const int p = blobs[b].producer;
                if (p < 0 || p >= i) {
                    spdlog::error("inference: blob {} has no value", blobs[b].name);
                    return -1;
                }
                needed[p] = 1;
            }
        }
        if (net_->d->check_work_ahead(blob_mats_, needed, last, work_) != 0) return -1;
        if (layer_ms_) layer_ms_->resize(layers.size(), 0.0);
        // A network of some half a millisecond or more (as its inferences so
        // far were) has the workers woken now: they are polling when its
        // layers come, and the many layers too small to pay for a wake-up on
        // their own share their work all the same. Smaller networks leave
        // sleeping workers asleep.
        constexpr double kWarmWork = 32e6;
        std::atomic<double>& expected = net_->d->inference_work;
        if (opt_.num_threads > 1 && expected.load(std::memory_order_relaxed) >= kWarmWork)
            warm_workers(opt_.num_threads);
        for (int i = 0; i <= last; i++) {
            if (!needed[i]) continue;
            const int ret = layer_ms_ ? timed_forward_layer(i) : forward_layer(i);
            if (ret != 0) return ret;
        }
        double seen = expected.load(std::memory_order_relaxed);
        while (work_ > seen && !expected.compare_exchange_weak(seen, work_, std::memory_order_relaxed)) {
        }
    }
    // callers read blobs in plane order
    convert_packing(blob_mats_[blob_index], feat, 1, opt_);
    return feat.empty() ? -1 : 0;
}

void Extractor::set_layer_times(std::vector<double>* layer_ms) { layer_ms_ = layer_ms; }

int Extractor::timed_forward_layer(int layer_index) {
    const auto t0 = std::chrono::steady_clock::now();
    const int ret = forward_layer(layer_index);
    (*layer_ms_)[layer_index] +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ret;
}

int Extractor::forward_layer(int layer_index) {
    const Layer& layer = *net_->d->layers[layer_index];
    // the inputs' shapes, headers without a reference to their values: for
    // the work estimate, and the error line should the layer refuse them
    std::vector<Mat> shapes;
    for (int b : layer.bottoms) {
        shapes.emplace_back();
        const Mat m = plain_shape(blob_mats_[b]);
        if (!m.empty()) shape_header(shapes.back(), m.dims, m.w, m.h, m.c);
    }
    refused_shape = RefusedShape();
    clear_refusal();
    const int ret = run_layer(layer_index, shapes);
    if (ret == 0 || log_blob_refusal(layer)) return ret;
    const std::string& why = refusal_reason();
    if (!why.empty())
        spdlog::error("inference: layer {} ({}) cannot run on {}: {}", layer.name, layer.type, describe_shapes(shapes),
                      why);
    else if (ret == -100)
        spdlog::error("inference: layer {} ({}) ran out of memory on {}", layer.name, layer.type,
                      describe_shapes(shapes));
    else
        spdlog::error("inference: layer {} ({}) failed on {} and gave no reason", layer.name, layer.type,
                      describe_shapes(shapes));
    return ret;
}

int Extractor::run_layer(int layer_index, const std::vector<Mat>& shapes) {
    const Layer* layer = net_->d->layers[layer_index];
    const std::vector<Blob>& blobs = net_->d->blobs;
    // Takes the extractor's reference of a bottom blob when this layer is its
    // last reader in light mode. A layer may name the same blob more than
    // once (x + x): the reference goes with its last mention, so that every
    // operand still holds the values.
    // The blob comes in the packing this layer reads (see packing_for); a
    // converted blob replaces the stored one, so that later readers wanting
    // the same packing take it as it is.
    auto take_bottom = [&](size_t i, Mat& m) {
        const int b = layer->bottoms[i];
        m = blob_mats_[b];
        const int pack = packing_for(*layer, m, opt_);
        if (m.elempack != pack) {
            convert_packing(m, m, pack, opt_);
            if (m.empty()) return -100;
            blob_mats_[b] = m;
        }
        const bool named_again =
            std::find(layer->bottoms.begin() + i + 1, layer->bottoms.end(), b) != layer->bottoms.end();
        if (opt_.lightmode && blobs[b].consumer == layer_index && !named_again) blob_mats_[b].release();
        return 0;
    };
    auto exclusive = [](const Mat& m) { return m.refcount && __atomic_load_n(m.refcount, __ATOMIC_ACQUIRE) == 1; };

    if (layer->type == "Input") {
        for (int t : layer->tops)
            if (blob_mats_[t].empty()) return refuse("input blob {} was not given", blobs[t].name);
        return 0;
    }
    const double work = layer->forward_work(shapes);
    if (!(work >= 0 && work_ + work <= kMaxInferenceWork))
        return refuse("it would take the work to {:.3g} operations, past the limit of {:.3g}", work_ + work,
                      kMaxInferenceWork);
    work_ += work;
    if (layer->one_blob_only) {
        // a custom layer may change its mind after the file was checked
        if (layer->bottoms.size() != 1 || layer->tops.size() != 1)
            return refuse("it takes one input and one output, the file gives {} and {}", layer->bottoms.size(),
                          layer->tops.size());
        Mat bottom;
        if (take_bottom(0, bottom) != 0) return -100;
        Mat top;
        int ret;
        if (layer->support_inplace) {
            if (!exclusive(bottom)) bottom = bottom.clone();
            if (bottom.empty()) return -100;
            ret = layer->forward_inplace(bottom, opt_);
            top = bottom;
        } else {
            ret = layer->forward(bottom, top, opt_);
        }
        if (ret != 0) return ret;
        if (top.empty()) return -100;
        work_ += static_cast<double>(top.total());
        blob_mats_[layer->tops[0]] = top;
        return 0;
    }
    std::vector<Mat> bottoms(layer->bottoms.size());
    for (size_t i = 0; i < bottoms.size(); i++)
        if (take_bottom(i, bottoms[i]) != 0) return -100;
    std::vector<Mat> tops;
    int ret;
    if (layer->support_inplace) {
        for (Mat& m : bottoms) {
            if (!exclusive(m)) m = m.clone();
            if (m.empty()) return -100;
        }
        ret = layer->forward_inplace(bottoms, opt_);
        // the leading blobs carry the results
        tops.assign(bottoms.begin(), bottoms.begin() + std::min(bottoms.size(), layer->tops.size()));
    } else {
        tops.resize(layer->tops.size());
        ret = layer->forward(bottoms, tops, opt_);
    }
    if (ret != 0) return ret;
    if (tops.size() != layer->tops.size())
        return refuse("it made {} outputs, the file names {}", tops.size(), layer->tops.size());
    for (size_t i = 0; i < tops.size(); i++) {
        if (tops[i].empty()) return -100;
        work_ += static_cast<double>(tops[i].total());
        blob_mats_[layer->tops[i]] = tops[i];
    }
    return 0;
}

}  // namespace ncnn
