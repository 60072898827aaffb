// Faceprint and ModelOptions: properties, the 16-bit view of compressed vectors, comparison and pickling.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "python/py_common.h"
#include "sdk/impl.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// A feature vector as it crosses into Python: a list of floats, one per float slot. Compressed vectors pack two
// 16-bit values into each slot, so a slot can hold any bit pattern, signalling NaNs included. The conversions below
// carry those bits unchanged through the Python float (a plain float-double conversion would quiet them).
struct FloatSlots {
    std::vector<float> values;
};

double widenExact(float value) {
    if (!std::isnan(value)) return value;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint64_t wide = (uint64_t{bits & 0x80000000u} << 32) | 0x7ff0000000000000ull | (uint64_t{bits & 0x7fffffu} << 29);
    double result;
    std::memcpy(&result, &wide, sizeof result);
    return result;
}

float narrowExact(double value) {
    if (!std::isnan(value)) return static_cast<float>(value);
    uint64_t wide;
    std::memcpy(&wide, &value, sizeof wide);
    uint32_t payload = static_cast<uint32_t>(wide >> 29) & 0x7fffffu;
    if (payload == 0) payload = 0x400000u;  // a payload in the low bits only would otherwise read as infinity
    uint32_t bits = (static_cast<uint32_t>(wide >> 32) & 0x80000000u) | 0x7f800000u | payload;
    float result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

}  // namespace
}  // namespace py_binding
}  // namespace Qelvaris

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Qelvaris::py_binding::FloatSlots> {
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::FloatSlots, _("List[float]"));

    // Any sequence but str and bytes whose items convert to float, as the standard list conversion takes it.
    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
        auto items = reinterpret_borrow<sequence>(src);
        std::vector<float> values;
        values.reserve(items.size());
        for (auto item : items) {
            double number;
            if (PyFloat_Check(item.ptr())) {
                number = PyFloat_AS_DOUBLE(item.ptr());
            } else {
                make_caster<double> caster;
                if (!caster.load(item, convert)) return false;
                number = cast_op<double>(caster);
            }
            values.push_back(Qelvaris::py_binding::narrowExact(number));
        }
        value.values = std::move(values);
        return true;
    }

    static handle cast(Qelvaris::py_binding::FloatSlots const& src, return_value_policy, handle) {
        list result(src.values.size());
        for (size_t i = 0; i < src.values.size(); ++i) {
            result[i] = reinterpret_steal<object>(PyFloat_FromDouble(Qelvaris::py_binding::widenExact(src.values[i])));
        }
        return result.release();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace Qelvaris {
namespace py_binding {

namespace {

using Int16Array = py::array_t<int16_t, py::array::c_style | py::array::forcecast>;

Int16Array quantizedVector(Faceprint const& faceprint) {
    auto const& slots = faceprint.feature_vector;
    Int16Array result({size_t{1}, slots.size() * 2});
    if (!slots.empty()) std::memcpy(result.mutable_data(), slots.data(), slots.size() * sizeof(float));
    return result;
}

void setQuantizedVector(Faceprint& faceprint, Int16Array const& values) {
    auto& slots = faceprint.feature_vector;
    size_t needed = slots.size() * 2;
    if (static_cast<size_t>(values.size()) < needed) {
        throw py::value_error("The quantized feature vector holds " + std::to_string(values.size()) +
                              " values, but the Faceprint needs " + std::to_string(needed));
    }
    if (!slots.empty()) std::memcpy(slots.data(), values.data(), slots.size() * sizeof(float));
}

// (code, match probability, similarity).
std::tuple<ErrorCode, float, float> compare(Faceprint const& self, Faceprint const& other) {
    float matchProbability = 0.f;
    float similarity = 0.f;
    const ErrorCode code =
        SDK::Impl::compareFaceprints(self, other, matchProbability, similarity, SDK::Impl::staticLogger());
    return {code, matchProbability, similarity};
}

std::string faceprintRepr(Faceprint const& f) {
    std::string first = f.feature_vector.empty() ? "[]" : "[" + formatFloat(f.feature_vector.front()) + ", ..]";
    return "{\n sdk_version:" + f.sdk_version + ",\n feature_vector: " + first + ",\n model_name: " + f.model_name +
           "\n}";
}

py::tuple faceprintState(Faceprint const& f) {
    return py::make_tuple(FloatSlots{f.feature_vector}, f.sdk_version, f.model_name, f.model_options);
}

// The bytes of one of a faceprint's names as given: str (as UTF-8), bytes or bytearray; nullopt for other types. A
// str that UTF-8 cannot encode (it holds a lone surrogate) comes as the bytes of its code points all the same, so
// that the one rule for a faceprint's names refuses it as text that is not UTF-8, as it refuses such bytes.
std::optional<std::string> nameBytes(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) return std::string(data, size_t(size));
        PyErr_Clear();
        const auto bytes =
            py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
        if (!bytes) throw py::error_already_set();
        return bytes.cast<std::string>();
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return value.cast<std::string>();
    return std::nullopt;
}

// A state makes the faceprint the setters would make from its items: the vector as the feature vector's setter
// takes it (any numbers, any length, NaN bit patterns kept), the names under the one rule for a faceprint's fields
// (Util::faceprintStateProblem). So every faceprint that exists loads back from its own state, bit for bit, and
// the operations that use a faceprint check its vector themselves.
Faceprint faceprintFromState(py::tuple const& state) {
    if (state.size() != 4) throw std::runtime_error("Invalid state!");
    if (!py::isinstance<ModelOptions>(state[3]))
        throw std::runtime_error("Invalid state: item 3 is not a ModelOptions");
    Faceprint f;
    f.feature_vector = state[0].cast<FloatSlots>().values;
    const std::optional<std::string> version = nameBytes(state[1]);
    const std::optional<std::string> model = nameBytes(state[2]);
    if (!version) throw std::runtime_error("Invalid state: the SDK version is not text");
    if (!model) throw std::runtime_error("Invalid state: the model name is not text");
    f.sdk_version = *version;
    f.model_name = *model;
    f.model_options = state[3].cast<ModelOptions>();
    const std::string problem = Util::faceprintStateProblem(f);
    if (!problem.empty()) throw std::runtime_error("Invalid state: " + problem);
    return f;
}

// __setstate__: pickle and copy call it on an object that __new__ made without running its constructor, which the
// type's own constructor makes first; called on a constructed object (whose constructor pybind11 does not run
// again), it replaces the value, as a Python object's __setstate__ does. The state is checked before either.
template <typename T>
void setState(py::object const& self, T value) {
    py::type::of<T>().attr("__init__")(self);
    self.cast<T&>() = std::move(value);
}

// Installs `function` as the class's __setstate__. pybind11 takes a function bound under that name for a
// constructor, which it skips on a constructed object: bound under another name, it runs on every object.
template <typename T, typename Function>
void defineSetState(py::class_<T>& cls, Function function) {
    cls.attr("__setstate__") =
        py::cpp_function(std::move(function), py::name("setstate"), py::is_method(cls),
                         py::sibling(py::getattr(cls, "__setstate__", py::none())), py::arg("state"));
}

// A setter of one of the faceprint's names: str, or bytes, under the same rule as a pickled state's names.
auto nameSetter(std::string Faceprint::*field, const char* what) {
    return [field, what](Faceprint& f, py::object const& value) {
        std::optional<std::string> given = nameBytes(value);
        if (!given) {
            std::string message = std::string(what) + " must be str or bytes, not " + Py_TYPE(value.ptr())->tp_name;
            message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
            throw py::type_error(message);
        }
        std::string text = std::move(*given);
        const std::string problem = Util::faceprintNameProblem(text, what);
        if (!problem.empty()) {
            std::string message = problem;
            message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
            throw py::value_error(message);
        }
        f.*field = std::move(text);
    };
}

// Reduced as protocol 2 reduces it, under every protocol (as the module's other types are). Protocol 0 writes floats
// as text, in which every NaN is the same "nan": the bit patterns of a vector holding NaNs (any compressed vector
// may, its slots packing 16-bit pairs) would come back changed. Such a faceprint is refused when it is pickled;
// every other protocol carries floats as their 8 bytes, and every faceprint exactly.
py::object reduceEx(py::object const& self, int protocol) {
    if (protocol < 1) {
        auto const& slots = self.cast<Faceprint const&>().feature_vector;
        if (std::any_of(slots.begin(), slots.end(), [](float value) { return std::isnan(value); })) {
            PyErr_SetString(py::module_::import("pickle").attr("PicklingError").ptr(),
                            "Pickle protocol 0 writes floats as text, which loses the NaN bit patterns this "
                            "Faceprint's feature vector holds: use protocol 1 or later");
            throw py::error_already_set();
        }
    }
    return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, std::max(protocol, 2));
}

}  // namespace

void defineFaceprint(py::class_<Faceprint>& cls) {
    cls.def(py::init<>())
        .def_property(
            "sdk_version", [](Faceprint const& f) { return f.sdk_version; },
            nameSetter(&Faceprint::sdk_version, "the SDK version"), "SDK version used to generate feature vector.")
        .def_property(
            "feature_vector", [](Faceprint const& f) { return FloatSlots{f.feature_vector}; },
            [](Faceprint& f, FloatSlots slots) { f.feature_vector = std::move(slots.values); },
            "Vector of floats which describe the face.")
        .def_property(
            "model_name", [](Faceprint const& f) { return f.model_name; },
            nameSetter(&Faceprint::model_name, "the model name"), "Name of model used to generate feature vector.")
        .def_readwrite("model_options", &Faceprint::model_options,
                       "Additional options used for generating the feature vector.")
        .def("get_quantized_vector", &quantizedVector, R"doc(
        Get the feature vector as 16 bit integers.

        Useful when the Faceprint was generated with :class:`qvsdk.ConfigurationOptions.fr_vector_compression`
        enabled and an integer form of the quantized vector is required.

        :Returns:
            A 16 bit numpy array form of :class:`qvsdk.Faceprint.feature_vector`.
        )doc")
        .def("set_quantized_vector", &setQuantizedVector, py::arg("quantized_feature_vector"), R"doc(
        Set the feature vector from a quantized 16 bit numpy array.

        The array must hold at least two values per float of :class:`qvsdk.Faceprint.feature_vector`; the vector
        keeps its length and further values are ignored.

        :Parameters:
            **quantized_feature_vector** - the 16 bit array, as returned by
            :meth:`qvsdk.Faceprint.get_quantized_vector`.
        )doc")
        .def("__repr__", &faceprintRepr)
        .def("compare", &compare, py::arg("fp"), R"doc(
        Compare the similarity of two Faceprints, the same as :meth:`qvsdk.SDK.get_similarity`.

        :Parameters:
            **fp** - the :class:`qvsdk.Faceprint` to compare against.

        :Returns:
            The :class:`qvsdk.ERRORCODE`, the match probability and the similarity score.
        )doc")
        .def("__getstate__", &faceprintState)
        .def("__reduce_ex__", &reduceEx, py::arg("protocol"));
    defineSetState(cls,
                   [](py::object const& self, py::tuple const& state) { setState(self, faceprintFromState(state)); });
}

void defineModelOptions(py::class_<ModelOptions>& cls) {
    cls.def(py::init<>())
        .def_readwrite("fr_vector_compression", &ModelOptions::fr_vector_compression,
                       "Indicates if the :class:`qvsdk.ConfigurationOptions.fr_vector_compression` option was enabled "
                       "when generating the feature vector.")
        .def("__repr__",
             [](ModelOptions const& o) {
                 return std::string("{\n fr_vector_compression: ") + (o.fr_vector_compression ? "true" : "false") +
                        "\n}";
             })
        .def("__getstate__", [](ModelOptions const& o) { return py::make_tuple(o.fr_vector_compression); });
    defineSetState(cls, [](py::object const& self, py::tuple const& state) {
        if (state.size() != 1) throw std::runtime_error("Invalid state!");
        ModelOptions o;
        o.fr_vector_compression = state[0].cast<bool>();
        setState(self, o);
    });
}

}  // namespace py_binding
}  // namespace Qelvaris
