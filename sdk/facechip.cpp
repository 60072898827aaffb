#include "sdk/facechip.h"

#include <stdexcept>

#include "util/opencv_util.h"

namespace Qelvaris {

Facechip::~Facechip() { delete[] data; }

void Facechip::allocate(uint32_t newWidth, uint32_t newHeight) {
    auto* pixels = new uint8_t[size_t(newWidth) * newHeight * 3];
    delete[] data;
    data = pixels;
    width = newWidth;
    height = newHeight;
}

void Facechip::saveImage(std::string const& path) const {
    if (!data) throw std::runtime_error("The face chip is empty, unable to save image");
    Util::saveRgbImage(Util::toMat(*this), path);
}

}  // namespace Qelvaris
