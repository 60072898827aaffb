// Small numeric helpers shared by the modules.
#pragma once

#include <cstddef>

namespace Qelvaris {
namespace Util {

// Replaces the n values by their softmax, in double precision and without overflow for large inputs.
void softmax(double* values, size_t n);

}  // namespace Util
}  // namespace Qelvaris
