/*
 * Builds each Error as one immutable shared Node: each factory fills different fields, and Wrap
 * links a cause so that its text is the prefix, a colon and the cause's text. Canceled,
 * DeadlineExceeded, Is and CodeOf walk the chain from the outer error inward through Cause() and
 * stop at the first match. Errorf formats a printf-style message and hands it to Protocol.
 */
#include "internal/a2a/protocol/errors.h"

#include <cstdarg>
#include <cstdio>

#include "internal/common/strings.h"

namespace zarn::protocol {

Error Error::Protocol(int64_t code, std::string message) {
  auto n = std::make_shared<Node>();
  // Example: Protocol(-32017, "gone") gives the text "a2a error -32017: gone", while Message()
  // keeps just "gone".
  n->text = "a2a error " + std::to_string(code) + ": " + message;
  n->is_protocol = true;
  n->code = code;
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Plain(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::FromContext(common::ContextErr e) {
  auto n = std::make_shared<Node>();
  n->text = common::ContextErrText(e);
  n->ctx = e;
  return Error(std::move(n));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(prefix) + ": " + cause.Text();
  // The copied cause keeps its own node pointer, so Is(cause) on the wrapper still matches.
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::move(n));
}

bool Error::Canceled() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->ctx == common::ContextErr::kCanceled) return true;
  }
  return false;
}

bool Error::DeadlineExceeded() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->ctx == common::ContextErr::kDeadlineExceeded) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Identity, not text: two errors built separately with the same text never match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Errorf(int64_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The sizing pass below consumes ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n > 0) {
    // The extra byte holds the NUL that vsnprintf writes, and the resize after it trims that byte.
    // A format error or empty output leaves the message empty.
    msg.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(msg.data(), msg.size(), fmt, ap2);
    msg.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return Error::Protocol(code, std::move(msg));
}

int64_t CodeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Example: Wrap("registry: save", Protocol(-32018, "x")) yields -32018 from its cause.
    if (e->IsProtocol()) return e->Code();
  }
  return 0;
}

}  // namespace zarn::protocol
