#include <pybind11/pybind11.h>
namespace emudev_python {
void bind_execution(pybind11::module_&) {}
}
