/*
 * Hands the app's data directory, or none when `app` is null, to the path overload.
 */
#include "core/app_handle.h"

#include "records/state_file.h"

namespace qo {

std::filesystem::path resolve_data_dir(const AppHandle* app) {
  return resolve_data_dir(app ? app->app_data_dir() : std::nullopt);
}

}  // namespace qo
