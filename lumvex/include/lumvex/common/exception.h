#pragma once
// The kernel utility layer's error reporting: one exception type and two check forms.
//
// A failed check formats its message into a 1024-byte buffer (at most 1023 characters are kept),
// writes that buffer and a newline to standard error in one write, then throws an LVXException
// whose text is the kind, " error (", file, ":", line, "): " and the buffer. The location thus
// appears twice in what(): once from the exception's prefix, once from the check's own message.
//
//   LVX_ASSERT(condition)                      "Assertion `condition` failed (file:line)"
//   LVX_ASSERT(condition, "format", args...)   the same, then ": " and the formatted explanation
//                                              (a format that starts with ": " brings its own)
//   LVX_CHECK_CUDA(expression)                 "CUDA error (file:line): " and cudaGetErrorString
//
// The condition's text is an argument of the format, never part of it, so a '%' in it is printed
// literally. The condition and the CUDA expression are evaluated once.

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include <quenna_platform/runtime.h>

namespace lumvex {

class LVXException : public std::exception {
  public:
    template <typename... Args>
    LVXException(const char* type, const char* file, int line, Args&&... args)
        : message(build(type, file, line, std::forward<Args>(args)...)) {}

    ~LVXException() override = default;

    const char* what() const noexcept override { return message.c_str(); }

  private:
    template <typename... Args>
    static std::string build(const char* type, const char* file, int line, Args&&... args) {
        std::stringstream ss;
        ss << type << " error (" << file << ":" << line << "): ";
        (ss << ... << std::forward<Args>(args));
        return ss.str();
    }

    std::string message;
};

namespace detail {
// Size of the message buffer of a check form: 1023 characters and the terminating NUL.
inline constexpr int CHECK_BUFFER_SIZE = 1024;

// An explanation is separated from the assertion text by ": ". Explanations may be written with
// that separator (": Dispatch failure") or without it ("Dispatch failure"); both read the same.
inline bool starts_with_separator(const char* format) {
    return format[0] == ':' && format[1] == ' ';
}
}  // namespace detail

}  // namespace lumvex

// The assertion with its condition text given separately. LVX_ASSERT passes the condition as
// written; the layer itself uses this form where the tested expression must be guarded (a divisor
// that may be zero) but the message must show the plain condition.
#define LVX_DETAIL_ASSERT(cond, cond_text, ...)                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            char lvx_check_buffer_[::lumvex::detail::CHECK_BUFFER_SIZE];                           \
            const int lvx_check_length_ =                                                          \
                std::snprintf(lvx_check_buffer_, sizeof(lvx_check_buffer_),                        \
                              "Assertion `%s` failed (%s:%d)", cond_text, __FILE__, __LINE__);     \
            if (lvx_check_length_ >= 0 &&                                                          \
                lvx_check_length_ < ::lumvex::detail::CHECK_BUFFER_SIZE) {                         \
                __VA_OPT__(                                                                        \
                    if (::lumvex::detail::starts_with_separator(                                   \
                            LVX_DETAIL_FIRST(__VA_ARGS__, ""))) {                                  \
                        std::snprintf(lvx_check_buffer_ + lvx_check_length_,                       \
                                      sizeof(lvx_check_buffer_) - lvx_check_length_, __VA_ARGS__); \
                    } else {                                                                       \
                        std::snprintf(lvx_check_buffer_ + lvx_check_length_,                       \
                                      sizeof(lvx_check_buffer_) - lvx_check_length_,               \
                                      ": " __VA_ARGS__);                                           \
                    })                                                                             \
            }                                                                                      \
            std::fprintf(stderr, "%s\n", lvx_check_buffer_);                                       \
            throw ::lumvex::LVXException("Assertion", __FILE__, __LINE__, lvx_check_buffer_);      \
        }                                                                                          \
    } while (0)

#define LVX_DETAIL_FIRST(first, ...) first

#define LVX_ASSERT(cond, ...) LVX_DETAIL_ASSERT(cond, #cond __VA_OPT__(, ) __VA_ARGS__)

#define LVX_CHECK_CUDA(expr)                                                                      \
    do {                                                                                          \
        const cudaError_t lvx_cuda_result_ = (expr);                                              \
        if (lvx_cuda_result_ != cudaSuccess) {                                                    \
            char lvx_check_buffer_[::lumvex::detail::CHECK_BUFFER_SIZE];                          \
            std::snprintf(lvx_check_buffer_, sizeof(lvx_check_buffer_), "CUDA error (%s:%d): %s", \
                          __FILE__, __LINE__, cudaGetErrorString(lvx_cuda_result_));              \
            std::fprintf(stderr, "%s\n", lvx_check_buffer_);                                      \
            throw ::lumvex::LVXException("CUDA", __FILE__, __LINE__, lvx_check_buffer_);          \
        }                                                                                         \
    } while (0)
