// Inflation of compressed input: gzip members (lib/compress Gunzip, as the
// OTLP receiver and the cloud fake read request bodies) and zstd streams (a
// Zed thread blob, a DeepSeek Harness compressed session log). The input's
// first byte picks the reader: 'g' gzip, 'z' a zstd blob, 'd' a zstd log;
// the rest is the compressed bytes. After any input: what is inflated stays
// within its limit; a gzip stream inflates the same under a limit of
// exactly its output's size and fails one byte below, and the output
// compressed again inflates back to itself; a blob likewise; a log's
// records are its lines in order, each an object.
// Seeds: fuzz/corpus/inflate (small members and frames, some concatenated).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/compress/gzip.h"
#include "runtimes/dsh/store/store.h"
#include "runtimes/zed/store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInflateLimit = size_t{1} << 20;

// A private DeepSeek Harness home for the whole run.
const fs::path& InflateHome() {
  static const fs::path home = wispen::fuzz::RunFolder("inflate");
  return home;
}

void InflateGzip(std::string_view in) {
  namespace compress = wispen::compress;
  auto out = compress::Gunzip(in, kInflateLimit);
  if (!out) {
    WISPEN_FUZZ_REQUIRE(!out.error().Message().empty());
    return;
  }
  WISPEN_FUZZ_REQUIRE(out->size() <= kInflateLimit);
  auto exact = compress::Gunzip(in, out->size());
  WISPEN_FUZZ_REQUIRE(exact.has_value() && *exact == *out);
  if (!out->empty()) WISPEN_FUZZ_REQUIRE(!compress::Gunzip(in, out->size() - 1).has_value());
  auto packed = compress::Gzip(*out);
  WISPEN_FUZZ_REQUIRE(packed.has_value());
  auto back = compress::Gunzip(*packed, out->size());
  WISPEN_FUZZ_REQUIRE(back.has_value() && *back == *out);
}

void InflateBlob(std::string_view in) {
  namespace zd = wispen::zedsession;
  auto out = zd::detail::decodeBlob("zstd", in, static_cast<int64_t>(kInflateLimit));
  if (!out) {
    WISPEN_FUZZ_REQUIRE(!out.error().Message().empty());
    return;
  }
  WISPEN_FUZZ_REQUIRE(out->size() <= kInflateLimit);
  auto exact = zd::detail::decodeBlob("zstd", in, static_cast<int64_t>(out->size()));
  WISPEN_FUZZ_REQUIRE(exact.has_value() && *exact == *out);
  if (!out->empty()) {
    WISPEN_FUZZ_REQUIRE(
        !zd::detail::decodeBlob("zstd", in, static_cast<int64_t>(out->size()) - 1).has_value());
  }
}

void InflateLog(std::string_view in) {
  namespace ds = wispen::dshsession;
  const fs::path dir = InflateHome() / "sessions" / "fuzz";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path log = dir / "session.jsonl.zstd";
  {
    std::ofstream f(log, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto store = ds::NewStore(InflateHome().string());
  WISPEN_FUZZ_REQUIRE(store.has_value());
  ds::SessionRef ref;
  ref.ID = "fuzz";
  ref.Dir = dir.string();
  ref.Path = log.string();
  ref.DSHHome = InflateHome().string();
  ref.SizeBytes = static_cast<int64_t>(in.size());
  ref.Compressed = true;
  ds::ReadStats stats;
  auto records = store->Read(ref, &stats);
  if (!records) {
    WISPEN_FUZZ_REQUIRE(!records.error().Message().empty());
    return;
  }
  int64_t last = 0;
  for (const auto& r : *records) {
    WISPEN_FUZZ_REQUIRE(r.Line > last && r.Data.is_object());
    last = r.Line;
  }
}

}  // namespace

WISPEN_FUZZ_TARGET(inflate) {
  if (size < 1 || size > 65536) return 0;
  std::string_view in = wispen::fuzz::Text(data + 1, size - 1);
  switch (data[0]) {
    case 'g':
      InflateGzip(in);
      break;
    case 'z':
      InflateBlob(in);
      break;
    case 'd':
      InflateLog(in);
      break;
    default:
      break;
  }
  return 0;
}
