/*
 * Runs g_mime_init exactly once per process, however many threads call ensure_gmime.
 */
#include "mime/gmime_library.h"

#include <gmime/gmime.h>

#include <mutex>

namespace qo {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace qo
