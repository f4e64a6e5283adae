#pragma once

// TunnelBook: the records of the tunnels this daemon created, in memory
// and in a root-only directory under /run, one file per tunnel. Every
// change is written before it is answered for: to a temporary file that is
// synced and then renamed over the old one, so a crash at any point leaves
// either the old record or the new one.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel::detail {

class TunnelBook {
 public:
  explicit TunnelBook(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The records left by an earlier run; one that cannot be read is logged
  // at WARN and left out.
  std::vector<TunnelRecord> load();

  std::optional<TunnelRecord> find(std::string_view name) const;
  std::vector<TunnelRecord> all() const;

  // Writes the record as it is after `change` (a new one when absent).
  ApiResult update(std::string_view name, const std::function<void(TunnelRecord&)>& change);
  ApiResult erase(std::string_view name);

 private:
  ApiResult write(const TunnelRecord& record);
  std::filesystem::path file_of(std::string_view name) const;

  const std::filesystem::path directory_;
  mutable std::mutex mutex_;
  std::map<std::string, TunnelRecord, std::less<>> records_;
};

}  // namespace orvanel_nuvrel::detail
