#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/telemetry/telemetry_detail.h"
#include "lib/curlload/curlload.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::telemetry::detail {

namespace {

constexpr size_t kMaxBatch = 250;
constexpr size_t kFlushAt = 100;
constexpr auto kFlushInterval = std::chrono::seconds(5);
constexpr long kUploadTimeoutMs = 1500;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Sender::State {
  std::string url;
  std::string key;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<json::Value> queue;
  bool stop = false;
  bool done = false;
  // Set when Close stopped waiting: the rest is dropped.
  bool abandoned = false;
  // A copy of the clock, so a task that outlives Close touches no global.
  sys::Clock now = sys::Now;
  std::thread thread;

  void Post(std::vector<json::Value> batch) {
    json::Writer w;
    w.BeginObject();
    w.Key("api_key");
    w.String(key);
    w.Key("sent_at");
    w.String(FormatRFC3339(now()));
    w.Key("batch");
    w.BeginArray();
    for (const auto& m : batch) w.Write(m);
    w.EndArray();
    w.EndObject();
    std::string body = w.Take();

    CURL* curl = curl_easy_init();
    if (!curl) return;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kUploadTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kUploadTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "wispen-cli");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // A failed upload is dropped: analytics never report errors.
    (void)curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  static void Run(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->wake.wait_for(lock, kFlushInterval,
                          [&] { return self->stop || self->queue.size() >= kFlushAt; });
      while (!self->queue.empty()) {
        std::vector<json::Value> batch;
        while (!self->queue.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(self->queue.front()));
          self->queue.pop_front();
        }
        lock.unlock();
        self->Post(std::move(batch));
        lock.lock();
        if (self->abandoned) self->queue.clear();
        if (!self->stop && self->queue.size() < kFlushAt) break;
      }
      if (self->stop && self->queue.empty()) break;
    }
    self->done = true;
    self->finished.notify_all();
  }
};

std::unique_ptr<Sender> Sender::Make(std::string endpoint, std::string key) {
  EnsureCurl();
  auto state = std::make_shared<State>();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  state->url = endpoint + "/batch/";
  state->key = std::move(key);
  state->thread = std::thread(State::Run, state);
  return std::make_unique<Sender>(state);
}

void Sender::Enqueue(json::Value message) {
  std::lock_guard lock(state_->mu);
  if (state_->stop) return;
  state_->queue.push_back(std::move(message));
  if (state_->queue.size() >= kFlushAt) state_->wake.notify_all();
}

void Sender::Shutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  if (!state_->thread.joinable()) return;
  state_->stop = true;
  state_->wake.notify_all();
  bool finished = state_->finished.wait_for(lock, limit, [&] { return state_->done; });
  if (!finished) state_->abandoned = true;
  std::thread t = std::move(state_->thread);
  lock.unlock();
  // An intake that never answers must not hold the process: the upload
  // task keeps its own reference to the state and ends by itself.
  if (finished) {
    t.join();
  } else {
    t.detach();
  }
}

Sender::~Sender() { Shutdown(std::chrono::milliseconds(0)); }

}  // namespace wispen::telemetry::detail
