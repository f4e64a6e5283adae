#pragma once

// Which configuration file `up` and `down` mean. As with wg-quick, the
// argument is a file when it holds a slash or ends in ".conf", and an
// interface name otherwise; a name is looked up as NAME.conf in the search
// path, first match wins:
//   $XDG_CONFIG_HOME/kestrune/   (default: $HOME/.config/kestrune/)
//   /etc/kestrune/
// /etc/kestrune/ is where files that members of the group "kestrune" share
// belong (mode 0640, group kestrune).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ctl {

// True when `argument` names a file rather than an interface.
bool names_a_file(std::string_view argument);

// The folders searched, in order, for the given environment (null: unset).
std::vector<std::string> config_search_path(const char* xdg_config_home, const char* home);
// The same for this process's environment.
std::vector<std::string> config_search_path();

// What an argument of `up` or `down` stands for.
struct ConfigChoice {
  std::string file;            // empty for `down NAME`, whose file is not needed
  std::string interface_name;  // the file's stem, or the name given
};

// For `up`: a file as given, or NAME.conf from the first folder of `search`
// that has one. A file that exists but cannot be opened stops the search
// with the reason; no file anywhere names every place looked at.
std::expected<ConfigChoice, std::string> find_config(std::string_view argument, const std::vector<std::string>& search);

// For `down`: the interface a name or a file stands for; the file is not read.
ConfigChoice interface_of(std::string_view argument);

}  // namespace kestrune::ctl
