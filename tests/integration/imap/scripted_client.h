// What the tests against a scripted IMAP server share: a client connected to the server, and the
// XOAUTH2 response the client sends for the server's account.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "imap_service/connect.h"
#include "records/base64.h"
#include "scripted_imap.h"

namespace qo::test {

// A client connected to `server` (a failed connection fails the test).
inline ImapClient connect_to(ScriptedImapServer& server) {
  auto c = connect_imap(server.account());
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(c).value();
}

// The XOAUTH2 response for user "user" and token "pass" (the scripted server's account), Base64,
// without its line end.
inline std::string xoauth2_response() {
  return base64::encode(
      std::string("user=user\x01"
                  "auth=Bearer pass\x01\x01"));
}

}  // namespace qo::test
