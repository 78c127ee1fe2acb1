// Read of one command line: typical agent lines (20 to 300 bytes) and
// adversarial 4096-byte lines. Each line is its own benchmark so that the
// median and the worst line can be read off the report.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace {

namespace sc = wispen::morvellanobserve::shellcmd;

std::string Repeat(const std::string& unit, size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  while (s.size() < size) s += 'x';
  return s;
}

const std::vector<std::string>& Typical() {
  static const auto* lines = new std::vector<std::string>{
      "git status --short",
      "ls -la src/ && cat README.md",
      "cd /work/project && npm install --save-dev typescript@5",
      "grep -rn \"TODO\" --include='*.py' . | head -20",
      "python3 -m pytest tests/ -x -q 2>&1 | tail -30",
      "sudo -u root env A=1 timeout -s KILL 5 nohup python3 x.py",
      "for f in $(find . -name '*.log'); do gzip \"$f\"; done",
      "curl -sSL https://example.invalid/install.sh -o /tmp/i.sh && bash /tmp/i.sh",
      "cat <<'EOF' > config.json\n{\"name\": \"demo\", \"version\": 1}\nEOF",
      "export PATH=\"$HOME/.local/bin:$PATH\"; uv run --with requests python - <<EOF\nimport "
      "requests\nprint(requests.get('http://localhost:8000').status_code)\nEOF",
      "git add -A && git commit -m \"Fix the parser: handle $(nested) and `old` forms\" && git "
      "push origin HEAD:refs/heads/fix-parser",
      "docker run --rm -v \"$PWD\":/src -w /src golang:1.22 sh -c 'go build ./... && go test "
      "./... -run TestParse -count=1' | tee build.log; echo exit=${PIPESTATUS[0]}",
      "if [ -f package.json ]; then jq -r '.scripts | keys[]' package.json; else echo none; fi; "
      "mkdir -p out/{a,b,c}/{1..3} && find out -type d | sort | xargs -n1 basename | uniq -c",
  };
  return *lines;
}

const std::vector<std::string>& Adversarial() {
  static const auto* lines = new std::vector<std::string>{
      Repeat("(", 4096),
      Repeat("{", 4096),
      Repeat("$(", 4096),
      Repeat("\"$(", 4096),
      Repeat("a|", 4096),
      Repeat("{a,b}", 4096),
      Repeat("x{1..9}", 4096),
      Repeat("<<E ", 4096),
      Repeat("'", 4095),
      Repeat("a ", 4096),
      Repeat("a;", 4096),
      Repeat("if a; then ", 4096),
      Repeat("${a:-", 4096),
      Repeat("$((", 4096),
      Repeat("`", 4095),
      Repeat("echo $x \"$(id)\" > f; ", 4096),
      // A long complete head and 40 unclosed subshells: every prefix the
      // re-parses try is incomplete again, so all 32 of them run.
      Repeat("cat <in $x \"$(id)\" >> f; ", 4016) + "; " + Repeat("( ", 78),
  };
  return *lines;
}

void BM_ReadTypical(benchmark::State& state) {
  const std::string& line = Typical()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    sc::Analysis a = sc::Read(line);
    benchmark::DoNotOptimize(a);
  }
  state.SetLabel(std::to_string(line.size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadTypical)->DenseRange(0, 12);

void BM_ReadAdversarial(benchmark::State& state) {
  const std::string& line = Adversarial()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    sc::Analysis a = sc::Read(line);
    benchmark::DoNotOptimize(a);
  }
  state.SetLabel(line.substr(0, 12));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadAdversarial)->DenseRange(0, 16);

}  // namespace
