// The writer of the installers' status objects: members in the order they
// are written, the optional ones left out. Internal to the installers; only
// the files that encode a status include it.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/writer.h"

namespace wispen::endpoint::hooks::detail {

class StatusWriter {
 public:
  StatusWriter() { w_.BeginObject(); }

  // A member that is always there.
  StatusWriter& Bool(std::string_view key, bool value) {
    w_.Key(key);
    w_.Bool(value);
    return *this;
  }
  // `true`, written only when set.
  StatusWriter& Flag(std::string_view key, bool value) {
    if (value) Bool(key, true);
    return *this;
  }
  // A text, written only when not empty.
  StatusWriter& Text(std::string_view key, const std::string& value) {
    if (value.empty()) return *this;
    w_.Key(key);
    w_.String(value);
    return *this;
  }
  // The underlying writer, for a member of another form.
  json::Writer& Json() { return w_; }
  // The object, closed.
  std::string Take() {
    w_.EndObject();
    return w_.Take();
  }

 private:
  json::Writer w_;
};

}  // namespace wispen::endpoint::hooks::detail
