// Trace evaluation: the two providers, the rubric and its hash, the
// projection of a trace, the evaluator request and answer, and the record
// an evaluation yields.
#include "internal/learning/evaluate.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "internal/intelapi/intelapi.h"
#include "internal/learning/evaluate_json.h"
#include "internal/learning/learning_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::learning {

namespace {

struct Provider {
  std::string_view id;
  std::string_view label;
  std::string_view model;
};

// In the order messages list them.
constexpr Provider kProviders[] = {
    {"jev", "Jev", "jev-latest"},
    {"subq", "SubQ", "subq-snap-preview"},
};

std::string_view providerEndpoint(std::string_view id) {
  return id == "subq" ? SubQDefaultEndpoint() : JevDefaultEndpoint();
}

constexpr int kHeadEvents = 40;
constexpr int kTailEvents = 40;
constexpr size_t kErrorBodyCodePoints = 300;

using detail::trimmed;

// Every run of white space one blank, none at either end.
std::string oneLine(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::DecodeRune(text, i);
    if (unicode::IsSpace(d.rune)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

ProjectedEvent projectEvent(const mo::TraceEventV1& e) {
  ProjectedEvent p;
  p.Number = e.number;
  p.Type = e.type;
  p.Action = e.action;
  p.Title = cleanText(e.title);
  p.Summary = cleanText(e.summary);
  if (e.content) p.Content = cleanText(e.content->text);
  if (p.Content.empty() && e.command) p.Content = cleanText(e.command->command);
  return p;
}

std::map<std::string, JevQuestion> jevQuestions() {
  std::map<std::string, JevQuestion> out;
  for (const auto& q : Rubric()) {
    out[q.id] = JevQuestion{"noul", q.prompt,
                            {{"true", "The trace satisfies this criterion."},
                             {"false", "The trace does not satisfy this criterion."}}};
  }
  return out;
}

mo::LearningEvaluationV1 baseEvaluation(const EvaluatorOptions& options,
                                        const EvaluationInput& input) {
  mo::LearningEvaluationV1 e;
  e.schema_version = std::string(kSchemaVersion);
  e.status = "completed";
  e.rubric_version = std::string(kRubricVersion);
  e.created_at = nowString();
  e.updated_at = e.created_at;
  e.project = input.Project;
  const mo::TraceSummaryV1& t = input.Trace.trace;
  e.trace.id = t.id;
  e.trace.title = t.title;
  e.trace.harness = t.harness;
  e.trace.session = t.session;
  e.trace.repository = t.repository;
  e.trace.event_ids.reserve(input.Trace.events.size());
  for (const auto& ev : input.Trace.events) e.trace.event_ids.push_back(ev.id);
  e.rubric_hash = RubricHash();
  e.evaluator = evaluatorName(options);
  e.evaluator_model = modelName(options);
  e.dry_run = input.DryRun;
  e.cost_estimate_usd = costPerTrace(options);
  e.questions = Rubric();
  return e;
}

std::chrono::milliseconds requestTimeout(const EvaluatorOptions& options) {
  if (options.Timeout <= std::chrono::nanoseconds(0)) return std::chrono::seconds(10);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.Timeout);
  return std::max(ms, std::chrono::milliseconds(1));
}

Result<JevResponse> callEvaluator(const context::Context& ctx, const EvaluatorOptions& options,
                                  const Projection& projection) {
  const std::string label = providerLabel(options.Provider);
  if (auto st = checkEvaluatorEndpoint(label, options.Endpoint); !st) return st.error();
  auto url = http::ParseUrl(options.Endpoint);
  if (!url) return url.error();
  const std::chrono::milliseconds timeout = requestTimeout(options);
  context::Context call = context::Context::WithTimeout(ctx, timeout);
  http::Request req;
  req.url = *url;
  req.body = EncodeEvaluatorRequest(options, projection);
  req.content_type = "application/json";
  if (!options.APIKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + options.APIKey);
  req.timeout = timeout;
  // The bearer key and the trace go to the endpoint named and nowhere else.
  req.follow_redirects = false;
  req.body_limit = kMaxEvaluatorAnswerBytes;
  req.canceled = [call] { return call.Done(); };
  auto res = http::Post(req);
  if (!res) {
    if (auto st = call.Err(); !st) return st.error();
    return res.error();
  }
  if (res->status < 200 || res->status > 299) {
    return errors::Errorf("{} endpoint returned {}: {}", label, http::StatusText(*res),
                          evaluatorErrorBody(res->body, options.APIKey));
  }
  return DecodeEvaluatorAnswer(res->body);
}

}  // namespace

// ---- Providers ----

std::string NormalizeProvider(std::string_view name) {
  std::string out = trimmed(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out.empty() ? "jev" : out;
}

Result<std::pair<std::string, std::string>> ProviderDefaults(std::string_view name) {
  const std::string id = NormalizeProvider(name);
  std::string valid;
  for (const Provider& p : kProviders) {
    if (p.id == id) return std::pair{std::string(providerEndpoint(p.id)), std::string(p.model)};
    if (!valid.empty()) valid += ", ";
    valid += p.id;
  }
  return errors::Errorf("unknown evaluator {} (want one of {})", textquote::Quote(name), valid);
}

std::string providerLabel(std::string_view name) {
  return NormalizeProvider(name) == "subq" ? "SubQ" : "Jev";
}

namespace {
std::pair<std::string, std::string> providerDefaultsOrJev(const EvaluatorOptions& options) {
  auto d = ProviderDefaults(options.Provider);
  if (d) return *d;
  return {std::string(JevDefaultEndpoint()), std::string(kProviders[0].model)};
}
}  // namespace

std::string defaultEndpoint(const EvaluatorOptions& options) {
  return providerDefaultsOrJev(options).first;
}

std::string modelName(const EvaluatorOptions& options) {
  std::string m = trimmed(options.Model);
  return m.empty() ? providerDefaultsOrJev(options).second : m;
}

std::string evaluatorName(const EvaluatorOptions& options) {
  return NormalizeProvider(options.Provider) + ":" +
         (options.Endpoint.empty() ? defaultEndpoint(options) : options.Endpoint);
}

double costPerTrace(const EvaluatorOptions& options) {
  return options.CostPerTraceUSD > 0 ? options.CostPerTraceUSD : kDefaultCostPerTraceUSD;
}

// ---- Rubric ----

const std::vector<mo::LearningEvaluationQuestionV1>& Rubric() {
  static const std::vector<mo::LearningEvaluationQuestionV1> rubric = {
      {"task_success", "Did the trace complete the user's engineering task successfully?", 0, 0,
       ""},
      {"reusable_correction",
       "Does the trace contain a correction or debugging pattern that future agents should reuse?",
       0, 0, ""},
      {"evidence_supported", "Is the reusable lesson supported by concrete events in the trace?",
       0, 0, ""},
  };
  return rubric;
}

std::string RubricHash() {
  static const std::string hash = "sha256:" + crypto::Sha256Hex(json::Marshal(Rubric()));
  return hash;
}

// ---- Projection ----

std::string cleanText(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  if (t.empty()) return "";
  return mo::CleanString(t, kProjectionTextBytes, true);
}

Projection BuildProjection(const mo::TraceShowResultV1& trace) {
  Projection p;
  p.TraceID = trace.trace.id;
  p.Title = trace.trace.title;
  p.Harness = trace.trace.harness.name;
  if (trace.trace.repository) {
    p.Repository = firstNonEmpty({trace.trace.repository->remote_url, trace.trace.repository->path});
  }
  for (const auto& q : Rubric()) p.Questions.push_back({q.id, q.prompt});
  const auto& events = trace.events;
  if (events.empty()) return p;
  std::vector<ProjectedEvent> out;
  const size_t n = events.size();
  if (n > static_cast<size_t>(kHeadEvents + kTailEvents)) {
    out.reserve(kHeadEvents + kTailEvents + 1);
    for (size_t i = 0; i < kHeadEvents; ++i) out.push_back(projectEvent(events[i]));
    mo::TraceEventV1 marker;
    marker.type = "omitted";
    marker.summary = fmt::format("{} events omitted from the middle of this trace",
                                 n - kHeadEvents - kTailEvents);
    out.push_back(projectEvent(marker));
    for (size_t i = n - kTailEvents; i < n; ++i) out.push_back(projectEvent(events[i]));
  } else {
    out.reserve(n);
    for (const auto& e : events) out.push_back(projectEvent(e));
  }
  p.Events = std::move(out);
  return p;
}

std::string EncodeEvaluatorRequest(const EvaluatorOptions& options, const Projection& projection) {
  JevRequest req;
  req.Model = modelName(options);
  req.State.RubricHash = RubricHash();
  req.State.RubricVersion = std::string(kRubricVersion);
  req.State.Trace = projection;
  req.Questions = jevQuestions();
  return json::Marshal(req);
}

// ---- Answers ----

Result<JevResponse> DecodeEvaluatorAnswer(std::string_view body) {
  JevResponse r;
  if (auto st = json::Unmarshal(body, r); !st) return st.error();
  return r;
}

std::vector<mo::LearningEvaluationQuestionV1> questionsFromJevAnswers(
    const std::map<std::string, JevAnswer>& answers) {
  std::vector<mo::LearningEvaluationQuestionV1> out;
  for (const auto& q : Rubric()) {
    auto it = answers.find(q.id);
    if (it == answers.end()) continue;
    const JevAnswer& a = it->second;
    mo::LearningEvaluationQuestionV1 r{q.id, q.prompt, 0, a.Confidence, ""};
    if (a.Noul) {
      r.probability = *a.Noul;
    } else if (a.Probability) {
      r.probability = *a.Probability;
    } else if (a.Score) {
      r.probability = *a.Score;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<mo::LearningEvaluationQuestionV1> normalizeQuestionResults(
    const std::vector<mo::LearningEvaluationQuestionV1>& results) {
  std::map<std::string, const mo::LearningEvaluationQuestionV1*> by_id;
  for (const auto& r : results) by_id[r.id] = &r;
  std::vector<mo::LearningEvaluationQuestionV1> out;
  for (const auto& q : Rubric()) {
    mo::LearningEvaluationQuestionV1 r;
    if (auto it = by_id.find(q.id); it != by_id.end()) r = *it->second;
    if (r.id.empty()) r.id = q.id;
    if (r.prompt.empty()) r.prompt = q.prompt;
    r.probability = std::clamp(r.probability, 0.0, 1.0);
    r.reason = cleanText(oneLine(QuestionReason(r)));
    out.push_back(std::move(r));
  }
  return out;
}

double evaluationScore(const std::vector<mo::LearningEvaluationQuestionV1>& questions) {
  if (questions.empty()) return 0;
  double sum = 0;
  for (const auto& q : questions) sum += q.probability;
  return sum / static_cast<double>(questions.size());
}

// ---- Safety of the exchange ----

Status checkEvaluatorEndpoint(std::string_view label, std::string_view endpoint) {
  auto url = http::ParseUrl(endpoint);
  if (url && url->scheme == "https") return {};
  if (url && url->scheme == "http" && http::IsLoopbackHost(url->host)) return {};
  return errors::Errorf(
      "{} endpoint {} must use https (plain http is allowed only for loopback hosts)", label,
      textquote::Quote(endpoint));
}

std::string evaluatorErrorBody(std::string_view body, std::string_view api_key) {
  std::string text(sys::TrimSpace(body));
  if (!api_key.empty()) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(api_key, pos)) != std::string::npos;
         pos = hit + api_key.size()) {
      out.append(text, pos, hit - pos);
      out += "[REDACTED]";
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return intelapi::clipLine(text, kErrorBodyCodePoints);
}

// ---- Evaluate and Preview ----

std::pair<mo::LearningEvaluationV1, Status> Evaluate(const context::Context& ctx,
                                                     EvaluatorOptions options,
                                                     const EvaluationInput& input) {
  const Projection projection = BuildProjection(input.Trace);
  mo::LearningEvaluationV1 record = baseEvaluation(options, input);
  Status failure;
  auto finish = [&] {
    record.id = EvaluationID(record.project.id, record.trace.id, record.rubric_hash);
    return std::pair{std::move(record), std::move(failure)};
  };
  if (input.DryRun) {
    record.status = "dry_run";
    record.cost_estimate_usd = costPerTrace(options);
    return finish();
  }
  if (sys::TrimSpace(options.Endpoint).empty()) options.Endpoint = defaultEndpoint(options);
  auto answer = callEvaluator(ctx, options, projection);
  auto fail = [&](Error err) {
    record.status = "failed";
    record.error = err.Message();
    failure = std::move(err);
    return finish();
  };
  if (!answer) return fail(answer.error());
  std::vector<mo::LearningEvaluationQuestionV1> results = questionsFromJevAnswers(answer->Answers);
  if (results.empty()) results = answer->Questions;
  if (results.empty()) results = answer->Results;
  if (results.empty()) {
    return fail(errors::Errorf("{} response did not include answers, questions, or results",
                               providerLabel(options.Provider)));
  }
  record.questions = normalizeQuestionResults(results);
  record.score = evaluationScore(record.questions);
  if (answer->Score) record.score = *answer->Score;
  if (!answer->Model.empty()) record.evaluator_model = answer->Model;
  if (answer->Usage) {
    record.usage = answer->Usage;
    if (answer->Usage->cost_usd > 0) record.cost_estimate_usd = answer->Usage->cost_usd;
  }
  if (answer->CostEstimateUSD) record.cost_estimate_usd = *answer->CostEstimateUSD;
  record.status = "completed";
  return finish();
}

EvaluationPreview Preview(const EvaluationInput& input, const EvaluatorOptions& options) {
  EvaluationPreview p;
  p.TraceID = input.Trace.trace.id;
  p.Title = input.Trace.trace.title;
  p.EventCount = input.Trace.range.total_events;
  p.EstimatedCalls = 1;
  p.EstimatedCostUSD = costPerTrace(options);
  p.Reason = "explicit evaluation command; hooks and collectors do not call " +
             providerLabel(options.Provider);
  p.Project = input.Project;
  return p;
}

}  // namespace wispen::learning
