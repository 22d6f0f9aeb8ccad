// Every record's writer, reader and round trip.
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "records/filter_settings.h"
#include "records/reply_json.h"
#include "records/scheduled_job.h"
#include "records/sync_history_records.h"

namespace qo {
namespace {

using nlohmann::json;
using test::full_filters;
using test::page_job;
using test::required_filters;

// Renders one FilterSettings record through a fresh JsonWriter in the given style and moves the
// finished text out, so tests can compare whole documents.
std::string filters_text(const FilterSettings& f, JsonStyle style) {
  JsonWriter w(style);
  filter_settings_to_json(f, w);
  return std::move(w).take();
}

// Removes spaces and newlines lying outside JSON string literals, so a pretty document can be
// compared with the compact one; whitespace inside quoted values is kept.
std::string strip_whitespace_outside_strings(const std::string& s) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      // Inside a string a backslash also copies the following character, so an escaped quote such
      // as \" never ends the string.
      if (c == '\\')
        out += s[++i];
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// The minimal fixture, written compactly, must give every key in one fixed order, with the absent
// dates and the user and path fields written as null rather than left out.
TEST(FilterSettingsRecord, WritesEveryKeyInDeclaredOrder) {
  const FilterSettings minimal = *filter_settings_from_value(required_filters());
  EXPECT_EQ(filters_text(minimal, JsonStyle::Compact),
            R"({"removeDuplicates":true,"excludeAttachments":false,"excludeEmptyFolders":true,)"
            R"("namingConvention":"subject_date","isDateFilterEnabled":true,"dateFrom":null,)"
            R"("dateTo":null,"searchFrom":"alice@example.org","searchTo":"","searchSubject":)"
            R"("invoice","combineIntoSingleFile":false,"splitPstMbox":true,"splitSizeBytes":)"
            R"(524288000,"maintainFolderTree":true,"deltaMigration":false,"sourceUser":null,)"
            R"("targetUser":null,"targetPath":null})");
}

// For both fixtures the pretty text, once stripped of outside-string whitespace, must equal the
// compact text, and each of the two texts must parse back into a record equal to the source.
TEST(FilterSettingsRecord, BothFormsReadBackEqual) {
  for (const json& input : {full_filters(), required_filters()}) {
    const FilterSettings f = *filter_settings_from_value(input);
    const std::string compact = filters_text(f, JsonStyle::Compact);
    const std::string pretty = filters_text(f, JsonStyle::Pretty);
    EXPECT_EQ(strip_whitespace_outside_strings(pretty), compact);
    for (const std::string& text : {compact, pretty}) {
      const JsonDocument doc = JsonDocument::parse(text);
      // The text reader takes a node together with its parsed document and returns either a record
      // or an error text, which the ASSERT prints on failure.
      auto back = filter_settings_from_json(doc.root(), doc);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, f);
    }
  }
}

// Changing the source's search_from and clearing its date_from after cloning must leave the copy's
// values as they were, so the clone shares none of the changed state.
TEST(FilterSettingsRecord, CloneIsAnEqualIndependentCopy) {
  FilterSettings f = *filter_settings_from_value(full_filters());
  FilterSettings copy = clone_filter_settings(f);
  EXPECT_EQ(copy, f);
  f.search_from = "changed";
  f.date_from.reset();
  EXPECT_EQ(copy.search_from, "alice@example.org");
  EXPECT_EQ(copy.date_from, "2024-01-01");
}

// Argument reading has three failure shapes: an absent key names the command and key, a null value
// is a type mismatch against struct FilterSettings, and an absent inner field is named in
// backticks.
TEST(FilterSettingsRecord, CommandArgumentTexts) {
  auto missing = read_filter_settings_arg("run_export", "filters", json::object());
  EXPECT_EQ(missing.error(), "command run_export missing required key filters");
  auto null = read_filter_settings_arg("run_export", "filters", json{{"filters", nullptr}});
  EXPECT_EQ(null.error(),
            "invalid args `filters` for command `run_export`: invalid type: null, expected "
            "struct FilterSettings");
  // searchTo is required: the minimal fixture writes it as an empty string, yet a record without
  // the key is refused.
  json no_search_to = full_filters();
  no_search_to.erase("searchTo");
  // This overload takes only a CommandArgs bundle; the expected text shows it reads the filters
  // key.
  auto missing_field =
      read_filter_settings_arg(CommandArgs("run_migration", json{{"filters", no_search_to}}));
  EXPECT_EQ(missing_field.error(),
            "invalid args `filters` for command `run_migration`: missing field `searchTo`");
  auto ok =
      read_filter_settings_arg(CommandArgs("run_migration", json{{"filters", full_filters()}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->search_subject, "invoice");
}

// The page_job fixture has no target account, last run or status, so the written text shows every
// absent optional as null.
TEST(ScheduledJobRecord, PagesJobRoundTrip) {
  auto job = scheduled_job_from_value(page_job());
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->target_config);
  EXPECT_FALSE(job->last_run);
  EXPECT_FALSE(job->last_status);

  JsonWriter w(JsonStyle::Compact);
  scheduled_job_to_json(*job, w);
  // take() is called on the moved writer, so w is not used again; the loop below reads w2.text()
  // without moving its writer.
  const std::string text = std::move(w).take();
  // Account keys come back sorted; absent optionals as null; filters nested with their keys.
  EXPECT_EQ(text.substr(0, text.find("\"filters\"")),
            R"({"id":"job-1","cron_expression":"0 30 2 * * *","frequency":"daily",)"
            R"("source_config":{"pass":"pw","port":993,"server":"imap.example.org",)"
            R"("useSsl":true,"user":"u@example.org"},"target_config":null,)"
            R"("folders":["INBOX","Sent"],)");
  EXPECT_NE(text.find(R"("filters":{"removeDuplicates":true,)"), std::string::npos);
  // From format to the end the text must match exactly, closing with last_run and last_status as
  // null.
  EXPECT_EQ(text.substr(text.find("\"format\"")),
            R"("format":"pst","output_path":"/home/u/out","target_label":"Backup",)"
            R"("is_export":true,"last_run":null,"last_status":null})");

  // Written text reads back equal (text reader), also from the pretty form.
  for (auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    JsonWriter w2(style);
    scheduled_job_to_json(*job, w2);
    // The text reader is used here, not the json-value reader that built the job.
    const JsonDocument doc = JsonDocument::parse(w2.text());
    auto back = scheduled_job_from_json(doc.root(), doc);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *job);
  }
}

// The value reader keeps target_config as a raw JSON object, empty tenantId included, and reports
// each type or shape mismatch with the found value and the expected type.
TEST(ScheduledJobRecord, ReadRules) {
  json migration = page_job();
  migration["target_config"] = {{"server", "t"}, {"tenantId", ""}};
  migration["last_run"] = "2024-05-01 10:00:00";
  migration["last_status"] = "Success";
  migration["is_export"] = false;
  // An unknown key holding an array with a nested object must be skipped without failing the read.
  migration["extra"] = json::array({1, {{"a", 2}}});
  auto m = scheduled_job_from_value(migration);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m->target_config, (json{{"server", "t"}, {"tenantId", ""}}));
  EXPECT_EQ(m->last_status, "Success");

  // The two account fields treat null differently: a null source_config stays a JSON null, while a
  // null target_config becomes an empty optional.
  json null_source = page_job();
  null_source["source_config"] = nullptr;
  null_source["target_config"] = nullptr;
  auto n = scheduled_job_from_value(null_source);
  ASSERT_TRUE(n) << n.error();
  EXPECT_TRUE(n->source_config.is_null());
  EXPECT_FALSE(n->target_config);

  struct Case {
    const char* what;
    json value;
    std::string error;
  };
  // changed and dropped each start from a fresh copy of page_job, so every case differs from a
  // valid job in just one key.
  auto changed = [](const char* key, json v) {
    json j = page_job();
    j[key] = std::move(v);
    return j;
  };
  auto dropped = [](const char* key) {
    json j = page_job();
    j.erase(key);
    return j;
  };
  // The array form is read by position, so a one-element array fails on its length against 13
  // fields; the expected texts here carry no position, unlike the file readers further down.
  const Case cases[] = {
      {"filters missing", dropped("filters"), "missing field `filters`"},
      {"source missing", dropped("source_config"), "missing field `source_config`"},
      {"is_export as string", changed("is_export", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"id as number", changed("id", 7), "invalid type: integer `7`, expected a string"},
      {"folders with a number", changed("folders", json::array({"a", 1})),
       "invalid type: integer `1`, expected a string"},
      {"folders as string", changed("folders", "INBOX"),
       "invalid type: string \"INBOX\", expected a sequence"},
      {"bad nested filters", changed("filters", 3),
       "invalid type: integer `3`, expected struct FilterSettings"},
      {"short array form", json::array({"a"}),
       "invalid length 1, expected struct ScheduledJob with 13 elements"},
      {"a flag", true, "invalid type: boolean `true`, expected struct ScheduledJob"},
  };
  for (const auto& c : cases) {
    auto r = scheduled_job_from_value(c.value);
    // A success maps to "ok", so a case that wrongly reads fine shows up as a mismatch on its
    // expected text.
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.what;
  }

  // The job argument wraps the inner read error with the command and key, while an absent key
  // gives the shorter missing-key text, the same two shapes as for filters.
  auto arg = read_scheduled_job_arg(CommandArgs("add_scheduled_job", json{{"job", dropped("id")}}));
  EXPECT_EQ(arg.error(), "invalid args `job` for command `add_scheduled_job`: missing field `id`");
  auto absent = read_scheduled_job_arg(CommandArgs("add_scheduled_job", json::object()));
  EXPECT_EQ(absent.error(), "command add_scheduled_job missing required key job");
}

// The schedule file's text reader: account objects come back with sorted keys (a repeated key in
// them keeps the later value), keys the job does not have are skipped even when repeated and are
// gone when the job is written again.
TEST(ScheduledJobRecord, TextReaderKeepsAccountsAndDropsUnknownKeys) {
  // The fixture is dumped into the raw text so the nested filters object is valid without being
  // typed by hand.
  json filters = full_filters();
  const std::string text =
      R"({"note": 1, "id": "job-9", "note": [2], "cron_expression": "0 0 * * * *",
    "frequency": "hourly",
    "source_config": {"server": "imap.example.org", "port": 993, "user": "u", "pass": "p",
      "useSsl": true, "tenantId": "t", "clientId": "c", "clientSecret": "s", "refreshToken": "r"},
    "target_config": {"user": "first", "server": "dst", "user": "v"},
    "folders": [], "filters": )" +
      filters.dump() +
      R"(, "format": "", "output_path": "", "target_label": "Copy",
    "is_export": false, "last_run": null, "last_status": "Failed"})";
  const JsonDocument doc = JsonDocument::parse(text);
  auto job = scheduled_job_from_json(doc.root(), doc);
  ASSERT_TRUE(job) << job.error();
  ASSERT_TRUE(job->target_config);

  JsonWriter w(JsonStyle::Compact);
  scheduled_job_to_json(*job, w);
  const std::string out = std::move(w).take();
  // Account keys come out in alphabetical order, so clientId leads source_config although server
  // came first in the input.
  EXPECT_EQ(out.substr(0, out.find("\"folders\"")),
            R"({"id":"job-9","cron_expression":"0 0 * * * *","frequency":"hourly",)"
            R"("source_config":{"clientId":"c","clientSecret":"s","pass":"p","port":993,)"
            R"("refreshToken":"r","server":"imap.example.org","tenantId":"t","useSsl":true,)"
            R"("user":"u"},"target_config":{"server":"dst","user":"v"},)");
  // Neither value of the skipped note key may reach the output.
  EXPECT_EQ(out.find("note"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\"target_label\"")),
            R"("target_label":"Copy","is_export":false,"last_run":null,"last_status":"Failed"})");
}

// An empty config writes an empty jobs list; a two-job config written pretty must parse back
// equal, and each failure must carry its line and column.
TEST(ScheduleConfigRecord, FileRoundTripAndFailures) {
  ScheduleConfig config;
  EXPECT_EQ(schedule_config_to_pretty_json(config), "{\n  \"jobs\": []\n}");
  config.jobs.push_back(*scheduled_job_from_value(page_job()));
  // The second job copies the first, then changes id, target account and last run, so the round
  // trip covers both present and absent optionals.
  config.jobs.push_back(config.jobs[0]);
  config.jobs[1].id = "job-2";
  config.jobs[1].target_config = json{{"server", "t"}};
  config.jobs[1].last_run = "2024-05-01 10:00:00";

  const std::string text = schedule_config_to_pretty_json(config);
  // rfind at position 0 returns 0 only when the text starts with this prefix: the root brace,
  // two-space indentation per level, and the jobs array opened on the first line.
  EXPECT_EQ(text.rfind("{\n  \"jobs\": [\n    {\n      \"id\": \"job-1\",\n", 0), 0u);
  EXPECT_NE(text.find("      \"filters\": {\n        \"removeDuplicates\": true,\n"),
            std::string::npos);
  // The last 12 characters are the closing brace of the second job, then of the array, then of the
  // root, with no final newline.
  EXPECT_EQ(text.substr(text.size() - 12), "\n    }\n  ]\n}");
  auto back = parse_schedule_config(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
  // A one-element array holding an empty array is read by position as a config whose jobs list is
  // empty.
  EXPECT_EQ(parse_schedule_config("[[]]")->jobs.size(), 0u);

  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Positions traced from the texts: a missing field is reported at the closing brace (column 12
  // of {"other": 1}), trailing text at its first character (the x at column 14), and a repeated
  // key at the closing quote of its second occurrence, reported instead of the job's many missing
  // fields.
  const Case cases[] = {
      {"no jobs", R"({"other": 1})", "missing field `jobs` at line 1 column 12"},
      {"jobs not a list", R"({"jobs": {}})",
       "invalid type: map, expected a sequence at line 1 column 10"},
      {"empty array form", "[]",
       "invalid length 0, expected struct ScheduleConfig with 1 element at line 1 column 2"},
      {"a string", "\"x\"",
       "invalid type: string \"x\", expected struct ScheduleConfig at line 1 column 3"},
      {"text after the brace", R"({"jobs": []} x)", "trailing characters at line 1 column 14"},
      {"second value", "{\"jobs\": []}\n{\"jobs\": []}", "trailing characters at line 2 column 1"},
      {"repeated key in one job",
       "{\"jobs\": [" + page_job().dump() + ",\n{\"id\": \"a\", \"id\": \"b\"}]}",
       "duplicate field `id` at line 2 column 16"},
      {"repeated nested filters key",
       "{\"jobs\": [{\"filters\": {\"searchTo\": \"\",\n  \"searchTo\": \"\"}}]}",
       "duplicate field `searchTo` at line 2 column 12"},
  };
  for (const auto& c : cases) {
    auto r = parse_schedule_config(c.text);
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.what;
  }
}

// Reads an RFC 3339 literal and dereferences the result unchecked, so it suits only texts known to
// parse.
UtcDateTime at(std::string_view text) { return *parse_rfc3339(text); }

// Writing converts each date to UTC, so 10:00+02:00 becomes 08:00Z and .5 seconds is written as
// .500; an absent uid is written as null, and the third member, empty in both entries, does not
// appear in the text.
TEST(SyncHistoryRecords, WriteReadRoundTrip) {
  MigrationState empty;
  EXPECT_EQ(migration_state_to_pretty_json(empty), "{\n  \"history\": {}\n}");

  MigrationState state;
  state.history["src:dst:"]["INBOX"] = {at("2024-03-01T10:00:00+02:00"), std::nullopt,
                                        std::nullopt};
  state.history["src:dst:"]["Sent"] = {at("2024-03-01T10:00:00.5Z"), 42u, std::nullopt};
  const std::string text = migration_state_to_pretty_json(state);
  EXPECT_EQ(
      text,
      "{\n  \"history\": {\n    \"src:dst:\": {\n      \"INBOX\": {\n"
      "        \"last_sync_date\": \"2024-03-01T08:00:00Z\",\n        \"last_uid\": null\n"
      "      },\n      \"Sent\": {\n        \"last_sync_date\": \"2024-03-01T10:00:00.500Z\",\n"
      "        \"last_uid\": 42\n      }\n    }\n  }\n}");
  auto back = parse_migration_state(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);

  // Unknown root keys such as version and x are skipped, whatever their value.
  auto extra = parse_migration_state(R"({"version": 2, "history": {}, "x": [1]})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_TRUE(extra->history.empty());
  // The array form is read by position at every level: the entry gives its date first and last_uid
  // 7 second, and the date accepts a space separator and a lowercase z.
  auto array_form = parse_migration_state(R"([{"k": {"f": ["2024-01-01 00:00:00z", 7]}}])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->history.at("k").at("f").last_uid, 7u);
}

TEST(SyncHistoryRecords, ReadFailuresFailTheWholeFile) {
  // entry puts the given text as the second folder of key k, after a valid folder; because ok is
  // read first and raises no error, an entry may leave out last_uid.
  auto entry = [](const std::string& inner) {
    return "{\"history\": {\"k\": {\"ok\": {\"last_sync_date\": \"2024-01-01T00:00:00Z\"}, "
           "\"bad\": " +
           inner + "}}}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // without the position
  };
  // For last_uid, -1 and 4294967296, one past the largest u32, fail as values, while 1.5 fails as
  // a type; an entry's array form needs two elements.
  const Case cases[] = {
      {"no history", "{}", "missing field `history`"},
      {"history as list", R"({"history": []})", "invalid type: sequence, expected a map"},
      {"inner as list", R"({"history": {"k": []}})", "invalid type: sequence, expected a map"},
      {"short array", "[]", "invalid length 0, expected struct MigrationState with 1 element"},
      {"number root", "1", "invalid type: integer `1`, expected struct MigrationState"},
      {"date as number", entry(R"({"last_sync_date": 5})"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"date missing", entry(R"({"last_uid": 5})"), "missing field `last_sync_date`"},
      {"uid negative", entry(R"({"last_sync_date": "2024-01-01T00:00:00Z", "last_uid": -1})"),
       "invalid value: integer `-1`, expected u32"},
      {"uid fraction", entry(R"({"last_sync_date": "2024-01-01T00:00:00Z", "last_uid": 1.5})"),
       "invalid type: floating point `1.5`, expected u32"},
      {"uid too large",
       entry(R"({"last_sync_date": "2024-01-01T00:00:00Z", "last_uid": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"uid repeated",
       entry(R"({"last_sync_date": "2024-01-01T00:00:00Z", "last_uid": null, "last_uid": 1})"),
       "duplicate field `last_uid`"},
      {"entry short array", entry(R"(["2024-01-01T00:00:00Z"])"),
       "invalid length 1, expected struct FolderSyncState with 2 elements"},
      {"entry a string", entry(R"("2024-01-01T00:00:00Z")"),
       "invalid type: string \"2024-01-01T00:00:00Z\", expected struct FolderSyncState"},
      {"second root value", R"({"history": {}} {"history": {}})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_migration_state(c.text);
    ASSERT_FALSE(r) << c.what;
    // When " at line " is absent, find returns npos and substr keeps the whole message, and the
    // next check then reports the missing position.
    EXPECT_EQ(r.error().substr(0, r.error().find(" at line ")), c.error) << c.what;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.what;
  }
  // Only the prefix is checked, since the rest of an unparsable-date message is not fixed here.
  auto bad_date = parse_migration_state(entry(R"({"last_sync_date": "yesterday"})"));
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().rfind("invalid date and time", 0), 0u) << bad_date.error();
}

// Reply records are written compactly: absent bodies as null, no attachments as [], and
// inline_images only when there is at least one.
TEST(ReplyRecords, CompactForms) {
  EmailContent empty;
  EXPECT_EQ(email_content_to_json(empty),
            R"({"body_html":null,"body_text":null,"attachments":[]})");
  // Fields in order: HTML body, text body, attachments as filename, MIME type and size, then
  // inline images.
  EmailContent full{"<p>hi</p>", "hi\n", {{"a.pdf", "application/pdf", 1234}, {"b", "x/y", 0}}, {}};
  EXPECT_EQ(email_content_to_json(full),
            R"({"body_html":"<p>hi</p>","body_text":"hi\n","attachments":[)"
            R"({"filename":"a.pdf","mime_type":"application/pdf","size":1234},)"
            R"({"filename":"b","mime_type":"x/y","size":0}]})");
  EmailContent pictured{"<img src=cid:a>", std::nullopt, {}, {{"a", "image/png", "PNG"}}};
  EXPECT_EQ(email_content_to_json(pictured),
            R"({"body_html":"<img src=cid:a>","body_text":null,"attachments":[],)"
            R"("inline_images":[{"content_id":"a","mime_type":"image/png","data":"UE5H"}]})");
  // A folder without a delimiter writes it as null, not as an empty string.
  EXPECT_EQ(folder_list_to_json({{"INBOX", "Inbox", 12, "/"}, {"virtual_tasks", "Tasks", 0, {}}}),
            R"([{"id":"INBOX","name":"Inbox","count":12,"delimiter":"/"},)"
            R"({"id":"virtual_tasks","name":"Tasks","count":0,"delimiter":null}])");
  // Quotes inside a subject come out escaped.
  EXPECT_EQ(email_summary_list_to_json({{"7", "A <a@x>", "Hi \"you\"", "Mon", "1.2 KB"}}),
            R"([{"id":"7","from":"A <a@x>","subject":"Hi \"you\"","date":"Mon","size":"1.2 KB"}])");
  EXPECT_EQ(email_summary_list_to_json({}), "[]");
  // The four fields here are current, total, folder and is_running; the optional fifth is left out
  // of the text.
  EXPECT_EQ(migration_progress_to_json(MigrationProgress{3, 10, "INBOX", false}),
            R"({"current":3,"total":10,"folder":"INBOX","is_running":false})");
  // The run's kind follows, once a run has set it.
  EXPECT_EQ(migration_progress_to_json(MigrationProgress{1, 2, "A", true, RunKind::Migration}),
            R"({"current":1,"total":2,"folder":"A","is_running":true,"kind":"migration"})");
  EXPECT_EQ(migration_progress_to_json(MigrationProgress{1, 2, "A", true, RunKind::Export}),
            R"({"current":1,"total":2,"folder":"A","is_running":true,"kind":"export"})");
}

}  // namespace
}  // namespace qo
