// The transport's HTTP/1.1 request parser: Beast's parser reading a request
// straight into a Request (method, target, fields, body), stored nowhere
// else. Included by the transport and the fuzz target only: it pulls in
// Boost.Beast.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/a2a/registry/server.h"

namespace zarn::registry {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request* req) : req_(req) {}

  // Sets the body limit; Content-Length up to it is reserved up front.
  void limitBody(uint64_t limit) {
    body_limit(limit);
    reserveLimit_ = limit;
  }

  unsigned version() const { return version_; }
  bool isHead() const { return isHead_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code&) override {
    req_->method.assign(methodText.data(), methodText.size());
    req_->target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    isHead_ = method == boost::beast::http::verb::head;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    req_->headers.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(name.data(), name.size()),
                               std::forward_as_tuple(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    req_->body.emplace();
    if (length && *length <= reserveLimit_) {
      req_->body->reserve(static_cast<size_t>(*length));
    }
  }
  size_t on_body_impl(string_view s, error_code&) override {
    req_->body->append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view s, error_code&) override {
    req_->body->append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  Request* req_;
  uint64_t reserveLimit_ = 0;
  unsigned version_ = 11;
  bool isHead_ = false;
};

}  // namespace zarn::registry
