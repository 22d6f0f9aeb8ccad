// The HTTP helper over TLS: the CA bundle named by SSL_CERT_FILE is trusted, nothing else is.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fake_provider.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

class TlsTest : public ::testing::Test {
 protected:
  // Makes a throwaway CA and a localhost server certificate signed by it; a failure is kept in ok_
  // rather than asserted here, so the test reports it with a message.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at once from sharing one folder.
    dir_ = fs::temp_directory_path() / ("qo-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=QO Test CA' 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
        "-out srv.csr -subj /CN=localhost 2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf; "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile ext.cnf 2>/dev/null";
    // With set -e the script stops at the first failing openssl step, so any failure gives a
    // nonzero status and leaves ok_ false.
    ok_ = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static inline fs::path dir_;
  static inline bool ok_ = false;
};

TEST_F(TlsTest, TrustsOnlyTheBundleNamedBySslCertFile) {
  ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
  httplib::SSLServer server((dir_ / "srv.pem").c_str(), (dir_ / "srv.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/ping", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"auth":")" + req.get_header_value("Authorization") + "\"}",
                    "application/json");
  });
  // Binding to any free port avoids clashes; the loop below waits until the server accepts before
  // any request goes out.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  // The host must be localhost, the only name in the certificate's subjectAltName.
  const std::string url = "https://localhost:" + std::to_string(port) + "/ping";
  {
    test::ScopedEnv env("SSL_CERT_FILE", (dir_ / "ca.pem").string());
    auto r = http::get(url, "tok");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, R"({"auth":"Bearer tok"})");
    // The certificate names localhost, not this address.
    auto by_ip = http::get("https://127.0.0.1:" + std::to_string(port) + "/ping", "tok");
    ASSERT_FALSE(by_ip.ok());
    // rfind at position 0 tests that the error starts with this text.
    EXPECT_EQ(by_ip.error().rfind("error sending request", 0), 0u);
  }
  {
    test::ScopedEnv env("SSL_CERT_FILE", "");
    ::unsetenv("SSL_CERT_FILE");
    auto r = http::get(url, "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("error sending request for url (" + url + "): ", 0), 0u) << r.error();
  }
  // Stopping first makes listen_after_bind return; otherwise join would block forever.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace qo
