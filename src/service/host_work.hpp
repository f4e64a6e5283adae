#pragma once

// The pools that run blocking host work (external commands, wireguard-go's
// control socket, netlink work that can be large), apart from the workers
// that serve calls: a create stuck in a slow `resolvconf`, or a stopped
// wireguard-go, holds a thread of these and nothing that another call
// needs. Changes (create, remove) and device reads (GetTunnel, statistics
// ticks) have a pool each, so that stuck changes never delay a read.
//
// Both are bounded: at most a set number of threads, and a queue of calls waiting
// for one of them. A call that finds its queue full is answered at once,
// UNAVAILABLE with busy_text(), and nothing of it is done. Statistics ticks
// always queue: each open stream has at most one waiting.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "service/runtime.hpp"

namespace kestrune::service {

inline constexpr std::size_t change_threads = 4;
inline constexpr std::size_t change_queue_limit = 32;
inline constexpr std::size_t read_threads = 8;
inline constexpr std::size_t read_queue_limit = 64;

class HostWork {
 public:
  // Fails with the cause when a thread cannot be started.
  static std::expected<std::unique_ptr<HostWork>, std::string> build();

  Runtime& changes() { return *changes_; }
  Runtime& reads() { return *reads_; }

 private:
  HostWork(std::unique_ptr<Runtime> changes, std::unique_ptr<Runtime> reads)
      : changes_(std::move(changes)), reads_(std::move(reads)) {}
  std::unique_ptr<Runtime> changes_;
  std::unique_ptr<Runtime> reads_;
};

// The status message of a call refused because `pool`'s queue is full.
std::string busy_text(const Runtime& pool);

}  // namespace kestrune::service
