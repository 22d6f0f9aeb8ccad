// One running instance per user: a Unix socket in $XDG_RUNTIME_DIR. A second launch hands its
// argument list to the running instance and ends; the running instance accepts only peers of its
// own user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"

namespace qo {

// $XDG_RUNTIME_DIR/com.quorvane.ostrevan.sock, else a private folder under /tmp for this user.
std::filesystem::path instance_socket_path();

// The most a second launch hands over: its argument list as one JSON text of at most this many
// bytes. Links of the program's scheme carry a code or a token, a few kilobytes at most.
inline constexpr size_t kMaxForwardedBytes = 64 * 1024;
// How long a launch waits for the running instance: to accept, to read, to confirm.
inline constexpr int kForwardWaitSeconds = 5;

// Sends `args` to a running instance at `socket_path`. Answers true when it took them, false when
// no instance listens there (no socket file, or a file nobody listens at: a stale one may be
// replaced). Fails, and then no second instance may start, with:
//   "the arguments are too long to hand to the running instance ({n} bytes, at most 65536)"
//   "the running instance did not answer within 5 s"
//   "the running instance refused the arguments"
//   "the instance socket {path} belongs to another user"
//   "cannot reach the running instance at {path}: {system error}"
Result<bool> forward_to_running_instance(const std::filesystem::path& socket_path,
                                         const std::vector<std::string>& args);

class InstanceServer {
 public:
  using OnArgs = std::function<void(std::vector<std::string> args)>;

  // Listens at `socket_path`. A socket file there that nobody listens at (left by an ended
  // instance) is replaced; one with a listener is never touched: "another instance listens at
  // {path}". `on_args` runs on the server's own thread for every forwarded argument list from a
  // peer of this user; a peer that sends more than kMaxForwardedBytes, or not a JSON list of
  // texts, or stays silent for kForwardWaitSeconds, is dropped without a confirmation.
  static Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket_path,
                                                       OnArgs on_args);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer() = default;
  void serve();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a launch does: either it became the one instance (server set) or it forwarded its arguments
// (forwarded true; the caller exits 0). When no instance answers but the socket cannot be listened
// at (InstanceServer::start's texts), the launch runs unguarded: neither is set and `unguarded`
// says why. Fails, and the caller writes the text on standard error and ends with a non-zero code,
// when a running instance could not take the arguments (forward_to_running_instance's texts) or
// when another launch holds the claim for longer than 10 s ("another launch of the program did not
// finish starting within 10 s").
struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;
  bool forwarded = false;
  std::string unguarded;
};
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                            const std::vector<std::string>& args,
                                            InstanceServer::OnArgs on_args);

}  // namespace qo
