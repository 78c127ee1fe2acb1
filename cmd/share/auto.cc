// `share auto enable|disable|status`: the user's auto-share switch for every
// session or one project, the repository marker written beside a project
// setting, and the report of what applies to a directory
// (internal/share/autoshare.h builds it and changes the settings).
#include <fmt/format.h>

#include <cctype>

#include "cmd/endpoint/install/confirm.h"
#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "internal/account/share.h"
#include "internal/onboarding/signup.h"
#include "internal/share/autoshare.h"
#include "internal/share/autoshare_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::cmd {

namespace sa = morvellanobserve::shareauto;

namespace {

struct shareAutoDoc {
  share::AutoShareStatus data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareAutoDoc>) {
  return json::List{json::Field{"data", &shareAutoDoc::data}, json::Field{"ok", &shareAutoDoc::ok}};
}
struct shareAutoErrorDoc {
  std::string error;
  bool ok = false;
};
constexpr auto JsonFields(json::Tag<shareAutoErrorDoc>) {
  return json::List{json::Field{"error", &shareAutoErrorDoc::error},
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

Status printShareAutoResult(cli::Command& c, bool enable, const std::string& project,
                            const share::AutoShareStatus& st) {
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
      for (const share::AutoShareProject& p : st.projects) {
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
  if (!project_flag.empty()) {
    auto abs = handoffAbsolutePath(project_flag);
    if (!abs) return abs.error();
    project = *abs;
  }
  const bool cleared = share::SetAutoShare(settings, project, enable, visibility);
  if (Status st = sa::Save(path, settings); !st) return st;
  if (enable) {
    if (std::string w = share::AutoShareHookMismatch(path); !w.empty()) {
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
  share::AutoShareStatus st = share::BuildAutoShareStatus(path, dir, settings);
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
  share::AutoShareStatus st = share::BuildAutoShareStatus(path, *abs, settings);
  if (std::string w = share::AutoShareHookMismatch(path); !w.empty()) st.warnings.push_back(w);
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
  for (const share::AutoShareProject& p : st.projects) {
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
