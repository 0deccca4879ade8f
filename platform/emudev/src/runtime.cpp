// Placeholder until the emulated runtime lands.
#include <emudev/runtime.h>

static cudaDeviceProp g_props = [] {
    cudaDeviceProp p{};
    p.major = 10;
    p.multiProcessorCount = 148;
    p.sharedMemPerBlockOptin = 232448;
    return p;
}();

namespace emudev {
cudaDeviceProp* device_properties() { return &g_props; }
cudaStream_t current_stream() { return nullptr; }
}  // namespace emudev
