"""Prints the locations of the Python-installed dependencies as CMake `set` commands."""
import os
import site
import sys

import pybind11
import torch
import torch.utils.cpp_extension as ext


def cmake_list(paths):
    return ";".join(p.replace("\\", "/") for p in paths)


def main():
    sp = os.path.dirname(os.path.dirname(torch.__file__))
    cutlass = os.path.join(sp, "cutlass_library", "source", "include")
    nvidia_cuda = os.path.join(sp, "nvidia", "cu13")
    out = {
        "QUENNA_TORCH_INCLUDE_DIRS": cmake_list(ext.include_paths()),
        "QUENNA_TORCH_LIBRARY_DIR": ext.library_paths()[0],
        "QUENNA_TORCH_CXX11_ABI": str(int(torch._C._GLIBCXX_USE_CXX11_ABI)),
        "QUENNA_PYBIND11_CMAKE_DIR": pybind11.get_cmake_dir(),
        "QUENNA_CUTLASS_INCLUDE_DIR": cutlass,
        "QUENNA_TORCH_CUDA_LIBRARY_DIR": os.path.join(nvidia_cuda, "lib"),
    }
    for k, v in out.items():
        print(f'set({k} "{v}")')


if __name__ == "__main__":
    sys.exit(main())
