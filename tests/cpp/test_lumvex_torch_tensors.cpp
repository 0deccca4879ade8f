// Tensor data pointers and optional-tensor checks of the kernel utility layer's PyTorch supplement.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <ATen/ATen.h>
#include <lumvex/supplemental/torch_tensors/torch_tensors.h>

namespace {

TEST(TorchTensors, DataPointerIncludesTheStorageOffsetWhateverTheDtype) {
    for (const auto dtype : {at::kInt, at::kLong, at::kBFloat16, at::kFloat, at::kByte}) {
        SCOPED_TRACE(c10::toString(dtype));
        const at::Tensor base = at::zeros({4, 8}, at::TensorOptions().dtype(dtype));
        const at::Tensor row = base.select(0, 2);
        const auto expected = static_cast<char*>(base.data_ptr()) + 2 * 8 * base.element_size();
        EXPECT_EQ(static_cast<void*>(lumvex::get_tensor_ptr<int>(row)),
                  static_cast<void*>(expected));
        EXPECT_EQ(lumvex::get_tensor_ptr<void>(row), static_cast<void*>(expected));
    }
}

TEST(TorchTensors, AbsentTensorsGiveNullPointers) {
    EXPECT_EQ(lumvex::get_tensor_ptr<int>(at::Tensor()), nullptr);
    const std::optional<at::Tensor> none;
    EXPECT_EQ(lumvex::get_optional_tensor_ptr<int>(none), nullptr);
    EXPECT_EQ(lumvex::get_optional_tensor_ptr<void>(none), nullptr);
    const std::optional<at::Tensor> undefined = at::Tensor();
    EXPECT_EQ(lumvex::get_optional_tensor_ptr<void>(undefined), nullptr);
    const std::optional<at::Tensor> present = at::arange(6, at::kInt);
    EXPECT_EQ(lumvex::get_optional_tensor_ptr<int>(present), present->data_ptr<int>());
}

TEST(TorchTensors, OptionalChecks) {
    int calls = 0;
    const std::function<bool(const at::Tensor&)> is_int = [&](const at::Tensor& t) {
        ++calls;
        return t.scalar_type() == at::kInt;
    };
    const std::function<bool(const at::Tensor&)> never = [&](const at::Tensor&) {
        ++calls;
        return false;
    };
    EXPECT_TRUE(lumvex::_check_optional_tensor(std::optional<at::Tensor>(), never));
    EXPECT_EQ(calls, 0) << "an absent tensor passes without the predicate";

    EXPECT_TRUE(
        lumvex::_check_optional_tensor(std::optional<at::Tensor>(at::ones({2}, at::kInt)), is_int));
    EXPECT_FALSE(lumvex::_check_optional_tensor(
        std::optional<at::Tensor>(at::ones({2}, at::kFloat)), is_int));
    EXPECT_TRUE(lumvex::_check_optional_tensor(at::ones({2}, at::kInt), is_int));
    EXPECT_FALSE(lumvex::_check_optional_tensor(at::ones({2}, at::kLong), is_int));
    EXPECT_EQ(calls, 4) << "the predicate runs once per present tensor";
}

}  // namespace
