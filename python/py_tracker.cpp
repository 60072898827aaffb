// ObjectTracker: per-object alpha-beta smoothing of tracked points.
#include "python/object_tracker.h"
#include "python/py_common.h"

namespace Qelvaris {
namespace py_binding {

void defineObjectTracker(py::class_<ObjectTracker>& cls) {
    cls.def(py::init<int>())
        .def(py::init<int, float, float>())
        .def("update_and_predict", &ObjectTracker::updateAndPredict);
}

}  // namespace py_binding
}  // namespace Qelvaris
