/*
 * Reads the node name through uname and trims it, giving none when uname fails or nothing is left
 * after trimming.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include "util/text.h"

namespace tovix::platform {

std::optional<std::string> host_name() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  std::string name(util::trim(std::string_view(names.nodename)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace tovix::platform
