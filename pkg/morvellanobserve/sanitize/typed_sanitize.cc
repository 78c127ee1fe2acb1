// Typed sub-record sanitisers of the event sanitiser.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pkg/morvellanobserve/redact/redact_rules.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::morvellanobserve {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// True when every byte of `t` belongs to a valid UTF-8 sequence, so that
// jsonString would give it back unchanged.
bool ValidText(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidSequence(t, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A free-form JSON value sanitised: a text scrubbed and capped, a list or an
// object walked with the secret-name rules; other scalars as they are written.
json::Value SanitizeValue(const json::Value& value, bool redact, int cap) {
  switch (value.kind()) {
    case json::Kind::kString:
      return json::Value::String(CleanString(value.text(), cap, redact));
    case json::Kind::kArray:
      return SanitizeSlice(value, redact, cap);
    case json::Kind::kObject:
      return SanitizeMap(value, redact, cap);
    default:
      return value;
  }
}

// SanitizeValue in place.
void SanitizeValueInPlace(json::Value& value, bool redact, int cap) {
  switch (value.kind()) {
    case json::Kind::kString:
      if (!value.raw().empty()) value.set_raw(std::string());
      CleanStringInPlace(*value.mutable_text(), cap, redact);
      return;
    case json::Kind::kArray:
      SanitizeSliceInPlace(value, redact, cap);
      return;
    case json::Kind::kObject:
      SanitizeMapInPlace(value, redact, cap);
      return;
    default:
      return;
  }
}

struct Clean {
  bool redact;
  int cap;

  // text(t) in place.
  void in(std::string& t) const {
    if (ValidText(t)) {
      CleanStringInPlace(t, cap, redact);
    } else {
      t = CleanString(jsonString(t), cap, redact);
    }
  }
  void in(json::Value& v) const { SanitizeValueInPlace(v, redact, cap); }

  std::string text(std::string_view t) const {
    // Valid UTF-8, the usual case, needs no repaired copy first.
    if (ValidText(t)) return CleanString(t, cap, redact);
    return CleanString(jsonString(t), cap, redact);
  }

  std::vector<std::string> strings(const std::vector<std::string>& list) const {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      std::string repaired = jsonString(list[i]);
      if (redact && i > 0 && !repaired.empty() && IsSecretFlag(jsonString(list[i - 1]))) {
        out.emplace_back("[REDACTED]");
        continue;
      }
      out.push_back(CleanString(repaired, cap, redact));
    }
    return out;
  }

  json::Value field(const json::Value& v) const { return SanitizeValue(v, redact, cap); }
};

std::optional<int64_t> Int64p(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return integer(*v);
}

std::optional<double> Floatp(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string jsonString(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidSequence(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t n = ValidSequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<int64_t> integer(int64_t value) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (value >= -kExact && value <= kExact) return value;
  // The shortest digits naming the float, padded with zeros to a whole number.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                           std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  bool negative = false;
  for (char c : mantissa) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  while (static_cast<int>(digits.size()) < exponent + 1) digits += '0';
  std::string whole = (negative ? "-" : "") + digits;
  int64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), parsed);
  if (ec != std::errc() || ptr != whole.data() + whole.size()) return std::nullopt;
  return parsed;
}

Boxed<RunInfo> SanitizeRun(const Boxed<RunInfo>& run, bool redact, int cap) {
  if (!run) return std::nullopt;
  Clean c{redact, cap <= 0 ? 4096 : cap};
  RunInfo out;
  out.provider = c.text(run->provider);
  out.run_id = c.text(run->run_id);
  out.run_attempt = c.text(run->run_attempt);
  out.workflow = c.text(run->workflow);
  out.job = c.text(run->job);
  out.event_name = c.text(run->event_name);
  out.commit = c.text(run->commit);
  out.repository = c.text(run->repository);
  out.branch = c.text(run->branch);
  out.pr = c.text(run->pr);
  out.pr_number = c.text(run->pr_number);
  out.actor = c.text(run->actor);
  out.ephemeral = run->ephemeral;
  return out;
}

Boxed<VCSInfo> SanitizeVCS(const Boxed<VCSInfo>& vcs, bool redact, int cap) {
  if (!vcs) return std::nullopt;
  Clean c{redact, cap <= 0 ? 4096 : cap};
  VCSInfo out;
  if (vcs->ref) {
    out.ref.emplace();
    if (vcs->ref->head) {
      const auto& h = *vcs->ref->head;
      out.ref->head = VCSRefHeadInfo{c.text(h.revision), c.text(h.name), c.text(h.type)};
    }
  }
  if (vcs->repository) {
    out.repository.emplace();
    if (vcs->repository->url)
      out.repository->url = VCSRepositoryURLInfo{c.text(vcs->repository->url->full)};
  }
  if (vcs->attribution) {
    out.attribution = *vcs->attribution;
    out.attribution->method = c.text(vcs->attribution->method);
  }
  if (vcs->hook) {
    out.hook = *vcs->hook;
    out.hook->name = c.text(vcs->hook->name);
    out.hook->phase = c.text(vcs->hook->phase);
  }
  return out;
}

Boxed<MCPInfo> SanitizeMCP(const Boxed<MCPInfo>& mcp, bool redact, int cap) {
  if (!mcp) return std::nullopt;
  Clean c{redact, cap <= 0 ? 4096 : cap};
  MCPInfo out;
  out.server = c.text(mcp->server);
  out.tool = c.text(mcp->tool);
  if (mcp->method) out.method = MCPMethodInfo{c.text(mcp->method->name)};
  if (mcp->protocol) out.protocol = MCPProtocolInfo{c.text(mcp->protocol->version)};
  if (mcp->resource) out.resource = MCPResourceInfo{c.text(mcp->resource->uri)};
  if (mcp->session) out.session = MCPSessionInfo{c.text(mcp->session->id)};
  return out;
}

SystemContextInfo sanitizeSystemContext(const SystemContextInfo& sc, bool redact, int cap) {
  Clean c{redact, cap <= 0 ? 4096 : cap};
  SystemContextInfo out;
  out.kind = c.text(sc.kind);
  out.source = c.text(sc.source);
  for (const auto& skill : sc.skills)
    out.skills.push_back(SkillRefInfo{c.text(skill.skill_name), c.text(skill.skill_name_hash)});
  return out;
}

Boxed<GenAIInfo> SanitizeGenAI(const Boxed<GenAIInfo>& in, bool redact, int cap) {
  if (!in) return std::nullopt;
  Clean c{redact, cap <= 0 ? 4096 : cap};
  const GenAIInfo& g = *in;
  GenAIInfo out;
  if (g.agent)
    out.agent = GenAIAgentInfo{c.text(g.agent->description), c.text(g.agent->id),
                               c.text(g.agent->name), c.text(g.agent->version)};
  if (g.context) {
    out.context.emplace();
    out.context->used_tokens = Int64p(g.context->used_tokens);
    out.context->limit_tokens = Int64p(g.context->limit_tokens);
  }
  if (g.conversation) out.conversation = GenAIConversationInfo{c.text(g.conversation->id)};
  if (g.data_source) out.data_source = GenAIDataSourceInfo{c.text(g.data_source->id)};
  if (g.embeddings) {
    out.embeddings.emplace();
    out.embeddings->dimension_count = Int64p(g.embeddings->dimension_count);
  }
  if (g.evaluation) {
    out.evaluation.emplace();
    out.evaluation->explanation = c.text(g.evaluation->explanation);
    out.evaluation->name = c.text(g.evaluation->name);
    if (g.evaluation->score) {
      out.evaluation->score.emplace();
      out.evaluation->score->label = c.text(g.evaluation->score->label);
      out.evaluation->score->value = Floatp(g.evaluation->score->value);
    }
  }
  if (g.input) out.input = GenAIInputInfo{c.field(g.input->messages)};
  if (g.operation) out.operation = GenAIOperationInfo{c.text(g.operation->name)};
  if (g.output) out.output = GenAIOutputInfo{c.field(g.output->messages), c.text(g.output->type)};
  if (g.prompt) out.prompt = GenAIPromptInfo{c.text(g.prompt->name)};
  if (g.provider) out.provider = GenAIProviderInfo{c.text(g.provider->name)};
  if (g.request) {
    const auto& r = *g.request;
    auto& o = out.request.emplace();
    o.choice_count = Int64p(r.choice_count);
    o.encoding_formats = c.strings(r.encoding_formats);
    o.frequency_penalty = Floatp(r.frequency_penalty);
    o.max_tokens = Int64p(r.max_tokens);
    o.model = c.text(r.model);
    o.presence_penalty = Floatp(r.presence_penalty);
    o.seed = Int64p(r.seed);
    o.stop_sequences = c.strings(r.stop_sequences);
    o.stream = r.stream;
    o.temperature = Floatp(r.temperature);
    o.top_k = Floatp(r.top_k);
    o.top_p = Floatp(r.top_p);
  }
  if (g.response) {
    auto& o = out.response.emplace();
    o.finish_reasons = c.strings(g.response->finish_reasons);
    o.id = c.text(g.response->id);
    o.model = c.text(g.response->model);
    o.time_to_first_chunk = Floatp(g.response->time_to_first_chunk);
  }
  if (g.retrieval)
    out.retrieval =
        GenAIRetrievalInfo{c.field(g.retrieval->documents), c.text(g.retrieval->query_text)};
  out.system_instructions = c.field(g.system_instructions);
  if (g.token) out.token = GenAITokenInfo{c.text(g.token->type)};
  if (g.tool) {
    const auto& t = *g.tool;
    auto& o = out.tool.emplace();
    o.definitions = c.field(t.definitions);
    if (!t.description.empty()) o.description = CleanString(t.description, 4096, redact);
    o.name = c.text(t.name);
    o.type = c.text(t.type);
    if (t.call) {
      auto& call = o.call.emplace();
      call.arguments = c.field(t.call->arguments);
      call.id = c.text(t.call->id);
      call.result = SanitizeValue(t.call->result, redact, 4096);
    }
  }
  if (g.usage) {
    const auto& u = *g.usage;
    auto& o = out.usage.emplace();
    if (u.cache_creation)
      o.cache_creation =
          GenAIUsageCacheCreationInfo{Int64p(u.cache_creation->input_tokens),
                                      Int64p(u.cache_creation->ephemeral_1h_input_tokens)};
    if (u.cache_read) o.cache_read = GenAIUsageCacheReadInfo{Int64p(u.cache_read->input_tokens)};
    o.cost_usd = Floatp(u.cost_usd);
    o.input_tokens = Int64p(u.input_tokens);
    o.output_tokens = Int64p(u.output_tokens);
    if (u.reasoning) o.reasoning = GenAIUsageReasoningInfo{Int64p(u.reasoning->output_tokens)};
  }
  if (g.workflow) out.workflow = GenAIWorkflowInfo{c.text(g.workflow->name)};
  return out;
}

void SanitizeGenAIInPlace(GenAIInfo& g, bool redact, int cap) {
  // Member for member what SanitizeGenAI builds, so the result is the same:
  // texts cleaned, numbers brought into range, the derived texts that are
  // never written dropped.
  Clean c{redact, cap <= 0 ? 4096 : cap};
  if (g.agent) {
    c.in(g.agent->description);
    c.in(g.agent->id);
    c.in(g.agent->name);
    c.in(g.agent->version);
  }
  if (g.context) {
    g.context->used_tokens = Int64p(g.context->used_tokens);
    g.context->limit_tokens = Int64p(g.context->limit_tokens);
  }
  if (g.conversation) c.in(g.conversation->id);
  if (g.data_source) c.in(g.data_source->id);
  if (g.embeddings) g.embeddings->dimension_count = Int64p(g.embeddings->dimension_count);
  if (g.evaluation) {
    c.in(g.evaluation->explanation);
    c.in(g.evaluation->name);
    if (g.evaluation->score) {
      c.in(g.evaluation->score->label);
      g.evaluation->score->value = Floatp(g.evaluation->score->value);
    }
  }
  if (g.input) c.in(g.input->messages);
  if (g.operation) c.in(g.operation->name);
  if (g.output) {
    c.in(g.output->messages);
    c.in(g.output->type);
  }
  if (g.prompt) c.in(g.prompt->name);
  if (g.provider) c.in(g.provider->name);
  if (g.request) {
    auto& o = *g.request;
    o.choice_count = Int64p(o.choice_count);
    o.encoding_formats = c.strings(o.encoding_formats);
    o.frequency_penalty = Floatp(o.frequency_penalty);
    o.max_tokens = Int64p(o.max_tokens);
    c.in(o.model);
    o.presence_penalty = Floatp(o.presence_penalty);
    o.seed = Int64p(o.seed);
    o.stop_sequences = c.strings(o.stop_sequences);
    o.temperature = Floatp(o.temperature);
    o.top_k = Floatp(o.top_k);
    o.top_p = Floatp(o.top_p);
  }
  if (g.response) {
    auto& o = *g.response;
    o.finish_reasons = c.strings(o.finish_reasons);
    c.in(o.id);
    c.in(o.model);
    o.time_to_first_chunk = Floatp(o.time_to_first_chunk);
  }
  if (g.retrieval) {
    c.in(g.retrieval->documents);
    c.in(g.retrieval->query_text);
  }
  c.in(g.system_instructions);
  g.system_instructions_text.clear();
  if (g.token) c.in(g.token->type);
  if (g.tool) {
    auto& o = *g.tool;
    c.in(o.definitions);
    CleanStringInPlace(o.description, 4096, redact);
    c.in(o.name);
    c.in(o.type);
    if (o.call) {
      c.in(o.call->arguments);
      c.in(o.call->id);
      SanitizeValueInPlace(o.call->result, redact, 4096);
      o.call->result_text.clear();
      o.call->arguments_text.clear();
    }
  }
  if (g.usage) {
    auto& o = *g.usage;
    if (o.cache_creation) {
      o.cache_creation->input_tokens = Int64p(o.cache_creation->input_tokens);
      o.cache_creation->ephemeral_1h_input_tokens =
          Int64p(o.cache_creation->ephemeral_1h_input_tokens);
    }
    if (o.cache_read) o.cache_read->input_tokens = Int64p(o.cache_read->input_tokens);
    o.cost_usd = Floatp(o.cost_usd);
    o.input_tokens = Int64p(o.input_tokens);
    o.output_tokens = Int64p(o.output_tokens);
    if (o.reasoning) o.reasoning->output_tokens = Int64p(o.reasoning->output_tokens);
  }
  if (g.workflow) c.in(g.workflow->name);
}

}  // namespace wispen::morvellanobserve
