// QVImage and QVFacechip: the pixel containers, shared by pointer with the SDK operations.
#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <opencv2/imgproc.hpp>

#include "python/py_common.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/image_file.h"
#include "sdk/impl.h"
#include "util/opencv_util.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// The picture in B, G, R order, as an array of shape (height, width, 3) that owns its pixels.
py::array_t<uint8_t> imageAsArray(Image const& image) {
    // An image with no pixels is refused before any conversion; the runtime_error reaches Python
    // as RuntimeError through the module's exception translator.
    if (!image.hasPixels()) throw std::runtime_error("The image is empty, unable to convert it to a numpy array");
    cv::Mat rgb = Util::toMat(image);
    // The array allocates its own buffer, so it stays valid after the Image changes or is
    // destroyed.
    py::array_t<uint8_t> bgr({size_t{image.getHeight()}, size_t{image.getWidth()}, size_t{3}});
    // target wraps the numpy buffer without copying. Because it already has the size and type that
    // cvtColor produces, cvtColor writes into it in place and so fills the returned array. This
    // needs rgb's rows and columns to equal the image's height and width.
    cv::Mat target(rgb.rows, rgb.cols, CV_8UC3, bgr.mutable_data());
    cv::cvtColor(rgb, target, cv::COLOR_RGB2BGR);
    return bgr;
}

// A chip may hold a picture of any size, within the limit that decoded images have. A file gives the codes it gives
// preprocess_image: an image-library error (a decoder's refusal, or its "Insufficient memory") is FILE_READ_FAIL.
ErrorCode loadFacechip(Facechip& chip, std::string const& path) {
    // The static logger serves here because no SDK instance is at hand when a chip is loaded.
    spdlog::logger& logger = SDK::Impl::staticLogger();
    cv::Mat rgb;
    try {
        cv::Mat bgr;
        // Any result but DECODED returns FILE_READ_FAIL before the chip is touched, so a failed
        // load leaves the chip's previous picture in place.
        if (decodeImageFile(path, bgr, logger) != DecodeResult::DECODED) return ErrorCode::FILE_READ_FAIL;
        // An OpenCV exception thrown inside this block becomes the same FILE_READ_FAIL and is
        // logged only at debug level.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    } catch (cv::Exception const& e) {
        logger.debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
    // allocate takes width, then height; the chip's buffer must hold at least rgb.total() *
    // rgb.elemSize() bytes for the copy below.
    chip.allocate(rgb.cols, rgb.rows);
    // The pixels are copied by memcpy into host memory, so the chip is marked as not a GPU image.
    chip.isGpuImage = false;
    // For a 200x100 picture decoded as three 8-bit channels, this copies 20000 pixels times 3
    // bytes, 60000 bytes; the fresh cvtColor output is continuous, so a single copy covers it.
    std::memcpy(chip.data, rgb.data, rgb.total() * rgb.elemSize());
    return ErrorCode::NO_ERROR;
}

}  // namespace

// Both methods that take a path pass it through checkedPath first, so a path containing a NUL
// character raises ValueError before any file is opened.
void defineFacechip(FacechipClass& cls) {
    cls.def(py::init<>())
        .def("get_width", &Facechip::getWidth, R"doc(
        Get the face chip width in pixels.

        :Returns:
            Returns the face chip width in pixels.
        )doc")
        .def("get_height", &Facechip::getHeight, R"doc(
        Get the face chip height in pixels.

        :Returns:
            Returns the face chip height in pixels.
        )doc")
        .def(
            "save_image", [](Facechip const& chip, FilePath const& path) { chip.saveImage(checkedPath(path.text)); },
            py::arg("filepath"), R"doc(
        Save the face chip to disk.

        :Parameters:
            **filepath** - the filepath where the face chip should be saved, including the image extension.
        )doc")
        .def(
            "load_image",
            [](Facechip& chip, FilePath const& path, bool /*gpuMemory*/, int /*gpuIndex*/) {
                // load_image reports failure as an ERRORCODE member instead of raising, except for
                // the ValueError from checkedPath.
                return loadFacechip(chip, checkedPath(path.text));
            },
            py::arg("filepath"), py::arg("gpu_memory") = false, py::arg("gpu_index") = 0, R"doc(
        Load the face chip from disk.

        :Parameters:
            **filepath** - the file of the face chip to load (JPEG, PNG, BMP or TIFF).

            **gpu_memory** - read the image into GPU memory; to be set when running GPU inference.

            **gpu_index** - the GPU index.

        :Returns:
            The :class:`qvsdk.ERRORCODE`; FILE_READ_FAIL when the file cannot be read, or holds more pixels than an
            image may have.
        )doc");
}

// Most methods bind Image members directly; rotate takes a ROTATEFLAGS member, and save_image goes
// through checkedPath like the chip's.
void defineImage(ImageClass& cls) {
    cls.def(py::init<>())
        .def("as_numpy_array", &imageAsArray, R"doc(
        Get the image as a numpy array.

        :Returns:
            Returns the image as a numpy array.
        )doc")
        .def("get_width", &Image::getWidth, R"doc(
        Get the image width in pixels.

        :Returns:
            Returns the image width in pixels.
        )doc")
        .def("get_height", &Image::getHeight, R"doc(
        Get the image height in pixels.

        :Returns:
            Returns the image height in pixels.
        )doc")
        .def("resize", &Image::resize, py::arg("width"), py::arg("height"), R"doc(
        Resize the image to the target size.
        Adds padding to the bottom and right if required in order to maintain aspect ratio.

        :param width: The target width.
        :param height: The target height.
        )doc")
        .def("rotate", &Image::rotate, py::arg("rotation_flag"), R"doc(
        Rotate the image.

        :Parameters:
            **rotation_flag** - The ROTATEFLAGS rotation flag.
        )doc")
        .def(
            "save_image", [](Image const& image, FilePath const& path) { image.saveImage(checkedPath(path.text)); },
            py::arg("filepath"), R"doc(
        Save the preprocessed image to disk.

        :Parameters:
            **filepath** - the filepath where the image should be saved, including the image extension.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
