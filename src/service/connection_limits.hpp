#pragma once

// Who may hold how many of the daemon's connections. Every connection
// counts from its accept until its descriptor is closed (by the handshake
// gate or by gRPC); the user comes from the socket's peer credentials.
// Each user other than root may hold `per_user`; together they may hold
// `other_users`, which leaves room that only root can take; and nobody
// takes the descriptors the daemon needs for its own work.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "orvanel_nuvrel/backend.hpp"

namespace kestrune::service {

// Descriptors never given to connections: those of the wireguard-go
// children at the bound of userspace interfaces (200), and the daemon's own
// work: the idle daemon's (9), netlink sockets, pipes of the commands it
// runs, wireguard-go control sockets and log files of the calls under way.
inline constexpr std::size_t own_work_descriptors = 184;
inline constexpr std::size_t working_descriptors =
    own_work_descriptors +
    orvanel_nuvrel::userspace_interface_limit * orvanel_nuvrel::descriptors_per_userspace_interface;
// Connections only root may open once the other users hold all of theirs.
inline constexpr std::size_t root_reserve = 64;
// Connections one user other than root may hold.
inline constexpr std::size_t connections_per_user = 128;

struct ConnectionLimits {
  std::size_t per_user = 0;
  std::size_t other_users = 0;
  std::size_t everyone = 0;

  // The limits for a process that may hold `descriptor_limit` descriptors.
  static ConnectionLimits for_descriptor_limit(std::uint64_t descriptor_limit);
};

class ConnectionTable {
 public:
  enum class Verdict : std::uint8_t { Admit, UserFull, OtherUsersFull, Full };

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  // Whether a new connection of `uid` may stay.
  Verdict admit(uid_t uid);
  // Counts the admitted connection `fd` until that descriptor is closed.
  void track(int fd, uid_t uid);

  std::size_t held_by(uid_t uid);
  std::size_t held_by_other_users();
  std::size_t held();
  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    uid_t uid;
  };

  // Forgets the connections whose descriptor is closed (or now names
  // another file).
  void sweep();
  void forget(uid_t uid);

  ConnectionLimits limits_;
  std::unordered_map<int, Entry> by_fd_;
  std::unordered_map<uid_t, std::size_t> per_uid_;
  std::size_t other_users_ = 0;
};

}  // namespace kestrune::service
