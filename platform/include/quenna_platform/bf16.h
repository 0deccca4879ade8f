#pragma once
// The bfloat16 type, for host and device code of both builds.
#ifdef QUENNA_EMULATED
#include <emudev/bf16.h>
#else
#include <cuda_bf16.h>
#endif
