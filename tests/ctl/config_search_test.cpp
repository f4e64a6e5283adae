// Which file `up` and `down` mean: a file or a name, the search path and
// its order, and the reasons a file cannot be used.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ctl/config_file.hpp"
#include "ctl/config_search.hpp"

namespace kestrune::ctl {
namespace {

struct Argument {
  std::string text;
  // True when the argument is taken as a path, false when it is a name to look up in the search
  // folders.
  bool file;
  std::string interface_name;
};

class ConfigArgument : public ::testing::TestWithParam<Argument> {};

TEST_P(ConfigArgument, IsAFileOrAName) {
  EXPECT_EQ(names_a_file(GetParam().text), GetParam().file);
  const auto choice = interface_of(GetParam().text);
  EXPECT_EQ(choice.interface_name, GetParam().interface_name);
  EXPECT_EQ(choice.file.empty(), !GetParam().file);
}

// A slash or a .conf ending makes a file: ./wg0 and dir/x.txt are files by the slash, while a.b,
// with some other ending and no slash, is a name and keeps its dot.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigArgument,
                         ::testing::Values(Argument{"wg0", false, "wg0"}, Argument{"wg0.conf", true, "wg0"},
                                           Argument{"./wg0", true, "wg0"},
                                           Argument{"/etc/kestrune/home.conf", true, "home"},
                                           Argument{"a.b", false, "a.b"}, Argument{"dir/x.txt", true, "x"}));

TEST(ConfigSearch, XdgConfigHomeThenHomeThenEtc) {
  using Path = std::vector<std::string>;
  EXPECT_EQ(config_search_path("/x", "/home/u"), (Path{"/x/kestrune", "/etc/kestrune"}));
  EXPECT_EQ(config_search_path(nullptr, "/home/u"), (Path{"/home/u/.config/kestrune", "/etc/kestrune"}));
  // A relative XDG_CONFIG_HOME is ignored as if unset, as the XDG specification asks;
  // /etc/kestrune comes last in each result.
  EXPECT_EQ(config_search_path("relative", "/home/u"), (Path{"/home/u/.config/kestrune", "/etc/kestrune"}));
  EXPECT_EQ(config_search_path(nullptr, nullptr), (Path{"/etc/kestrune"}));
}

class ConfigFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root_ = std::filesystem::temp_directory_path() / ("kestrunectl-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "first");
    std::filesystem::create_directories(root_ / "second");
  }
  void TearDown() override {
    // AFolderThatCannotBeEnteredStopsTheSearch takes all permissions from this folder; without
    // them back, remove_all couldn't go into it.
    std::filesystem::permissions(root_ / "first", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }
  std::string folder(const char* name) const { return (root_ / name).string(); }
  // The content needs no valid configuration, since find_config is only asked which file to use.
  void write(const char* folder_name, const char* file) const { std::ofstream(root_ / folder_name / file) << "x"; }

  std::filesystem::path root_;
};

TEST_F(ConfigFolders, FirstFolderThatHasTheFileWins) {
  write("second", "home.conf");
  const std::vector<std::string> search{folder("first"), folder("second")};
  auto found = find_config("home", search);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->file, folder("second") + "/home.conf");
  EXPECT_EQ(found->interface_name, "home");

  write("first", "home.conf");
  EXPECT_EQ(find_config("home", search)->file, folder("first") + "/home.conf");

  EXPECT_EQ(find_config("away", search).error(), "no configuration file for away: none of " + folder("first") +
                                                     "/away.conf, " + folder("second") + "/away.conf exists");
  EXPECT_EQ(find_config("much-too-long-name", search).error(),
            "invalid interface name \"much-too-long-name\": it must be 1 to 15 bytes long, and no file (NAME.conf or a "
            "path)");
}

TEST_F(ConfigFolders, AFolderThatCannotBeEnteredStopsTheSearch) {
  // Permission bits don't stop root, so the expected error couldn't occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root enters every folder";
  write("second", "home.conf");
  std::filesystem::permissions(root_ / "first", std::filesystem::perms::none);
  // The readable copy in second isn't used: falling through would silently pick a file of lower
  // precedence.
  EXPECT_EQ(find_config("home", {folder("first"), folder("second")}).error(),
            folder("first") + "/home.conf: cannot be read: permission denied");
}

TEST_F(ConfigFolders, UnreadableFileSaysWhy) {
  const auto missing = read_config_file(folder("first") + "/none.conf", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), folder("first") + "/none.conf: does not exist");
  const auto directory = read_config_file(folder("first"), nullptr);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().display(), folder("first") + ": is a directory, not a regular file");
}

}  // namespace
}  // namespace kestrune::ctl
