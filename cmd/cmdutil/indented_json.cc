#include "cmd/cmdutil/indented_json.h"

#include "lib/json/writer.h"

namespace wispen::cmd {

Status writeIndentedJSON(cli::Writer& out, const json::Value& v) {
  json::WriteOptions opts;
  opts.indent = true;
  opts.keep_value_order = true;
  std::string text = json::Encode(v, opts);
  text += '\n';
  out.Write(text);
  return {};
}

}  // namespace wispen::cmd
