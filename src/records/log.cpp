// Placeholder sink until the shell's logging lands: standard output only.
#include "records/log.h"

#include <cstdio>
#include <string>

namespace qo {

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (level > LogLevel::Info) return;
  static const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = "[" + std::string(target) + "][" + names[static_cast<int>(level)] + "] " +
                     std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace qo
