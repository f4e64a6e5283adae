#pragma once

// posix_spawn's two descriptions, each with its destroy call, and the state
// every child of this library starts with.

#include <spawn.h>

namespace orvanel_nuvrel::detail {

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The child starts with no blocked signal and default dispositions (the
// daemon or its RPC library may ignore SIGPIPE, and an ignored signal would
// otherwise survive the exec), as the leader of a process group of its own,
// so that ending it can end whatever it started too. Returns 0 or an error
// number.
int prepare_child_state(posix_spawnattr_t& attributes);

}  // namespace orvanel_nuvrel::detail
