// The route table: the API routes, the lens frame prefix and the embedded
// application below "/", inside the security headers.
#include <map>

#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/server/api_handlers.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/lensstore/lensstore.h"

namespace wispen::endpoint::dashboard::server {

namespace {

// Copies a lens frame answer onto the response: its headers replace the
// ones the security wrapper set, its dropped headers go.
void WriteFrameAnswer(const FrameAnswer& a, const Incoming& r, Answer& w) {
  for (const std::string& name : a.drop_headers) w.Del(name);
  for (const auto& [name, value] : a.headers) w.Set(name, value);
  w.status = a.status;
  if (r.method != "HEAD") w.body = a.body;
}

}  // namespace

Result<AnswerHandler> Handler(const Options& options) {
  auto ctx = std::make_shared<RouteContext>();
  ctx->source = lifecycle::ResolveRuntimeLog(options.UserMode, options.LogPath);
  ctx->effective_log_path = ctx->source.EffectiveLogPath;
  ctx->effective_user_mode = ctx->source.EffectiveUserMode;
  ctx->requested_log_path = options.LogPath;
  ctx->requested_user_mode = options.UserMode;

  if (StaticFiles().empty()) return errors::New("dashboard: the application files are missing");

  std::vector<fs::path> lens_files(options.LensFiles.begin(), options.LensFiles.end());
  auto registry = NewLensRegistry(lens_files, lensstore::Dir(options.UserMode));
  if (!registry) return registry.error();
  auto lenses = std::make_shared<const lensRegistry>(std::move(*registry));
  ctx->lenses = lenses;

  auto exact = std::make_shared<std::map<std::string, AnswerHandler, std::less<>>>();
  for (auto& [path, handler] : APIRoutes(ctx)) exact->emplace(std::move(path), std::move(handler));

  AnswerHandler table = [exact, lenses](const Incoming& r, Answer& w) {
    if (auto it = exact->find(r.path); it != exact->end()) {
      it->second(r, w);
      return;
    }
    if (r.path.starts_with(kLensFramePrefix)) {
      WriteFrameAnswer(lenses->serveLensFrame(r.method, r.path), r, w);
      return;
    }
    serveStatic(r, w);
  };
  return securityHeaders(std::move(table));
}

}  // namespace wispen::endpoint::dashboard::server
