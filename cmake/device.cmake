# The device build: nvcc compiles every configuration unit for sm_100a and sm_103a.
if(NOT CMAKE_CUDA_COMPILER)
  find_program(CMAKE_CUDA_COMPILER nvcc PATHS /usr/local/cuda/bin REQUIRED)
endif()
set(CMAKE_CUDA_ARCHITECTURES OFF)
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
enable_language(CUDA)
find_package(CUDAToolkit 13 REQUIRED)

set(QUENNA_CUDA_FLAGS
  -gencode=arch=compute_100a,code=sm_100a
  -gencode=arch=compute_103a,code=sm_103a
  --expt-relaxed-constexpr
  # The kernels add integers as subnormal floats: subnormals must never be flushed.
  -ftz=false
  # Line tables only, the code is unchanged: the profiler's source view and tools/sass_cost.py
  # read them.
  -lineinfo
  -Xcompiler=-Wall,-Wextra
  -Xptxas=-warn-spills,-warn-lmem-usage)
if(QUENNA_WERROR)
  # nvcc's own warnings, the host compiler's and ptxas' (a spill or local memory use included).
  list(APPEND QUENNA_CUDA_FLAGS -Werror=all-warnings -Xcompiler=-Werror -Xptxas=--warning-as-error)
endif()

add_library(quenna_kernels OBJECT ${QUENNA_KERNEL_UNITS} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
set(QUENNA_KERNEL_OBJECTS $<TARGET_OBJECTS:quenna_kernels>)
target_compile_options(quenna_kernels PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${QUENNA_CUDA_FLAGS}>)
target_include_directories(quenna_kernels SYSTEM PRIVATE ${QUENNA_CUTLASS_INCLUDE_DIR})
target_link_libraries(quenna_kernels PRIVATE quenna_headers quenna_torch CUDA::cudart)

pybind11_add_module(quenna_cuda MODULE NO_EXTRAS ${QUENNA_API_SOURCES} ${QUENNA_KERNEL_OBJECTS})
target_compile_options(quenna_cuda PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QUENNA_WARNINGS}>)
target_link_libraries(quenna_cuda PRIVATE quenna_headers quenna_torch torch_python c10_cuda torch_cuda CUDA::cudart)
set_target_properties(quenna_cuda PROPERTIES
  CUDA_RESOLVE_DEVICE_SYMBOLS ON
  BUILD_RPATH "${QUENNA_TORCH_LIBRARY_DIR};${QUENNA_TORCH_CUDA_LIBRARY_DIR}"
  INSTALL_RPATH "${QUENNA_TORCH_LIBRARY_DIR};${QUENNA_TORCH_CUDA_LIBRARY_DIR}")
install(TARGETS quenna_cuda LIBRARY DESTINATION . COMPONENT python_module)
