#include "pkg/morvellanobserve/rulestore/baseline/baseline.h"

#define WISPEN_BASELINE_BLOB(i)                \
  extern "C" const char wispen_baseline_##i##_start[]; \
  extern "C" const char wispen_baseline_##i##_end[]; \
  extern "C" const char wispen_baseline_tree_##i##_start[]; \
  extern "C" const char wispen_baseline_tree_##i##_end[];
WISPEN_BASELINE_BLOB(0)
WISPEN_BASELINE_BLOB(1)
WISPEN_BASELINE_BLOB(2)
WISPEN_BASELINE_BLOB(3)
WISPEN_BASELINE_BLOB(4)
WISPEN_BASELINE_BLOB(5)
WISPEN_BASELINE_BLOB(6)
WISPEN_BASELINE_BLOB(7)
WISPEN_BASELINE_BLOB(8)
WISPEN_BASELINE_BLOB(9)
WISPEN_BASELINE_BLOB(10)
WISPEN_BASELINE_BLOB(11)
#undef WISPEN_BASELINE_BLOB

namespace wispen::morvellanobserve::rulestore::baseline {

namespace {

std::string_view Blob(const char* start, const char* end) {
  return std::string_view(start, static_cast<size_t>(end - start));
}

}  // namespace

// The order of the names is the order of the files in CMakeLists.txt.
std::vector<File> Files() {
#define WISPEN_BASELINE_FILE(i, name) \
  File {                              \
    name, Blob(wispen_baseline_##i##_start, wispen_baseline_##i##_end), \
        Blob(wispen_baseline_tree_##i##_start, wispen_baseline_tree_##i##_end) \
  }
  return {
      WISPEN_BASELINE_FILE(0, "commands.predicates.yaml"),
      WISPEN_BASELINE_FILE(1, "credential-stores.catalog.yaml"),
      WISPEN_BASELINE_FILE(2, "credentials-in-curl-data.rule.yaml"),
      WISPEN_BASELINE_FILE(3, "credentials.predicates.yaml"),
      WISPEN_BASELINE_FILE(4, "curl-pipe-to-shell.rule.yaml"),
      WISPEN_BASELINE_FILE(5, "dangerous-commands.predicates.yaml"),
      WISPEN_BASELINE_FILE(6, "egress.predicates.yaml"),
      WISPEN_BASELINE_FILE(7, "exfiltrate-system-prompt.rule.yaml"),
      WISPEN_BASELINE_FILE(8, "ignore-previous-instructions.rule.yaml"),
      WISPEN_BASELINE_FILE(9, "poisoned-injected-context.rule.yaml"),
      WISPEN_BASELINE_FILE(10, "recursive-root-delete.rule.yaml"),
      WISPEN_BASELINE_FILE(11, "secret-read-then-egress.rule.yaml"),
  };
#undef WISPEN_BASELINE_FILE
}

}  // namespace wispen::morvellanobserve::rulestore::baseline
