/*
 * Allocates, shares and saves face chips. allocate installs a fresh buffer instead of writing into
 * the old one, so a chip handed out earlier by share keeps the previous pixels alive through its
 * own shared_ptr.
 */
#include "sdk/facechip.h"

#include <stdexcept>

#include "util/opencv_util.h"

namespace Qelvaris {

void Facechip::allocate(uint32_t newWidth, uint32_t newHeight) {
    // The first factor is widened to size_t before multiplying, so a size such as 70000 x 70000 x
    // 3 does not wrap in 32 bits.
    buffer.reset(new uint8_t[size_t(newWidth) * newHeight * 3]);
    data = buffer.get();
    width = newWidth;
    height = newHeight;
}

std::shared_ptr<Facechip> Facechip::share() const {
    auto view = std::make_shared<Facechip>();
    view->width = width;
    view->height = height;
    view->isGpuImage = isGpuImage;
    view->buffer = buffer;
    view->data = data;
    return view;
}

void Facechip::saveImage(std::string const& path) const {
    if (!data) throw std::runtime_error("The face chip is empty, unable to save image");
    Util::saveRgbImage(Util::toMat(*this), path);
}

}  // namespace Qelvaris
