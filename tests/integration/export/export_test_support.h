// Helpers of the export tests: a private folder, an application handle that records events, and
// a fake converter (tests/fixtures/fake_converters/scripted_converter.py playing a script).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "export/converter.h"
#include "file_text.h"
#include "filters_json.h"
#include "imap_service/account_config.h"
#include "records/base64.h"
#include "temp_dir.h"

namespace qo::test {

namespace fs = std::filesystem;

// Waits (at most `limit`) until `done` says true.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Records every event; `on_event` (when set) runs on the emitting thread after recording.
class RecordingApp : public AppHandle {
 public:
  std::function<void(const std::string& event, const std::string& payload)> on_event;
  std::optional<fs::path> data_dir;

  Status emit(const std::string& event, const std::string& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    }
    if (on_event) on_event(event, payload);
    return {};
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The texts of the "export-error" events, in order.
  std::vector<std::string> export_errors() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "export-error") out.push_back(nlohmann::json::parse(payload).get<std::string>());
    return out;
  }
  std::vector<std::string> progress_payloads() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "migration-progress") out.push_back(payload);
    return out;
  }

  Status notify(const std::string&, const std::string&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  std::optional<fs::path> app_data_dir() const override { return data_dir; }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> downloads_dir() const override { return std::nullopt; }
  std::optional<fs::path> desktop_dir() const override { return std::nullopt; }
  Status show_window(const std::string&, bool) override { return {}; }
  Status hide_window(const std::string&) override { return {}; }
  Status close_window(const std::string&) override { return {}; }
  void exit(int) override {}

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A folder holding "email-converter" (the scripted fake) and its script; the program the
// converter belongs to is taken to live in that folder too.
class FakeConverter {
 public:
  explicit FakeConverter(const nlohmann::json& steps) {
    fs::create_symlink(QO_FAKE_CONVERTER, dir_.path() / "email-converter");
    std::ofstream(dir_.path() / "script.json") << steps.dump();
  }

  ConverterSettings settings(std::chrono::seconds ready_timeout = std::chrono::seconds(30)) const {
    return ConverterSettings{dir_.path() / "quorvane-ostrevan", ready_timeout};
  }
  const fs::path& dir() const { return dir_.path(); }
  // The input lines received so far, each with its LF.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_.path() / "received");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
    }
    return lines;
  }
  bool input_closed() const { return fs::exists(dir_.path() / "input_closed"); }

 private:
  TempDir dir_;
};

// A `filters` argument of run_export with every option off ("Original" names).
inline nlohmann::json plain_filters_json() {
  return filters_json({{"namingConvention", "Original"}});
}

// run_export's arguments: alice's INBOX and Lists/dev from `source` (over plain IMAP) in `format`
// into `out`.
inline nlohmann::json alice_export_args(const AccountConfig& source, const std::string& format,
                                        const std::string& out, nlohmann::json filters) {
  return {{"sourceServer", source.server},
          {"sourcePort", source.port},
          {"sourceUser", source.user},
          {"sourcePass", source.pass},
          {"sourceSsl", false},
          {"folders", {"INBOX", "Lists/dev"}},
          {"format", format},
          {"outputPath", out},
          {"filters", std::move(filters)}};
}

// The steps of a converter that says ready, records its whole input and answers it as the
// converter does (every message written).
inline nlohmann::json recording_converter() {
  return nlohmann::json::array({{"out", R"({"status":"ready"})"}, {"serve"}});
}

// A convert line's folder and decoded message.
struct ConvertLine {
  std::string folder;
  std::string message;
  bool operator==(const ConvertLine&) const = default;
};
inline std::optional<ConvertLine> read_convert_line(const std::string& line) {
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (!doc.is_object() || doc.value("action", "") != "convert") return std::nullopt;
  auto message = base64::decode(doc["emlBase64"].get<std::string>());
  if (!message) return std::nullopt;
  return ConvertLine{doc["folder"].get<std::string>(), std::move(*message)};
}

}  // namespace qo::test
