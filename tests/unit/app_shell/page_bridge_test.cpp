/*
 * Tests for the page bridge and the embedded pages. The bridge takes a message from a window's
 * page, refuses it unless it carries the session token, a known kind and a name, and routes
 * "invoke" messages to the dispatcher and "service" messages to file, dialog, opener, path and
 * window services. The fixture wires a Dispatcher over the real command table, a HeadlessApp, and
 * a FakeDesktop whose next_dialog scripts dialog results and whose ops records window actions. The
 * embedded page tests check which paths find_page serves, their MIME types, and that the main page
 * preloads every module it statically imports.
 */
#include "app_shell/page_bridge.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app_shell/command_table.h"
#include "app_shell/headless_app.h"
#include "app_shell/pages/embedded_pages.h"
#include "app_shell/platform/process.h"
#include "test_support.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::TempDir;

class PageBridgeTest : public ::testing::Test {
 protected:
  // ctx_ is declared before dispatcher_, and dispatcher_ and desktop_ before bridge_, so each
  // member exists before it is passed on. Reordering the members would break this. ctx_.app is set
  // afterwards, in the constructor body.
  PageBridgeTest()
      : dispatcher_(command_table(), ctx_),
        bridge_(dispatcher_, app_, desktop_, new_session_token()) {
    ctx_.app = &app_;
  }
  // Sends one message and returns "OK value" or "ERR text"; fails when not answered exactly once.
  std::string send(json message, const std::string& window = "main") {
    std::string out;
    int n = 0;
    // n is counted inside the callback and checked on return, so every message sent this way must
    // be answered exactly once before handle returns.
    bridge_.handle(window, message, [&](Result<std::string> r) {
      ++n;
      out = r.ok() ? "OK " + r.value() : "ERR " + r.error();
    });
    EXPECT_EQ(n, 1);
    return out;
  }
  json msg(const std::string& kind, const std::string& name, json args = json::object()) {
    return {{"token", bridge_.token()}, {"kind", kind}, {"name", name}, {"args", args}};
  }
  HeadlessApp app_;
  AppContext ctx_;
  Dispatcher dispatcher_;
  FakeDesktop desktop_;
  PageBridge bridge_;
};

// Refused are a missing, empty, altered, truncated or non-string token, an unknown kind, a missing
// name and a message that is not an object. Each gets the same answer, and none of them exits the
// app.
TEST_F(PageBridgeTest, MessagesWithoutTheSessionValueAreRefusedAndDoNothing) {
  std::string wrong = bridge_.token();
  // Changing the first character gives a token of the same length that is surely different.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const json refused[] = {
      json{{"kind", "invoke"}, {"name", "exit_app"}},
      json{{"token", ""}, {"kind", "invoke"}, {"name", "exit_app"}},
      json{{"token", wrong}, {"kind", "invoke"}, {"name", "exit_app"}},
      json{{"token", bridge_.token().substr(0, 10)}, {"kind", "invoke"}, {"name", "exit_app"}},
      json{{"token", 5}, {"kind", "invoke"}, {"name", "exit_app"}},
      json{{"token", bridge_.token()}, {"kind", "spawn"}, {"name", "exit_app"}},
      json{{"token", bridge_.token()}, {"kind", "invoke"}},
      json("exit_app"),
      json(nullptr),
  };
  for (const auto& m : refused) EXPECT_EQ(send(m), "ERR bridge: message refused") << m.dump();
  EXPECT_FALSE(app_.exit_requested());
  // With the right token, exit_app runs and sets exit_requested.
  EXPECT_EQ(send(msg("invoke", "exit_app")), "OK null");
  EXPECT_TRUE(app_.exit_requested());
  EXPECT_EQ(send(msg("invoke", "no_such")), "ERR command no_such not found");
  // process.spawn is not offered to pages at all.
  EXPECT_EQ(send(msg("service", "process.spawn", {{"cmd", "sh"}})),
            "ERR service process.spawn not available");
}

// File services accept only paths a dialog returned. A write before any dialog is refused, the
// same path works after dialog.save, and an open dialog that returns a list grants each path in
// it.
TEST_F(PageBridgeTest, FilesOnlyAtPathsADialogReturned) {
  TempDir tmp;
  auto chosen = tmp.path() / "queue.csv";
  auto other = tmp.path() / "secret.txt";
  test::write_file(other, "keep out");
  const std::string p = chosen.string();
  EXPECT_EQ(send(msg("service", "fs.writeTextFile", {{"path", p}, {"contents", "a,b"}})),
            "ERR file access refused: " + p);
  desktop_.next_dialog = p;
  EXPECT_EQ(send(msg("service", "dialog.save")), "OK " + json(p).dump());
  EXPECT_EQ(send(msg("service", "fs.writeTextFile", {{"path", p}, {"contents", "a,b\n"}})),
            "OK null");
  EXPECT_EQ(send(msg("service", "fs.readTextFile", {{"path", p}})), "OK \"a,b\\n\"");
  test::write_file(chosen, "j\xfcrgen@example.org,pw,imap.example.org\n");  // Latin-1
  // readTextFile refuses bytes that are not UTF-8, while readFile returns the raw bytes in base64.
  EXPECT_EQ(send(msg("service", "fs.readTextFile", {{"path", p}})), "ERR not UTF-8 text: " + p);
  EXPECT_EQ(send(msg("service", "fs.readFile", {{"path", p}})),
            "OK \"avxyZ2VuQGV4YW1wbGUub3JnLHB3LGltYXAuZXhhbXBsZS5vcmcK\"");
  test::write_file(chosen, "a,b\n");
  // A path that differs from the granted one only by "/./" still counts as granted.
  EXPECT_EQ(send(msg("service", "fs.readFile", {{"path", tmp.path().string() + "/./queue.csv"}})),
            "OK \"YSxiCg==\"");
  for (const auto& path :
       {other.string(), tmp.path().string() + "/x/../secret.txt", std::string()}) {
    EXPECT_EQ(send(msg("service", "fs.readTextFile", {{"path", path}})),
              "ERR file access refused: " + path);
  }
  // A list in next_dialog acts as a multiple-file selection. The dialog's answer itself is not
  // checked.
  desktop_.next_dialog = json::array({other.string()});  // an open dialog with several files
  send(msg("service", "dialog.open", {{"multiple", true}}));
  EXPECT_EQ(send(msg("service", "fs.readTextFile", {{"path", other.string()}})), "OK \"keep out\"");
}

// Only lower-case http, https, mailto and tel prefixes pass. Upper case, a leading space, file,
// javascript, a plain path and the empty text are refused, and the opener service gives a fixed
// refusal for them.
TEST_F(PageBridgeTest, OnlyWebAndMailAddressesMayBeOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {{"https://example.org/a", true},
                        {"http://x", true},
                        {"mailto:a@b", true},
                        {"tel:+1", true},
                        {"file:///etc/passwd", false},
                        {"HTTPS://x", false},
                        {"javascript:alert(1)", false},
                        {" https://x", false},
                        {"/usr/bin/xterm", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(url_allowed_for_pages(c.url), c.allowed) << c.url;
  EXPECT_EQ(send(msg("service", "opener.openUrl", {{"url", "file:///etc/passwd"}})),
            "ERR opening this address is not allowed");
}

// path.join joins with "/" and keeps spaces. desktopDir answers from XDG_DESKTOP_DIR only once
// that folder exists. homeDir needs HOME to be absolute. Window services are recorded as
// "window:action". deepLink.getCurrent answers null when there is no link.
TEST_F(PageBridgeTest, PathsAndWindowServices) {
  EXPECT_EQ(send(msg("service", "path.join", {{"parts", {"/home/u/Desktop", "a b", "c.csv"}}})),
            "OK \"/home/u/Desktop/a b/c.csv\"");
  {
    // The Desktop folder only when it is there; the page falls back to the home folder.
    test::TempDir tmp;
    test::ScopedEnv desk("XDG_DESKTOP_DIR", (tmp.path() / "Desk top").string());
    EXPECT_EQ(send(msg("service", "path.desktopDir")), "ERR the Desktop folder is unknown");
    std::filesystem::create_directory(tmp.path() / "Desk top");
    EXPECT_EQ(send(msg("service", "path.desktopDir")),
              "OK \"" + (tmp.path() / "Desk top").string() + "\"");
  }
  {
    test::ScopedEnv home("HOME", "/home/u v");
    EXPECT_EQ(send(msg("service", "path.homeDir")), "OK \"/home/u v\"");
  }
  {
    test::ScopedEnv home("HOME", "relative");
    EXPECT_EQ(send(msg("service", "path.homeDir")), "ERR the home folder is unknown");
  }
  EXPECT_EQ(send(msg("service", "window.toggleMaximize"), "main"), "OK null");
  EXPECT_EQ(send(msg("service", "window.close"), "splash"), "OK null");
  EXPECT_EQ(desktop_.ops, (std::vector<std::string>{"main:toggleMaximize", "splash:close"}));
  EXPECT_EQ(send(msg("service", "deepLink.getCurrent")), "OK null");
}

// "/" serves index.html. Paths are matched as given, so "./", "..", a doubled slash or a missing
// leading slash finds nothing.
TEST(EmbeddedPages, ServedFromTheProgramWithExactTypes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case c :
       {Case{"/index.html", "text/html"}, Case{"/", "text/html"}, Case{"/splash.html", "text/html"},
        Case{"/bridge.js", "text/javascript"}, Case{"/splash.css", "text/css"},
        Case{"/splash.svg", "image/svg+xml"}, Case{"/logo.png", "image/png"}}) {
    auto page = find_page(c.path);
    ASSERT_TRUE(page.has_value()) << c.path;
    EXPECT_EQ(page->mime_type, c.mime) << c.path;
    EXPECT_FALSE(page->bytes.empty());
  }
  for (const char* missing : {"/nope.html", "/../CMakeLists.txt", "/./index.html", "index.html",
                              "//index.html", "/package.json"}) {
    EXPECT_FALSE(find_page(missing).has_value()) << missing;
  }
  auto splash = find_page("/splash.html");
  EXPECT_NE(splash->bytes.find("<title>Splash Screen</title>"), std::string::npos);
  // The splash page must carry no script element.
  EXPECT_EQ(splash->bytes.find("<script"), std::string::npos) << "the splash page runs no script";
  EXPECT_EQ(page_mime_type("/a/b.unknown"), "application/octet-stream");
  // A dot in a folder name is not an extension, so the fallback type applies.
  EXPECT_EQ(page_mime_type("/dir.v2/file"), "application/octet-stream");
}

// The modulepreload links of the served main page, in order.
std::vector<std::string> preloaded_modules(const std::string& html) {
  // Matches only rel before href with double quotes, so a link written any other way is not
  // collected.
  static const std::regex link(R"re(<link rel="modulepreload" href="([^"]+)">)re");
  std::vector<std::string> urls;
  for (std::sregex_iterator it(html.begin(), html.end(), link), end; it != end; ++it)
    urls.push_back((*it)[1]);
  return urls;
}

// Every preload must be unique and served as JavaScript, /main.js must be among them, and every
// static import in a preloaded module must itself be preloaded.
TEST(EmbeddedPages, MainPagePreloadsItsWholeModuleGraph) {
  auto index = find_page("/index.html");
  ASSERT_TRUE(index.has_value());
  const std::vector<std::string> preloads = preloaded_modules(index->bytes);
  ASSERT_FALSE(preloads.empty());
  // Any quoting and spacing an import may be written with; import() calls load later on purpose.
  static const std::regex import(R"re((?:\bfrom|\bimport)\s*["']\.?(/[^"']+)["'])re");
  std::set<std::string> seen;
  for (const std::string& url : preloads) {
    EXPECT_TRUE(seen.insert(url).second) << url << " is preloaded twice";
    auto module = find_page(url);
    ASSERT_TRUE(module.has_value()) << url << " is preloaded but not served";
    EXPECT_EQ(module->mime_type, "text/javascript") << url;
  }
  EXPECT_TRUE(seen.count("/main.js"));
  for (const std::string& url : preloads) {
    const std::string text = find_page(url)->bytes;
    // The capture drops an optional leading dot, so both "./a.js" and "/a.js" yield "/a.js". Paths
    // starting with "../" are not matched.
    for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it)
      EXPECT_TRUE(seen.count((*it)[1])) << url << " imports " << (*it)[1] << ", not preloaded";
  }
  // The preloads come before the module script that needs them.
  EXPECT_LT(index->bytes.find("modulepreload"), index->bytes.find("<script type=\"module\""));
}

}  // namespace
}  // namespace qo
