#include "runtimes/warp/store/task.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace wispen::warpsession {

using json::Value;
using protowire::Field;

namespace {

// Reads the nested message of a length-delimited field; any other wire type,
// and malformed data inside (after what it read), end the reading quietly.
template <class F>
void Nested(const Field& f, F&& visit) {
  if (f.wire_type != protowire::kBytes) return;
  (void)protowire::Walk(f.bytes, visit);
}

std::string Text(const Field& f) {
  return f.wire_type == protowire::kBytes ? protowire::RepairUTF8(f.bytes) : std::string();
}

// The text of field 1 of a nested message.
std::string InnerText(const Field& f) {
  std::string out;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) out = Text(g);
  });
  return out;
}

int64_t Varint(const Field& f) {
  return f.wire_type == protowire::kVarint ? static_cast<int64_t>(f.varint) : 0;
}

Value StringList(const std::vector<std::string>& items) {
  Value list = Value::Array();
  for (const auto& s : items) {
    if (!s.empty()) list.Append(Value::String(s));
  }
  return list;
}

// An argument object without empty texts and empty lists; nullopt when
// nothing is left.
std::optional<Value> Cleaned(std::vector<std::pair<std::string, Value>> entries) {
  Value obj = Value::Object();
  for (auto& [k, v] : entries) {
    if (v.is_string() && v.text().empty()) continue;
    if (v.is_array() && v.items().empty()) continue;
    obj.Set(k, std::move(v));
  }
  if (obj.members().empty()) return std::nullopt;
  return obj;
}

Value Single(const char* key, Value v) {
  Value obj = Value::Object();
  obj.Set(key, std::move(v));
  return obj;
}

// The display name of an MCP server descriptor (not trimmed).
std::string MCPDisplayName(const Field& f) { return InnerText(f); }

void DecodeCallPayload(std::string_view name, const Field& f, ToolCall& c) {
  if (name == "run_shell_command") {
    c.Command = InnerText(f);
    if (!c.Command.empty()) c.Args = Single("command", Value::String(c.Command));
  } else if (name == "read_shell_command_output") {
    c.CommandID = InnerText(f);
  } else if (name == "write_to_long_running_shell_command") {
    Nested(f, [&](const Field& g) {
      if (g.number == 3) c.CommandID = Text(g);
    });
  } else if (name == "read_files") {
    Nested(f, [&](const Field& g) {
      if (g.number == 1 && g.wire_type == protowire::kBytes) {
        detail::appendPath(c.Paths, InnerText(g));
      }
    });
    if (!c.Paths.empty()) c.Args = Single("files", StringList(c.Paths));
  } else if (name == "grep" || name == "file_glob" || name == "file_glob_v2") {
    std::vector<std::string> items;
    std::string path;
    Nested(f, [&](const Field& g) {
      if (g.number == 1) items.push_back(Text(g));
      if (g.number == 2) path = Text(g);
    });
    detail::appendPath(c.Paths, path);
    c.Args = Cleaned({{name == "grep" ? "queries" : "patterns", StringList(items)},
                      {"path", Value::String(path)}});
  } else if (name == "search_codebase") {
    std::string query, codebase;
    std::vector<std::string> filters;
    Nested(f, [&](const Field& g) {
      if (g.number == 1) query = Text(g);
      if (g.number == 2) filters.push_back(Text(g));
      if (g.number == 3) codebase = Text(g);
    });
    detail::appendPath(c.Paths, codebase);
    c.Args = Cleaned({{"query", Value::String(query)},
                      {"path_filters", StringList(filters)},
                      {"codebase_path", Value::String(codebase)}});
  } else if (name == "call_mcp_tool") {
    std::string reference, display;
    std::optional<Value> args;
    Nested(f, [&](const Field& g) {
      if (g.number == 1) c.MCPTool = Text(g);
      if (g.number == 2) args = detail::decodeStruct(g);
      if (g.number == 3) reference = Text(g);
      if (g.number == 4) display = MCPDisplayName(g);
    });
    c.Args = std::move(args);
    c.MCPServer = firstNonEmpty({display, reference});
  } else if (name == "read_mcp_resource") {
    std::string reference, display;
    Nested(f, [&](const Field& g) {
      if (g.number == 1) c.Resource = Text(g);
      if (g.number == 2) reference = Text(g);
      if (g.number == 3) display = MCPDisplayName(g);
    });
    c.MCPServer = firstNonEmpty({display, reference});
    if (!c.Resource.empty()) c.Args = Single("uri", Value::String(c.Resource));
  } else if (name == "subagent") {
    c.SubagentTaskID = InnerText(f);
    if (!c.SubagentTaskID.empty()) c.Args = Single("task_id", Value::String(c.SubagentTaskID));
  } else if (name == "apply_file_diffs") {
    // Search-and-replace edits, new files, deletions and V4A updates.
    Nested(f, [&](const Field& g) {
      if (g.wire_type != protowire::kBytes) return;
      std::string path, a, b;
      std::string hunks;
      Nested(g, [&](const Field& h) {
        if (h.number == 1) path = Text(h);
        if (h.number == 2) a = Text(h);
        if (h.number == 3 && g.number == 2) b = Text(h);
        if (h.number == 3 && g.number == 5 && h.wire_type == protowire::kBytes) {
          // Context before, removed lines, added lines, context after, in
          // that order whatever their order in the blob.
          std::string parts[4];
          Nested(h, [&](const Field& k) {
            if (k.number >= 2 && k.number <= 5) parts[k.number - 2] = Text(k);
          });
          const char* prefixes[] = {" ", "-", "+", " "};
          for (int i = 0; i < 4; ++i) {
            std::string text = parts[i];
            if (text.empty()) continue;
            if (text.back() == '\n') text.pop_back();
            size_t at = 0;
            while (true) {
              size_t nl = text.find('\n', at);
              hunks += prefixes[i];
              hunks.append(text, at, nl == std::string::npos ? std::string::npos : nl - at);
              hunks += "\n";
              if (nl == std::string::npos) break;
              at = nl + 1;
            }
          }
        }
      });
      switch (g.number) {
        case 2:
          c.addEdit(path, "modify",
                    a.empty() && b.empty()
                        ? std::string()
                        : "<<<<<<< SEARCH\n" + a + "\n=======\n" + b + "\n>>>>>>> REPLACE\n");
          break;
        case 3:
          c.addEdit(path, "create", a);
          break;
        case 4:
          c.addEdit(path, "delete", "");
          break;
        case 5:
          c.addEdit(path, "modify", (a.empty() ? std::string() : "*** Move to: " + a + "\n") + hunks);
          break;
        default:
          break;
      }
    });
    if (!c.Edits.empty()) {
      Value files = Value::Array();
      for (const auto& e : c.Edits) {
        Value one = Value::Object();
        one.Set("path", Value::String(e.Path));
        one.Set("operation", Value::String(e.Operation));
        files.Append(std::move(one));
      }
      c.Args = Single("files", std::move(files));
    }
  }
}

std::string ErrorMessage(const Field& f) {
  std::string text = InnerText(f);
  return text.empty() ? "error" : text;
}

void SetError(ToolResult& r, const Field& f) {
  r.Failure = "error";
  r.Reason = ErrorMessage(f);
}

void DecodeSnapshot(const Field& f, ToolResult& r) {
  Nested(f, [&](const Field& g) {
    if (g.number == 1) r.Output = Text(g);
    if (g.number == 3) r.CommandID = Text(g);
  });
}

void DecodeFinished(const Field& f, ToolResult& r) {
  r.Finished = true;
  r.Running = false;
  r.ExitCode = 0;
  Nested(f, [&](const Field& g) {
    switch (g.number) {
      case 1: r.Output = Text(g); break;
      case 2: r.ExitCode = g.Int32(); break;
      case 3: r.CommandID = Text(g); break;
      case 4: r.Started = detail::timestamp(g); break;
      case 5: r.Ended = detail::timestamp(g); break;
      default: break;
    }
  });
}

void DecodeShellResult(const Field& f, ToolResult& r) {
  std::string output;
  int64_t exit_code = 0;
  bool seen = false;
  Nested(f, [&](const Field& g) {
    switch (g.number) {
      case 1: output = Text(g); seen = true; break;
      case 2: exit_code = g.Int32(); seen = true; break;
      case 3: r.Command = Text(g); break;
      case 4: r.Running = true; DecodeSnapshot(g, r); break;
      case 5: DecodeFinished(g, r); break;
      case 6: r.Failure = "permission_denied"; break;
      case 7: r.Failure = "terminal_busy"; break;
      default: break;
    }
  });
  if (!r.Finished && !r.Running && r.Failure.empty() && seen) {
    r.Finished = true;
    r.Output = std::move(output);
    r.ExitCode = exit_code;
  }
}

void DecodeShellOutcome(const Field& f, ToolResult& r, int32_t running, int32_t finished,
                        int32_t error) {
  Nested(f, [&](const Field& g) {
    if (g.number == running) {
      r.Running = true;
      DecodeSnapshot(g, r);
    } else if (g.number == finished) {
      DecodeFinished(g, r);
    } else if (g.number == error) {
      SetError(r, g);
    }
  });
}

// A file content message: its path and content.
std::pair<std::string, std::string> FileContent(const Field& f) {
  std::pair<std::string, std::string> out;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) out.first = Text(g);
    if (g.number == 2) out.second = Text(g);
  });
  return out;
}

void DecodeResultPayload(std::string_view name, const Field& f, ToolResult& r) {
  if (name == "cancel") {
    r.Failure = "cancelled";
  } else if (name == "denied_by_hook") {
    r.Failure = "denied_by_hook";
    r.Reason = InnerText(f);
  } else if (name == "server") {
    r.Text = InnerText(f);
  } else if (name == "run_shell_command") {
    DecodeShellResult(f, r);
  } else if (name == "read_shell_command_output") {
    r.Command = InnerText(f);
    DecodeShellOutcome(f, r, 2, 3, 4);
  } else if (name == "write_to_long_running_shell_command" ||
             name == "transfer_shell_command_control_to_user") {
    DecodeShellOutcome(f, r, 1, 2, 3);
  } else if (name == "read_files") {
    Nested(f, [&](const Field& g) {
      if (g.number == 1) {
        Nested(g, [&](const Field& h) {
          if (h.number != 1) return;
          auto [path, content] = FileContent(h);
          detail::appendPath(r.Files, path);
          r.Text += content;
        });
      } else if (g.number == 2) {
        SetError(r, g);
      } else if (g.number == 3) {
        Nested(g, [&](const Field& h) {
          if (h.number != 1) return;
          Nested(h, [&](const Field& k) {
            auto [path, content] = FileContent(k);
            detail::appendPath(r.Files, path);
            if (k.number == 2) r.Text += content;
          });
        });
      }
    });
  } else if (name == "apply_file_diffs") {
    Nested(f, [&](const Field& g) {
      if (g.number == 1) {
        Nested(g, [&](const Field& h) {
          if (h.number == 1) detail::appendPath(r.Files, FileContent(h).first);
          if (h.number == 2) {
            Nested(h, [&](const Field& k) {
              if (k.number == 1) detail::appendPath(r.Files, FileContent(k).first);
            });
          }
          if (h.number == 3) {
            Nested(h, [&](const Field& k) {
              if (k.number == 1) detail::appendPath(r.Files, Text(k));
            });
          }
        });
      } else if (g.number == 2) {
        SetError(r, g);
      }
    });
  } else if (name == "call_mcp_tool") {
    Nested(f, [&](const Field& g) {
      if (g.number == 1) {
        std::string text;
        bool first = true;
        Nested(g, [&](const Field& h) {
          if (h.number != 1) return;
          Nested(h, [&](const Field& k) {
            if (k.number != 1) return;
            Nested(k, [&](const Field& m) {
              if (m.number != 1) return;
              if (!first) text += "\n";
              text += Text(m);
              first = false;
            });
          });
        });
        r.Text = std::move(text);
      } else if (g.number == 2) {
        SetError(r, g);
      }
    });
  } else if (name != "suggest_plan" && name != "ask_user_question") {
    Nested(f, [&](const Field& g) {
      if (g.number == 2 && g.wire_type == protowire::kBytes) SetError(r, g);
    });
  }
}

uint64_t AddSaturated(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  a = std::min(a, kMax);
  b = std::min(b, kMax);
  return b > kMax - a ? kMax : a + b;
}

// One usage entry: the model name and its counts.
void AddUsageEntry(const Field& f, std::vector<ModelUsage>& usage) {
  ModelUsage e;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) e.Model = Text(g);
    if (g.number != 2) return;
    Nested(g, [&](const Field& h) {
      if (h.number == 1) {
        e.Input = e.Output = e.CacheRead = e.CacheWrite = 0;
        Nested(h, [&](const Field& k) {
          const uint64_t v = k.wire_type == protowire::kVarint ? k.varint : 0;
          if (k.number == 1) e.Input = v;
          if (k.number == 2) e.Output = v;
          if (k.number == 3) e.CacheRead = v;
          if (k.number == 4) e.CacheWrite = v;
        });
      } else if (h.number == 2) {
        e.HasCost = true;
        e.CostCents = 0;
        Nested(h, [&](const Field& k) {
          if (k.number < 1 || k.number > 4 || k.wire_type != protowire::kFixed32) return;
          float part = 0;
          const uint32_t bits = static_cast<uint32_t>(k.fixed);
          std::memcpy(&part, &bits, sizeof part);
          // A part that is not a finite number is left out: the log can hold
          // no such value.
          if (std::isfinite(part)) e.CostCents += static_cast<double>(part);
        });
      }
    });
  });
  if (e.Model.empty() && e.Input == 0 && e.Output == 0 && e.CacheRead == 0 && e.CacheWrite == 0 &&
      e.CostCents == 0 && !e.HasCost) {
    return;
  }
  ModelUsage* into = nullptr;
  for (auto& u : usage) {
    if (u.Model == e.Model) into = &u;
  }
  if (into == nullptr) {
    usage.push_back(ModelUsage{.Model = e.Model});
    into = &usage.back();
  }
  into->Input = AddSaturated(into->Input, e.Input);
  into->Output = AddSaturated(into->Output, e.Output);
  into->CacheRead = AddSaturated(into->CacheRead, e.CacheRead);
  into->CacheWrite = AddSaturated(into->CacheWrite, e.CacheWrite);
  if (e.HasCost) {
    into->CostCents += e.CostCents;
    into->HasCost = true;
  }
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// The code point starting at `i` and its length; length 0 when invalid.
std::pair<uint32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
  return {cp, n};
}

}  // namespace

void ToolCall::addEdit(std::string_view path, std::string operation, std::string diff) {
  std::string trimmed(detail::trimSpace(path));
  if (trimmed.empty()) return;
  Edits.push_back(FileEdit{trimmed, std::move(operation), std::move(diff)});
  detail::appendPath(Paths, trimmed);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = detail::trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

namespace detail {

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, n] = DecodeAt(s, begin);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) --start;
    auto [cp, n] = DecodeAt(s, start);
    if (n == 0 || start + n != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void appendPath(std::vector<std::string>& list, std::string_view path) {
  std::string_view t = trimSpace(path);
  if (t.empty()) return;
  for (const auto& p : list) {
    if (p == t) return;
  }
  list.emplace_back(t);
}

std::string_view toolCallName(int32_t field) {
  static constexpr std::string_view kNames[] = {
      "", "", "run_shell_command", "search_codebase", "server", "read_files", "apply_file_diffs",
      "suggest_plan", "suggest_create_plan", "grep", "file_glob", "read_mcp_resource",
      "call_mcp_tool", "write_to_long_running_shell_command", "suggest_new_conversation",
      "file_glob_v2", "suggest_prompt", "open_code_review", "init_project", "subagent",
      "read_documents", "edit_documents", "create_documents", "read_shell_command_output",
      "use_computer", "insert_review_comments", "read_skill", "request_computer_use",
      "fetch_conversation", "", "send_message_to_agent", "transfer_shell_command_control_to_user",
      "ask_user_question", "", "upload_file_artifact", "run_agents", "wait_for_events",
      "start_recording", "stop_recording"};
  if (field < 0 || field >= static_cast<int32_t>(std::size(kNames))) return "";
  return kNames[field];
}

std::string_view toolResultName(int32_t field) {
  static constexpr std::string_view kNames[] = {
      "", "", "run_shell_command", "search_codebase", "server", "read_files", "apply_file_diffs",
      "suggest_plan", "suggest_create_plan", "grep", "file_glob", "", "", "", "cancel",
      "read_mcp_resource", "call_mcp_tool", "write_to_long_running_shell_command",
      "suggest_new_conversation", "file_glob_v2", "suggest_prompt", "open_code_review",
      "init_project", "subagent", "read_documents", "edit_documents", "create_documents",
      "read_shell_command_output", "use_computer", "insert_review_comments", "read_skill",
      "request_computer_use", "fetch_conversation", "", "send_message_to_agent",
      "transfer_shell_command_control_to_user", "ask_user_question", "", "upload_file_artifact",
      "run_agents", "wait_for_events", "start_recording", "stop_recording", "denied_by_hook"};
  if (field < 0 || field >= static_cast<int32_t>(std::size(kNames))) return "";
  return kNames[field];
}

TimePoint timestamp(const Field& f) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) seconds = Varint(g);
    if (g.number == 2) nanos = g.Int32();
  });
  if (seconds <= 0) return TimePoint{};
  // Clamp before converting so no input overflows the clock's range.
  constexpr int64_t kMaxSeconds = 9'000'000'000;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::optional<Value> decodeStruct(const Field& f) {
  if (f.wire_type != protowire::kBytes) return std::nullopt;
  Value obj = Value::Object();
  Nested(f, [&](const Field& g) {
    if (g.number != 1 || g.wire_type != protowire::kBytes) return;
    std::string key;
    Value v;
    Nested(g, [&](const Field& h) {
      if (h.number == 1) key = Text(h);
      if (h.number == 2) v = decodeValue(h, 0);
    });
    if (!key.empty()) obj.Set(std::move(key), std::move(v));
  });
  if (obj.members().empty()) return std::nullopt;
  return obj;
}

Value decodeValue(const Field& f, int depth) {
  if (depth > kMaxValueDepth || f.wire_type != protowire::kBytes) return Value();
  Value out;
  Nested(f, [&](const Field& g) {
    switch (g.number) {
      case 1:
        out = Value();
        break;
      case 2: {
        double d = 0;
        if (g.wire_type == protowire::kFixed64) std::memcpy(&d, &g.fixed, sizeof d);
        // A NaN or infinity becomes null: JSON has no such number.
        out = Value::Double(d);
        break;
      }
      case 3:
        out = Value::String(Text(g));
        break;
      case 4:
        out = Value::Bool(g.wire_type == protowire::kVarint && g.varint != 0);
        break;
      case 5: {
        Value obj = Value::Object();
        Nested(g, [&](const Field& h) {
          if (h.number != 1 || h.wire_type != protowire::kBytes) return;
          std::string key;
          Value v;
          Nested(h, [&](const Field& k) {
            if (k.number == 1) key = Text(k);
            if (k.number == 2) v = decodeValue(k, depth + 1);
          });
          if (!key.empty()) obj.Set(std::move(key), std::move(v));
        });
        out = std::move(obj);
        break;
      }
      case 6: {
        Value list = Value::Array();
        Nested(g, [&](const Field& h) {
          if (h.number == 1) list.Append(decodeValue(h, depth + 1));
        });
        out = std::move(list);
        break;
      }
      default:
        break;
    }
  });
  return out;
}

ToolCall decodeToolCall(const Field& f) {
  ToolCall c;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) {
      c.ID = Text(g);
      return;
    }
    if (g.wire_type != protowire::kBytes) return;
    std::string_view name = toolCallName(g.number);
    c.Name = name.empty() ? "tool_" + std::to_string(g.number) : std::string(name);
    DecodeCallPayload(name, g, c);
  });
  return c;
}

ToolResult decodeToolResult(const Field& f) {
  ToolResult r;
  Nested(f, [&](const Field& g) {
    if (g.number == 1) {
      r.CallID = Text(g);
      return;
    }
    if (g.wire_type != protowire::kBytes) return;
    std::string_view name = toolResultName(g.number);
    if (name.empty()) {
      if (g.number != 11) r.Name = "tool_" + std::to_string(g.number);
      return;
    }
    r.Name = std::string(name);
    DecodeResultPayload(name, g, r);
  });
  return r;
}

RequestMetadata decodeRequestMetadata(const Field& f) {
  RequestMetadata md;
  Nested(f, [&](const Field& g) {
    if (g.number == 2) {
      Nested(g, [&](const Field& h) {
        if (h.number != 1) return;
        Nested(h, [&](const Field& k) {
          if (k.number != 2) return;
          Nested(k, [&](const Field& m) {
            if (m.number == 1 || m.number == 2 || m.number == 3 || m.number == 7) {
              AddUsageEntry(m, md.Usage);
            }
          });
        });
      });
    } else if (g.number == 3) {
      md.Incomplete = g.wire_type == protowire::kVarint && g.varint != 0;
    } else if (g.number == 4) {
      md.Outcome = g.Int32();
    }
  });
  return md;
}

Status decodeMessage(std::string_view bytes, Message& m) {
  return protowire::Walk(bytes, [&](const Field& f) {
    switch (f.number) {
      case 1:
        m.ID = Text(f);
        break;
      case 2:
        m.Kind = MessageKind::kUserQuery;
        m.Query.clear();
        m.QueryPwd.clear();
        Nested(f, [&](const Field& g) {
          if (g.number == 1) m.Query = Text(g);
          if (g.number == 2) {
            Nested(g, [&](const Field& h) {
              if (h.number == 1) m.QueryPwd = InnerText(h);
            });
          }
        });
        break;
      case 3:
        m.Kind = MessageKind::kAgentOutput;
        m.Text = InnerText(f);
        break;
      case 4:
        m.Kind = MessageKind::kToolCall;
        m.ToolCall = decodeToolCall(f);
        break;
      case 5:
        m.Kind = MessageKind::kToolResult;
        m.ToolResult = decodeToolResult(f);
        break;
      case 11:
        m.TaskID = Text(f);
        break;
      case 13:
        m.RequestID = Text(f);
        break;
      case 14:
        m.Time = timestamp(f);
        break;
      case 15:
        m.Kind = MessageKind::kReasoning;
        m.Text = InnerText(f);
        break;
      case 16: {
        m.Kind = MessageKind::kSummarization;
        std::string text;
        Nested(f, [&](const Field& g) {
          if (g.number == 1) text = InnerText(g);
        });
        m.Text = std::move(text);
        break;
      }
      case 25:
        m.Kind = MessageKind::kModelInfo;
        m.ModelID.clear();
        m.ModelDisplayName.clear();
        Nested(f, [&](const Field& g) {
          if (g.number == 1) m.ModelID = Text(g);
          if (g.number == 2) m.ModelDisplayName = Text(g);
        });
        break;
      case 30:
        m.Kind = MessageKind::kRequestMetadata;
        m.Metadata = decodeRequestMetadata(f);
        break;
      default:
        break;
    }
  });
}

}  // namespace detail

Status DecodeTask(std::string_view blob, Task& t) {
  // Messages are large records: count them first so the list never regrows.
  size_t messages = 0;
  (void)protowire::Walk(blob, [&](const Field& f) {
    if (f.number == 5 && f.wire_type == protowire::kBytes) ++messages;
  });
  t.Messages.reserve(messages);
  return protowire::Walk(blob, [&](const Field& f) {
    switch (f.number) {
      case 1:
        t.ID = Text(f);
        break;
      case 2:
        t.Description = Text(f);
        break;
      case 3:
        t.ParentTaskID = InnerText(f);
        break;
      case 5: {
        if (f.wire_type != protowire::kBytes) break;
        Message m;
        if (detail::decodeMessage(f.bytes, m)) t.Messages.push_back(std::move(m));
        break;
      }
      default:
        break;
    }
  });
}

}  // namespace wispen::warpsession
