#include "orvanel_nuvrel/host_operations/dependencies.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvanel_nuvrel::WireGuardApiError;
using test_support::LoggedLine;
using test_support::LogRecorder;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDirectory;
using test_support::TempDir;
using Level = orvanel_nuvrel::log::Severity;

constexpr const char* target = "orvanel_nuvrel::dependencies";

LoggedLine trace(std::string message) { return {Level::Trace, target, std::move(message)}; }
LoggedLine debug(std::string message) { return {Level::Debug, target, std::move(message)}; }

// `quoted_path` goes in as it stands, so the caller supplies the surrounding quotes and any
// escapes. With "ip" and "\"/x\"" the text ends in: were checked: "/x".
std::string missing_text(const std::string& command, const std::string& quoted_path) {
  return "Required dependency not found, details: Command `" + command +
         "` required by nuvrel couldn't be found. The following directories were checked: " + quoted_path;
}

// Directories a/, b/ and c/ under one temporary directory; "PATH" is built
// from them by each case.
class DependenciesTest : public ::testing::Test {
 protected:
  // `dir` is a member, so the temporary directory exists before this body runs. The three
  // subdirectories start empty, and a command is present only where a case puts it.
  DependenciesTest() {
    for (const char* name : {"a", "b", "c"}) std::filesystem::create_directory(dir / name);
  }
  std::string sub(const std::string& name) const { return (dir / name).string(); }
  // Mode 0644 has no execute bit, so the cases that succeed with these files also show that being
  // executable is not required.
  void touch(const std::string& relative) const { test_support::write_file(dir / relative, "", 0644); }

  TempDir dir;
};

// An unset PATH is an error of its own, unlike an empty one, which is searched. Comparing the
// whole log with a single line proves that no directory was tried.
TEST_F(DependenciesTest, PathNotSetFailsWithoutSearching) {
  LogRecorder log;
  ScopedEnv path("PATH", std::nullopt);
  const auto result = orvanel_nuvrel::check_dependencies();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::MissingDependency);
  EXPECT_EQ(result.error().display(), "Required dependency not found, details: Environment variable `PATH` not found");
  EXPECT_EQ(log.lines(), std::vector<LoggedLine>{debug("Checking if all commands required by nuvrel are available")});
}

TEST_F(DependenciesTest, FindsIpInTheFirstDirectoryThatHoldsItWithExactLines) {
  touch("b/ip");
  touch("c/ip");
  LogRecorder log;
  const std::string a = sub("a"), b = sub("b"), c = sub("c");
  ScopedEnv path("PATH", a + ":" + b + "/:" + c);
  ASSERT_TRUE(orvanel_nuvrel::check_dependencies());
  const std::string qa = "\"" + a + "\"", qb = "\"" + b + "/\"";
  EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{
                             debug("Checking if all commands required by nuvrel are available"),
                             trace("Trying to find ip in " + qa),
                             trace("ip not found in " + qa),
                             trace("Trying to find ip in " + qb),
                             debug("ip found in " + qb),
                             debug("All commands required by nuvrel are available"),
                         }));
}

// Only DNS work needs a resolver, and systemd-resolved may stand in for
// resolvconf: a host without the command passes the check.
TEST_F(DependenciesTest, ResolvconfIsNotRequired) {
  touch("a/ip");
  ScopedEnv path("PATH", sub("a"));
  LogRecorder log;
  EXPECT_TRUE(orvanel_nuvrel::check_dependencies());
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("resolvconf"), std::string::npos) << line.message;
}

TEST_F(DependenciesTest, EmptyPathMeansTheWorkingDirectory) {
  ScopedEnv path("PATH", "");
  ScopedWorkingDirectory cwd(dir.path());
  {
    LogRecorder log;
    const auto result = orvanel_nuvrel::check_dependencies();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), missing_text("ip", "\"\""));
    EXPECT_TRUE(log.contains(trace("Trying to find ip in \"\"")));
  }
  touch("ip");
  LogRecorder log;
  EXPECT_TRUE(orvanel_nuvrel::check_dependencies());
  EXPECT_TRUE(log.contains(debug("ip found in \"\"")));
}

TEST_F(DependenciesTest, EmptyElementBetweenOthersIsTheWorkingDirectory) {
  touch("c/ip");
  ScopedEnv path("PATH", sub("a") + "::" + sub("b"));
  ScopedWorkingDirectory cwd(dir / "c");
  LogRecorder log;
  EXPECT_TRUE(orvanel_nuvrel::check_dependencies());
  EXPECT_TRUE(log.contains(debug("ip found in \"\"")));
}

TEST_F(DependenciesTest, IpMissingNamesIpAndQuotesWholePath) {
  const std::string value = sub("a") + ":" + sub("b") + ":";
  ScopedEnv path("PATH", value);
  ScopedWorkingDirectory cwd(dir / "c");
  LogRecorder log;
  const auto result = orvanel_nuvrel::check_dependencies();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), missing_text("ip", "\"" + value + "\""));
  EXPECT_TRUE(log.contains(trace("ip not found in \"\"")));
}

TEST_F(DependenciesTest, PathValueIsQuotedInDebugForm) {
  const std::string odd = sub("a") + "\"q\\\xff";
  ScopedEnv path("PATH", odd);
  const auto result = orvanel_nuvrel::check_dependencies();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), missing_text("ip", "\"" + sub("a") + "\\\"q\\\\\\xFF\""));
}

// One kind of directory entry that may stand where ip is expected. `make` is a plain function
// pointer, so the lambdas given for it cannot capture anything.
struct KindCase {
  const char* name;
  void (*make)(const std::filesystem::path& ip_path);
  bool found;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class CandidateKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(CandidateKindTest, AnyExistingFileCountsDanglingLinksDoNot) {
  TempDir dir;
  GetParam().make(dir / "ip");
  ScopedEnv path("PATH", dir.str());
  EXPECT_EQ(orvanel_nuvrel::check_dependencies().has_value(), GetParam().found) << GetParam().name;
}

// The links are followed: one that leads to a file counts, while one to a missing name or to
// itself does not. A directory named ip counts as found as well.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CandidateKindTest,
    ::testing::Values(
        KindCase{"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, true},
        KindCase{"non-executable file", [](const std::filesystem::path& p) { test_support::write_file(p, "", 0600); },
                 true},
        KindCase{"link to a file",
                 [](const std::filesystem::path& p) {
                   // A relative link target is resolved from the link's own directory, so the file
                   // has to be created beside the link.
                   test_support::write_file(p.parent_path() / "target", "");
                   std::filesystem::create_symlink("target", p);
                 },
                 true},
        KindCase{"dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("gone", p); },
                 false},
        KindCase{"link loop", [](const std::filesystem::path& p) { std::filesystem::create_symlink("ip", p); }, false}),
    [](const ::testing::TestParamInfo<KindCase>& case_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "non-executable
      // file" becomes "non_executable_file". The cast matters because isalnum is undefined for
      // negative char values.
      std::string name = case_info.param.name;
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(DependenciesTest, ElementThatIsAFileWarnsAndGoesOn) {
  touch("a/ip");
  touch("file");
  const std::string file = sub("file");
  ScopedEnv path("PATH", file + ":" + sub("a"));
  LogRecorder log;
  EXPECT_TRUE(orvanel_nuvrel::check_dependencies());
  EXPECT_TRUE(log.contains(
      {Level::Warn, target, "Error while checking for ip in \"" + file + "\": Not a directory (os error 20)"}));
}

// Root searches any directory, so the unreadable-directory case runs as
// "nobody" in a child process; the child reports through its exit code.
TEST_F(DependenciesTest, UnsearchableDirectoryWarnsAndGoesOn) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  touch("b/ip");
  std::filesystem::permissions(dir / "a", std::filesystem::perms(0700));
  const std::string a = sub("a");
  ScopedEnv path("PATH", a + ":" + sub("b"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    LogRecorder log;
    if (!orvanel_nuvrel::check_dependencies()) ::_exit(11);
    const LoggedLine wanted{Level::Warn, target,
                            "Error while checking for ip in \"" + a + "\": Permission denied (os error 13)"};
    ::_exit(log.contains(wanted) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop rights, 11: not found, 12: no WARN line";
}

}  // namespace
