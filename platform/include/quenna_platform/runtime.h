#pragma once
// The seam through which host code reaches the CUDA runtime and driver: the real ones in the device
// build, the emulated device in the emulated build. Code above this header is written once.
#ifdef QUENNA_EMULATED
#include <emudev/runtime.h>
#else
#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>
#endif
