/*
 * Keeps the latest counters of each peer in last_ and derives a rate from the difference to the
 * next update: 1000 then 3000 bytes, 2 seconds apart, give 1000 per second.
 */
#include "ctl/rates.hpp"

namespace kestrune::ctl {
namespace {

// Counters that went down (the device was set up again) give 0, not a
// huge rate.
double per_second(std::uint64_t before, std::uint64_t after, double seconds) {
  return after >= before ? static_cast<double>(after - before) / seconds : 0.0;
}

}  // namespace

PeerRates RateTracker::record(const client::InterfaceData& update, std::chrono::steady_clock::time_point when) {
  PeerRates rates;
  for (const auto& peer : update.peers()) {
    const Sample now{.rx_bytes = peer.rx_bytes(), .tx_bytes = peer.tx_bytes(), .when = when};
    const auto found = last_.find(peer.public_key());
    if (found != last_.end()) {
      const double seconds = std::chrono::duration<double>(when - found->second.when).count();
      // Two samples of the same instant would divide by zero; such a peer gets no rate this time.
      if (seconds > 0) {
        rates[peer.public_key()] = PeerRate{.rx_per_second = per_second(found->second.rx_bytes, now.rx_bytes, seconds),
                                            .tx_per_second = per_second(found->second.tx_bytes, now.tx_bytes, seconds)};
      }
    }
    // Replaced only after the comparison; a peer missing from an update keeps its older sample.
    last_[peer.public_key()] = now;
  }
  return rates;
}

}  // namespace kestrune::ctl
