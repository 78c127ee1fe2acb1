// A loopback stand-in of the risk index for tests: answers every request
// with the status and body the test set (or through the test's own
// handler), and records what was asked, so that "nothing was sent" is
// checked rather than assumed.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/listener.h"

namespace wispen::intelapi {

class FakeIntel {
 public:
  struct Seen {
    std::string method, target, body, authorization, user_agent, content_type, accept;
  };
  // Fills the answer to one request; runs under the fake's lock.
  using Handler = std::function<void(const http::Incoming&, http::Answer&)>;

  FakeIntel() {
    auto l = http::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    serving_ = std::async(std::launch::async, [this] {
      return listener_->Serve([this](const http::Incoming& in, http::Answer& out) {
        std::lock_guard lock(mu_);
        seen_.push_back({in.method, in.target, in.body, in.Header("Authorization"),
                         in.Header("User-Agent"), in.Header("Content-Type"), in.Header("Accept")});
        if (handler_) {
          handler_(in, out);
          return;
        }
        out.status = status_;
        for (const auto& [k, v] : headers_) out.Set(k, v);
        out.body = body_;
      });
    });
  }
  ~FakeIntel() {
    listener_->Close();
    serving_.wait();
  }
  FakeIntel(const FakeIntel&) = delete;
  FakeIntel& operator=(const FakeIntel&) = delete;

  void Answer(int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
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
  int status_ = 200;
  std::string body_ = R"({"api":"intel.v1"})";
  std::vector<std::pair<std::string, std::string>> headers_;
  Handler handler_;
  std::vector<Seen> seen_;
};

}  // namespace wispen::intelapi
