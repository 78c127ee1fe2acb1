#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/share/follow.h"

namespace wispen::share {
namespace {

// A scripted session for the loop: what each pass finds (the last one
// repeats), how each upload ends, and what the loop did.
struct ScriptedFollow {
  struct Pass {
    std::string key;
    bool ended = false;
    std::string read_error;  // "" reads fine
    std::string pass_error;  // "" passes fine
    bool nothing_yet = false;
  };
  static Pass Key(std::string key, bool ended = false) {
    return {std::move(key), ended, "", "", false};
  }
  static Pass ReadFails(std::string key, std::string error) {
    return {std::move(key), false, std::move(error), "", false};
  }
  static Pass Fails(std::string error, bool nothing_yet) {
    return {"", false, "", std::move(error), nothing_yet};
  }
  std::vector<Pass> passes;
  std::vector<std::string> upload_errors;  // per upload, "" succeeds; then success
  bool secret_on_upload = false;           // the upload after the first finds secrets
  int wait_fails_after = 100;              // the wait fails from this call on
  context::Context ctx = context::Context::WithCancel(context::Context::Background());
  bool cancel_on_fail = true;  // a failing wait is an interrupt (else a plain failure)

  int pass_no = 0, uploads = 0, waits = 0;
  std::vector<std::string> log;  // "upload", "report first/final/ended", "warn ..."

  FollowSteps Steps() {
    FollowSteps s;
    s.reread = [this]() -> std::optional<Error> {
      const Pass& p = passes[std::min<size_t>(pass_no, passes.size() - 1)];
      if (p.read_error.empty()) return std::nullopt;
      return errors::New(p.read_error);
    };
    s.pass = [this] {
      const Pass& p = passes[std::min<size_t>(pass_no++, passes.size() - 1)];
      FollowPass out;
      out.ended = p.ended;
      if (!p.pass_error.empty()) {
        out.error = errors::New(p.pass_error);
        out.nothing_yet = p.nothing_yet;
      } else {
        out.key = p.key;
      }
      return out;
    };
    s.upload = [this](bool first, FollowShared& shared) -> Status {
      const size_t n = uploads++;
      log.push_back(first ? "upload first" : "upload");
      if (secret_on_upload && n > 0) return Error(ErrShareSecrets);
      if (n < upload_errors.size() && !upload_errors[n].empty()) {
        return errors::New(upload_errors[n]);
      }
      shared = {"https://t/1", static_cast<int64_t>(10 + n)};
      return {};
    };
    s.report = [this](bool first, bool final, bool ended) -> Status {
      log.push_back(std::string("report") + (first ? " first" : "") + (final ? " final" : "") +
                    (ended ? " ended" : ""));
      return {};
    };
    s.watch = [] { return std::vector<std::string>{"/log"}; };
    s.wait = [this](const context::Context&, std::chrono::nanoseconds d,
                    const std::vector<std::string>& watch) -> Status {
      EXPECT_EQ(d, std::chrono::seconds(2));
      EXPECT_EQ(watch, std::vector<std::string>{"/log"});
      if (++waits < wait_fails_after) return {};
      if (cancel_on_fail) ctx.Cancel();
      return errors::New("wait failed");
    };
    s.warn = [this](const std::string& line) { log.push_back("warn " + line); };
    return s;
  }

  Status Run() { return Follow(ctx, std::chrono::seconds(2), "qwen_code", "s-1", Steps()); }
};

TEST(ShareFollowLoop, UploadsWhatChangesUntilTheEndOrTheInterrupt) {
  using F = ScriptedFollow;
  struct Case {
    const char* name;
    ScriptedFollow script;
    std::string error;  // "" for success
    std::vector<std::string> log;
    int waits;
  };
  auto script = [](std::vector<ScriptedFollow::Pass> passes, int wait_fails_after = 100) {
    ScriptedFollow s;
    s.passes = std::move(passes);
    s.wait_fails_after = wait_fails_after;
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"ended at once",
                   script({F::Key("k1", true)}),
                   "",
                   {"upload first", "report first ended", "report final ended"},
                   0});
  cases.push_back({"live until interrupted: an unchanged pass uploads nothing",
                   script({F::Key("k1"), F::Key("k2"), F::Key("k2")}, 3),
                   "",
                   {"upload first", "report first", "upload", "report", "report final"},
                   3});
  cases.push_back({"ends once its last events are up",
                   script({F::Key("k1"), F::Key("k2", true)}),
                   "",
                   {"upload first", "report first", "upload", "report ended", "report final ended"},
                   1});
  cases.push_back({"nothing yet, then interrupted",
                   script({F::Fails("nothing here", true)}, 2),
                   "stopped before the session had anything to share",
                   {},
                   2});
  {
    ScriptedFollow s = script({F::Fails("nothing here", true)}, 1);
    s.cancel_on_fail = false;
    cases.push_back({"nothing yet, then the wait fails",
                     std::move(s),
                     "qwen_code session s-1 has nothing to share",
                     {},
                     1});
  }
  cases.push_back({"a pass failing before any upload is the error",
                   script({F::Fails("unreadable", false)}),
                   "unreadable",
                   {},
                   0});
  {
    // Read failures after an upload: one warning per text, and the fifth in
    // a row stops.
    ScriptedFollow s = script({F::Key("k1"), F::ReadFails("k1", "gone"), F::ReadFails("k1", "gone"),
                               F::ReadFails("k1", "moved"), F::ReadFails("k1", "gone"),
                               F::ReadFails("k1", "gone")});
    cases.push_back(
        {"five failed reads in a row",
         std::move(s),
         "stopped following: the session could not be read 5 times in a row (https://t/1 holds "
         "10 events): gone",
         {"upload first", "report first",
          "warn warning: could not read the session, retrying in "
          "2s: gone\n",
          "warn warning: could not read the session, retrying in 2s: moved\n",
          "warn warning: could not read the session, retrying in 2s: gone\n"},
         5});
  }
  {
    ScriptedFollow s = script({F::Key("k1")});
    s.upload_errors = {"refused"};
    cases.push_back(
        {"a failed first upload is the error", std::move(s), "refused", {"upload first"}, 0});
  }
  {
    // A later upload that fails is tried again at the next pass.
    ScriptedFollow s = script({F::Key("k1"), F::Key("k2"), F::Key("k2")}, 3);
    s.upload_errors = {"", "busy"};
    cases.push_back({"a failed later upload is retried",
                     std::move(s),
                     "",
                     {"upload first", "report first", "upload",
                      "warn warning: upload failed, retrying in 2s: busy\n", "upload", "report",
                      "report final"},
                     3});
  }
  {
    ScriptedFollow s = script({F::Key("k1"), F::Key("k2")});
    s.secret_on_upload = true;
    cases.push_back({"secrets in a later upload stop it",
                     std::move(s),
                     std::string(ErrShareSecrets.text),
                     {"upload first", "report first", "upload"},
                     1});
  }
  {
    // The session ended but its last events never go up: four attempts.
    ScriptedFollow s = script({F::Key("k1"), F::Key("k2", true)});
    s.upload_errors = {"", "down", "down", "down", "down"};
    const std::string warn = "warn warning: upload failed, retrying in 2s: down\n";
    cases.push_back({"ended, last events never uploaded",
                     std::move(s),
                     "the session ended, but its last events were not uploaded after 4 attempts "
                     "(https://t/1 holds 10 events): down",
                     {"upload first", "report first", "upload", warn, "upload", warn, "upload",
                      warn, "upload", warn},
                     4});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.script.Run();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(c.script.log, c.log);
    EXPECT_EQ(c.script.waits, c.waits);
  }
}

}  // namespace
}  // namespace wispen::share
