// Test support: plays the game's status document with scripted bodies, for the reset
// check and the reset detector. Each request takes the next body and the last one
// repeats; an error document with code 3100 is served with status 503, as the game
// does while it resets. When given a clock, the server notes the clock's time of every
// request, so a test can see when the polls came.
//
// Thread-safe: the serving thread answers while the test scripts and reads.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/testing/stub_server.h"
#include "core/clock.h"

namespace reset::testing {

inline constexpr const char* kResetting = R"({"error":{"code":3100,"message":"resetting"}})";

// A status document with the given reset date and announced next reset (no
// "serverResets" member when `next` is empty).
inline std::string Status(const std::string& date,
                          const std::string& next = "2026-04-01T00:00:00Z") {
  std::string doc = R"({"status":"ok","resetDate":")" + date + '"';
  if (!next.empty()) doc += R"(,"serverResets":{"next":")" + next + R"(","frequency":"weekly"})";
  return doc + "}";
}

class StatusServer {
 public:
  explicit StatusServer(const core::Clock* clock = nullptr) : clock_(clock) {
    server_.Routes().Get("/v2", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      if (clock_ != nullptr) times_.push_back(clock_->Now());
      auto [status, body] = bodies_.front();
      if (bodies_.size() > 1) bodies_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Start();
  }
  // Answers with these bodies in turn, the last one for good: kResetting with status
  // 503, any other with 200.
  void Serve(const std::deque<std::string>& bodies) {
    std::deque<std::pair<int, std::string>> answers;
    for (const auto& b : bodies) answers.emplace_back(b == kResetting ? 503 : 200, b);
    ServeAnswers(std::move(answers));
  }
  // Answers with these statuses and bodies in turn, the last one for good.
  void ServeAnswers(std::deque<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    bodies_ = std::move(answers);
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The clock's time at each request, oldest first.
  std::vector<core::TimePoint> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::string URL() const { return server_.URL("/v2"); }

 private:
  const core::Clock* const clock_;
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> bodies_{{200, "{}"}};
  int requests_ = 0;
  std::vector<core::TimePoint> times_;
  api::testing::StubServer server_;
};

}  // namespace reset::testing
