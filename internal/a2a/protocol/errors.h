// The one error type of the registry. A value type (cheap to copy: the chain
// is shared and immutable); safe to use from any thread.
//
// Two kinds share it: a protocol error (Code, Message; text
// "a2a error %d: %s") and an internal error whose text starts with
// "registry: " and wraps a cause (text "<prefix>: <cause text>"). Leaves that
// are neither (a context that ended, a library failure) are plain errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/common/context.h"

namespace zarn::protocol {

// Protocol error codes.
inline constexpr int64_t kCodeInternal = -32000;
inline constexpr int64_t kCodeAdminDisabled = -32004;
inline constexpr int64_t kCodeUnauthenticated = -32010;
inline constexpr int64_t kCodeForbidden = -32011;
inline constexpr int64_t kCodeRateLimited = -32016;
inline constexpr int64_t kCodeNotFound = -32017;
inline constexpr int64_t kCodeConflict = -32018;
inline constexpr int64_t kCodeInvalidRequest = -32020;
inline constexpr int64_t kCodeUnavailable = -32021;

class Error {
 public:
  // A protocol error with no data.
  static Error Protocol(int64_t code, std::string message);
  // A plain error with the given text and no cause.
  static Error Plain(std::string text);
  // The error of a context that ended ("context canceled" or
  // "context deadline exceeded"); Canceled()/DeadlineExceeded() see it
  // through any chain.
  static Error FromContext(common::ContextErr e);
  // text = prefix + ": " + cause.Text(); the cause stays in the chain.
  static Error Wrap(std::string prefix, const Error& cause);

  // The full text.
  const std::string& Text() const { return node_->text; }

  // Protocol fields; Code() is 0 and Message() empty for other errors.
  bool IsProtocol() const { return node_->is_protocol; }
  int64_t Code() const { return node_->code; }
  const std::string& Message() const { return node_->message; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // Whether this error or one it wraps is a cancelled / expired context.
  bool Canceled() const;
  bool DeadlineExceeded() const;
  // Whether this error or one it wraps is the very value `target` (identity
  // of the underlying node, not equality of text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    bool is_protocol = false;
    int64_t code = 0;
    std::string message;
    common::ContextErr ctx = common::ContextErr::kNone;
    std::shared_ptr<const Error> cause;  // nullptr when none
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A protocol error from a code and a printf-style format.
Error Errorf(int64_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The Code of the first protocol error in err's chain; 0 when none.
int64_t CodeOf(const Error& err);

// An optional failure: nullopt means success.
using MaybeError = std::optional<Error>;

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zarn::protocol
