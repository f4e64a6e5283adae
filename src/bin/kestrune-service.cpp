// kestrune-service: process entry. Parses the settings, starts logging, runs
// the control socket server and turns its result into the exit status.

#include <cstdio>

int main() {
  std::fputs("Error: the control socket server is not built yet\n", stderr);
  return 1;
}
