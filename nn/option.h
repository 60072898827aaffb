// Run-time options of the inference runtime.
#pragma once

namespace ncnn {

// A Net's options (Net::opt) are read as it loads its weights, where a field
// says so, and copied into each Extractor it creates, whose own setters
// change them for that extraction only. The fields this runtime ignores keep
// the defaults other programs written for the ncnn interface expect.
class Option {
  public:
    Option();

    // Light mode: an intermediate blob is released as soon as the last layer
    // that reads it has run, so that an extraction holds few blobs at a time;
    // extracting a released blob later computes it again. On by default.
    bool lightmode;
    // Most threads the work of one layer is shared among, the calling thread
    // included; by default the CPUs the process may use (usable_cpus in
    // nn/cpus.h), as counted when the first Option was made.
    int num_threads;

    // Winograd's minimal filtering for 3x3 convolutions at stride 1 (on plain
    // and on packed blobs): fewer multiplications, for transformed weights
    // kept at several times the size of the originals. Read when the weights
    // are loaded; off, such layers multiply directly. On by default.
    bool use_winograd_convolution;
    // Ignored: a convolution without a form of its own is always a matrix
    // product, and it gathers its input columns tile by tile into a small
    // buffer per thread, so there is no whole rearranged copy of the input
    // whose memory turning this off would save.
    bool use_sgemm_convolution;
    // Ignored: weights stored as 8-bit integers are turned into float32 as
    // they load, and every layer computes in float32.
    bool use_int8_inference;
    // Ignored: the runtime computes on the processor only.
    bool use_vulkan_compute;
    // Ignored, as the six fields after it: blobs and weights are stored and
    // computed in float32, never in bfloat16, float16 or 8-bit integers.
    bool use_bf16_storage;
    bool use_fp16_packed;
    bool use_fp16_storage;
    bool use_fp16_arithmetic;
    bool use_int8_packed;
    bool use_int8_storage;
    bool use_int8_arithmetic;
    // Blobs between layers that take them keep their channels in packs of 8
    // (see Layer::support_packing); extract hands out plain blobs either way.
    // Read when the weights are loaded (each layer prepares the kernels of
    // the layout it will see) and at every extraction; turned off after the
    // load, the layers that prepared only packed kernels take plain blobs and
    // pack them themselves. On by default.
    bool use_packing_layout;
    // Ignored: blobs of an extraction come from one process-wide cache of
    // freed blocks, never from a pool of the extractor's own.
    bool use_local_pool_allocator;
};

}  // namespace ncnn
