// Image input: the four forms of preprocess_image (pixel array, pixel address, file path, encoded file bytes).
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <spdlog/logger.h>

#include "python/py_sdk.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

using PixelArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The encoded-buffer argument of preprocess_image: the bytes of an image file. An object that exposes them through
// the buffer protocol (a numpy array, a memoryview, an array.array) is read in place: its buffer is held until the
// call returns, so the bytes stay where they are while the decoding runs without the interpreter lock (a bytearray
// behind a memoryview cannot be resized meanwhile). A buffer of one dimension whose items are bytes (uint8, int8 and
// char: an int8 item is the byte of its bits) is read as it lies when its items are adjacent, and copied once when
// they are not; integers of other widths are copied once when every value is from 0 to 255, as the items of a list
// are. Other buffers are kept as a refusal, naming what they hold. A sequence of ints (a list) is gathered as before.
struct EncodedBuffer {
    std::unique_ptr<py::buffer_info> view;  // held until the call returns
    std::vector<uint8_t> copy;
    uint8_t const* data = nullptr;
    size_t size = 0;
    std::string refusal;
};

// The pixel array argument of preprocess_image: whatever numpy can cast to uint8, as the array of that cast. A
// cast that changes values (fractions, values outside 0 to 255, NaN, truth values) would hand over other pixels
// than the caller's, a black picture for floats from 0 to 1: it is kept as a refusal, naming the dtype.
struct PixelArgument {
    PixelArray pixels;
    std::string refusal;
};

}  // namespace py_binding
}  // namespace Qelvaris

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Qelvaris::py_binding::PixelArgument> {
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::PixelArgument, make_caster<Qelvaris::py_binding::PixelArray>::name);

    bool load(handle src, bool convert) {
        make_caster<Qelvaris::py_binding::PixelArray> cast;
        if (!cast.load(src, convert)) return false;
        value.pixels = cast_op<Qelvaris::py_binding::PixelArray&&>(std::move(cast));
        value.refusal.clear();
        if (isinstance<array_t<uint8_t>>(src)) return true;  // any uint8 array: its values as they are
        const module_ numpy = module_::import("numpy");
        const object original = numpy.attr("asarray")(src);
        const std::string dtype = str(original.attr("dtype"));
        if (dtype == "bool") {
            value.refusal = "The pixel array's dtype is bool: truth values are no 8-bit pixels";
        } else if (!numpy.attr("array_equal")(original, value.pixels).cast<bool>()) {
            value.refusal = "The pixel array's dtype " + dtype +
                            " holds values that are not whole numbers from 0 to 255, which 8-bit pixels cannot carry";
        }
        return true;
    }
};

template <>
struct type_caster<Qelvaris::py_binding::EncodedBuffer> {
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::EncodedBuffer, _("Union[List[int], Buffer]"));

    bool load(handle src, bool convert) {
        // bytes and bytearray are a path's bytes, taken by the path form.
        if (PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr()) || PyUnicode_Check(src.ptr())) return false;
        value = {};
        if (PyObject_CheckBuffer(src.ptr())) {
            Py_buffer* raw = new Py_buffer();
            if (PyObject_GetBuffer(src.ptr(), raw, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
                delete raw;
                PyErr_Clear();
                return false;
            }
            try {
                value.view = std::make_unique<buffer_info>(raw);  // releases the buffer when the argument goes
            } catch (...) {
                PyBuffer_Release(raw);
                delete raw;
                throw;
            }
            readView(*value.view);
            return true;
        }
        make_caster<std::vector<uint8_t>> items;
        if (!items.load(src, convert)) return false;
        value.copy = cast_op<std::vector<uint8_t>&&>(std::move(items));
        value.data = value.copy.data();
        value.size = value.copy.size();
        return true;
    }

  private:
    void readView(buffer_info const& view) {
        if (view.ndim != 1) {
            value.refusal = "The encoded image buffer has " + std::to_string(view.ndim) +
                            " dimensions: the bytes of an image file are one-dimensional";
            return;
        }
        std::string format = view.format;
        const bool bigEndian = !format.empty() && (format[0] == '>' || format[0] == '!');
        if (!format.empty() && std::string("@=<>!").find(format[0]) != std::string::npos) format.erase(0, 1);
        const size_t count = size_t(view.shape[0]);
        const auto* base = static_cast<uint8_t const*>(view.ptr);
        const ssize_t step = view.strides[0];
        if (view.itemsize == 1 && (format == "B" || format == "b" || format == "c")) {
            if (step == 1 || count <= 1) {
                value.data = base;
                value.size = count;
                return;
            }
            value.copy.resize(count);
            for (size_t i = 0; i < count; ++i) value.copy[i] = base[ssize_t(i) * step];
        } else if (format.size() == 1 && std::string("hHiIlLqQnN").find(format[0]) != std::string::npos &&
                   view.itemsize <= 8 && !bigEndian) {
            const bool isSigned = std::islower(static_cast<unsigned char>(format[0])) != 0;
            const size_t width = size_t(view.itemsize);
            value.copy.resize(count);
            for (size_t i = 0; i < count; ++i) {
                uint64_t bits = 0;
                std::memcpy(&bits, base + ssize_t(i) * step, width);  // little-endian: the low bytes
                if (isSigned && width < 8 && (bits >> (8 * width - 1)) != 0) bits |= ~uint64_t{0} << (8 * width);
                if (bits > 255) {
                    const std::string shown =
                        isSigned ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits);
                    value.refusal = "The encoded image buffer holds " + shown + " at index " + std::to_string(i) +
                                    ": the bytes of an image file are integers from 0 to 255";
                    value.copy.clear();
                    return;
                }
                value.copy[i] = static_cast<uint8_t>(bits);
            }
        } else {
            value.refusal = "The encoded image buffer holds items of format '" + view.format +
                            "': the bytes of an image file are 8-bit integers (uint8 or int8), or integers from 0 "
                            "to 255";
            return;
        }
        value.data = value.copy.data();
        value.size = value.copy.size();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace Qelvaris {
namespace py_binding {

namespace {

using PreparedImage = std::tuple<ErrorCode, std::shared_ptr<Image>>;

// A refused call hands back an empty image, never one sized but without defined pixels.
PreparedImage prepared(ErrorCode code, std::shared_ptr<Image> image) {
    if (code != ErrorCode::NO_ERROR) image = std::make_shared<Image>();
    return {code, std::move(image)};
}

// "(2, 3, 4)", as numpy writes a shape.
std::string shapeText(std::vector<py::ssize_t> const& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); i++) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Rows, columns and channels that an array of `width` x `height` pixels has in a layout (channels 1 for the
// single-plane layouts; a 4:2:0 picture has 1.5 x height rows); false for a code outside the seven layouts.
bool arrayShape(ColorCode code, size_t width, size_t height, std::array<size_t, 3>& shape) {
    switch (code) {
        case ColorCode::bgr:
        case ColorCode::rgb:
            shape = {height, width, 3};
            return true;
        case ColorCode::bgra:
        case ColorCode::rgba:
            shape = {height, width, 4};
            return true;
        case ColorCode::gray:
            shape = {height, width, 1};
            return true;
        case ColorCode::yuv_i420:
        case ColorCode::yuv_nv12:
            shape = {height * 3 / 2, width, 1};
            return true;
    }
    return false;
}

// The pixel array is read as packed rows from its start, so any array that holds those rows in order will do:
// (rows, columns, channels), (rows, columns x channels) or flat. It must hold enough bytes, and an array of three
// dimensions must not contradict the arguments, or its pixels would be read in the wrong places. (Zero sizes, odd
// 4:2:0 sizes and colour codes outside the seven layouts are refused by the preparation itself.)
bool checkPixelArray(spdlog::logger& logger, py::buffer_info const& view, uint16_t width, uint16_t height,
                     ColorCode code) {
    std::array<size_t, 3> shape{};
    if (!arrayShape(code, width, height, shape)) return true;
    if (view.ndim == 3) {
        const bool agrees =
            size_t(view.shape[0]) == shape[0] && size_t(view.shape[1]) == shape[1] && size_t(view.shape[2]) == shape[2];
        if (!agrees) {
            logger.error(
                "The pixel array's shape {} does not match a {}x{} image in this color code, which has {} "
                "rows, {} columns and {} channels",
                shapeText(view.shape), width, height, shape[0], shape[1], shape[2]);
            return false;
        }
    }
    const size_t needed = shape[0] * shape[1] * shape[2];
    const auto available = static_cast<size_t>(view.size);
    if (available < needed) {
        logger.error("The pixel array holds {} bytes, but a {}x{} image in this color code needs {}", available, width,
                     height, needed);
        return false;
    }
    return true;
}

// Releases the interpreter lock itself rather than through ReleaseLock: the array's buffer view is taken and given
// back with the lock held, and only the copy of the pixels runs without it.
PreparedImage fromPixelArray(SDK& sdk, PixelArgument const& argument, uint16_t width, uint16_t height,
                             ColorCode colorCode) {
    if (!argument.refusal.empty()) {
        sdk.getLogger()->error("{}", argument.refusal);
        return prepared(ErrorCode::FAILED, nullptr);
    }
    py::buffer_info view = argument.pixels.request();  // held, with the interpreter lock, until the pixels are copied
    auto* data = static_cast<uint8_t*>(view.ptr);
    auto image = std::make_shared<Image>();
    ErrorCode code = ErrorCode::FAILED;
    {
        py::gil_scoped_release release;
        if (checkPixelArray(*sdk.getLogger(), view, width, height, colorCode)) {
            code = sdk.preprocessImage(data, width, height, colorCode, image, 0);
        }
    }
    return prepared(code, std::move(image));
}

}  // namespace

void bindPreprocessImage(SdkClass& cls) {
    cls.def("preprocess_image", &fromPixelArray, py::arg("pixel_array"), py::arg("width"), py::arg("height"),
            py::arg("color_code"), R"doc(
        Preprocess the image to be used by other methods.
        Loads the image from the given decoded pixel array in memory and makes a copy of the data.
        Be sure to check the returned :class:`qvsdk.ERRORCODE` before going on.

        :Parameters:
            **pixel_array** - the decoded pixel array in memory: a C-contiguous array of uint8 holding at least
            the packed rows that ``width``, ``height`` and ``color_code`` call for (other arrays are converted when
            every value is a whole number from 0 to 255, and refused with FAILED otherwise).

            **width** - the image width in pixels.

            **height** - the image height in pixels.

            **color_code** - the :class:`qvsdk.COLORCODE` of the array.

        :Returns:
            The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.QVImage`.
        )doc");

    cls.def(
        "preprocess_image",
        [](SDK& sdk, uint64_t pointer, uint16_t width, uint16_t height, ColorCode code, uint16_t stride) {
            auto image = std::make_shared<Image>();
            ErrorCode result =
                sdk.preprocessImage(reinterpret_cast<uint8_t*>(pointer), width, height, code, image, stride);
            return prepared(result, std::move(image));
        },
        py::arg("pointer"), py::arg("width"), py::arg("height"), py::arg("color_code"), py::arg("stride"),
        ReleaseLock(), R"doc(
        Preprocess the image to be used by other methods.
        Loads the image from the given memory pointer, copying the data.
        Be sure to check the returned :class:`qvsdk.ERRORCODE` before going on.
        The memory is not checked: the caller guarantees that it holds ``height`` rows (``height`` x 1.5 for the
        YUV layouts) in the layout of ``color_code``, ``stride`` bytes apart, for the length of the call.

        :Parameters:
            **pointer** - pointer to the decoded pixel array.

            **width** - the image width in pixels.

            **height** - the image height in pixels.

            **color_code** - the :class:`qvsdk.COLORCODE` of the pixels.

            **stride** - the distance between image rows in bytes, also called the step size (0: packed rows).

        :Returns:
            The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.QVImage`.
        )doc");

    cls.def(
        "preprocess_image",
        [](SDK& sdk, FilePath const& path) {
            // Bytes are often a file's contents handed over by mistake: such a "path" names no file that can be
            // read. Read up to a NUL, it could name another one, so it is not opened at all.
            if (path.fromBytes && path.text.find('\0') != std::string::npos) {
                sdk.getLogger()->error("A path must not contain a NUL character");
                return prepared(ErrorCode::FILE_READ_FAIL, nullptr);
            }
            std::shared_ptr<Image> image;
            ErrorCode code = sdk.preprocessImage(checkedPath(path.text), image);
            return prepared(code, std::move(image));
        },
        py::arg("image_filepath"), ReleaseLock(), R"doc(
        Preprocess the image to be used by the other methods.
        Loads the image from the given JPEG, JPG, PNG, BMP or TIFF file.
        A JPEG's EXIF orientation tag is applied: the image comes back turned upright as a viewer shows it.
        Be sure to check the returned :class:`qvsdk.ERRORCODE` before going on.

        :Parameters:
            **image_filepath** - the path to the image, absolute or relative to the working folder, taken as it
            is: a "~" is a character of a name like any other, not the home folder. A ``str``, a
            ``pathlib.Path`` (any ``os.PathLike``), or ``bytes`` or ``bytearray`` holding the path's bytes (never a
            file's contents: pass those as a list, a ``memoryview`` or a one-dimensional numpy array).

        :Returns:
            The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.QVImage`.
        )doc");

    // Releases the interpreter lock itself: the buffer is given back, with the lock held, when the argument goes.
    cls.def(
        "preprocess_image",
        [](SDK& sdk, EncodedBuffer const& encoded) {
            if (!encoded.refusal.empty()) throw py::type_error(encoded.refusal);
            std::shared_ptr<Image> image;
            ErrorCode code;
            {
                py::gil_scoped_release release;
                code = sdk.preprocessImage(encoded.data, encoded.size, image);
            }
            return prepared(code, std::move(image));
        },
        py::arg("encoded_image_buffer"), R"doc(
        Preprocess the image to be used by the other methods.
        Loads the image from an encoded image buffer (JPG, PNG, BMP and TIFF).
        A JPEG's EXIF orientation tag is applied: the image comes back turned upright as a viewer shows it.
        Be sure to check the returned :class:`qvsdk.ERRORCODE` before going on.

        :Parameters:
            **encoded_image_buffer** - the bytes of the image file: a one-dimensional numpy array (uint8 or int8,
            read in place; other integer arrays holding values from 0 to 255 are copied), a ``memoryview`` of them
            (``memoryview(data)``), any other object exposing them through the buffer protocol, or a list of
            integers from 0 to 255 (``bytes`` and ``bytearray`` are taken as a path). A buffer is read where it
            lies: another thread must not write into it until the call returns.

        :Returns:
            The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.QVImage`.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
