// The record directory as the daemon reads it at start: records come only
// from regular files, and nothing else in the directory (a FIFO, a device,
// a link, a directory, an oversized file) can block the start or be taken
// for a record. Each refusal is one WARN line naming the file. And the
// book's writes: each change replaces the whole file at once, and a change
// that cannot be written changes neither the file nor the book.

#include "tunnels/tunnel_book.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class TunnelBookWrite : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  orvanel_nuvrel::detail::TunnelBook book{dir.path() / "records"};
};

// The new text goes in place by a rename: a reader that opened the old
// file keeps reading the old record whole, never a mix; no temporary file
// stays; the file is root's alone; a new book reads back what was written.
TEST_F(TunnelBookWrite, EachChangeReplacesTheWholeFile) {
  const auto path = dir.path() / "records" / "wg0.tunnel";
  ASSERT_TRUE(book.update("wg0", [](orvanel_nuvrel::TunnelRecord& record) { record.created_at = 1; }));
  std::ifstream old_reader(path);
  ASSERT_TRUE(book.update("wg0", [](orvanel_nuvrel::TunnelRecord& record) {
    record.fwmark = 51820;
    record.dns_set = true;
  }));

  std::stringstream old_text;
  old_text << old_reader.rdbuf();
  EXPECT_EQ(old_text.str(), "version=1\nname=wg0\nbackend=kernel\ncreated=1\nfwmark=0\ndns=0\n");
  EXPECT_EQ(read_file(path),
            "version=1\nname=wg0\nbackend=kernel\ncreated=1\nfwmark=51820\ndns=1\ndns_provider=resolvconf\n");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "records"))
    files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"wg0.tunnel"});
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  orvanel_nuvrel::detail::TunnelBook again(dir.path() / "records");
  const auto loaded = again.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front(), *book.find("wg0"));
}

// A change that cannot be written (here its temporary file's name is taken
// by a directory) is reported, and the file and the book keep the record
// as it was: what is on disk and what is answered for never differ.
TEST_F(TunnelBookWrite, AChangeThatCannotBeWrittenChangesNothing) {
  const auto path = dir.path() / "records" / "wg0.tunnel";
  ASSERT_TRUE(book.update("wg0", [](orvanel_nuvrel::TunnelRecord& record) { record.created_at = 1; }));
  const std::string before = read_file(path);
  std::filesystem::create_directory(dir.path() / "records" / ".wg0.new");

  const auto failed = book.update("wg0", [](orvanel_nuvrel::TunnelRecord& record) { record.fwmark = 51820; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(book.find("wg0")->fwmark, 0u);
}

TEST_F(TunnelBookWrite, EraseRemovesTheFileAndAMissingOneIsNoError) {
  ASSERT_TRUE(book.update("wg0", [](orvanel_nuvrel::TunnelRecord&) {}));
  ASSERT_TRUE(book.erase("wg0"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "records" / "wg0.tunnel"));
  EXPECT_FALSE(book.find("wg0"));
  EXPECT_TRUE(book.erase("wg0"));
}

}  // namespace
