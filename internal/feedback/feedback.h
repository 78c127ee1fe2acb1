// Bug reports and feedback for the Wispen team, everything that touches
// neither the network nor the command line: the report kinds and their
// questions, reading and checking a draft, cleaning answers (secrets and the
// home directory), the environment block, report ids, the wire body and the
// review text. Answers that could hide text from the review are refused, not
// cleaned. Depends on the redaction engine and lib/ layers only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::feedback {

inline constexpr std::string_view kSchema = "wispen.feedback.v1";

// One question of a report kind.
struct Field {
  std::string Name;
  std::string Label;
  std::string Help;
  bool Required = false;
  int64_t MaxRunes = 0;
  bool SingleLine = false;
};

// The kinds in their fixed order ("bug", then "general").
const std::vector<std::string>& Kinds();
// A copy of the kind's fields in table order, or "kind must be bug or
// general".
Result<std::vector<Field>> Fields(std::string_view kind);

struct Answer {
  std::string Name;
  std::string Label;  // shown in the review only
  std::string Text;
};

struct EnvironmentEntry {
  std::string Key;
  std::string Value;
};

// What the CLI says about itself.
struct Environment {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string InstallMode;
  std::string InstallMethod;
  std::string InvokingAgent;
  std::string Endpoint;
  std::string Destination;
  std::string LogAccess;
  std::vector<std::string> Harnesses;
  std::string SignedIn;

  // The entries sorted by key, each value only when it is at most 200 bytes
  // of ASCII letters, digits and "._-+,:" (else the entry is left out);
  // harnesses sorted and joined with ",".
  std::vector<EnvironmentEntry> Entries() const;
};

// Everything wrong with a draft or an answer matches ErrDraft; the message
// is the problem alone.
inline constexpr errors::Sentinel ErrDraft{"draft error"};
Error DraftError(std::string message);

// A prepared report.
struct Report {
  std::string ReportID;
  std::string Kind;
  std::vector<Answer> Answers;  // the kind's field order, only those given
  std::vector<EnvironmentEntry> Environment;
  std::string SharedTrace;  // external id of an attached trace, or ""
  std::string SharedURL;    // shown in the review, never sent

  // The body of POST /v1/feedback: compact JSON, "shared_trace" only with a
  // trace.
  std::string Wire() const;
  // The plain-text review shown before sending.
  std::string Review() const;
};

// The kind and the answers exactly as written; every error is a draft error.
struct Draft {
  std::string Kind;
  std::map<std::string, std::string> Answers;
};
Result<Draft> ParseDraft(std::string_view bytes);

// Checks and cleans every answer and builds the report; an empty report id
// draws a random one.
Result<Report> Prepare(std::string_view kind, const std::map<std::string, std::string>& answers,
                       std::string_view home, const Environment& env, std::string report_id);

// A random version-4 id, or "make a report id: %w".
Result<std::string> NewReportID();
// The version-5-shaped id keyed by `key` over the report's content (not its
// id or link).
std::string ReportIDFor(std::string_view key, const Report& report);

// Internal steps, exposed for tests.
Status checkAnswer(const Field& field, std::string_view text);
bool hidesText(char32_t r);
// Byte index of the first character that could hide text, or -1.
int64_t hiddenTextAt(std::string_view text);
std::string cleanAnswer(std::string_view text, std::string_view home);
std::string scrubHome(std::string_view text, std::string_view home);
// The spellings the home directory is matched in, longest first, and
// whether they are matched ignoring ASCII case.
std::pair<std::vector<std::string>, bool> homeSpellings(std::string_view home);

}  // namespace wispen::feedback
