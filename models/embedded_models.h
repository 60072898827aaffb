// Network data compiled into the library (see models/CMakeLists.txt).
// Parameter texts are followed by a NUL byte; weights are 64-byte aligned and
// used in place by the networks, so they must stay where they are.
#pragma once

#include <cstdint>

extern "C" {
extern const char mnet_25_opt_param[];
extern const uint32_t mnet_25_opt_param_len;
extern const unsigned char mnet_25_opt_bin[];
extern const uint32_t mnet_25_opt_bin_len;

extern const char mobilefacenet_param[];
extern const uint32_t mobilefacenet_param_len;
extern const unsigned char mobilefacenet_bin[];
extern const uint32_t mobilefacenet_bin_len;

extern const char glasses_param[];
extern const uint32_t glasses_param_len;
extern const unsigned char glasses_bin[];
extern const uint32_t glasses_bin_len;

extern const unsigned char pca_250d_tiff[];
extern const uint32_t pca_250d_tiff_len;
}
