// The baseline's fixtures against the shell reader directly. Until the rule
// engine fills the parsed commands and the system instructions text itself,
// this test fills them on each event with a small filler of its own (the
// reader's commands, words, reads, socket redirects, stages and spans), so
// the pack's command rules and predicates are checked against what the shell
// reader really sees. The correlation rule's fixtures are checked here with a
// plain reading of a two-step, any-order session match (both steps on
// events of one session at most the window apart, or both on one event, as
// one command that is both steps), which is what the session step table
// computes for such a rule.
#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

bool Retained(const Event& ev) {
  return !ev.content || (ev.content->included && ev.content->retention != "metadata");
}

Event Filled(const Event& in) {
  Event ev = in;
  if (ev.command) {
    auto a = shellcmd::Read(ev.command->command);
    ev.command->parsed_incomplete = a.Incomplete;
    for (size_t i = 0; i < a.Commands.size(); ++i) {
      const auto& c = a.Commands[i];
      ParsedCommand p;
      p.name = c.Name();
      for (const auto& w : c.Argv) {
        p.argv.push_back(w.Known ? w.Text : "");
        p.argv_raw.push_back(w.Raw);
      }
      p.args = c.ArgsText();
      for (const auto& as : c.Env) p.env[as.Name] = as.Value.Text;
      if (i < a.FileReads.size())
        for (const auto& r : a.FileReads[i]) p.file_reads.push_back({r.Path, r.Via});
      if (i < a.SocketRedirects.size())
        for (const auto& s : a.SocketRedirects[i]) p.socket_redirects.push_back({s.Path, s.Op});
      p.pipeline = c.Pipeline;
      p.stage = c.Stage;
      if (i < a.EarlierStages.size())
        for (int k : a.EarlierStages[i]) p.earlier_stages.push_back(k);
      if (i < a.LaterStages.size())
        for (int k : a.LaterStages[i]) p.later_stages.push_back(k);
      p.nested = c.Nested;
      p.runs_read = c.RunsRead();
      if (i < a.Spans.size()) p.span = a.Spans[i];
      ev.command->parsed_commands.push_back(std::move(p));
    }
  }
  if (ev.gen_ai && Retained(ev)) {
    std::string text;
    const auto& si = ev.gen_ai->system_instructions;
    auto add = [&](const std::string& s) {
      if (!text.empty()) text += "\n";
      text += s;
    };
    if (si.is_string()) add(si.text());
    for (const auto& part : si.items()) {
      if (part.is_string()) add(part.text());
      const auto* type = part.Find("type");
      const auto* content = part.Find("content");
      if (type && type->text() == "text" && content) add(content->text());
    }
    ev.gen_ai->system_instructions_text = text;
  }
  return ev;
}

std::shared_ptr<const threatrules::HostRecord> FilledRecord(const Event& ev) {
  return threatrules::EventRecord(std::make_shared<const Event>(Filled(ev)));
}

int64_t Seconds(const std::string& ts) {
  // "2026-03-01T10:MM:SSZ", the fixtures' own form.
  return std::stoll(ts.substr(14, 2)) * 60 + std::stoll(ts.substr(17, 2));
}

// The verdict of a two-step any-order correlation rule over the events.
std::string TwoStepAnyOrder(const threatrules::CompiledRule& cr, const std::vector<Event>& events) {
  const int64_t window = cr.window() / 1000000000;
  std::vector<std::vector<bool>> hits(2, std::vector<bool>(events.size()));
  for (size_t s = 0; s < 2; ++s)
    for (size_t i = 0; i < events.size(); ++i) {
      auto got = threatrules::EvalAlone(*cr.steps()[s], events[i]);
      hits[s][i] = got && *got;
    }
  for (size_t i = 0; i < events.size(); ++i)
    for (size_t j = 0; j < events.size(); ++j) {
      if (!hits[0][i] || !hits[1][j]) continue;
      std::string si = events[i].session ? events[i].session->id : "";
      std::string sj = events[j].session ? events[j].session->id : "";
      if (si != sj) continue;
      if (std::abs(Seconds(events[i].timestamp) - Seconds(events[j].timestamp)) <= window) return "match";
    }
  return "no_match";
}

TEST(BaselineStandIn, EveryFixturePassesWithTheShellReader) {
  testutil::Override guard{threatrules::ScanEventRecord, FilledRecord};
  auto rules = Baseline();
  ASSERT_TRUE(rules) << rules.error().Message();
  for (const auto& r : *rules) {
    auto cr = threatrules::Compile(r);
    ASSERT_TRUE(cr) << r->id << ": " << cr.error().Message();
    if (r->correlation) {
      ASSERT_TRUE(cr->any_order());
      ASSERT_EQ(cr->steps().size(), 2u);
      // Steps of one condition would need two events; the reading below
      // lets the two share one.
      ASSERT_NE(r->correlation->steps[0].match, r->correlation->steps[1].match);
    }
    for (const auto& f : r->tests) {
      Result<std::string> got = r->correlation ? Result<std::string>(TwoStepAnyOrder(*cr, f.events))
                                               : cr->Evaluate(f.events);
      EXPECT_TRUE(got && *got == f.verdict)
          << "rule " << r->id << "/" << f.name << ": expected " << f.verdict << ", got "
          << (got ? *got : "error: " + got.error().Message());
    }
  }
  const auto* defs = threatrules::DefinitionsOf(rules->front()->lib.get());
  ASSERT_NE(defs, nullptr);
  for (const auto& res : defs->Check()) EXPECT_TRUE(res.OK()) << res.String();
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
