#pragma once
// What the Python entry asks of "the device": whether a tensor lives on it, its properties and its
// current stream. In the device build that is PyTorch's current CUDA device; in the emulated build
// it is the emulated device, whose tensors are CPU tensors.

#include <ATen/ATen.h>

#include <quenna_platform/runtime.h>

#ifndef QUENNA_EMULATED
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAFunctions.h>
#endif

namespace quenna_platform {

#ifdef QUENNA_EMULATED
inline bool is_on_device(const at::Tensor& t) {
    return t.device().is_cpu();
}
inline cudaDeviceProp* current_device_properties() {
    return emudev::device_properties();
}
inline cudaStream_t current_stream() {
    return emudev::current_stream();
}
// The emulated device is device 0; CPU tensors carry no index.
inline int current_device_index() {
    return 0;
}
inline int device_index(const at::Tensor&) {
    return 0;
}
#else
inline bool is_on_device(const at::Tensor& t) {
    return t.is_cuda();
}
inline cudaDeviceProp* current_device_properties() {
    return at::cuda::getCurrentDeviceProperties();
}
inline cudaStream_t current_stream() {
    return at::cuda::getCurrentCUDAStream().stream();
}
inline int current_device_index() {
    return c10::cuda::current_device();
}
inline int device_index(const at::Tensor& t) {
    return t.device().index();
}
#endif

}  // namespace quenna_platform
