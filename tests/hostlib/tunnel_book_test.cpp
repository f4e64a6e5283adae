// The record directory as the daemon reads it at start: records come only
// from regular files, and nothing else in the directory (a FIFO, a device,
// a link, a directory, an oversized file) can block the start or be taken
// for a record. Each refusal is one WARN line naming the file.

#include "tunnels/tunnel_book.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

using Level = orvanel_nuvrel::log::Severity;

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

std::string record_text(const std::string& name) {
  return "version=1\nname=" + name + "\nbackend=userspace\ncreated=1\nfwmark=0\ndns=0\n";
}

class TunnelBookLoad : public ::testing::Test {
 protected:
  void write(const std::string& file, const std::string& text) { std::ofstream(dir / file) << text; }

  // The one WARN line about `file`, whose reason must contain `reason`.
  void expect_ignored(const std::string& file, const std::string& reason) {
    const std::string start = "Ignoring the tunnel record " + (dir / file).string() + ": ";
    int found = 0;
    for (const auto& line : log.lines()) {
      if (line.level != Level::Warn || line.target != log_target || !line.message.starts_with(start)) continue;
      ++found;
      EXPECT_NE(line.message.find(reason), std::string::npos) << line.message;
    }
    EXPECT_EQ(found, 1) << file;
  }

  test_support::TempDir dir;
  test_support::LogRecorder log;
};

TEST_F(TunnelBookLoad, ReadsOnlyRegularFiles) {
  write("wg0.tunnel", record_text("wg0"));
  ASSERT_EQ(::mkfifo((dir / "x.tunnel").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "wg0.tunnel", dir / "wg1.tunnel");
  std::filesystem::create_directory(dir / "wg2.tunnel");
  // /dev/zero's numbers: read, it would never end (making it needs root).
  const bool device = ::mknod((dir / "wg3.tunnel").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  write("wg4.tunnel", record_text("wg4") + std::string(128 * 1024, '#'));

  orvanel_nuvrel::detail::TunnelBook book(dir.path());
  const auto loaded = book.load();  // must return: a FIFO opened for reading waits for a writer

  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front().name, "wg0");
  EXPECT_TRUE(book.find("wg0"));
  for (const char* file : {"x.tunnel", "wg1.tunnel", "wg2.tunnel"}) expect_ignored(file, "it is not a regular file");
  if (device) expect_ignored("wg3.tunnel", "it is not a regular file");
  expect_ignored("wg4.tunnel", "File too large");
}

}  // namespace
