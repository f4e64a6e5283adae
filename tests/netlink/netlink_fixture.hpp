#pragma once

// The fixture of the netlink unit tests: every call is handed a FakeKernel
// as its transport, and every log line is captured.

#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include "netlink/constants.hpp"
#include "netlink/transport.hpp"
#include "support/fake_kernel.hpp"
#include "support/log_recorder.hpp"
#include "support/wire.hpp"

namespace orvanel_nuvrel::netlink::testing {

// The family id the fake controller hands out.
inline constexpr std::uint16_t wireguard_family = 0x1d;

class NetlinkTest : public ::testing::Test {
 protected:
  // The i-th message the engine sent, taken apart.
  Request sent(std::size_t i, std::size_t family_header_size) const {
    const auto all = kernel.sent();
    EXPECT_LT(i, all.size());
    if (i >= all.size()) return Request{};
    return parse_request(all[i], family_header_size);
  }

  // The kernel's answer to RTM_GETLINK: the link with `index`, then the ack.
  void answer_link_index(std::uint32_t index) {
    ifinfomsg info{};
    info.ifi_index = static_cast<int>(index);
    answer_data({message(RTM_NEWLINK, concat({raw(info), attr(IFLA_IFNAME, text("wg0"))}))});
  }
  // Data messages followed by the acknowledgement, in one datagram.
  void answer_data(std::vector<Bytes> messages) {
    messages.push_back(ack());
    kernel.answer({datagram(messages)});
  }
  void answer_ack() { kernel.answer({datagram({ack()})}); }
  void answer_error(std::int32_t code) { kernel.answer({datagram({error(code)})}); }

  std::vector<std::string> errors() const { return logs.at(log::Severity::Error); }
  std::vector<std::string> debugs() const { return logs.at(log::Severity::Debug); }

  FakeKernel kernel;
  test_support::LogRecorder logs;
};

}  // namespace orvanel_nuvrel::netlink::testing
