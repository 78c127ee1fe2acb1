// The browser on a real terminal: the model value behind the terminal
// layer's program loop.
#include <utility>

#include "internal/endpoint/traceview/traceview.h"
#include "internal/endpoint/traceview/traceview_detail.h"

namespace wispen::endpoint::traceview {

namespace {

class program : public tui::Model {
 public:
  explicit program(traceview::Model m) : model_(std::move(m)) {}
  tui::Cmd Init() override { return traceview::Init(model_); }
  tui::Cmd Update(const tui::Msg& msg) override {
    auto [next, cmd] = traceview::Update(std::move(model_), msg);
    model_ = std::move(next);
    return std::move(cmd);
  }
  std::string View() const override { return traceview::View(model_); }

 private:
  traceview::Model model_;
};

}  // namespace

bool ColorWanted(int out_fd) { return tui::SupportsColor(out_fd); }

Status Run(const std::string& logPath, int in_fd, int out_fd, bool user_mode) {
  Model m = NewModel(std::make_shared<detail::localStore>(logPath, user_mode));
  m.color = ColorWanted(out_fd);
  program p(std::move(m));
  tui::ProgramOptions options;
  options.alt_screen = true;
  return tui::Run(p, in_fd, out_fd, options);
}

}  // namespace wispen::endpoint::traceview
