#include "runtimes/catalog/catalog.h"

#include <gtest/gtest.h>
#include <link.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtimes/catalog/catalog_detail.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::catalog {
namespace {

// Describe hands back each runtime's descriptor as written, texts and
// scalars alike, from any number of threads at once.
TEST(CatalogTest, DescribeGivesEachDescriptorAsWritten) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&mismatches, t] {
      for (size_t k = 0; k < kRuntimeCount; ++k) {
        const size_t i = (k + t * 5) % kRuntimeCount;
        if (!(Describe(static_cast<Runtime>(i)) == kDescriptors[i])) ++mismatches[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  for (size_t i = 0; i < kRuntimeCount; ++i) {
    SCOPED_TRACE(kDescriptors[i].id);
    const Descriptor& d = Describe(static_cast<Runtime>(i));
    EXPECT_TRUE(d == kDescriptors[i]);
    EXPECT_EQ(&d, &Describe(static_cast<Runtime>(i))) << "one descriptor per runtime";
    EXPECT_EQ(d.display_name, kDescriptors[i].display_name);
    EXPECT_EQ(d.aliases, kDescriptors[i].aliases);
    EXPECT_EQ(d.channels, kDescriptors[i].channels);
  }
}

// The flags of the segment of this (position-independent) program that
// holds `address`; -1 when none does.
int SegmentFlags(const void* address) {
  struct Query {
    uintptr_t address;
    int flags = -1;
    bool position_independent = false;
  } query{reinterpret_cast<uintptr_t>(address)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
        q->position_independent = info->dlpi_addr != 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q->address >= begin && q->address < begin + ph.p_memsz) {
            q->flags = static_cast<int>(ph.p_flags);
          }
        }
        return 1;
      },
      &query);
  EXPECT_TRUE(query.position_independent) << "the test program is not position-independent";
  return query.flags;
}

// The tables Describe builds descriptors from hold no pointer: they lie in
// read-only data, not in the data a start of the program relocates (which
// the linker places in a writable segment, made read-only after the
// relocations). A text member missing from the packed texts keeps its
// pointer and moves its table there.
TEST(CatalogTest, DescriptorTablesHoldNoPointer) {
  const int skeleton = SegmentFlags(detail::DescriptorSkeleton());
  ASSERT_NE(skeleton, -1);
  EXPECT_EQ(skeleton & PF_W, 0) << "the descriptors' scalars hold a relocated pointer";
  const int texts = SegmentFlags(detail::DescriptorTexts());
  ASSERT_NE(texts, -1);
  EXPECT_EQ(texts & PF_W, 0);
  EXPECT_GT(detail::DescriptorTextsSize(), 1000u);
}

TEST(CatalogTest, DescriptorsFollowTheListAndNameEachRuntimeOnce) {
  std::map<std::string, std::string> owner;  // alias -> id
  std::set<std::string> folders;
  size_t i = 0;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(static_cast<size_t>(d.runtime), i++) << "descriptors follow runtimes.def";
    EXPECT_FALSE(d.id.empty());
    EXPECT_FALSE(d.display_name.empty());
    EXPECT_FALSE(d.harness.empty());
    if (!d.folder.empty()) {
      EXPECT_TRUE(folders.insert(std::string(d.folder)).second);
    }
    if (d.flavour_of != d.runtime) {
      EXPECT_FALSE(Describe(d.flavour_of).folder.empty()) << "a flavour names a runtime with code";
      EXPECT_EQ(Describe(d.flavour_of).flavour_of, d.flavour_of) << "flavours are one level deep";
    }
    ForEachName(d.aliases, [&](std::string_view a) {
      EXPECT_EQ(LookupForm(a), a) << "aliases are in lookup form";
      auto [it, fresh] = owner.emplace(std::string(a), std::string(d.id));
      EXPECT_TRUE(fresh) << a << " names both " << it->second << " and " << d.id;
    });
    // Every name a runtime goes by finds it.
    for (std::string_view name :
         {d.id, d.harness, d.otlp_target, d.hook_target, d.hook_only_alias}) {
      if (name.empty()) continue;
      auto found = Find(name);
      ASSERT_TRUE(found.has_value()) << name;
      EXPECT_EQ(*found, d.runtime) << name;
    }
    ForEachName(d.platforms, [&](std::string_view w) {
      EXPECT_EQ(FindPlatform(w), d.runtime) << w;
      EXPECT_EQ(Find(w), d.runtime) << w;
    });
    EXPECT_EQ(Id(d.runtime), d.id);
    EXPECT_EQ(Harness(d.runtime), d.harness);
    EXPECT_EQ(Folder(d.runtime), d.folder);
    EXPECT_EQ(DisplayName(d.runtime), d.display_name);
    EXPECT_EQ(HookTarget(d.runtime), d.hook_target);
    EXPECT_EQ(OtlpTarget(d.runtime), d.otlp_target);
    if (!d.event_command.empty()) {
      EXPECT_EQ(FindEventCommand(d.event_command), d.runtime) << d.event_command;
      EXPECT_FALSE(d.platforms.empty()) << "an event command's runtime has a platform word";
    }
    // The hook handler's help names every runtime with platform words, and
    // each of the words.
    EXPECT_EQ(HookRuntimeNames().find(d.display_name) != std::string_view::npos,
              !d.platforms.empty())
        << d.display_name;
    ForEachName(d.platforms, [&](std::string_view w) {
      EXPECT_NE(PlatformWords().find(w), std::string_view::npos) << w;
    });
  });
  EXPECT_EQ(i, kRuntimeCount);
}

TEST(CatalogTest, HookHelpListsReadAsProse) {
  EXPECT_TRUE(HookRuntimeNames().starts_with("Claude Code, Codex CLI, ")) << HookRuntimeNames();
  EXPECT_TRUE(HookRuntimeNames().ends_with(", Devin CLI, and Devin Desktop")) << HookRuntimeNames();
  EXPECT_TRUE(PlatformWords().starts_with("claude, codex, antigravity, ")) << PlatformWords();
  EXPECT_TRUE(PlatformWords().ends_with(", devin, or devin-desktop")) << PlatformWords();
  EXPECT_EQ(FindEventCommand("omo-event"), Runtime::kSenpi);
  EXPECT_EQ(FindEventCommand("vibe-event"), Runtime::kMistralVibe);
  EXPECT_EQ(FindEventCommand("pre-tool"), std::nullopt);
  EXPECT_EQ(FindEventCommand("amp"), std::nullopt) << "event commands are whole words";
  EXPECT_EQ(FindEventCommand(""), std::nullopt);
  // Each command of a runtime's own has its help line, and no two runtimes
  // share a command word.
  std::set<std::string_view> words;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(d.event_command.empty(), d.event_command_help.empty());
    if (!d.event_command.empty()) {
      EXPECT_TRUE(words.insert(d.event_command).second);
    }
    size_t commands = 0, helps = 0;
    ForEachName(d.hook_commands, [&](std::string_view w) {
      ++commands;
      EXPECT_TRUE(words.insert(w).second) << w;
    });
    ForEachName(d.hook_commands_help, [&](std::string_view) { ++helps; });
    EXPECT_EQ(commands, helps);
  });
}

// A hook target has what its rows in the hook commands print, a place of its
// own in the refresh order, and exactly one target is the default.
TEST(CatalogTest, HookTargetsCarryTheirRows) {
  std::set<int> ranks;
  std::set<int> all_orders;
  int defaults = 0;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    if (d.hook_target.empty()) {
      EXPECT_EQ(d.hook_rank, 0);
      EXPECT_EQ(d.hook_all_order, 0);
      EXPECT_TRUE(d.otlp_only_aliases.empty());
      EXPECT_TRUE(d.hook_label.empty());
      EXPECT_FALSE(d.hook_default);
      return;
    }
    EXPECT_FALSE(d.hook_label.empty());
    EXPECT_FALSE(d.hook_status_path_key.empty());
    EXPECT_GT(d.hook_rank, 0);
    EXPECT_TRUE(ranks.insert(d.hook_rank).second) << "ranks are unique";
    if (d.hook_outside_all) {
      EXPECT_EQ(d.hook_all_order, 0);
    } else {
      EXPECT_GT(d.hook_all_order, 0);
      EXPECT_TRUE(all_orders.insert(d.hook_all_order).second) << "--all places are unique";
    }
    defaults += d.hook_default ? 1 : 0;
    for (std::string_view file : {d.user_hook_file, d.project_hook_file}) {
      if (file.empty()) continue;
      EXPECT_NE(file.front(), '/') << "relative to the home or working folder";
    }
  });
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(ranks.size(), static_cast<size_t>(*ranks.rbegin())) << "ranks run 1..n";
}

// An endpoint file lies below the home folder, and an install refusal is a
// format text whose only fields are {port} and {name}.
TEST(CatalogTest, EndpointFilesAndInstallRefusals) {
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    if (!d.user_endpoint_file.empty()) {
      EXPECT_NE(d.user_endpoint_file.front(), '/');
    }
    std::string_view text = d.install_refusal;
    for (size_t at = 0; at < text.size(); ++at) {
      if (text.substr(at, 2) == "{{" || text.substr(at, 2) == "}}") {
        ++at;
      } else if (text[at] == '{') {
        const std::string_view field = text.substr(at, text.find('}', at) + 1 - at);
        EXPECT_TRUE(field == "{port}" || field == "{name}") << field;
        at += field.size() - 1;
      } else {
        EXPECT_NE(text[at], '}') << "a lone closing brace";
      }
    }
  });
}

TEST(CatalogTest, LookupsReadAnyCaseSeparatorAndPadding) {
  struct Row {
    std::string_view name;
    std::optional<Runtime> find;
    std::optional<Runtime> recognise;  // of the name lower-cased
  };
  const Row rows[] = {
      {"Claude-Code", Runtime::kClaudeCode, Runtime::kClaudeCode},
      {"  claude_code\t", Runtime::kClaudeCode, Runtime::kClaudeCode},
      {"oh my pi", Runtime::kOhMyPi, Runtime::kOhMyPi},
      {"DROID", Runtime::kFactory, Runtime::kFactory},
      {"claude.ai", Runtime::kClaudeWeb, Runtime::kClaudeWeb},
      {"my claude desktop app", std::nullopt, Runtime::kClaudeDesktop},
      {"vs code", Runtime::kVSCode, Runtime::kVSCode},
      {"copilot_chat", Runtime::kVSCode, Runtime::kVSCode},
      {"github copilot", std::nullopt, Runtime::kCopilotCli},
      {"harness²", Runtime::kHarness2, Runtime::kHarness2},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"all", std::nullopt, std::nullopt},
      {"clau", std::nullopt, std::nullopt},
      {"claude\tcode", std::nullopt, Runtime::kClaudeCode},
      {"code\n", Runtime::kVSCode, Runtime::kVSCode},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Find(row.name), row.find);
    EXPECT_EQ(Recognise(LookupForm(row.name)), row.recognise);
  }
  EXPECT_EQ(FindPlatform("devin"), Runtime::kDevinCli);
  EXPECT_EQ(FindPlatform("mistral_vibe"), Runtime::kMistralVibe);
  EXPECT_EQ(FindPlatform("Claude"), std::nullopt) << "platform words are exact";
  EXPECT_EQ(Platform(Runtime::kDevinCli), "devin-cli");
  EXPECT_EQ(Platform(Runtime::kWarp), "");
  // The same word asked again, a word that names none, the empty word, a
  // word longer than the one kept, and a word that begins as the last one:
  // each answer is the search's.
  const std::string long_word(40, 'c');
  for (std::string_view w : std::initializer_list<std::string_view>{
           "cursor", "cursor", "nosuch", "nosuch", "", "", "cursor", "cursor2", "curso",
           std::string_view(long_word), std::string_view(long_word), "codex", "cursor"}) {
    std::optional<Runtime> want;
    for (size_t i = 0; i < kRuntimeCount; ++i) {
      ForEachName(Describe(static_cast<Runtime>(i)).platforms, [&](std::string_view p) {
        if (!w.empty() && p == w) want = static_cast<Runtime>(i);
      });
    }
    EXPECT_EQ(FindPlatform(w), want) << w;
  }
}

TEST(CatalogTest, CommandNamesFlavoursAndChannels) {
  struct Row {
    std::string_view name;
    std::optional<Runtime> find;
    std::optional<Runtime> command;
  };
  const Row rows[] = {
      {"agy", std::nullopt, Runtime::kAntigravity},
      {"Grok Build", std::nullopt, Runtime::kGrokBuild},
      {"github_copilot", std::nullopt, Runtime::kCopilotCli},
      {"factory-droid", std::nullopt, Runtime::kFactory},
      {"claude", Runtime::kClaudeCode, Runtime::kClaudeCode},
      {"", std::nullopt, std::nullopt},
      {"nobody", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Find(row.name), row.find);
    EXPECT_EQ(FindCommandName(row.name), row.command);
  }
  EXPECT_EQ(SessionsOf(Runtime::kCodexDesktop), Runtime::kCodexCli);
  EXPECT_EQ(SessionsOf(Runtime::kKiloCode), Runtime::kKiloCode) << "Kilo Code keeps its own";
  EXPECT_EQ(SessionsOf(Runtime::kClaudeCode), Runtime::kClaudeCode);
  for (size_t i = 0; i < kRuntimeCount; ++i) {
    const auto r = static_cast<Runtime>(i);
    EXPECT_EQ(Channels(r), Describe(r).channels) << Id(r);
  }
}

// A cloud sandbox that names no provider is Claude Code's on the web, and at
// most one runtime's sandbox is the default.
TEST(CatalogTest, SandboxDefaultsComeFromOneDescriptor) {
  auto sandbox = SandboxRuntime();
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(*sandbox, Runtime::kClaudeCode);
  EXPECT_EQ(SandboxProvider(*sandbox), "claude_code_web");
  EXPECT_EQ(SandboxRunIDEnv(*sandbox), "CLAUDE_CODE_REMOTE_SESSION_ID");
  size_t with_provider = 0;
  ForEach([&](const Descriptor& d) {
    if (!d.sandbox_provider.empty()) ++with_provider;
    EXPECT_EQ(SandboxProvider(d.runtime), d.sandbox_provider) << d.id;
    EXPECT_EQ(SandboxRunIDEnv(d.runtime), d.run_id_env) << d.id;
  });
  EXPECT_EQ(with_provider, 1u);
}

// The hook frame's runtime is the one descriptor that says so; it gives the
// default platform word and the state folder of runtimes without one.
TEST(CatalogTest, HookFrameRuntimeIsTheOneDescriptorHoldingIt) {
  const Runtime frame = FrameRuntime();
  EXPECT_EQ(frame, Runtime::kClaudeCode);
  EXPECT_EQ(Platform(frame), "claude");
  size_t holders = 0;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    if (d.hook_frame) {
      ++holders;
      EXPECT_EQ(d.runtime, frame);
      EXPECT_TRUE(Has(d, kHooks)) << "the frame's runtime runs wispen-hooks from its hook file";
    }
    EXPECT_EQ(HookStateDir(d.runtime),
              d.hook_state_dir.empty() ? Describe(frame).hook_state_dir : d.hook_state_dir);
  });
  EXPECT_EQ(holders, 1u);
  EXPECT_EQ(HookStateDir(Runtime::kCodexCli), "claude") << "Codex keeps no state folder of its own";
}

// The flags read without the descriptor table agree with the descriptors,
// and each holder has what its flag's user reads of it.
TEST(CatalogTest, FlagAccessorsReadTheDescriptors) {
  struct Flag {
    const char* name;
    bool Descriptor::*field;
    bool (*read)(Runtime);
  };
  const Flag flags[] = {
      {"notes_outside_transcripts", &Descriptor::notes_outside_transcripts,
       NotesOutsideTranscripts},
      {"prompt_id_from_transcript", &Descriptor::prompt_id_from_transcript, PromptIDFromTranscript},
      {"failure_event_fails_edit", &Descriptor::failure_event_fails_edit, FailureEventFailsEdit},
      {"shell_failure_in_error", &Descriptor::shell_failure_in_error, ShellFailureInError},
      {"runtime_log_default", &Descriptor::runtime_log_default, RuntimeLogDefault},
      {"transcripts_name_subagents", &Descriptor::transcripts_name_subagents,
       TranscriptsNameSubagents},
      {"extended_extension_events", &Descriptor::extended_extension_events,
       ExtendedExtensionEvents},
  };
  std::vector<std::string_view> log_defaults;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    for (const Flag& f : flags) EXPECT_EQ(f.read(d.runtime), d.*f.field) << f.name;
    if (d.runtime_log_default) {
      EXPECT_FALSE(d.otlp_target.empty()) << "a default harness is named by its OTLP target";
      log_defaults.push_back(d.otlp_target);
    }
    if (d.notes_outside_transcripts) {
      EXPECT_TRUE(Has(d, kStore)) << "its store sync reads the noted transcripts";
      EXPECT_FALSE(d.home_config_dir.empty()) << "its store is under its configuration folder";
    }
    if (d.transcripts_name_subagents) {
      EXPECT_TRUE(Has(d, kStore));
    }
    if (d.extended_extension_events) {
      EXPECT_TRUE(Has(d, kExtension)) << "the format is that of its extension's events";
      EXPECT_FALSE(d.event_command.empty()) << "its extension's events come by its event command";
    }
  });
  EXPECT_EQ(log_defaults, (std::vector<std::string_view>{"claude", "codex"}));
}

// Environment variable fields hold names a shell can set, one a line; the
// lists for getenv end each name with a NUL byte.
TEST(CatalogTest, EnvironmentFieldsNameVariables) {
  auto is_name = [](std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
  };
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    for (std::string_view list :
         {d.config_dir_env, d.agent_env, d.cwd_env, d.session_env_file, d.run_id_env,
          d.entrypoint_env, d.job_env_paths, d.job_env_absolute, d.job_env_plain, d.job_env_set,
          d.sync_job_env_paths, d.sync_job_env_plain, d.handoff_env, d.profile_env}) {
      ForEachName(list, [&](std::string_view name) {
        if (!list.empty()) {
          EXPECT_TRUE(is_name(name)) << "[" << name << "]";
        }
      });
    }
    // A hand-over's settings are NAME=value lines, each name once.
    std::set<std::string, std::less<>> launch_names;
    ForEachName(d.launch_env, [&](std::string_view line) {
      if (d.launch_env.empty()) return;
      const size_t eq = line.find('=');
      ASSERT_NE(eq, std::string_view::npos) << "[" << line << "]";
      EXPECT_TRUE(is_name(line.substr(0, eq))) << "[" << line << "]";
      EXPECT_TRUE(launch_names.emplace(line.substr(0, eq)).second) << "[" << line << "]";
    });
    EXPECT_EQ(SessionEnvFile(d.runtime), d.session_env_file);
    EXPECT_EQ(ConfigDirEnv(d.runtime), d.config_dir_env);
    EXPECT_EQ(HomeConfigDir(d.runtime), d.home_config_dir);
    EXPECT_EQ(UserHookFile(d.runtime), d.user_hook_file);
    EXPECT_EQ(ProjectHookFile(d.runtime), d.project_hook_file);
    EXPECT_EQ(InputIncludesCacheReads(d.runtime), d.input_includes_cache_reads);
    EXPECT_EQ(WholeFileWriteTools(d.runtime), d.whole_file_write_tools);
  });
  std::string run_ids, entrypoints;
  ForEach([&](const Descriptor& d) {
    ForEachName(d.run_id_env, [&](std::string_view n) {
      if (!n.empty()) run_ids += std::string(n) + '\0';
    });
    ForEachName(d.entrypoint_env, [&](std::string_view n) {
      if (!n.empty()) entrypoints += std::string(n) + '\0';
    });
  });
  EXPECT_FALSE(run_ids.empty());
  EXPECT_EQ(RunIDEnvNames(), run_ids);
  EXPECT_EQ(EntrypointEnvNames(), entrypoints);
  std::vector<std::string> seen;
  ForEachCName(RunIDEnvNames(), [&](const char* name) { seen.emplace_back(name); });
  std::vector<std::string> want;
  ForEach([&](const Descriptor& d) {
    ForEachName(d.run_id_env, [&](std::string_view n) {
      if (!n.empty()) want.emplace_back(n);
    });
  });
  EXPECT_EQ(seen, want);
  ForEachCName(std::string_view(),
               [](const char*) { ADD_FAILURE() << "an empty list has no names"; });
}

// Executables are program names as PATH lookup takes them, each one
// runtime's, listed in the order discovery tries them.
TEST(CatalogTest, ExecutablesArePlainProgramNamesOfOneRuntime) {
  std::map<std::string, std::string, std::less<>> owner;  // program -> id
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    std::vector<std::string_view> names;
    ForEachName(d.executables, [&](std::string_view name) {
      names.push_back(name);
      EXPECT_FALSE(name.empty()) << "no blank line in [" << d.executables << "]";
      EXPECT_EQ(name.find_first_of("/\\ \t"), std::string_view::npos) << "[" << name << "]";
      auto [it, fresh] = owner.emplace(std::string(name), std::string(d.id));
      EXPECT_TRUE(fresh) << name << " is both " << it->second << "'s and " << d.id << "'s";
    });
    EXPECT_EQ(Executables(d.runtime), names);
  });
  struct Case {
    Runtime runtime;
    std::vector<std::string_view> want;
  };
  for (const Case& c : std::vector<Case>{
           {Runtime::kKiloCode, {"kilo", "kilocode"}},
           {Runtime::kAntigravity, {"antigravity", "antigravity-cli", "agy"}},
           {Runtime::kFactory, {"droid"}},
           {Runtime::kDevinDesktop, {}},
           {Runtime::kClaudeWeb, {}},
       }) {
    EXPECT_EQ(Executables(c.runtime), c.want) << Id(c.runtime);
  }
}

}  // namespace
}  // namespace wispen::runtimes::catalog
