// Single-choice questions in the terminal: an arrow-key picker drawn in place
// on a console, a numbered list read line by line from a pipe or file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/tui/tui.h"

namespace wispen::onboarding {

struct Option {
  std::string label;
  std::string detail;  // may be empty
};

// Asks `title` with `options` on `in_fd` / `out_fd` and returns the chosen
// index. The first option is the default. Errors: "no options to choose
// from", "onboarding cancelled", "too many invalid answers".
Result<int> Choose(int in_fd, int out_fd, std::string_view title,
                   const std::vector<Option>& options);

// Escape sequences, empty without colour.
struct Palette {
  std::string title, dim, ok, warn, reset, highlight;
  static Palette For(bool color);
};

// The picker's state; Update and View are plain functions of it.
class PickerModel : public tui::Model {
 public:
  PickerModel(std::vector<Option> rows, bool color, int width);
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // Shifts the highlight by `step`, wrapping at both ends.
  void Move(int step);

  std::vector<Option> options;
  bool color = false;
  int width = 0;
  int selected = 0;
  int chosen = -1;
  bool done = false;
};

// Runs the picker on the console `in_fd`. Errors: "onboarding cancelled" or
// "raw terminal mode unavailable".
Result<int> SelectOption(int in_fd, int out_fd, const std::vector<Option>& rows, bool color);

// Writes "  ✓ <label>" and a blank line.
void PrintChoice(int out_fd, std::string_view label, bool color);

}  // namespace wispen::onboarding
