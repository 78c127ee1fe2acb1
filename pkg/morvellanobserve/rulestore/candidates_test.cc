#include "pkg/morvellanobserve/rulestore/candidates.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve::rulestore {
namespace {

TEST(Candidates, NamesStoresAndSuffixes) {
  StoreLookup aws = [](std::string_view p) { return p.ends_with("/.aws/credentials"); };
  std::vector<std::string> paths{
      "/home/u/.aws/credentials",  // a store knows it
      "infra/prod.tfvars",
      "pkg/secrets_test.go",  // not a credential by extension
      "docs/api_key.md",
      "/home/u/.ssh/id_ed25519",
      "/home/u/.ssh/id_ed25519.pub",
      "config/Token.JSON",
      "another/token.json:10",
      "another/token.json:20-30",  // the same path once its suffix is gone
      ".env.local",
      "",
  };
  auto got = Candidates(paths, {aws});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "token.json");
  EXPECT_EQ(got[0].reads, 2);
  EXPECT_EQ(got[0].example, "config/Token.JSON");
  EXPECT_EQ(got[1].name, "id_ed25519");
  EXPECT_EQ(got[2].name, "prod.tfvars");
}

TEST(Candidates, PathsReadByAnEvent) {
  Event read;
  read.event.action = "file.read";
  read.file.emplace();
  read.file->path = "/etc/secret.pem";
  EXPECT_EQ(PathsReadBy(read), std::vector<std::string>{"/etc/secret.pem"});

  Event cmd;
  cmd.event.action = "file.read";  // no file record: falls through to the command
  cmd.command.emplace();
  cmd.command->command = "cat .env.local";
  EXPECT_EQ(PathsReadBy(cmd), std::vector<std::string>{".env.local"});
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
