// The emulated platform's own control module, `quenna_emu`: what tests set and observe on the
// emulated device. The library under test never imports it.
#include <pybind11/pybind11.h>

namespace emudev_python {
void bind_runtime(pybind11::module_& m);    // properties, runtime call records, errors
void bind_execution(pybind11::module_& m);  // fiber order, launch records, byte counts
}  // namespace emudev_python

PYBIND11_MODULE(quenna_emu, m) {
    emudev_python::bind_runtime(m);
    emudev_python::bind_execution(m);
}
