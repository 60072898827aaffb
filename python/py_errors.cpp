// How native failures and refused arguments reach Python.
#include <new>
#include <stdexcept>
#include <string>

#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

namespace {

// The Python exception type for a native exception, by its kind.
PyObject* pythonTypeOf(std::exception const& error) {
    if (dynamic_cast<std::bad_alloc const*>(&error)) return PyExc_MemoryError;
    if (dynamic_cast<std::domain_error const*>(&error) || dynamic_cast<std::invalid_argument const*>(&error) ||
        dynamic_cast<std::length_error const*>(&error) || dynamic_cast<std::range_error const*>(&error))
        return PyExc_ValueError;
    if (dynamic_cast<std::out_of_range const*>(&error)) return PyExc_IndexError;
    if (dynamic_cast<std::overflow_error const*>(&error)) return PyExc_OverflowError;
    return PyExc_RuntimeError;
}

}  // namespace

void registerErrorTranslation() {
    // Native messages may echo bytes that are not UTF-8 (a file name, a database's own text). pybind11 would then
    // fail to build the message and raise an exception with empty text; invalid bytes are replaced instead, so the
    // message stays readable. The exceptions pybind11 raises itself, and Python errors, keep their own handling.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            std::rethrow_exception(pending);
        } catch (py::builtin_exception const&) {
            throw;
        } catch (py::error_already_set const&) {
            throw;
        } catch (std::exception const& error) {
            const std::string message = error.what();
            PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
            if (!text) return;  // the decoder's own error (memory) is raised instead
            PyErr_SetObject(pythonTypeOf(error), text);
            Py_DECREF(text);
        }
    });
}

std::string const& checkedPath(std::string const& path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("A path must not contain a NUL character");
    return path;
}

}  // namespace py_binding
}  // namespace Qelvaris
