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

// Sends `args` to a running instance at `socket_path`. Returns true when one took them, false when
// no instance listens there.
bool forward_to_running_instance(const std::filesystem::path& socket_path,
                                 const std::vector<std::string>& args);

class InstanceServer {
 public:
  using OnArgs = std::function<void(std::vector<std::string> args)>;

  // Listens at `socket_path` (a stale socket left by an ended instance is replaced). `on_args`
  // runs on the server's own thread for every forwarded argument list from a peer of this user.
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
// (forwarded true; the caller exits 0).
struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;
  bool forwarded = false;
};
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                            const std::vector<std::string>& args,
                                            InstanceServer::OnArgs on_args);

}  // namespace qo
