#pragma once
// The kernel utility layer's host side: tensor-map encoding, kernel launch and the rounding
// helpers (the latter also callable from device code).

#include <lumvex/common/exception.h>
#include <lumvex/host/launch.h>
#include <lumvex/host/math.h>
#include <lumvex/host/tensor_map.h>
