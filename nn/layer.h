// Base class of the network layers and the custom layer hooks.
#pragma once

#include <string>
#include <vector>

#include "nn/mat.h"
#include "nn/modelbin.h"
#include "nn/option.h"
#include "nn/paramdict.h"

namespace ncnn {

class Layer {
  public:
    Layer();
    virtual ~Layer();

    // Reads the layer's parameters; non-zero on invalid values.
    virtual int load_param(const ParamDict& pd);
    // Reads the layer's weights; non-zero when they are missing.
    virtual int load_model(const ModelBin& mb);
    // Prepares derived data (packed weights) once the weights are loaded.
    virtual int create_pipeline(const Option& opt);
    virtual int destroy_pipeline(const Option& opt);

    // One input, one output.
    bool one_blob_only;
    // The output may overwrite the input.
    bool support_inplace;
    // The layer reads 3-D blobs with channels in packs of 8 (Mat::elempack)
    // when their channel count allows; the net hands every other layer plain
    // blobs. Its outputs may then be packed as well.
    bool support_packing;
    // With support_packing: the layer does the same work on either packing
    // (value by value, or handing blobs on), so the net converts nothing for
    // it and it reads its blobs as they come.
    bool keeps_packing;
    // Compatibility flags; this runtime computes in float32 only.
    bool support_bf16_storage;
    bool support_fp16_storage;
    bool support_int8_storage;

    virtual int forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const;
    virtual int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const;
    virtual int forward_inplace(std::vector<Mat>& bottom_top_blobs, const Option& opt) const;
    virtual int forward_inplace(Mat& bottom_top_blob, const Option& opt) const;

    // Work of one forward over these inputs, in multiply-adds and values
    // read, charged to the extractor's budget before the layer runs (the
    // values written are charged after it). The default reads every input
    // value once; layers whose outputs cost more than that each override it.
    virtual double forward_work(const std::vector<Mat>& bottom_blobs) const;

    // Shapes of the outputs (blob headers without values) for inputs of these
    // shapes, for the work estimate made before an inference runs. Non-zero
    // when the shapes alone do not tell them, or they do not fit; the layer
    // then answers when it runs. The default: a layer working in place keeps
    // its inputs' shapes, any other cannot tell.
    virtual int forward_shape(const std::vector<Mat>& bottom_shapes, std::vector<Mat>& top_shapes) const;

    void* userdata;
    int typeindex;
    std::string type;
    std::string name;
    std::vector<int> bottoms;
    std::vector<int> tops;
    std::vector<Mat> bottom_shapes;
    std::vector<Mat> top_shapes;
};

typedef Layer* (*layer_creator_func)(void* userdata);
typedef void (*layer_destroyer_func)(Layer* layer, void* userdata);

// Built-in layer of the given type name, or null when the name is unknown.
Layer* create_layer(const char* type);

}  // namespace ncnn
