// Stand-in for the execution engine until it lands: accepts a validated grid and runs nothing. The
// engine's own definition (strong) replaces this one; the engine deletes this file.
#include <emudev/detail/launch.h>

namespace emudev::detail {
__attribute__((weak)) LaunchStats execute_grid(const LaunchRequest&) {
    return LaunchStats{};
}
}  // namespace emudev::detail
