#include "core/command.h"

namespace qo {

AppContext::~AppContext() { close(); }

void AppContext::close() {
  tasks.stop();
  migration.control->close();
  tasks.join();
  // No task is left that could set or read it.
  schedule.reset();
}

}  // namespace qo
