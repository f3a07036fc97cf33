// The command-line flag parser. A FlagSet is built, parsed and read on one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/time.h"

namespace zarn::common {

// An ordered list of strings filled by a repeatable flag: each occurrence
// appends its value unchanged (no splitting, no trimming).
class stringList {
 public:
  void Set(std::string_view v) { values_.emplace_back(v); }
  // The elements joined by ",".
  std::string String() const;
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// Flag rules: one or two leading dashes; a boolean flag given alone means
// true and takes a value only as name=value (1, 0, t, f, T, F, true, false,
// TRUE, FALSE, True, False); other flags take the next argument or the text
// after "="; parsing stops at the first argument that is not a flag, or
// after a lone "--". "-h"/"-help"/"--help" (when not defined) request the
// usage text.
class FlagSet {
 public:
  explicit FlagSet(std::string program);

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Float(std::string name, double* target, double def, std::string help);
  void DurationFlag(std::string name, Duration* target, Duration def, std::string help);
  void StringList(std::string name, stringList* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kError, Error() describes the
  // problem (e.g. "flag provided but not defined: -x",
  // "invalid value \"abc\" for flag -ip-burst: parse error").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& Error() const { return error_; }
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // Usage text: "Usage of <program>:" then, per flag in name order, a line
  // "  -name type" and an indented line with the help text and
  // " (default ...)" when the default is not the zero value.
  std::string Usage() const;

 private:
  struct Flag;
  std::string program_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Expands a leading "~/" to $HOME (cleaned path). "", paths without the
// leading "~/", and an unset or empty HOME leave the path unchanged.
std::string expandHome(std::string_view path);

}  // namespace zarn::common
