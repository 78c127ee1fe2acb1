// A loopback stand-in of the cloud MCP server's resource metadata for tests:
// answers /.well-known/oauth-protected-resource with a resource the test
// sets (or through the test's own handler) and records every request, so
// that "nothing was sent" is checked rather than assumed.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/listener.h"

namespace wispen::mcpconnect {

class FakeMetadata {
 public:
  using Handler = std::function<void(const http::Incoming&, http::Answer&)>;

  FakeMetadata() {
    auto l = http::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    resource_ = Base() + "/mcp";
    serving_ = std::async(std::launch::async, [this] {
      return listener_->Serve([this](const http::Incoming& in, http::Answer& out) {
        std::lock_guard lock(mu_);
        paths_.push_back(in.target);
        accept_.push_back(in.Header("Accept"));
        if (handler_) {
          handler_(in, out);
          return;
        }
        out.status = 200;
        out.Set("Content-Type", "application/json");
        out.body = R"({"resource":")" + resource_ + R"(","authorization_servers":[]})";
      });
    });
  }
  ~FakeMetadata() {
    listener_->Close();
    serving_.wait();
  }
  FakeMetadata(const FakeMetadata&) = delete;
  FakeMetadata& operator=(const FakeMetadata&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Base() const { return "http://" + listener_->Addr(); }
  void Advertise(std::string resource) {
    std::lock_guard lock(mu_);
    resource_ = std::move(resource);
  }
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> Accepts() {
    std::lock_guard lock(mu_);
    return accept_;
  }

 private:
  std::unique_ptr<http::Listener> listener_;
  std::future<errors::Status> serving_;
  std::mutex mu_;
  std::string resource_;
  Handler handler_;
  std::vector<std::string> paths_;
  std::vector<std::string> accept_;
};

}  // namespace wispen::mcpconnect
