#pragma once

// `show --rates`: each peer's receive and transmit rate since the previous
// update that reported it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "client.pb.h"

namespace kestrune::ctl {

struct PeerRate {
  double rx_per_second = 0;
  double tx_per_second = 0;
};

// Keyed by the peer's public key as the daemon sends it (hex).
using PeerRates = std::map<std::string, PeerRate>;

class RateTracker {
 public:
  // Records the counters of the update's peers at `when` and answers the
  // rate of every peer seen before; a peer that is new has none yet.
  PeerRates record(const client::InterfaceData& update, std::chrono::steady_clock::time_point when);

 private:
  struct Sample {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::chrono::steady_clock::time_point when;
  };
  std::map<std::string, Sample> last_;
};

}  // namespace kestrune::ctl
