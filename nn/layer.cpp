/*
 * Default behaviour of every layer and the lookup of built-in layers by name. A new layer has
 * every capability flag off, and its load and pipeline hooks succeed doing nothing. Both forward
 * overloads fall back to cloning the inputs and running forward_inplace on the clones; those
 * default to -1.
 */
#include "nn/layer.h"

#include <cstring>

#include "nn/layer_list.h"
#include "nn/layer_types.h"

namespace ncnn {

// One create_layer_<name> declaration per built-in name; each is defined by the
// NCNN_DEFINE_CREATOR line in that layer's file.
#define NCNN_DECLARE_CREATOR(name) Layer* create_layer_##name();
NCNN_BUILTIN_LAYERS(NCNN_DECLARE_CREATOR)
#undef NCNN_DECLARE_CREATOR

Layer::Layer()
    : one_blob_only(false),
      support_inplace(false),
      support_packing(false),
      keeps_packing(false),
      support_bf16_storage(false),
      support_fp16_storage(false),
      support_int8_storage(false),
      userdata(nullptr),
      typeindex(-1) {}

Layer::~Layer() = default;

int Layer::load_param(const ParamDict&) { return 0; }
int Layer::load_model(const ModelBin&) { return 0; }
int Layer::create_pipeline(const Option&) { return 0; }
int Layer::destroy_pipeline(const Option&) { return 0; }

int Layer::forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const {
    // Cloning keeps forward_inplace from writing the caller's blobs; an empty clone returns -100.
    if (!support_inplace) return -1;
    top_blobs.resize(bottom_blobs.size());
    for (size_t i = 0; i < bottom_blobs.size(); i++) {
        top_blobs[i] = bottom_blobs[i].clone();
        if (top_blobs[i].empty()) return -100;
    }
    return forward_inplace(top_blobs, opt);
}

int Layer::forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const {
    if (!support_inplace) return -1;
    top_blob = bottom_blob.clone();
    if (top_blob.empty()) return -100;
    return forward_inplace(top_blob, opt);
}

int Layer::forward_inplace(std::vector<Mat>&, const Option&) const { return -1; }

// Inputs of 100 and 50 values give 150.
double Layer::forward_work(const std::vector<Mat>& bottom_blobs) const {
    double values = 0;
    for (const Mat& m : bottom_blobs) values += static_cast<double>(m.total());
    return values;
}
int Layer::forward_inplace(Mat&, const Option&) const { return -1; }

int Layer::forward_shape(const std::vector<Mat>& bottom_shapes, std::vector<Mat>& top_shapes) const {
    // The caller sizes top_shapes; output i takes input i's shape, so more outputs than inputs
    // cannot be answered.
    if (!support_inplace || top_shapes.size() > bottom_shapes.size()) return -1;
    for (size_t i = 0; i < top_shapes.size(); i++) top_shapes[i] = bottom_shapes[i];
    return 0;
}

Layer* create_layer(const char* type) {
    // A null or unknown name gives null.
    if (!type) return nullptr;
#define NCNN_MATCH_CREATOR(name) \
    if (std::strcmp(type, #name) == 0) return create_layer_##name();
    NCNN_BUILTIN_LAYERS(NCNN_MATCH_CREATOR)
#undef NCNN_MATCH_CREATOR
    return nullptr;
}

}  // namespace ncnn
