// Placeholder until the Python entry lands.
#include <torch/extension.h>
#include <structs/structs.h>

PYBIND11_MODULE(quenna_cuda, m) {
    m.def("get_alignment_requirement", []() {
        return std::pair<uint32_t, uint32_t>(INPUT_STRIDE_ALIGNMENT_REQUIREMENT,
                                             OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT);
    });
}
