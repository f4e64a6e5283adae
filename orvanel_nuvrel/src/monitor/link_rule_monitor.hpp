#pragma once

// The link and rule monitor: one thread reading one rtnetlink socket that
// is subscribed to link changes and to the policy rules of both families.
// It hands what it read, a batch at a time, to its owner, which rechecks
// the host itself before it acts: an event only says where to look. When
// the kernel dropped messages for it (the socket overran), the owner is
// told to check everything. The owner may ask to be called again at a
// time of its choosing (with `due` set) even if no message comes. The
// destructor wakes the thread and joins it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "monitor/monitor_events.hpp"

namespace orvanel_nuvrel::detail {

class LinkRuleMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns when it wants to be called again without a message, if ever.
  using Handler = std::function<std::optional<Clock::time_point>(const MonitorEvents&)>;

  // Subscribes, then calls `handler` once with `overrun` set (whatever
  // happened before the subscription is checked too), then for every batch
  // of events. Fails with the errno of the socket set-up.
  static std::expected<std::unique_ptr<LinkRuleMonitor>, int> start(Handler handler);

  ~LinkRuleMonitor();
  LinkRuleMonitor(const LinkRuleMonitor&) = delete;
  LinkRuleMonitor& operator=(const LinkRuleMonitor&) = delete;

 private:
  LinkRuleMonitor(kestrune::base::UniqueFd socket, kestrune::base::UniqueFd wake, Handler handler);
  void run();
  // Reads every datagram waiting on the socket into `events`; false once
  // the socket has failed for good.
  bool drain(MonitorEvents& events);

  kestrune::base::UniqueFd socket_;
  kestrune::base::UniqueFd wake_;  // an eventfd: written once, to stop
  Handler handler_;
  // Larger than any one link message the kernel sends a listener; on the
  // heap, as the thread's own stack is no place for it. Left uninitialised:
  // only the pages a datagram fills become resident, a page or two for the
  // events the kernel sends, rather than the whole block at start.
  static constexpr std::size_t buffer_size = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> buffer_{new std::uint8_t[buffer_size]};
  std::thread thread_;
};

}  // namespace orvanel_nuvrel::detail
