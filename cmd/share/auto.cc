// `share auto enable|disable|status`: the user's auto-share switch for every
// session or one project, the repository marker written beside a project
// setting, and the report of what applies to a directory. The settings and
// the resolution are shareauto's, the same code the hook handler runs.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "cmd/endpoint/install/confirm.h"
#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "internal/account/share.h"
#include "internal/onboarding/signup.h"
#include "internal/share/share.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace sa = morvellanobserve::shareauto;

template <std::same_as<shareAutoProject> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{json::Field{"path", &T::path}, json::Field{"enabled", &T::enabled},
                    json::Field{"visibility", &T::visibility, json::kOmitEmpty},
                    json::Field{"overridden", &T::overridden, json::kOmitEmpty}};
}

template <std::same_as<shareAutoStatus> T>
constexpr auto JsonFields(json::Tag<T>) {
  return std::tuple{json::Field{"settings_path", &T::settings_path},
                    json::Field{"directory", &T::directory},
                    json::Field{"enabled", &T::enabled},
                    json::Field{"visibility", &T::visibility, json::kOmitEmpty},
                    json::Field{"source", &T::source, json::kOmitEmpty},
                    json::Field{"project", &T::project, json::kOmitEmpty},
                    json::Field{"untrusted_marker", &T::untrusted_marker, json::kOmitEmpty},
                    json::Field{"overridden", &T::overridden, json::kOmitEmpty},
                    json::Field{"user_enabled", &T::user_enabled},
                    json::Field{"user_state", &T::user_state},
                    json::Field{"user_visibility", &T::user_visibility, json::kOmitEmpty},
                    json::Field{"projects", &T::projects, json::kOmitEmpty},
                    json::Field{"cloud_connected", &T::cloud_connected},
                    json::Field{"cloud_privacy_mode", &T::cloud_privacy_mode, json::kOmitEmpty},
                    json::Field{"warnings", &T::warnings, json::kOmitEmpty},
                    json::Field{"global_off_cleared", &T::global_off_cleared, json::kOmitEmpty}};
}

namespace {

struct shareAutoDoc {
  shareAutoStatus data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareAutoDoc>) {
  return std::tuple{json::Field{"data", &shareAutoDoc::data}, json::Field{"ok", &shareAutoDoc::ok}};
}
struct shareAutoErrorDoc {
  std::string error;
  bool ok = false;
};
constexpr auto JsonFields(json::Tag<shareAutoErrorDoc>) {
  return std::tuple{json::Field{"error", &shareAutoErrorDoc::error},
                    json::Field{"ok", &shareAutoErrorDoc::ok}};
}

std::string ProjectFlag(const cli::Command& c) {
  return std::string(sys::TrimSpace(handoffStringFlag(c, "project")));
}

void PrintWarnings(cli::Command& c, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) c.ErrOrStderr().Write("warning: " + w + "\n");
}

}  // namespace

Status confirmPublicAutoShare(cli::Writer& err) {
  if (!shareStdinTerminal() || onboarding::IsCIEnvironment(onboarding::ProcessEnv)) {
    return errors::New(
        "public auto-share lists every new session in Discover for anyone to find; pass --yes to "
        "enable it without a terminal to confirm");
  }
  err.Write(
      "Publish every new session publicly? Anyone can find and read them in Discover. [y/N] ");
  if (!confirmNo(shareAnswerInput())) return errors::New("auto-share not changed");
  return {};
}

std::string shareAutoHookMismatch(const std::string& settings_path) {
  const std::string hook = sa::HookPath();
  if (hook.empty()) return "";
  const std::string a = fs::path(hook).lexically_normal().string();
  const std::string b = fs::path(settings_path).lexically_normal().string();
  if (a == b) return "";
  return fmt::format(
      "the hooks read {}, not {} ({}), so this setting will not apply to hook "
      "sessions",
      hook, settings_path, sa::kSettingsFileEnv);
}

shareAutoStatus buildShareAutoStatus(const std::string& settings_path, const std::string& dir,
                                     const sa::Settings& settings) {
  const sa::AutoDecision d = sa::Resolve(dir, settings);
  const share::CloudConnection conn = share::cloudConnection();
  shareAutoStatus st;
  st.settings_path = settings_path;
  st.directory = dir;
  st.enabled = d.enabled;
  st.visibility = d.visibility;
  st.source = d.source;
  st.project = d.project;
  st.untrusted_marker = d.untrusted_marker;
  st.overridden = d.overridden;
  st.user_state = settings.Global();
  st.user_enabled = st.user_state == "on";
  st.user_visibility = settings.auto_.visibility;
  st.cloud_connected = conn.connected;
  if (conn.connected) st.cloud_privacy_mode = conn.privacy_mode;
  for (const sa::Project& p : settings.projects) {
    st.projects.push_back({p.path, p.enabled, p.visibility, p.enabled && st.user_state == "off"});
  }
  if (st.enabled && st.visibility.empty()) st.visibility = "direct";
  if (st.enabled || st.user_enabled) {
    if (!st.cloud_connected) {
      st.warnings.push_back(
          "this endpoint is not connected to Wispen Cloud, so nothing is published: auto-share "
          "works only through Wispen Cloud forwarding (`wispen endpoint connect`); `wispen share` "
          "publishes a session by hand");
    } else if (st.cloud_privacy_mode == "metadata_only") {
      st.warnings.push_back(
          "Wispen Cloud forwarding is in metadata-only mode, so auto-shared traces have no "
          "prompts, answers, reasoning or tool output; reconnect in standard mode, or use "
          "`wispen share` for a full trace");
    }
  }
  if (!st.untrusted_marker.empty() && st.source != "project") {
    st.warnings.push_back(fmt::format(
        "{} asks for auto-share, which applies only after you run `wispen share auto enable "
        "--project {}`",
        sa::MarkerPath(st.untrusted_marker), st.untrusted_marker));
  }
  return st;
}

Status printShareAutoResult(cli::Command& c, bool enable, const std::string& project,
                            const shareAutoStatus& st) {
  cli::Writer& out = c.OutOrStdout();
  if (handoffBoolFlag(c, "json")) {
    out.Write(json::Marshal(shareAutoDoc{st, true}) + "\n");
    return {};
  }
  const std::string scope = project.empty() ? "every new session" : "new sessions in " + project;
  if (enable) {
    out.Write(fmt::format("Auto-share is on for {} ({}).\n", scope, st.visibility));
    out.Write(
        "Sessions that are already running are shared on their next event; earlier sessions are "
        "not. Use `wispen share` for those.\n");
    if (st.global_off_cleared) {
      out.Write(
          "Auto-share was turned off for every session; that switch is now cleared, so projects "
          "you turned on publish again and other sessions stay off.\n");
    }
  } else {
    out.Write(fmt::format(
        "Auto-share is off for {}. Traces already published stay published; delete them on {}.\n",
        scope, account::SiteHostName()));
    if (project.empty()) {
      std::vector<std::string> on;
      for (const shareAutoProject& p : st.projects) {
        if (p.enabled) on.push_back(p.path);
      }
      if (!on.empty()) {
        out.Write(fmt::format(
            "This overrides {} project setting(s), which are kept and apply again after `wispen "
            "share auto enable`:\n",
            on.size()));
        for (const std::string& p : on) out.Write("  " + p + "\n");
      }
    }
  }
  if (!project.empty()) {
    out.Write(fmt::format("Recorded in {} and {}.\n", st.settings_path, sa::MarkerPath(project)));
  }
  PrintWarnings(c, st.warnings);
  return {};
}

Status shareAutoSet(cli::Command& c, bool enable) {
  std::string visibility;
  if (enable) {
    const std::string given = handoffStringFlag(c, "visibility");
    visibility = std::string(sys::TrimSpace(given));
    for (char& ch : visibility)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (visibility != "public" && visibility != "direct" && visibility != "private") {
      return errors::Errorf("--visibility must be public, direct or private, not \"{}\"", given);
    }
    if (visibility == "public" && !handoffBoolFlag(c, "yes")) {
      if (Status st = confirmPublicAutoShare(c.ErrOrStderr()); !st) return st;
    }
  }
  const std::string path = sa::DefaultPath();
  if (path.empty()) return errors::New("cannot find the home directory for the auto-share setting");
  auto [settings, err] = sa::Load(path);
  if (!err) {
    return errors::Errorf("read {}: {} (fix or remove it, then retry)", path,
                          err.error().Message());
  }
  const std::string project_flag = ProjectFlag(c);
  std::string project;
  bool cleared = false;
  if (!project_flag.empty()) {
    auto abs = handoffAbsolutePath(project_flag);
    if (!abs) return abs.error();
    project = *abs;
    sa::Project entry{project, enable, enable ? visibility : ""};
    bool replaced = false;
    for (sa::Project& p : settings.projects) {
      if (sa::SamePath(p.path, project)) {
        p = entry;
        replaced = true;
      }
    }
    if (!replaced) settings.projects.push_back(entry);
    if (enable && settings.Global() == "off") {
      settings.auto_.state.clear();
      settings.auto_.enabled = false;
      cleared = true;
    }
  } else if (enable) {
    settings.SetGlobal("on");
    settings.auto_.visibility = visibility;
  } else {
    settings.SetGlobal("off");
  }
  settings.schema_version = std::string(sa::kSchemaVersion);
  if (Status st = sa::Save(path, settings); !st) return st;
  if (enable) {
    if (std::string w = shareAutoHookMismatch(path); !w.empty()) {
      c.ErrOrStderr().Write("warning: " + w + "\n");
    }
  }
  if (!project.empty()) {
    sa::Marker marker;
    marker.auto_.enabled = enable;
    if (enable) marker.auto_.visibility = visibility;
    if (Status st = sa::SaveMarker(project, marker); !st) {
      return errors::Wrap(st.error(), "the setting was saved for you, but {} could not be written",
                          sa::MarkerPath(project));
    }
  }
  std::string dir = project;
  if (dir.empty()) {
    auto abs = handoffAbsolutePath(".");
    if (!abs) return abs.error();
    dir = *abs;
  }
  shareAutoStatus st = buildShareAutoStatus(path, dir, settings);
  st.global_off_cleared = cleared;
  return printShareAutoResult(c, enable, project, st);
}

Status runShareAutoSet(cli::Command& c, bool enable) {
  Status st = shareAutoSet(c, enable);
  if (!st && handoffBoolFlag(c, "json")) {
    c.OutOrStdout().Write(json::Marshal(shareAutoErrorDoc{st.error().Message(), false}) + "\n");
  }
  return st;
}

Status runShareAutoStatus(cli::Command& c) {
  const std::string path = sa::DefaultPath();
  auto [settings, err] = sa::Load(path);
  if (!err) return errors::Wrap(err.error(), "read {}", path);
  std::string dir = ProjectFlag(c);
  auto abs = handoffAbsolutePath(dir.empty() ? "." : dir);
  if (!abs) return abs.error();
  shareAutoStatus st = buildShareAutoStatus(path, *abs, settings);
  if (std::string w = shareAutoHookMismatch(path); !w.empty()) st.warnings.push_back(w);
  cli::Writer& out = c.OutOrStdout();
  if (handoffBoolFlag(c, "json")) {
    out.Write(json::Marshal(shareAutoDoc{st, true}) + "\n");
    return {};
  }
  out.Write(fmt::format("Auto-share in {}: {}\n", st.directory,
                        st.enabled ? "on (" + st.visibility + ")" : std::string("off")));
  if (st.source == "marker") {
    out.Write(
        st.overridden.empty()
            ? fmt::format("  disabled by the repository file {}\n", sa::MarkerPath(st.project))
            : fmt::format("  disabled by the repository file {}, which overrides your "
                          "setting for this project\n",
                          sa::MarkerPath(st.project)));
  } else if (st.source == "project") {
    out.Write(fmt::format("  decided by your setting for the project {}\n", st.project));
  } else if (st.source == "user") {
    out.Write(st.overridden.empty()
                  ? std::string("  decided by your setting for every session\n")
                  : fmt::format("  turned off for every session, which overrides your setting "
                                "for the project {}\n",
                                st.overridden));
  }
  std::string every = st.user_state.empty() ? "not set" : st.user_state;
  if (st.user_state == "on" && !st.user_visibility.empty())
    every = "on (" + st.user_visibility + ")";
  out.Write("Every session: " + every + "\n");
  for (const shareAutoProject& p : st.projects) {
    std::string state = !p.enabled             ? "off"
                        : p.visibility.empty() ? "on"
                                               : "on (" + p.visibility + ")";
    if (p.overridden) state += ", overridden by the off switch for every session";
    out.Write(fmt::format("Project {}: {}\n", p.path, state));
  }
  out.Write(fmt::format(
      "Wispen Cloud forwarding: {}\n",
      !st.cloud_connected
          ? std::string("not connected")
          : fmt::format("connected ({})",
                        st.cloud_privacy_mode == "metadata_only" ? "Metadata only" : "Standard")));
  out.Write("Settings: " + st.settings_path + "\n");
  for (const std::string& w : st.warnings) out.Write("warning: " + w + "\n");
  return {};
}

std::unique_ptr<cli::Command> NewShareAutoCommand() {
  auto group = std::make_unique<cli::Command>(
      "auto", "Publish new sessions automatically through Wispen Cloud");
  group->long_help =
      "Turn auto-share on or off, for every session or for one project.\n"
      "\n"
      "With auto-share on, Wispen's hooks write one session.share_requested event to the local "
      "runtime log\n"
      "for each new session. Wispen Cloud forwarding ships it like every other event, and " +
      std::string(account::SiteHostName()) +
      "\n"
      "publishes the session as a shared trace and keeps it current as the session goes on. "
      "Hooks never\n"
      "upload anything themselves: on an endpoint that is not connected to Wispen Cloud nothing "
      "is\n"
      "published, and in metadata-only privacy mode the trace has no prompts, answers or output.\n"
      "\n"
      "--project DIR applies the choice to one project: it is recorded for you, and "
      "DIR/.wispen/share.json\n"
      "records it in the repository. A project file can turn auto-share off by itself, but it "
      "turns it on\n"
      "only for people who ran `wispen share auto enable --project` there, so a cloned "
      "repository can never\n"
      "publish your sessions.";
  group->args = cli::NoArgs();
  auto common = [](cli::Command& c) {
    c.args = cli::NoArgs();
    c.silence_usage = true;
    c.Flags().String("project", 0, "",
                     "Apply to this project directory instead of every session (status: check "
                     "this directory)");
    c.Flags().Bool("json", 0, false, "Print the result as JSON");
  };
  auto enable = std::make_unique<cli::Command>("enable", "Turn auto-share on");
  common(*enable);
  enable->Flags().String(
      "visibility", 0, "direct",
      "Visibility of auto-shared traces: direct (anyone with the link), private or public");
  enable->Flags().Bool("yes", 0, false, "Enable public auto-share without asking");
  enable->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runShareAutoSet(c, true);
  };
  auto disable = std::make_unique<cli::Command>("disable", "Turn auto-share off");
  common(*disable);
  disable->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runShareAutoSet(c, false);
  };
  auto status = std::make_unique<cli::Command>("status", "Show whether auto-share applies here");
  common(*status);
  status->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runShareAutoStatus(c);
  };
  group->AddCommand(std::move(enable));
  group->AddCommand(std::move(disable));
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace wispen::cmd
