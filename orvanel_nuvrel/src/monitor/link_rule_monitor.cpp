#include "monitor/link_rule_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "netlink/socket.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/error.hpp"

namespace orvanel_nuvrel::detail {
namespace {

using kestrune::base::UniqueFd;

constexpr std::string_view log_target = "orvanel_nuvrel::monitor";

// A burst (`ip rule flush`, many links going at once) fits without an
// overrun; an overrun still only costs a check of every tunnel.
constexpr int receive_buffer_bytes = 1 << 20;

constexpr unsigned int subscribed_groups[] = {RTNLGRP_LINK, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE};

}  // namespace

std::expected<std::unique_ptr<LinkRuleMonitor>, int> LinkRuleMonitor::start(Handler handler) {
  auto socket = netlink::open_event_socket(NETLINK_ROUTE, subscribed_groups, receive_buffer_bytes);
  if (!socket) return std::unexpected(socket.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(errno);
  return std::unique_ptr<LinkRuleMonitor>(new LinkRuleMonitor(std::move(*socket), std::move(wake), std::move(handler)));
}

LinkRuleMonitor::LinkRuleMonitor(UniqueFd socket, UniqueFd wake, Handler handler)
    : socket_(std::move(socket)), wake_(std::move(wake)), handler_(std::move(handler)) {
  // Started in the body, when the other members are built, because run() uses them from its first
  // step.
  thread_ = std::thread([this] { run(); });
}

LinkRuleMonitor::~LinkRuleMonitor() {
  const std::uint64_t one = 1;
  // Retried only when a signal interrupts the write. run() never reads the eventfd, so it stays
  // readable and stops the thread even if poll() is reached later.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

namespace {

// poll's time-out until `wake_at`: -1 (none) without one.
int poll_timeout(std::optional<LinkRuleMonitor::Clock::time_point> wake_at) {
  if (!wake_at) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - LinkRuleMonitor::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

void LinkRuleMonitor::run() {
  MonitorEvents everything;
  everything.overrun = true;
  std::optional<Clock::time_point> wake_at = handler_(everything);
  while (true) {
    pollfd watched[] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, poll_timeout(wake_at));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ORVANEL_ERROR(log_target, "The link and rule monitor stopped: poll failed: {}", OsError{errno}.display());
      return;
    }
    if (watched[1].revents != 0) return;
    MonitorEvents events;
    if (!drain(events)) return;
    if (wake_at && Clock::now() >= *wake_at) events.due = true;
    if (!events.empty()) wake_at = handler_(events);
  }
}

bool LinkRuleMonitor::drain(MonitorEvents& events) {
  while (true) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got = ::recvfrom(socket_.get(), buffer_.get(), buffer_size, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ENOBUFS) {  // the kernel dropped messages for us
        events.overrun = true;
        continue;
      }
      ORVANEL_ERROR(log_target, "The link and rule monitor stopped: reading its socket failed: {}",
                    OsError{errno}.display());
      return false;
    }
    // Only the kernel speaks on these groups; a datagram cut short is as
    // good as lost.
    if (sender.nl_pid != 0) continue;
    if (static_cast<std::size_t>(got) > buffer_size) {
      events.overrun = true;
      continue;
    }
    decode_monitor_datagram(std::span<const std::uint8_t>(buffer_.get(), static_cast<std::size_t>(got)), events);
  }
}

}  // namespace orvanel_nuvrel::detail
