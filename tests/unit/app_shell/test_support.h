// Small helpers of the shell tests: a private temporary folder, scoped environment variables, whole
// files read and written, and the desktop half of the page bridge.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_shell/page_bridge.h"
#include "file_text.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace qo::test {

// Dialogs answered by the test.
class FakeDesktop : public BridgeDesktop {
 public:
  nlohmann::json next_dialog = nullptr;
  std::vector<std::string> ops;
  void message_dialog(const std::string&, const nlohmann::json&, Done done) override {
    done(nlohmann::json(true));
  }
  void open_dialog(const std::string&, const nlohmann::json&, Done done) override {
    done(next_dialog);
  }
  void save_dialog(const std::string&, const nlohmann::json&, Done done) override {
    done(next_dialog);
  }
  Status window_op(const std::string& window, const std::string& op) override {
    ops.push_back(window + ":" + op);
    return {};
  }
  std::vector<std::string> current_deep_links() override { return {}; }
};

}  // namespace qo::test
