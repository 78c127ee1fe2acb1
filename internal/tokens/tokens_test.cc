#include "internal/tokens/tokens.h"

#include <gtest/gtest.h>

namespace wispen::tokens {
namespace {

using morvellanobserve::Event;

Event Live(std::string method, std::string session, std::string ts) {
  Event e;
  e.timestamp = std::move(ts);
  e.endpoint.hostname = " Host-A ";
  e.harness.name = "codex-desktop";
  e.harness.collection_method = std::move(method);
  e.session = morvellanobserve::SessionInfo{std::move(session), ""};
  return e;
}

TEST(LiveCaptureKeyTest, KeysOnlyLiveCapturesWithSessionAndTime) {
  const std::string ts = "2025-01-01T10:00:01Z";
  struct Case {
    Event event;
    bool ok;
    std::string key;
  } cases[] = {
      {Live(" Hook ", " S1 ", ts), true, std::string("host-a\0codex_cli\0s1\0hook", 24)},
      {Live("otlp", "s1", ts), true, std::string("host-a\0codex_cli\0s1\0otlp", 24)},
      {Live("gateway", "s1", ts), true, std::string("host-a\0codex_cli\0s1\0gateway", 27)},
      {Live("poll", "s1", ts), false, ""},
      {Live("", "s1", ts), false, ""},
      {Live("hook", "  ", ts), false, ""},
      {Live("hook", "s1", "yesterday"), false, ""},
      {Live("hook", "s1", "0001-01-01T00:00:00Z"), false, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    LiveCapture got;
    EXPECT_EQ(LiveCaptureKey(cases[i].event, got), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(got.key, cases[i].key) << i;
      EXPECT_EQ(got.at.unix_seconds, 1735725601) << i;
    }
  }
  Event no_session = Live("hook", "s1", ts);
  no_session.session.reset();
  LiveCapture got;
  EXPECT_FALSE(LiveCaptureKey(no_session, got));
}

}  // namespace
}  // namespace wispen::tokens
