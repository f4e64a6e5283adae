#pragma once

// Commands the kernel-facing tests run as independent readers and writers
// (`ip`, `wg`), and the keys `wg` makes for them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "process/child_process.hpp"

namespace hostlib_test {

struct Output {
  bool ok = false;
  std::string out;
};

// Runs `args` (the program first, searched on PATH) with `input` on its
// standard input; `ok` when it exited with status 0.
inline Output try_run(std::vector<std::string> args, const std::string& input = "") {
  using orvanel_nuvrel::detail::ChildOutput;
  using orvanel_nuvrel::detail::ChildProcess;
  using orvanel_nuvrel::detail::ChildStdin;
  const std::string program = args.front();
  args.erase(args.begin());
  auto child = ChildProcess::spawn(program, args, ChildStdin::Pipe, ChildOutput::Capture);
  if (!child) return {};
  if (!input.empty() && !child->write_stdin(input)) return {};
  auto output = child->wait_with_output();
  if (!output) return {};
  return {output->status.success(), output->stdout_bytes};
}

// As try_run, and a failure of the test when the command fails.
inline std::string run(std::vector<std::string> args, const std::string& input = "") {
  auto output = try_run(args, input);
  if (!output.ok) ADD_FAILURE() << "command failed: " << args.front() << " " << (args.size() > 1 ? args[1] : "");
  return output.out;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct KeyPair {
  std::string private_text;  // Base64
  std::string public_text;
  orvanel_nuvrel::Key public_key;
};

inline KeyPair make_keys() {
  KeyPair keys;
  keys.private_text = trimmed(run({"wg", "genkey"}));
  keys.public_text = trimmed(run({"wg", "pubkey"}, keys.private_text + "\n"));
  keys.public_key = orvanel_nuvrel::Key::parse(keys.public_text).value();
  return keys;
}

inline orvanel_nuvrel::IpAddrMask net(const char* text) { return orvanel_nuvrel::IpAddrMask::parse(text).value(); }

}  // namespace hostlib_test
