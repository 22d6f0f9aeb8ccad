// Folders, desktop entries (start at login, URL scheme), single instance and link forwarding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app_shell/deep_link.h"
#include "app_shell/headless_app.h"
#include "app_shell/platform/desktop_entries.h"
#include "app_shell/platform/folders.h"
#include "app_shell/platform/process.h"
#include "app_shell/platform/single_instance.h"
#include "app_shell/platform/window_state.h"
#include "test_support.h"

namespace qo {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// The data folder comes from an absolute XDG_DATA_HOME, or else HOME/.local/share, plus the app's
// folder name, and a relative XDG_DATA_HOME is ignored. The Desktop and Downloads folders come
// from user-dirs.dirs under XDG_CONFIG_HOME with $HOME expanded, or else HOME/Desktop and
// HOME/Downloads.
TEST(Folders, FollowXdgVariablesWithHomeFallbacks) {
  TempDir tmp;
  std::string home = tmp.path().string();
  ScopedEnv h("HOME", home);
  {
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(app_data_dir(), tmp.path() / ".local/share/com.quorvane.ostrevan");
    EXPECT_EQ(log_dir(), tmp.path() / ".local/share/com.quorvane.ostrevan/logs");
    EXPECT_EQ(downloads_dir(), tmp.path() / "Downloads");
    EXPECT_EQ(desktop_dir(), tmp.path() / "Desktop");
  }
  {
    ScopedEnv d("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(app_data_dir(), tmp.path() / ".local/share/com.quorvane.ostrevan");
  }
  {
    ScopedEnv d("XDG_DATA_HOME", "/x/data");
    ScopedEnv c("XDG_CONFIG_HOME", home + "/cfg");
    test::write_file(
        tmp.path() / "cfg/user-dirs.dirs",
        "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"/dl\"\n");
    EXPECT_EQ(app_data_dir(), std::filesystem::path("/x/data/com.quorvane.ostrevan"));
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/x/data/com.quorvane.ostrevan"));
    EXPECT_EQ(desktop_dir(), tmp.path() / "Schreibtisch");
    EXPECT_EQ(downloads_dir(), std::filesystem::path("/dl"));
  }
  {
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h2("HOME", std::nullopt);
    // With neither variable set, app_data_dir has no value and resolve_data_dir falls back to the
    // working folder.
    EXPECT_FALSE(app_data_dir().has_value());
    EXPECT_EQ(resolve_data_dir(), std::filesystem::current_path());
  }
}

TEST(DesktopEntries, ExecQuotingKeepsEveryPathWhole) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"/opt/qo-1.0/bin/quorvane_ostrevan", "/opt/qo-1.0/bin/quorvane_ostrevan"},
      {"", R"("")"},
      {"/home/a b/My Apps/app", R"("/home/a b/My Apps/app")"},
      {"/it's/app", R"("/it's/app")"},
      {"/~x/(y)/app;", R"("/~x/(y)/app;")"},
      {R"(/o"dd/$x/`y`)", R"("/o\\"dd/\\$x/\\`y\\`")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%/app", "/100%%/app"},
      {"/100 %/app", R"("/100 %%/app")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.in), c.out) << c.in;
}

// Every call rewrites the whole entry, including after it was edited or deleted. The exception is
// when its [Desktop Entry] group has Hidden=true or X-GNOME-Autostart-enabled=false, with spaces
// around '=', a CRLF ending or a comment line before the group allowed; then the file is left byte
// for byte.
TEST(DesktopEntries, AutostartEntryIsRewrittenAtEveryStartUnlessSwitchedOff) {
  TempDir tmp;
  auto entry = tmp.path() / "autostart" / "Quorvane-Ostrevan.desktop";
  const std::filesystem::path exe = "/opt/Quorvane Ostrevan/quorvane-ostrevan";
  // The executable path contains a space, so Exec quotes it, followed by --autostart.
  const std::string expected =
      "[Desktop Entry]\nType=Application\nName=Quorvane-Ostrevan\n"
      "Exec=\"/opt/Quorvane Ostrevan/quorvane-ostrevan\" --autostart\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  ASSERT_TRUE(write_autostart_entry(tmp.path(), exe).ok());
  EXPECT_EQ(read_file(entry), expected);
  // Changed or removed in between: the next start writes it again, whole.
  test::write_file(entry, "[Desktop Entry]\nExec=/old/path --autostart\n");
  ASSERT_TRUE(write_autostart_entry(tmp.path(), exe).ok());
  EXPECT_EQ(read_file(entry), expected);
  std::filesystem::remove(entry);
  ASSERT_TRUE(write_autostart_entry(tmp.path(), exe).ok());
  EXPECT_EQ(read_file(entry), expected);
  // Switched off by the user (each desktop's own way): left exactly as it is.
  for (const char* off : {"[Desktop Entry]\nExec=x\nHidden=true\n",
                          "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\nName=x\n",
                          "# note\n[Desktop Entry]\nX-GNOME-Autostart-enabled=false\r\n"}) {
    test::write_file(entry, off);
    ASSERT_TRUE(write_autostart_entry(tmp.path(), exe).ok());
    EXPECT_EQ(read_file(entry), off);
  }
  // Only the entry's own group counts; "Hidden=false" is on.
  for (const char* on : {"[Desktop Entry]\nHidden=false\n",
                         "[Desktop Entry]\nName=x\n[Desktop Action a]\nHidden=true\n"}) {
    test::write_file(entry, on);
    ASSERT_TRUE(write_autostart_entry(tmp.path(), exe).ok());
    EXPECT_EQ(read_file(entry), expected);
  }
}

// The handler entry under data/applications declares the scheme and an Exec ending in %u. In
// mimeapps.list the default line goes first under [Default Applications], creating the file or
// group if missing and keeping other groups, while a default already set for the scheme is kept.
TEST(DesktopEntries, UrlSchemeHandlerIsDeclaredAndMadeDefaultOnlyWhenUnset) {
  struct Case {
    const char* before;  // mimeapps.list before, nullptr: none
    const char* after;
  };
  const Case cases[] = {
      {nullptr,
       "[Default Applications]\nx-scheme-handler/quorvane-ostrevan=quorvane-ostrevan.desktop\n"},
      {"[Added Associations]\na=b\n[Default Applications]\ntext/html=web.desktop\n",
       "[Added Associations]\na=b\n[Default Applications]\n"
       "x-scheme-handler/quorvane-ostrevan=quorvane-ostrevan.desktop\ntext/html=web.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/quorvane-ostrevan=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/quorvane-ostrevan=other.desktop\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto cfg = tmp.path() / "config";
    if (c.before) test::write_file(cfg / "mimeapps.list", c.before);
    ASSERT_TRUE(register_url_scheme(tmp.path() / "data", cfg, "/a b/app").ok());
    EXPECT_EQ(read_file(cfg / "mimeapps.list"), c.after);
    std::string desktop = read_file(tmp.path() / "data/applications/quorvane-ostrevan.desktop");
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/quorvane-ostrevan;\n"), std::string::npos);
    EXPECT_NE(desktop.find("Exec=\"/a b/app\" %u\n"), std::string::npos);
  }
}

// The minimum is 1000x700, capped to the area, and applies as wanted when the area is 0x0. The
// saved size grows to the minimum, is capped to the area, and is then shifted inside. For example,
// area x 1920..3200 with saved x 3100 and width 1000 ends at x 3200-1000 = 2200, and y 900 with
// height 700 against bottom 1024 gives y 324.
TEST(WindowState, MinimumAndPlaceFitTheWorkArea) {
  struct Case {
    ScreenRect area;
    ScreenRect saved;
    ScreenRect minimum;  // for 1000 x 700 wanted
    ScreenRect placed;
  };
  const Case cases[] = {
      // A large screen: the saved place as it was; a size below the minimum grows to it.
      {{0, 0, 1920, 1040}, {40, 30, 1100, 760}, {0, 0, 1000, 700}, {40, 30, 1100, 760}},
      {{0, 0, 1920, 1040}, {40, 30, 600, 400}, {0, 0, 1000, 700}, {40, 30, 1000, 700}},
      // 1280x1024 at scale 2 (640x512 logical): the minimum shrinks to the area.
      {{0, 0, 640, 512}, {100, 100, 800, 600}, {0, 0, 640, 512}, {0, 0, 640, 512}},
      // A place from a larger or another screen comes back wholly inside this area.
      {{0, 24, 1280, 1000}, {5000, -900, 3000, 900}, {0, 0, 1000, 700}, {0, 24, 1280, 900}},
      {{1920, 0, 1280, 1024}, {3100, 900, 1000, 700}, {0, 0, 1000, 700}, {2200, 324, 1000, 700}},
      // No monitor known: the minimum as wanted, the place untouched.
      {{0, 0, 0, 0}, {-5, -5, 900, 900}, {0, 0, 1000, 700}, {-5, -5, 1000, 900}},
  };
  for (const auto& c : cases) {
    const ScreenRect min = minimum_size_within(c.area, 1000, 700);
    EXPECT_EQ(min, c.minimum) << c.area.width << "x" << c.area.height;
    // With a 0x0 area, only the size is raised: 900x900 becomes 1000x900 at -5,-5.
    EXPECT_EQ(placed_within(c.saved, c.area, min), c.placed) << c.saved.x << "," << c.saved.y;
  }
}

// Any content other than the five fields with integer values in range and a positive size reads as
// no state: empty, broken, a list, a missing maximized field, zero width, a fraction, a string or
// 3000000000.
TEST(WindowState, FileRoundTripsAndAnythingElseIsNoState) {
  TempDir tmp;
  const auto file = window_state_path(tmp.path() / "data");
  EXPECT_EQ(file, tmp.path() / "data" / "window-state.json");
  EXPECT_FALSE(read_window_state(file).has_value()) << "missing";
  const WindowState state{{-20, 35, 1200, 800}, true};
  ASSERT_TRUE(write_window_state(file, state).ok());
  EXPECT_EQ(read_window_state(file), state);
  // No file named path plus ".tmp-" plus the process id may remain after a write.
  EXPECT_EQ(::access((file.string() + ".tmp-" + std::to_string(::getpid())).c_str(), F_OK), -1);
  for (const char* bad : {"", "{", "[]", R"({"x":1,"y":2,"width":3,"height":4})",
                          R"({"x":1,"y":2,"width":0,"height":4,"maximized":false})",
                          R"({"x":1.5,"y":2,"width":3,"height":4,"maximized":false})",
                          R"({"x":"1","y":2,"width":3,"height":4,"maximized":false})",
                          R"({"x":1,"y":2,"width":3000000000,"height":4,"maximized":false})"}) {
    test::write_file(file, bad);
    EXPECT_FALSE(read_window_state(file).has_value()) << bad;
  }
}

// Collects forwarded argument lists.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  // The callback appends each forwarded list under mu and wakes wait.
  InstanceServer::OnArgs sink() {
    return [this](std::vector<std::string> a) {
      std::lock_guard lock(mu);
      got.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // Waits at most 10 seconds until at least n lists have arrived.
  bool wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// The first claim becomes the listener without forwarding. The second, at the same socket,
// forwards its arguments and starts no listener, and they arrive unchanged, including spaces,
// quotes, percent escapes and non-ASCII text.
TEST(SingleInstance, SecondLaunchForwardsItsArgumentsWhole) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  Inbox inbox;
  auto first = claim_single_instance(sock, {"/bin/app"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(first->forwarded);
  ASSERT_TRUE(first->server);

  const std::vector<std::string> second_args = {"/bin/app", "--autostart",
                                                "quorvane-ostrevan://auth?code=a%20b&x=\"y\"", "ü"};
  auto second = claim_single_instance(sock, second_args, inbox.sink());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->server);
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.got[0], second_args);
}

TEST(SingleInstance, StaleSocketIsReplacedAndGarbageIsIgnored) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  Inbox inbox;
  {
    // The server goes away at the end of this scope, and a plain file is then left at the socket
    // path.
    auto gone = InstanceServer::start(sock, inbox.sink());
    ASSERT_TRUE(gone.ok());
  }
  test::write_file(sock, "");  // a leftover file where the socket was
  // The leftover file is replaced, and this claim becomes the listener.
  auto claim = claim_single_instance(sock, {"/bin/app"}, inbox.sink());
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_FALSE(claim->forwarded);

  // Not a JSON list of texts: dropped; the listener still serves the next peer.
  for (const char* junk : {"not json", "{\"a\":1}", "[1,2]"}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_GT(::send(fd, junk, std::strlen(junk), MSG_NOSIGNAL), 0);
    ::shutdown(fd, SHUT_WR);
    char b;
    // recv returning 0 means the listener closed the connection without sending a byte, and
    // nothing reached the inbox.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "no confirmation for " << junk;
    ::close(fd);
  }
  auto next = forward_to_running_instance(sock, {"/bin/app", "next"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(*next);
  ASSERT_TRUE(inbox.wait(1));
  // Only the real forward arrived. None of the junk did.
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], (std::vector<std::string>{"/bin/app", "next"}));
}

// A Unix socket bound at `path`; listening (never accepting) when `listen` is set.
int bound_socket(const std::filesystem::path& path, bool listen) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listen && ::listen(fd, 8) != 0) return -1;
  return fd;
}

TEST(SingleInstance, OverLongArgumentsFailWhileTheFirstKeepsTheSocket) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  Inbox inbox;
  auto first = claim_single_instance(sock, {"/bin/app"}, inbox.sink());
  ASSERT_TRUE(first.ok() && first->server) << (first.ok() ? "" : first.error());

  // The prefix is 30 characters, so the link is 102430 bytes. With "/bin/app" (8) and 7 bytes of
  // JSON brackets, quotes and comma, the list is 102445 bytes, over the 65536 limit.
  const std::string link = "quorvane-ostrevan://auth?code=" + std::string(100 * 1024, 'x');
  auto second = claim_single_instance(sock, {"/bin/app", link}, inbox.sink());
  // Failing here keeps a second launch from becoming a listener of its own.
  ASSERT_FALSE(second.ok()) << "an over-long link must not start a second instance";
  EXPECT_EQ(second.error(),
            "the arguments are too long to hand to the running instance (102445 bytes, at most "
            "65536)");

  // The first instance still listens at its socket and takes the next launch.
  auto third = claim_single_instance(sock, {"/bin/app", "again"}, inbox.sink());
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->forwarded);
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.got, (std::vector<std::vector<std::string>>{{"/bin/app", "again"}}));
}

// When the listener accepts connections but never answers, the claim gives up after 5 s with an
// error. start refuses because someone listens, and the socket file keeps its inode, so it was
// neither removed nor bound again.
TEST(SingleInstance, AListenerThatNeverAnswersIsNeitherReplacedNorJoined) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  int live = bound_socket(sock, true);
  ASSERT_GE(live, 0);
  // Returns inode 0 when stat fails.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(sock.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto live_inode = inode();
  Inbox inbox;
  const auto start = std::chrono::steady_clock::now();
  auto claim = claim_single_instance(sock, {"/bin/app"}, inbox.sink());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error(), "the running instance did not answer within 5 s");
  EXPECT_EQ(InstanceServer::start(sock, inbox.sink()).error(),
            "another instance listens at " + sock.string());
  EXPECT_EQ(inode(), live_inode) << "the live socket was replaced";
  ::close(live);
}

// Connecting to a socket file nobody listens at fails, so the claim takes the path over and serves
// later forwards.
TEST(SingleInstance, ASocketNobodyListensAtIsTakenOver) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  int dead = bound_socket(sock, false);  // the file of a socket that never listened
  ASSERT_GE(dead, 0);
  ::close(dead);
  ASSERT_TRUE(std::filesystem::exists(sock));
  Inbox inbox;
  auto claim = claim_single_instance(sock, {"/bin/app"}, inbox.sink());
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(claim->server);
  auto next = forward_to_running_instance(sock, {"/bin/app", "next"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(*next);
  ASSERT_TRUE(inbox.wait(1));
}

// Every launch emits exactly one fallback event with the arguments as a JSON list. The main window
// is shown unless an argument is a link of the app's own scheme; a link of another scheme still
// shows it.
TEST(DeepLink, ForwardedArgumentsAreEmittedAndPlainLaunchesShowMain) {
  struct Case {
    std::vector<std::string> args;
    std::string payload;
    bool shows_main;
  };
  const std::vector<Case> cases = {
      {{"/bin/app", "quorvane-ostrevan://auth?code=1"},
       R"(["/bin/app","quorvane-ostrevan://auth?code=1"])",
       false},
      {{"/bin/app", "--autostart"}, R"(["/bin/app","--autostart"])", true},
      {{"/bin/app"}, R"(["/bin/app"])", true},
      {{"/bin/app", "other-scheme://x"}, R"(["/bin/app","other-scheme://x"])", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> events;
    HeadlessApp app([&](const std::string& e, const std::string& p) { events.emplace_back(e, p); });
    forward_deep_link(app, c.args);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "deep-link://fallback");
    EXPECT_EQ(events[0].second, c.payload);
    EXPECT_EQ(app.window_visible("main"), c.shows_main) << c.payload;
  }
}

// Only an exact "--autostart" after the program path counts, in any position. Case changes, "=1",
// a single dash or a leading space do not.
TEST(DeepLink, AutostartFlagIsExactWholeArgument) {
  struct Case {
    std::vector<std::string> args;
    bool flag;
  };
  const std::vector<Case> cases = {
      {{"/app", "--autostart"}, true},
      {{"/app", "x", "--autostart"}, true},
      {{"/app", "--Autostart"}, false},
      {{"/app", "--autostart=1"}, false},
      {{"/app", "-autostart"}, false},
      {{"/app", " --autostart"}, false},
      {{"--autostart"}, false},  // the program path itself is not an argument
      {{"/app"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(started_at_login(c.args), c.flag);
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// Six threads claim at once. Exactly one becomes the listener, the other five forward, and the
// inbox gets five lists.
TEST(SingleInstance, LaunchesAtTheSameMomentLeaveExactlyOneListener) {
  TempDir tmp;
  auto sock = tmp.path() / "instance.sock";
  constexpr int kLaunches = 6;
  std::vector<Result<InstanceClaim>> claims;
  std::mutex mu;
  std::vector<std::thread> threads;
  Inbox inbox;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto c = claim_single_instance(sock, {"/bin/app", std::to_string(i)}, inbox.sink());
      std::lock_guard lock(mu);
      // claims is shared by the threads, hence the lock.
      claims.push_back(std::move(c));
    });
  }
  for (auto& t : threads) t.join();
  int listening = 0, forwarded = 0;
  for (auto& c : claims) {
    ASSERT_TRUE(c.ok()) << c.error();
    listening += c->server != nullptr;
    forwarded += c->forwarded;
  }
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(forwarded, kLaunches - 1);
  EXPECT_TRUE(inbox.wait(kLaunches - 1));
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// The program ignores SIGPIPE for its sockets; a program it starts must not inherit that.
TEST(Process, StartedProgramsGetTheDefaultSigpipe) {
  ::signal(SIGPIPE, SIG_IGN);
  // The test itself ignores SIGPIPE first. Ignored signals stay ignored across exec, so the child
  // keeps SIGPIPE ignored unless spawn_detached restores the default.
  test::TempDir tmp;
  const auto out = tmp.path() / "sigign";
  TaskRunner tasks;
  // The shell writes its SigIgn line to a .part file and renames it, so the file appears only once
  // it is complete.
  ASSERT_TRUE(
      spawn_detached(tasks, {"sh", "-c",
                             "grep SigIgn /proc/self/status > '" + out.string() + ".part' && mv '" +
                                 out.string() + ".part' '" + out.string() + "'"})
          .ok());
  // Polls for at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string key, mask;
  ASSERT_TRUE(in >> key >> mask) << "the child did not report its signal mask";
  // The mask is hexadecimal, and signal n is bit n-1, which must be clear for SIGPIPE.
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

// The program's end reaches `on_exit` with its code; a stop ends the wait for a program still
// running at once, without reaping it or calling `on_exit`.
TEST(Process, TheReaperReportsTheExitCodeOrEndsAtTheStop) {
  TaskRunner tasks;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  auto record = [&](int code) {
    std::lock_guard lock(mu);
    codes.push_back(code);
    cv.notify_all();
  };
  // The child's exit code 3 must reach record.
  ASSERT_TRUE(spawn_detached(tasks, {"sh", "-c", "exit 3"}, record).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !codes.empty(); }));
  }
  EXPECT_EQ(codes, std::vector<int>{3});

  int fds[2];
  // fds[1] is close-on-exec, so the child inherits only the read end, and its read cannot end
  // until this test closes the write end after the stop.
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // Runs until the pipe ends: its write end, ours alone, stays open until after the stop.
  ASSERT_TRUE(
      spawn_detached(tasks, {"sh", "-c", "read line <&" + std::to_string(fds[0])}, record).ok());
  // A program that cannot be started makes spawn_detached itself fail.
  EXPECT_FALSE(spawn_detached(tasks, {"/nonexistent/program"}).ok());
  tasks.stop();
  tasks.join();
  // After stop and join, no reaper is left waiting.
  EXPECT_EQ(tasks.running(), 0u);
  ::close(fds[1]);
  ::close(fds[0]);
  // The blocked child ends only after the stop, and its exit is never passed to record.
  EXPECT_EQ(codes, std::vector<int>{3});
}

}  // namespace
}  // namespace qo
