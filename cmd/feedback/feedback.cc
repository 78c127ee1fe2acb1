// `feedback schema|send`: the report's questions, reading and checking the
// draft, the review and the POST to the feedback API. The attached share is
// in attach.cc, the environment block and the report-id key in environment.cc.
#include "cmd/feedback/feedback.h"
#include "cmd/feedback/feedback_detail.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <istream>

#include "cmd/handoff/handoff.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/share/share.h"
#include "cmd/version.h"
#include "internal/account/feedback.h"
#include "internal/account/share.h"
#include "internal/runtimelog/config/config.h"
#include "internal/onboarding/signup.h"
#include "internal/telemetry/telemetry.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace fb = feedback;

namespace feedbackcmd {

bool sameAPIBase(std::string_view a, std::string_view b) { return account::sameBaseURL(a, b); }

}  // namespace feedbackcmd

namespace {

using feedbackcmd::feedbackShare;
using feedbackcmd::prepareFeedbackShare;
using feedbackcmd::sameAPIBase;
using feedbackcmd::uploadFeedbackShare;

constexpr size_t kDraftLimit = 256 * 1024;

bool TelemetryOff() {
  return telemetry::OptedOut([](std::string_view n) { return feedbackEnv(n); });
}

Error TelemetryOffError() {
  return errors::Errorf(
      "feedback is not sent while telemetry is turned off ({} or {}); open an issue at {} instead",
      "WISPEN_TELEMETRY", "DO_NOT_TRACK", account::IssueTrackerURL());
}

std::string DraftName(const std::string& path) {
  return path == "-" ? std::string("from standard input") : path;
}

Result<std::string> readFeedbackDraft(const std::string& path) {
  std::string bytes;
  if (path == "-") {
    std::istream& in = feedbackInput();
    char buf[8192];
    while (bytes.size() <= kDraftLimit && in.read(buf, sizeof buf), in.gcount() > 0) {
      bytes.append(buf, static_cast<size_t>(in.gcount()));
    }
  } else {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) return errors::Wrap(sys::ErrnoError(ec.value(), "stat", path), "read draft");
    if (!fs::is_regular_file(st)) {
      return errors::Errorf("read draft: {} is not a regular file", path);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errors::Wrap(sys::ErrnoError(errno, "open", path), "read draft");
    char buf[8192];
    while (bytes.size() <= kDraftLimit) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return errors::Wrap(sys::ErrnoError(e, "read", path), "read draft");
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (bytes.size() > kDraftLimit) {
    return errors::Errorf("draft {} is larger than {} KiB", DraftName(path), kDraftLimit / 1024);
  }
  return bytes;
}

bool feedbackAsk(cli::Writer& out, std::istream& in, std::string_view question) {
  out.Write(std::string(question) + " [y/N] ");
  std::string line;
  if (!std::getline(in, line) && line.empty()) return false;
  std::string a(sys::TrimSpace(line));
  for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return a == "y" || a == "yes";
}


Status runFeedbackSchema(cli::Command& c) {
  const std::string kind = handoffStringFlag(c, "kind");
  std::vector<std::string> kinds = fb::Kinds();
  if (c.LookupFlag("kind")->changed) {
    if (auto f = fb::Fields(kind); !f) return f.error();
    kinds = {kind};
  }
  cli::Writer& out = c.OutOrStdout();
  if (handoffBoolFlag(c, "json")) {
    json::Value list = json::Value::Array();
    for (const std::string& k : kinds) {
      json::Value fields = json::Value::Array();
      const auto table = fb::Fields(k);
      for (const fb::Field& f : *table) {
        json::Value v = json::Value::Object();
        v.Set("name", json::Value::String(f.Name));
        v.Set("label", json::Value::String(f.Label));
        v.Set("help", json::Value::String(f.Help));
        v.Set("required", json::Value::Bool(f.Required));
        v.Set("max_chars", json::Value::Int(f.MaxRunes));
        v.Set("single_line", json::Value::Bool(f.SingleLine));
        fields.mutable_items().push_back(std::move(v));
      }
      json::Value entry = json::Value::Object();
      entry.Set("kind", json::Value::String(k));
      entry.Set("fields", std::move(fields));
      list.mutable_items().push_back(std::move(entry));
    }
    json::Value doc = json::Value::Object();
    doc.Set("schema", json::Value::String(std::string(fb::kSchema)));
    doc.Set("kinds", std::move(list));
    return writeIndentedJSON(out, doc);
  }
  out.Write(
      "A draft is one JSON object: {\"kind\": \"<kind>\", \"<field>\": \"<answer>\", ...}.\n");
  for (const std::string& k : kinds) {
    out.Write(fmt::format("\nkind {}\n", textquote::Quote(k)));
    const auto table = fb::Fields(k);
    for (const fb::Field& f : *table) {
      std::string limit = fmt::format("at most {} characters", f.MaxRunes);
      if (f.SingleLine) limit += ", one line";
      out.Write(fmt::format("  {:<9} {} ({}, {})\n            {}\n", f.Name, f.Label,
                            f.Required ? "required" : "optional", limit, f.Help));
    }
  }
  return {};
}

Status runFeedbackSend(cli::Command& c) {
  const bool print = handoffBoolFlag(c, "print");
  const bool yes = handoffBoolFlag(c, "yes");
  const bool json_out = handoffBoolFlag(c, "json");
  const bool attach = handoffBoolFlag(c, "attach-share");
  const bool telemetry_off = TelemetryOff();
  if (telemetry_off && !print) return TelemetryOffError();
  if (print && yes) return errors::New("--print sends nothing; drop --print to send with --yes");
  if (!attach &&
      (c.LookupFlag("share-session")->changed || c.LookupFlag("share-harness")->changed)) {
    return errors::New("--share-session and --share-harness go with --attach-share");
  }
  const std::string path = handoffStringFlag(c, "file");
  auto bytes = readFeedbackDraft(path);
  if (!bytes) return bytes.error();
  auto draft = fb::ParseDraft(*bytes);
  if (!draft) return errors::Wrap(draft.error(), "draft {}", DraftName(path));
  auto sender = account::ResolveFeedbackSender(
      handoffStringFlag(c, "auth-url"), handoffBoolFlag(c, "anonymous"), feedbackLoadSession,
      [](std::string_view n) { return feedbackEnv(n); }, feedbackNow());
  if (!sender) return sender.error();
  fb::Environment env = currentFeedbackEnvironment();
  env.SignedIn = sender->Signed() ? "yes" : "no";
  const std::string home = feedbackHome();
  auto report = fb::Prepare(draft->Kind, draft->Answers, home, env, "");
  if (!report) return errors::Wrap(report.error(), "draft {}", DraftName(path));
  std::optional<feedbackShare> share;
  if (attach) {
    auto prepared = prepareFeedbackShare(c, *sender);
    if (!prepared) return prepared.error();
    share = std::move(*prepared);
    report->SharedTrace = share->payload.external_id;
  }
  if (auto key = feedbackReportIDKey(home); key) {
    report->ReportID = fb::ReportIDFor(*key, *report);
  } else {
    c.ErrOrStderr().Write(
        fmt::format("warning: {}; this report gets a one-time id\n", key.error().Message()));
  }
  std::string wire = report->Wire();
  const std::string destination = sender->APIBase + "/v1/feedback";
  const std::string phrase = sender->Signed()
                                 ? "Wispen sign-in " + sender->User.Email
                                 : "an anonymous report (" + sender->AnonymousReason + ")";
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  if (print) {
    if (json_out) {
      auto payload_value = json::Parse(wire);
      if (!payload_value) return payload_value.error();
      json::Value doc = json::Value::Object();
      doc.Set("destination", json::Value::String(destination));
      doc.Set("sender", json::Value::String(sender->String()));
      if (!sender->AnonymousReason.empty()) {
        doc.Set("anonymous_reason", json::Value::String(sender->AnonymousReason));
      }
      doc.Set("review", json::Value::String(report->Review()));
      doc.Set("payload", std::move(*payload_value));
      if (share) doc.Set("share", share->summary());
      return writeIndentedJSON(out, doc);
    }
    out.Write(report->Review());
    if (share) {
      out.Write(fmt::format(
          "\nWould first share {} to {} and link it to the report. The send shares the session "
          "as it is then, which includes anything recorded after this review.\n",
          share->describe(), share->client->apiBase()));
    }
    out.Write(fmt::format("\nWould be sent to {} as {}.\n", destination, phrase));
    if (telemetry_off) {
      out.Write(fmt::format(
          "Telemetry is turned off, so this report will not be sent; open an issue at {} "
          "instead.\n",
          account::IssueTrackerURL()));
    } else {
      out.Write("Nothing was sent.\n");
    }
    return {};
  }
  if (!yes) {
    if (path == "-" || !feedbackStdinTerminal() ||
        onboarding::IsCIEnvironment([](const char* n) { return feedbackEnv(n); })) {
      return errors::New(
          "nothing was sent: show the report with --print, and once the person approves it, "
          "send it with --yes");
    }
    err.Write(report->Review());
    std::istream& in = feedbackInput();
    if (share) {
      err.Write("\n");
      if (!feedbackAsk(err, in,
                       fmt::format("Share {} to {} so the report can link it? Anyone with the "
                                   "link can open a new trace.",
                                   share->describe(), share->client->apiBase()))) {
        return errors::New("not sent: drop --attach-share to send the report without the session");
      }
    }
    err.Write("\n");
    if (!feedbackAsk(err, in, fmt::format("Send this report to {} as {}?", destination, phrase))) {
      return errors::New("not sent");
    }
  }
  std::string shared_url;
  if (share) {
    auto uploaded = uploadFeedbackShare(c, *share);
    if (!uploaded) return uploaded.error();
    report->SharedTrace = uploaded->first;
    report->SharedURL = uploaded->second;
    shared_url = uploaded->second;
    wire = report->Wire();
  }
  auto result =
      account::SendFeedback(context::Context::Background(), wire, feedbackHTTPClient(), *sender);
  if (!result) return result.error();
  if (json_out) {
    json::Value doc = json::Value::Object();
    doc.Set("id", json::Value::String(result->ID));
    doc.Set("report_id", json::Value::String(report->ReportID));
    doc.Set("attributed", json::Value::Bool(result->Attributed));
    doc.Set("duplicate", json::Value::Bool(result->Duplicate));
    if (!shared_url.empty()) doc.Set("shared_url", json::Value::String(shared_url));
    return writeIndentedJSON(out, doc);
  }
  if (!shared_url.empty()) out.Write("Shared the session: " + shared_url + "\n");
  if (result->Duplicate) {
    out.Write(
        fmt::format("Wispen already has this report ({}); it was not stored twice.\n", result->ID));
  } else if (result->Attributed) {
    out.Write(
        fmt::format("Sent report {}, signed as {}. Thank you.\n", result->ID, sender->User.Email));
  } else {
    out.Write(fmt::format("Sent report {} anonymously. Thank you.\n", result->ID));
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewFeedbackCommand() {
  const std::string site(account::SiteHostName());
  auto group =
      std::make_unique<cli::Command>("feedback", "Send the Wispen team a bug report or feedback");
  group->long_help =
      "Send the Wispen team a bug report or feedback.\n"
      "\n"
      "A coding agent usually drafts the report with you: it writes the answers to a JSON file\n"
      "(`wispen feedback schema` lists the questions), shows exactly what will be sent with\n"
      "`wispen feedback send --file <draft> --print`, and sends it with --yes once you agree.\n"
      "The CLI adds its version and a short environment block (never paths, host names or\n"
      "names), redacts secrets and your home directory from every answer, and posts the report\n"
      "to Wispen Cloud. Reports are anonymous unless you are signed in with `wispen login` and\n"
      "the sign-in allows sending feedback. WISPEN_TELEMETRY=0 and DO_NOT_TRACK turn sending\n"
      "off; then a GitHub issue (" +
      std::string(account::IssueTrackerURL()) + ") is the way to report.";
  group->args = cli::NoArgs();

  auto schema = std::make_unique<cli::Command>("schema", "Print the questions a report answers");
  schema->args = cli::NoArgs();
  schema->silence_usage = true;
  schema->Flags().String("kind", 0, "", "Only this kind: bug or general");
  schema->Flags().Bool("json", 0, false, "Print JSON");
  schema->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runFeedbackSchema(c);
  };

  auto send = std::make_unique<cli::Command>("send --file <draft.json>",
                                             "Review and send a drafted report");
  send->long_help =
      "Review and send a drafted report.\n"
      "\n"
      "The draft is one JSON object: \"kind\" (\"bug\" or \"general\") and that kind's answers\n"
      "by name. --print shows the exact report and sends nothing. --yes sends without asking,\n"
      "for an agent whose person has already approved what --print showed; without it, send\n"
      "asks at a terminal and refuses elsewhere.\n"
      "\n"
      "--attach-share first shares the agent session the report is about to " +
      site +
      ", as\n"
      "`wispen share` would (the session this command runs inside, or --share-session), and\n"
      "links the trace to the report; --print names the session and how many events it holds,\n"
      "and at a terminal sharing it is a question of its own. A new trace can be opened by\n"
      "anyone with its link; a session already shared keeps its visibility.";
  send->args = cli::NoArgs();
  send->silence_usage = true;
  send->Flags().String("file", 0, "", "The draft JSON file, or - for standard input");
  send->MarkFlagRequired("file");
  send->Flags().Bool("print", 0, false, "Show the exact report and send nothing");
  send->Flags().Bool("yes", 0, false,
                     "Send without asking (the person approved the report --print showed)");
  send->Flags().Bool("anonymous", 0, false, "Send without the Wispen sign-in");
  send->Flags().Bool("json", 0, false, "Print JSON");
  send->Flags().String("auth-url", 0, "",
                       "Wispen service to send to (defaults to WISPEN_AUTH_URL, then " +
                           std::string(account::DefaultBaseURL()) + ")");
  send->Flags().Bool("attach-share", 0, false,
                     "Share the agent session to " + site + " first and link it to the report");
  send->Flags().String(
      "share-session", 0, "",
      "With --attach-share, the session id (or a unique prefix) to share instead of the current "
      "one");
  send->Flags().String("share-harness", 0, "",
                       "With --attach-share, only sessions of this runtime");
  send->run = [](cli::Command& c, const std::vector<std::string>&) { return runFeedbackSend(c); };

  group->AddCommand(std::move(schema));
  group->AddCommand(std::move(send));
  return group;
}

}  // namespace wispen::cmd
