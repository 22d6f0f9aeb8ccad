// Little-endian integers appended to a byte string, as the binary file formats store them.
#pragma once

#include <cstdint>
#include <string>

namespace qo::converter {

// The low `bytes` bytes of `value` (at most 8), least significant first.
inline void append_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace qo::converter
