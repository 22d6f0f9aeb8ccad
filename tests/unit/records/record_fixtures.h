// Small shared fixtures of the records tests.
#pragma once

#include <nlohmann/json.hpp>

namespace qo::test {

// A FilterSettings object with every key, as the pages send it.
inline nlohmann::json full_filters() {
  return nlohmann::json::parse(R"({
    "removeDuplicates": true, "excludeAttachments": false, "excludeEmptyFolders": true,
    "namingConvention": "subject_date", "isDateFilterEnabled": true,
    "dateFrom": "2024-01-01", "dateTo": "2024-12-31",
    "searchFrom": "alice@example.org", "searchTo": "", "searchSubject": "invoice",
    "combineIntoSingleFile": false, "splitPstMbox": true, "splitSizeBytes": 524288000,
    "maintainFolderTree": true, "deltaMigration": false,
    "sourceUser": "src@example.org", "targetUser": "dst@example.org", "targetPath": "/tmp/out"
  })");
}

// The thirteen required keys only.
inline nlohmann::json required_filters() {
  nlohmann::json f = full_filters();
  for (const char* k : {"dateFrom", "dateTo", "sourceUser", "targetUser", "targetPath"}) f.erase(k);
  return f;
}

// A ScheduledJob object as the pages send it (an export job: no target, never run).
inline nlohmann::json page_job() {
  nlohmann::json j = nlohmann::json::parse(R"({
    "id": "job-1", "cron_expression": "0 30 2 * * *", "frequency": "daily",
    "source_config": {"server": "imap.example.org", "port": 993, "user": "u@example.org",
                      "pass": "pw", "useSsl": true},
    "folders": ["INBOX", "Sent"], "format": "pst", "output_path": "/home/u/out",
    "target_label": "Backup", "is_export": true
  })");
  j["filters"] = full_filters();
  return j;
}

}  // namespace qo::test
