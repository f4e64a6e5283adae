/*
 * Splits the descriptor limit into nested allowances and counts connections against them by user.
 * No close is reported to the table: it keeps each descriptor's device and inode and compares them
 * again once a limit is reached. The caller asks admit, which counts nothing, and then calls
 * track; there is no lock, so calls must not overlap.
 */
#include "service/connection_limits.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kestrune::service {
namespace {

// `total` less `kept`, or half of it when it is too small to keep that much.
std::size_t less_reserve(std::size_t total, std::size_t kept) { return total > 2 * kept ? total - kept : total / 2; }

}  // namespace

// A limit of 1024 gives everyone 640, other users 576 and one user 128. A limit of 256 is too
// small for the reserves, so halving gives 128, 64 and 64.
ConnectionLimits ConnectionLimits::for_descriptor_limit(std::uint64_t descriptor_limit) {
  const auto descriptors = static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit, std::size_t{1} << 30));
  ConnectionLimits limits;
  limits.everyone = less_reserve(descriptors, working_descriptors);
  limits.other_users = less_reserve(limits.everyone, root_reserve);
  limits.per_user = std::min(connections_per_user, limits.other_users);
  return limits;
}

ConnectionTable::Verdict ConnectionTable::admit(uid_t uid) {
  const auto judge = [&] {
    if (by_fd_.size() >= limits_.everyone) return Verdict::Full;
    // Root is held only to the overall limit.
    if (uid == 0) return Verdict::Admit;
    if (per_uid_[uid] >= limits_.per_user) return Verdict::UserFull;
    if (other_users_ >= limits_.other_users) return Verdict::OtherUsersFull;
    return Verdict::Admit;
  };
  // Closed connections are found only when a limit is in sight.
  if (judge() == Verdict::Admit) return Verdict::Admit;
  sweep();
  return judge();
}

void ConnectionTable::track(int fd, uid_t uid) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return;
  // A descriptor number seen before was closed and reused in between.
  if (const auto earlier = by_fd_.find(fd); earlier != by_fd_.end()) {
    // Without this the earlier owner's count would never come down.
    forget(earlier->second.uid);
    by_fd_.erase(earlier);
  }
  by_fd_.emplace(fd, Entry{file.st_dev, file.st_ino, uid});
  ++per_uid_[uid];
  if (uid != 0) ++other_users_;
}

std::size_t ConnectionTable::held_by(uid_t uid) {
  const auto found = per_uid_.find(uid);
  return found == per_uid_.end() ? 0 : found->second;
}

std::size_t ConnectionTable::held_by_other_users() { return other_users_; }

std::size_t ConnectionTable::held() { return by_fd_.size(); }

void ConnectionTable::sweep() {
  for (auto entry = by_fd_.begin(); entry != by_fd_.end();) {
    struct stat file {};
    // An open number alone proves nothing, as it may have been reused for another file.
    const bool open =
        ::fstat(entry->first, &file) == 0 && file.st_dev == entry->second.device && file.st_ino == entry->second.inode;
    if (open) {
      ++entry;
      continue;
    }
    forget(entry->second.uid);
    entry = by_fd_.erase(entry);
  }
}

void ConnectionTable::forget(uid_t uid) {
  if (auto count = per_uid_.find(uid); count != per_uid_.end() && --count->second == 0) per_uid_.erase(count);
  if (uid != 0) --other_users_;
}

}  // namespace kestrune::service
