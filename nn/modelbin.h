// Source of the weight blobs of the layers, read in layer order.
#pragma once

#include "nn/mat.h"

namespace ncnn {

class ModelBin {
  public:
    virtual ~ModelBin() = default;
    // Reads the next weight blob of w floats. type 0: the blob starts with a
    // storage tag (float32, float16 or 8-bit table); type 1: raw float32.
    // Returns an empty Mat when the data is missing or malformed.
    virtual Mat load(int w, int type) const = 0;
    Mat load(int w, int h, int type) const;
    Mat load(int w, int h, int c, int type) const;
};

// Weights taken from a list of ready Mats, one per load call.
class ModelBinFromMatArray : public ModelBin {
  public:
    explicit ModelBinFromMatArray(const Mat* weights);
    Mat load(int w, int type) const override;

  private:
    mutable const Mat* weights_;
};

}  // namespace ncnn
