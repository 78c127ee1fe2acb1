// The token report's read of the runtime log: the log's files in chunks on
// several threads, each line decoded only as far as the report reads it.
#include "cmd/token_usage/token_usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/token_usage/token_usage_detail.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/token_pass.h"
#include "lib/linechunks/linechunks.h"

namespace wispen::cmd {

namespace {

using detail::ChunkDeclarations;
using detail::DeclarationMemo;
using detail::HeldDeclarations;

// The bytes of an open file from its position to its end; 0 when unknown.
int64_t unreadBytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 || at > st.st_size ? 0 : static_cast<int64_t>(st.st_size - at);
}

}  // namespace

int TokenUsageJobs(int jobs, int64_t bytes) {
  if (jobs > 0) return jobs;
  const int64_t per = std::max<int64_t>(1, tokenUsageBytesPerJob);
  const int64_t wanted = std::max<int64_t>(0, bytes) / per + 1;
  return static_cast<int>(std::min<int64_t>(wanted, linechunks::AvailableCores()));
}

Status StreamTokenUsage(const std::filesystem::path& log_path, endpoint::dashboard::EventQuery query,
                        std::string_view run_id, const tokens::AggregateOptions& scope, tokens::ReportBuilder& builder,
                        TokenUsageCounts& counts) {
  namespace dashboard = endpoint::dashboard;
  namespace lr = endpoint::dashboard::logread;
  if (Status st = dashboard::ResolveSessionState(log_path, query); !st) return st;
  auto opened = lr::OpenSources(lr::EventSources(log_path));
  if (!opened) return opened.error();
  // The oldest archive first, the live log last, as the log's walk reads.
  std::vector<linechunks::LineFile> files;
  std::vector<size_t> source_of;
  for (size_t k = opened->sources.size(); k-- > 0;) {
    if (!opened->fds[k]) continue;
    files.push_back({opened->fds[k].get(), opened->sources[k].path.string()});
    source_of.push_back(k);
  }
  int64_t bytes = 0;
  for (const linechunks::LineFile& f : files) bytes += unreadBytes(f.fd);
  counts.jobs = TokenUsageJobs(lr::WalkJobs(), bytes);
  linechunks::ChunkOptions chunks;
  chunks.run.jobs = counts.jobs;
  chunks.max_line = lr::kMaxLineBytes;
  // Small enough that what the threads decode is still in the shared cache
  // when this thread takes it.
  chunks.chunk_bytes = size_t{256} << 10;
  // The merge below reads only what the chunk's work made.
  chunks.merge_reads_text = false;
  // The builder's scope without its window: whether it files an event at all.
  tokens::AggregateOptions unwindowed = scope;
  unwindowed.Since = {};
  // A line of the log is mostly longer than a kilobyte.
  HeldDeclarations held(builder, tokenUsageHeldDeclarations, static_cast<size_t>(bytes / 1024));
  // Only the events that carry usage are kept; the others are only counted.
  dashboard::TokenReadOptions options;
  options.keep = [&counts](const morvellanobserve::Event& e) {
    ++counts.matched;
    return tokens::CarriesUsage(e);
  };
  options.dropped = [&](const morvellanobserve::Event& e) {
    if (tokens::CountsInReport(e, run_id, scope)) ++counts.other;
  };
  dashboard::TokenVisitor visit;
  visit.matched = [&](morvellanobserve::Event&& e, const tokens::EventPlace& p, const tokens::PreparedUsage* prepared) {
    if (prepared != nullptr)
      builder.Add(e, p, *prepared);
    else
      builder.Add(e, p);
    if (tokens::CountsInReport(e, run_id, unwindowed)) held.Record(e, p);
  };
  visit.context = [&](morvellanobserve::Event&& e, const tokens::EventPlace& p) { builder.AddContext(e, p); };
  dashboard::TokenPass pass;
  struct Decoded {
    std::vector<lr::EventRecord> records;
    ChunkDeclarations declarations;
    int64_t matched = 0, other = 0;
  };
  // Each line is decoded only as far as the report reads it, normalised as
  // the log's readers do, cut and prepared on the thread that decoded it;
  // a line that does not decode is passed over as the walk passes over it.
  // An event that is neither a session context nor a live capture gives the
  // pass nothing but its counts when it carries no usage, and nothing but
  // its model declaration when that is all it carries: those are made there
  // too, and the event goes no further.
  Status st = linechunks::ForEachChunk<Decoded>(
      files, chunks,
      [&](const linechunks::Chunk& chunk, Decoded& out) {
        const lr::EventSource& source = opened->sources[source_of[chunk.file]];
        // Each line is decoded into the slot it is kept in, so that a kept
        // record is seldom moved; a line of the log is mostly longer than
        // a kilobyte.
        out.records.reserve(chunk.text.size() / 1024 + 1);
        std::string key, model;
        DeclarationMemo memo;
        // Whether the collection method of the line before is a live one:
        // lines mostly share it, and a line of another opens no capture.
        std::string method;
        bool method_known = false, method_live = false;
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& line) {
          const std::string_view text = lr::TrimLine(line.text);
          if (text.empty()) return;
          lr::EventRecord& r = out.records.emplace_back();
          if (!tokens::DecodeSlimForUsage(text, r.event, lr::NormalizeDashboardEvent)) {
            out.records.pop_back();
            return;
          }
          r.line = line.number;
          if (!method_known || method != r.event.harness.collection_method) {
            method_known = true;
            method = r.event.harness.collection_method;
            method_live = tokens::LiveCaptureMethod(method);
          }
          tokens::LiveCapture capture;
          const bool plain = r.event.event.action != "session.context" &&
                             !(method_live && tokens::LiveCaptureKey(r.event, capture));
          if (plain && !tokens::CarriesUsage(r.event)) {
            lr::FillDerived(r);
            if (dashboard::MatchesQuery(r, query)) {
              ++out.matched;
              if (tokens::CountsInReport(r.event, run_id, scope)) ++out.other;
            }
            out.records.pop_back();
            return;
          }
          // Without counters (the cut drops a gen_ai that has none) an event
          // files no usage record: all it can give is its declaration.
          if (plain && !r.event.gen_ai && memo.Declaration(r.event, key, model)) {
            lr::FillDerived(r);
            if (dashboard::MatchesQuery(r, query)) {
              ++out.matched;
              if (tokens::CountsInReport(r.event, run_id, unwindowed)) {
                ChunkDeclarations& held_here = out.declarations;
                bool added = false;
                const uint32_t at = held_here.Find(key, model, &added);
                if (added) {
                  ChunkDeclarations::Declared& d = held_here.declared.emplace_back();
                  d.key = key;
                  d.model = model;
                  d.hostname = std::move(r.event.endpoint.hostname);
                  d.harness = std::move(r.event.harness.name);
                  d.raw_model = std::move(r.event.model);
                  d.session = std::move(r.event.session);
                  d.run = std::move(r.event.run);
                }
                // Where the pass would place it: this file's archive, this
                // line (what its record id names, without making the id).
                ChunkDeclarations::At& e = held_here.events.emplace_back();
                const bool numbered = line.number > 0;
                e.place.at = r.parsed;
                e.place.sequence = r.event.sequence;
                e.place.file = numbered ? -static_cast<int64_t>(source.archive) : 0;
                e.place.line = numbered ? line.number : 0;
                // The report's time of the event is the time FillDerived read.
                e.at = r.parsed;
                e.counts = scope.Since.IsZero() || tokens::InReportWindow(e.at, scope.Since);
                e.declared = at;
              }
            }
            out.records.pop_back();
            return;
          }
          r.id = source.LineID(line.number);
          dashboard::PrepareTokenRecord(r);
        });
      },
      [&](linechunks::Chunk&, Decoded& decoded) -> Status {
        counts.matched += decoded.matched;
        counts.other += decoded.other;
        for (lr::EventRecord& r : decoded.records) pass.Offer(std::move(r), query, options, visit);
        held.Hold(decoded.declarations);
        return {};
      });
  if (!st) return st;
  held.Flush(counts.other);
  // The live starts follow the context records, in their own order.
  std::vector<morvellanobserve::Event> starts = pass.Starts(true);
  for (size_t i = 0; i < starts.size(); ++i) {
    tokens::EventPlace place;
    place.line = static_cast<int64_t>(i);
    builder.AddContext(starts[i], place);
  }
  return {};
}

}  // namespace wispen::cmd
