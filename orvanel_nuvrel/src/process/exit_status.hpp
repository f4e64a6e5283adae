#pragma once

// How a child ended, as the kernel reported it to its parent.

#include <string>

namespace orvanel_nuvrel::detail {

class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : status_(wait_status) {}

  bool success() const;         // exited with code 0
  std::string display() const;  // "exit status: 1", "signal: 9 (SIGKILL)"

 private:
  int status_;
};

}  // namespace orvanel_nuvrel::detail
