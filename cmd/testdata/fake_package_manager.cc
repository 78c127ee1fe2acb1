// A stand-in package manager for the packages run tests: appends one line to
// the file named by FAKE_PM_OUT with its argv (argv[0] as it was given) and
// the value of WISPEN_PACKAGES_WRAP, then exits with FAKE_PM_STATUS (0 when
// unset).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = std::getenv("FAKE_PM_OUT");
  if (out != nullptr) {
    if (FILE* f = std::fopen(out, "a")) {
      for (int i = 0; i < argc; ++i) std::fprintf(f, "%s%s", i ? " " : "", argv[i]);
      const char* wrap = std::getenv("WISPEN_PACKAGES_WRAP");
      std::fprintf(f, " WRAP=%s\n", wrap ? wrap : "(unset)");
      std::fclose(f);
    }
  }
  const char* status = std::getenv("FAKE_PM_STATUS");
  return status ? std::atoi(status) : 0;
}
