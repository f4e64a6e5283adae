#include "tunnels/tunnel_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::detail {
namespace {

using kestrune::base::UniqueFd;

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";
constexpr std::string_view suffix = ".tunnel";
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t max_record_size = 64 * 1024;

WireGuardApiError record_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return WireGuardApiError::interface(
      fmt::format("cannot {} the tunnel record {}: {}", what, path.string(), OsError{error}.display()));
}

// A record is read only from a regular file of ours: a FIFO would block the
// start for good, a device could answer anything, and a link could point
// anywhere. The entry is looked at before it is opened (a device is never
// opened), opened without following links or blocking, and checked again
// on the descriptor, which is what is read.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  const auto failure = [](int error) { return std::unexpected(OsError{error}.display()); };
  const auto not_regular = [] { return std::unexpected(std::string("it is not a regular file")); };
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return failure(errno);
  if (!S_ISREG(entry.st_mode)) return not_regular();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return failure(errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failure(errno);
  if (!S_ISREG(opened.st_mode)) return not_regular();
  if (opened.st_size > static_cast<off_t>(max_record_size)) return failure(EFBIG);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_record_size) return failure(EFBIG);
  }
}

// The directory is root's alone: the records name what may be deleted.
std::expected<void, int> ensure_directory(const std::filesystem::path& directory) {
  // EEXIST only says that something has this name; the checks below find out what it is.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  struct stat info {};
  // lstat and not stat, so that a symbolic link to a directory fails the S_ISDIR test.
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(ENOTDIR);
  // mkdir's mode is subject to the umask, and a directory from before may have any mode, so the
  // exact bits are enforced here.
  if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::filesystem::path TunnelBook::file_of(std::string_view name) const {
  return directory_ / (std::string(name) + std::string(suffix));
}

std::vector<TunnelRecord> TunnelBook::load() {
  std::vector<TunnelRecord> loaded;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_, error);
  if (error) return loaded;  // no directory: no earlier run left anything
  for (const auto& entry : entries) {
    const auto& path = entry.path();
    if (path.extension() != suffix) continue;
    auto text = read_small_file(path);
    if (!text) {
      ORVANEL_WARN(log_target, "Ignoring the tunnel record {}: {}", path.string(), text.error());
      continue;
    }
    auto record = TunnelRecord::parse(*text);
    if (!record || path.stem() != record->name) {
      ORVANEL_WARN(log_target, "Ignoring the tunnel record {}: {}", path.string(),
                   record ? "its name is not the file's" : record.error());
      continue;
    }
    loaded.push_back(*record);
  }
  const std::lock_guard lock(mutex_);
  for (const auto& record : loaded) records_.insert_or_assign(record.name, record);
  return loaded;
}

std::optional<TunnelRecord> TunnelBook::find(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(name);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

std::vector<TunnelRecord> TunnelBook::all() const {
  const std::lock_guard lock(mutex_);
  std::vector<TunnelRecord> records;
  for (const auto& [name, record] : records_) records.push_back(record);
  return records;
}

// `change` runs with mutex_ held, so it must not call back into this book: the mutex is not
// recursive. It edits a copy, which is dropped if the write fails.
ApiResult TunnelBook::update(std::string_view name, const std::function<void(TunnelRecord&)>& change) {
  const std::lock_guard lock(mutex_);
  TunnelRecord record;
  if (const auto found = records_.find(name); found != records_.end()) {
    record = found->second;
  } else {
    record.name = name;
  }
  change(record);
  if (auto written = write(record); !written) return written;
  records_.insert_or_assign(record.name, std::move(record));
  return {};
}

ApiResult TunnelBook::erase(std::string_view name) {
  const std::lock_guard lock(mutex_);
  const auto path = file_of(name);
  // A missing file counts as removed, so erasing an unknown name succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(record_failure("remove", path, errno));
  if (const auto found = records_.find(name); found != records_.end()) records_.erase(found);
  return {};
}

ApiResult TunnelBook::write(const TunnelRecord& record) {
  if (auto made = ensure_directory(directory_); !made)
    return std::unexpected(record_failure("keep", directory_, made.error()));
  const auto path = file_of(record.name);
  // In the same directory as the target, because rename cannot cross file systems.
  const auto temporary = directory_ / ("." + record.name + ".new");
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return std::unexpected(record_failure("write", temporary, errno));
  const std::string text = record.serialize();
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t written = ::write(file.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(record_failure("write", temporary, errno));
    // write may take fewer bytes than offered; the rest goes out in the next round.
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(file.get()) != 0) return std::unexpected(record_failure("write", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(record_failure("write", path, errno));
  return {};
}

}  // namespace orvanel_nuvrel::detail
