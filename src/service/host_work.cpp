#include "service/host_work.hpp"

#include <string>
#include <utility>

namespace kestrune::service {

std::expected<std::unique_ptr<HostWork>, std::string> HostWork::build() {
  auto changes = Runtime::build(change_threads, change_queue_limit);
  if (!changes) return std::unexpected(changes.error());
  auto reads = Runtime::build(read_threads, read_queue_limit);
  if (!reads) return std::unexpected(reads.error());
  return std::unique_ptr<HostWork>(new HostWork(std::move(*changes), std::move(*reads)));
}

std::string busy_text(const Runtime& pool) {
  return "kestrune-service is busy: " + std::to_string(pool.queue_limit()) +
         " host operations of this kind are waiting already; try again later";
}

}  // namespace kestrune::service
