// A loopback stand-in of the Cursor Admin API for tests: records every
// request and answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/listener.h"
#include "lib/json/value.h"

namespace wispen::cursorusage::testing {

class FakeAdminAPI {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  struct Seen {
    std::string method, target, body, authorization, user_agent, content_type, accept;
  };

  FakeAdminAPI() {
    auto l = http::Listener::Listen("127.0.0.1", 0, http::ListenerOptions{});
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    serving_ = std::async(std::launch::async, [this] {
      return listener_->Serve([this](const http::Incoming& in, http::Answer& out) {
        std::lock_guard lock(mu_);
        seen_.push_back({in.method, in.target, in.body, in.Header("Authorization"),
                         in.Header("User-Agent"), in.Header("Content-Type"), in.Header("Accept")});
        if (script_.empty()) {
          out.status = 200;
          out.body = "{}";
          return;
        }
        size_t at = seen_.size() - 1;
        if (by_page_) {
          auto body = json::Parse(in.body);
          const json::Value* page = body ? body->Find("page") : nullptr;
          at = page != nullptr && page->AsInt64() ? static_cast<size_t>(*page->AsInt64() - 1) : 0;
        }
        const Reply& r = script_[std::min(at, script_.size() - 1)];
        out.status = r.status;
        for (const auto& [k, v] : r.headers) out.Set(k, v);
        out.body = r.body;
        if (!r.body.empty()) out.Set("Content-Type", "application/json");
      });
    });
  }
  ~FakeAdminAPI() {
    listener_->Close();
    serving_.wait();
  }
  // Replies in order (the last one repeats), or by the body's "page" number;
  // forgets the requests seen so far.
  void Script(std::vector<Reply> replies, bool by_page = false) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    by_page_ = by_page;
    seen_.clear();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Base() const { return "http://" + listener_->Addr(); }

 private:
  std::unique_ptr<http::Listener> listener_;
  std::future<errors::Status> serving_;
  std::mutex mu_;
  std::vector<Reply> script_;
  bool by_page_ = false;
  std::vector<Seen> seen_;
};

}  // namespace wispen::cursorusage::testing
