// Run-time options of the inference runtime.
#pragma once

namespace ncnn {

class Option {
  public:
    Option();

    // Recycle intermediate blobs as soon as no later layer needs them.
    bool lightmode;
    // Upper bound of worker threads one inference may use.
    int num_threads;

    // Accepted for source compatibility; this runtime always computes in
    // float32.
    bool use_winograd_convolution;
    bool use_sgemm_convolution;
    bool use_int8_inference;
    bool use_vulkan_compute;
    bool use_bf16_storage;
    bool use_fp16_packed;
    bool use_fp16_storage;
    bool use_fp16_arithmetic;
    bool use_int8_packed;
    bool use_int8_storage;
    bool use_int8_arithmetic;
    // Blobs between layers that take them keep their channels in packs of 8
    // (see Layer::support_packing); extract hands out plain blobs either way.
    bool use_packing_layout;
    bool use_local_pool_allocator;
};

}  // namespace ncnn
