// Small helpers of the shell tests: a private temporary folder, scoped environment variables, and
// the desktop half of the page bridge.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_shell/page_bridge.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace qo::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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
