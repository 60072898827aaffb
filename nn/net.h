// Network graph loading and inference.
#pragma once

#include <memory>
#include <vector>

#include "nn/blob.h"
#include "nn/layer.h"
#include "nn/mat.h"
#include "nn/option.h"

namespace ncnn {

class Extractor;
class NetPrivate;

// A network loaded from a parameter text and a weight file. Immutable once
// loaded: any number of extractors may run on it at once.
class Net {
  public:
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Options every extractor starts from; set before loading.
    Option opt;

    // Makes a layer type known by name for the following load_param calls.
    // Returns non-zero when the name is already registered.
    int register_custom_layer(const char* type, layer_creator_func creator, layer_destroyer_func destroyer = nullptr,
                              void* userdata = nullptr);

    // Parameter text from a file or from a NUL-terminated string; 0 on success.
    int load_param(const char* protopath);
    int load_param_mem(const char* mem);
    // Weights from a file; 0 on success.
    int load_model(const char* modelpath);
    // Weights from memory, referenced in place where possible (the caller
    // keeps the buffer alive). Returns the number of bytes consumed, 0 on
    // failure.
    int load_model(const unsigned char* mem);
    // The same over the `size` bytes at mem, never reading past them.
    // Returns the number of bytes consumed, -1 on failure.
    int load_model(const unsigned char* mem, size_t size);

    // Drops the graph and the weights.
    void clear();

    Extractor create_extractor() const;

    const std::vector<Blob>& blobs() const;
    const std::vector<Layer*>& layers() const;
    const std::vector<const char*>& input_names() const;
    const std::vector<const char*>& output_names() const;

    int find_blob_index_by_name(const char* name) const;

  private:
    friend class Extractor;
    std::unique_ptr<NetPrivate> d;
};

// One inference on a Net: inputs set by name, outputs computed on demand.
class Extractor {
  public:
    ~Extractor();
    Extractor(const Extractor& other);
    Extractor& operator=(const Extractor& other);

    // Forgets every input and computed blob.
    void clear();
    // Light mode drops intermediate blobs once they are consumed.
    void set_light_mode(bool enable);
    void set_num_threads(int num_threads);

    // Non-zero when the blob name is unknown or the Mat empty.
    int input(const char* blob_name, const Mat& in);
    int input(int blob_index, const Mat& in);
    // Computes the named blob and whatever it needs; non-zero on an unknown
    // name or a failing layer. type is accepted for compatibility.
    int extract(const char* blob_name, Mat& feat, int type = 0);
    int extract(int blob_index, Mat& feat, int type = 0);

    // While set, every layer this extractor runs adds its wall time in
    // milliseconds to (*layer_ms)[layer index] (resized to the layer count);
    // null (the default) turns the timing off.
    void set_layer_times(std::vector<double>* layer_ms);

    // Work the layers run so far have been charged, in multiply-adds plus
    // values read and written (see Layer::forward_work). A layer that would
    // take it past the limit of one inference is refused before it runs.
    double work_done() const;

  private:
    friend class Net;
    explicit Extractor(const Net* net);
    // Runs one layer; when it fails, logs the one line that says which layer
    // and why.
    int forward_layer(int layer_index);
    int run_layer(int layer_index, const std::vector<Mat>& shapes);
    int timed_forward_layer(int layer_index);

    const Net* net_;
    std::vector<Mat> blob_mats_;
    Option opt_;
    std::vector<double>* layer_ms_ = nullptr;
    double work_ = 0;
};

}  // namespace ncnn
