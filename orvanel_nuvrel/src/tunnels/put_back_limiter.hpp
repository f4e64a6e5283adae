#pragma once

// How often the monitor puts back one rule of one tunnel that another
// program keeps deleting: a bucket of `burst` put-backs, refilled by one
// every `refill_every`. It only slows a program that deletes in a tight
// loop; it never gives up while the tunnel lives. It also paces the log: a
// put-back's WARN line at most once per `refill_every`, and while
// put-backs are held back, an ERROR line at most once per `error_every`.

#include <algorithm>
#include <chrono>

namespace orvanel_nuvrel::detail {

class PutBackLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned int burst = 10;
  static constexpr Clock::duration refill_every = std::chrono::seconds(5);
  static constexpr Clock::duration error_every = std::chrono::minutes(1);

  explicit PutBackLimiter(Clock::time_point now) : refilled_(now) {}

  // When the next put-back may happen: `now` while the bucket holds one.
  Clock::time_point next_allowed(Clock::time_point now) {
    refill(now);
    return tokens_ > 0 ? now : refilled_ + refill_every;
  }
  // A put-back that really added the rule.
  void count_put_back(Clock::time_point now) {
    refill(now);
    if (tokens_ > 0) --tokens_;
    ++put_backs_;
  }
  unsigned int put_backs() const { return put_backs_; }

  bool warning_due(Clock::time_point now) { return due(last_warning_, refill_every, now); }
  bool error_due(Clock::time_point now) { return due(last_error_, error_every, now); }

 private:
  void refill(Clock::time_point now) {
    if (tokens_ >= burst) {
      refilled_ = now;
      return;
    }
    const auto periods = (now - refilled_) / refill_every;
    if (periods <= 0) return;
    tokens_ = static_cast<unsigned int>(std::min<long long>(burst, tokens_ + periods));
    refilled_ = tokens_ >= burst ? now : refilled_ + periods * refill_every;
  }

  static bool due(Clock::time_point& last, Clock::duration every, Clock::time_point now) {
    if (last != Clock::time_point{} && now - last < every) return false;
    last = now;
    return true;
  }

  unsigned int tokens_ = burst;
  Clock::time_point refilled_;
  unsigned int put_backs_ = 0;
  Clock::time_point last_warning_{};
  Clock::time_point last_error_{};
};

}  // namespace orvanel_nuvrel::detail
