#pragma once
// Typed raw data pointers of required and optional tensors, and checks that an absent optional
// tensor passes.

#include <functional>
#include <optional>
#include <type_traits>

#include <ATen/ATen.h>

namespace lumvex {

// The tensor's data address (storage data plus storage offset), or null for a tensor without
// storage (an undefined tensor among them). The pointer type is not tied to the dtype.
template <typename PtrT>
static PtrT* get_tensor_ptr(const at::Tensor& tensor) {
    if (!tensor.has_storage()) return nullptr;
    return static_cast<PtrT*>(tensor.mutable_data_ptr());
}

// check_fn of the tensor; an empty optional passes without calling it.
template <typename T>
bool _check_optional_tensor(const T& tensor_or_opt,
                            const std::function<bool(const at::Tensor&)>& check_fn) {
    if constexpr (std::is_same_v<T, at::Tensor>) {
        return check_fn(tensor_or_opt);
    } else {
        if (!tensor_or_opt.has_value()) return true;
        return check_fn(*tensor_or_opt);
    }
}

// The data address of the contained tensor, or null for an empty optional.
template <typename PtrT, typename T>
PtrT* get_optional_tensor_ptr(const T& tensor_or_opt) {
    if (!tensor_or_opt.has_value()) return nullptr;
    return get_tensor_ptr<PtrT>(*tensor_or_opt);
}

}  // namespace lumvex
