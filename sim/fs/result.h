// Errors as values for the sandboxed file system: every operation answers
// with its value or with one of the error results a Quoll program sees.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include <quoll/kfiles.h>

namespace quoll::fs {

// The numbers are the results the kernel hands to programs (<quoll/kfiles.h>).
enum class Error : int32_t {
  NotFound = QK_ENOENT,
  Io = QK_EIO,
  BadHandle = QK_EBADF,
  Access = QK_EACCES,
  Exists = QK_EEXIST,
  NotDir = QK_ENOTDIR,
  IsDir = QK_EISDIR,
  Invalid = QK_EINVAL,
  TooMany = QK_EMFILE,
};

constexpr int32_t code(Error e) { return static_cast<int32_t>(e); }
std::string_view describe(Error e);
// The error a host errno stands for.
Error from_errno(int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A result without a value: success, or the error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(e), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return error_; }

 private:
  Error error_ = Error::Io;
  bool failed_ = false;
};

}  // namespace quoll::fs
