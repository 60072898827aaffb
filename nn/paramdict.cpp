/*
 * Keeps up to kMaxKeys values in a fixed array indexed directly by key id, each tagged with the
 * kind of its last set. The getters convert between int and float (a float read as int goes
 * through float_to_int, which truncates and saturates). They return the default for an id outside
 * [0, kMaxKeys), an unset key or an array asked for as anything else; the setters ignore such ids.
 */
#include "nn/paramdict.h"

#include "nn/shape.h"

namespace ncnn {

ParamDict::ParamDict() = default;

int ParamDict::get(int id, int def) const {
    if (id < 0 || id >= kMaxKeys) return def;
    const Entry& e = entries_[id];
    if (e.kind == kInt) return e.i;
    if (e.kind == kFloat) return float_to_int(e.f);
    return def;
}

float ParamDict::get(int id, float def) const {
    if (id < 0 || id >= kMaxKeys) return def;
    const Entry& e = entries_[id];
    if (e.kind == kFloat) return e.f;
    if (e.kind == kInt) return static_cast<float>(e.i);
    return def;
}

Mat ParamDict::get(int id, const Mat& def) const {
    if (id < 0 || id >= kMaxKeys || entries_[id].kind != kArray) return def;
    return entries_[id].v;
}

bool ParamDict::has(int id) const { return id >= 0 && id < kMaxKeys && entries_[id].kind != kNone; }

void ParamDict::set(int id, int i) {
    if (id < 0 || id >= kMaxKeys) return;
    // Resetting the whole entry first drops any array an earlier set left, so a key holds only its
    // latest value and kind.
    entries_[id] = Entry();
    entries_[id].kind = kInt;
    entries_[id].i = i;
}

void ParamDict::set(int id, float f) {
    if (id < 0 || id >= kMaxKeys) return;
    entries_[id] = Entry();
    entries_[id].kind = kFloat;
    entries_[id].f = f;
}

void ParamDict::set(int id, const Mat& v) {
    if (id < 0 || id >= kMaxKeys) return;
    entries_[id] = Entry();
    entries_[id].kind = kArray;
    entries_[id].v = v;
}

void ParamDict::clear() {
    for (Entry& e : entries_) e = Entry();
}

}  // namespace ncnn
