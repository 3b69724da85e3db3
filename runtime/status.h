// Status: the result of an operation that can fail, and the reason when it
// did. The one result convention for new code: an operation that can fail
// returns a Status (or a value plus a Status out-parameter); a reason is a
// short lowercase phrase a person can read ("disk full", "not a media
// file"), without the subject, which the caller names. Nothing throws across
// module boundaries.
#pragma once

#include <string>
#include <utility>

class Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string reason) { return Status(std::move(reason)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty for success.
  const std::string& reason() const { return reason_; }

 private:
  explicit Status(std::string reason) : failed_(true), reason_(std::move(reason)) {}
  bool failed_ = false;
  std::string reason_;
};
