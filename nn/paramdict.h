// The key=value parameters of one layer line of a parameter file.
#pragma once

#include "nn/mat.h"

namespace ncnn {

class ParamDict {
  public:
    static const int kMaxKeys = 32;

    ParamDict();

    // Value of key id, or def when the line did not set it.
    int get(int id, int def) const;
    float get(int id, float def) const;
    // Array value (one-dimensional Mat of floats; integer arrays hold their
    // values converted to float), or def.
    Mat get(int id, const Mat& def) const;
    bool has(int id) const;

    void set(int id, int i);
    void set(int id, float f);
    void set(int id, const Mat& v);
    void clear();

  private:
    enum Kind { kNone = 0, kInt = 1, kFloat = 2, kArray = 3 };
    struct Entry {
        Kind kind = kNone;
        int i = 0;
        float f = 0.f;
        Mat v;
    };
    Entry entries_[kMaxKeys];
};

}  // namespace ncnn
