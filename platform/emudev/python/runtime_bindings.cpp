#include <pybind11/pybind11.h>
namespace emudev_python {
void bind_runtime(pybind11::module_&) {}
}
