#pragma once

// `show` after the tunnel was shown whole: the statistics stream, reduced
// to what changed since the last thing printed.

#include <map>
#include <string>

#include "client.pb.h"
#include "ctl/commands.hpp"

namespace kestrune::ctl {

class DaemonCalls;

// Remembers each peer as last seen and keeps of an update only the peers
// that differ from it; the daemon's stream repeats peers whose counters
// did not move.
class ChangeFilter {
 public:
  // The update with only its changed peers; nullopt-like emptiness is told
  // by `peers_size() == 0`.
  client::InterfaceData changed(const client::InterfaceData& update);

 private:
  std::map<std::string, client::Peer> last_;  // by public key (hex)
};

// Follows the stream until Ctrl-C, the output's reader going away, or the
// daemon ending it (the tunnel is gone). The stream's first message is the
// state already shown.
int follow(DaemonCalls& daemon, const ShowOptions& options);

}  // namespace kestrune::ctl
