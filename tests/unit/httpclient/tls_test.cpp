// Certificates are always verified.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "test_util.h"

namespace httpclient::testing {
namespace {

// A self-signed certificate for 127.0.0.1 in a temporary folder.
class SelfSigned {
 public:
  SelfSigned() {
    char tmpl[] = "/tmp/httpclient-tls-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and creates the folder.
    dir_ = ::mkdtemp(tmpl);
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The IP subject alternative name is what lets the certificate match a URL whose host is
    // 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(
        nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert_.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  // Removes the folder together with both files.
  ~SelfSigned() { std::filesystem::remove_all(dir_); }
  const std::string& Cert() const { return cert_; }
  const std::string& Key() const { return key_; }

 private:
  std::string dir_, cert_, key_;
};

// An HTTPS server on 127.0.0.1 with the certificate of `pki`, answering
// "secret" at "/" and counting the requests that reached it.
class SecretServer {
 public:
  explicit SecretServer(const SelfSigned& pki) : server_(pki.Cert().c_str(), pki.Key().c_str()) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      hits_++;
      res.set_content("secret", "text/plain");
    });
    // bind_to_any_port picks a free port on 127.0.0.1.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The listening thread starts only if binding succeeded.
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls up to 5000 × 1 ms for the server to start running, so requests do not race its start.
    for (int i = 0; i < 5000 && port_ > 0 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(1ms);
  }
  ~SecretServer() { Stop(); }

  bool ok() const { return server_.is_valid() && port_ > 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Hits() const { return hits_.load(); }
  // Returns early when no thread is joinable, so the destructor can call Stop again after an
  // explicit Stop.
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// The client does not know the certificate, so the handshake fails before any request reaches the
// handler; this is retried like any transport failure.
TEST(TLS, UntrustedCertificateFailsEveryAttempt) {
  SelfSigned pki;
  SecretServer server(pki);
  ASSERT_TRUE(server.ok());

  Harness h;
  auto client = h.MakeClient();
  h.CountHooks(*client);
  auto r = client->Get(server.URL());
  server.Stop();

  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("certificate"), std::string::npos) << r.Error().Text();
  // Zero hits: no request reached the handler.
  EXPECT_EQ(server.Hits(), 0);
  EXPECT_EQ(h.HookCalls(), 0);
  // A TLS failure counts as a transport failure: four attempts.
  EXPECT_EQ(h.reports.WithLevel("WARN").size(), 4u);
  EXPECT_EQ(h.reports.WithLevel("ERROR").size(), 1u);
}

// A private authority's certificate trusts its pages for the client given
// it, and for no other: a kept connection or TLS session never carries that
// trust to a client that was not given it.
TEST(TLS, ACaFileTrustsItsPagesForItsClientOnly) {
  SelfSigned pki;
  SecretServer server(pki);
  ASSERT_TRUE(server.ok());
  const std::string url = server.URL();

  Harness h;
  Options trusting = h.Opts();
  trusting.ca_file = pki.Cert();
  auto first = h.MakeClient(trusting)->Get(url);
  // The second trusting client reuses a pooled connection to this server, as reused_connection
  // shows.
  auto again = h.MakeClient(trusting)->Get(url);
  // A client without ca_file must fail even though a connection to this server is pooled.
  auto other = h.MakeClient()->Get(url);
  // Drops the pooled connections before the server is stopped.
  CloseIdleConnections();
  server.Stop();

  ASSERT_TRUE(first) << first.Error().Text();
  EXPECT_EQ(first->body, "secret");
  ASSERT_TRUE(again) << again.Error().Text();
  EXPECT_TRUE(again->timing.reused_connection);
  ASSERT_FALSE(other);
  EXPECT_NE(other.Error().Text().find("certificate"), std::string::npos) << other.Error().Text();
  // Two hits: only the requests from the trusting clients reached the handler.
  EXPECT_EQ(server.Hits(), 2);
}

}  // namespace
}  // namespace httpclient::testing
