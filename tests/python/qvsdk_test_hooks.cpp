// Test-only extension module: reaches native paths that the SDK's own methods do not expose on demand.
#include <new>
#include <stdexcept>
#include <string>

#include "python/py_common.h"

namespace {

// Throws the native exception named by `kind` from a function that runs without the interpreter lock, the way an
// SDK operation would.
void throwNative(std::string const& kind, std::string const& message) {
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "domain_error") throw std::domain_error(message);
    if (kind == "length_error") throw std::length_error(message);
    if (kind == "range_error") throw std::range_error(message);
    if (kind == "out_of_range") throw std::out_of_range(message);
    if (kind == "overflow_error") throw std::overflow_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "logic_error") throw std::logic_error(message);
    throw kind;  // not a std::exception
}

}  // namespace

PYBIND11_MODULE(qvsdk_test_hooks, m) {
    Qelvaris::py_binding::registerErrorTranslation();
    m.def("throw_native", &throwNative, pybind11::call_guard<pybind11::gil_scoped_release>());
}
