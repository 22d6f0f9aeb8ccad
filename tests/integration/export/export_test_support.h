// Helpers of the export tests: the export errors an application handle was told, a fake converter
// (tests/fixtures/fake_converters/scripted_converter.py playing a script) and what it received.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "export/converter.h"
#include "file_text.h"
#include "filters_json.h"
#include "imap_service/account_config.h"
#include "recording_app.h"
#include "records/base64.h"
#include "run_args.h"
#include "temp_dir.h"

namespace qo::test {

namespace fs = std::filesystem;

// The texts of the "export-error" events `app` recorded, in order.
inline std::vector<std::string> export_errors(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& payload : app.payloads("export-error"))
    out.push_back(nlohmann::json::parse(payload).get<std::string>());
  return out;
}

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
  return export_run_args(source, {"INBOX", "Lists/dev"}, format, out, std::move(filters));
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
