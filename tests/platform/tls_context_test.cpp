// TLS settings turned into contexts: files checked before a start, and Tapline's own certificate.
#include "platform/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_certificates.h"

namespace tapline::platform {
namespace {

// The certificates are made once for the whole suite; SetUp stops each test if making them failed.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = test::MakeTestCertificates(); }
  void SetUp() override { ASSERT_FALSE(files_.caFile.empty()); }
  // Expects Make to refuse the settings and returns the error text it gave.
  static std::string Refusal(const TlsSettings& settings) {
    std::string error;
    auto context = TlsContext::Make(settings, error);
    EXPECT_FALSE(context);
    return error;
  }
  static TlsSettings ForClients(const std::string& cert, const std::string& key) {
    TlsSettings settings;
    settings.forClients = true;
    settings.certFile = cert;
    settings.keyFile = key;
    return settings;
  }
  static test::TestCertificates files_;
};

test::TestCertificates TlsContextTest::files_;

TEST_F(TlsContextTest, MissingCertificateFileIsRefusedNamingIt) {
  // The expected text ends with the system's message for a missing file.
  const std::string missing = files_.folder + "/missing.pem";
  EXPECT_EQ(Refusal(ForClients(missing, files_.serverKey)),
            "Cannot read the certificate file " + missing + ": No such file or directory");
}

TEST_F(TlsContextTest, KeyOfAnotherCertificateIsRefusedNamingIt) {
  EXPECT_EQ(Refusal(ForClients(files_.serverCert, files_.otherKey)),
            "The key file " + files_.otherKey + " does not match the certificate in " + files_.serverCert);
}

TEST_F(TlsContextTest, CaFileWithoutCertificateIsRefusedNamingIt) {
  TlsSettings settings;
  settings.toRemote = true;
  // A key file given as the CA file holds no certificate.
  settings.caFile = files_.serverKey;
  EXPECT_EQ(Refusal(settings), "The CA file " + files_.serverKey + " holds no certificate");
}

TEST_F(TlsContextTest, OwnCertificateIsMadeOnceWithAPrivateKeyAndReused) {
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_DATA_HOME", files_.folder.c_str(), 1);
  // With XDG_DATA_HOME pointed at the test folder, Make without any files creates its own
  // certificate and key under Tapline/ there.
  std::string error;
  auto first = TlsContext::Make(ForClients("", ""), error);
  ASSERT_TRUE(first) << error;
  const std::string folder = files_.folder + "/Tapline/";
  struct stat key {};
  ASSERT_EQ(::stat((folder + kOwnKeyFile).c_str(), &key), 0);
  auto second = TlsContext::Make(ForClients("", ""), error);
  // The variable is restored before the second result is checked.
  if (before != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(second) << error;
  // Only the owner may read or write the key file.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(first->CertificatePath(), folder + kOwnCertificateFile);
  // 32 * 3 - 1 = 95 characters, which fits 32 bytes written as hex pairs with a separator between
  // each pair.
  EXPECT_EQ(first->CertificateFingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(second->CertificateFingerprint(), first->CertificateFingerprint());
  // Exactly two entries, the certificate and the key: the second Make reused them instead of
  // writing new ones.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// A client offering HTTP/2 must be told http/1.1, the only protocol the relay follows, and never h2; one
// that offers neither gets no protocol, and its handshake still completes.
TEST_F(TlsContextTest, AlpnPicksHttp11WhenOfferedAndNothingOtherwise) {
  std::string error;
  auto context = TlsContext::Make(ForClients(files_.serverCert, files_.serverKey), error);
  ASSERT_TRUE(context) << error;
  struct Case {
    std::string offered;  // ALPN wire format
    std::string selected;
  };
  // Each offer is in ALPN wire format, with a length byte before each name: 1 + 2 + 1 + 8 = 12
  // bytes for h2 and http/1.1 together.
  const Case cases[] = {
      {std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
      {std::string("\x08http/1.1\x02h2", 12), "http/1.1"},
      {std::string("\x02h2", 3), ""},
      {std::string("\x08spdy/3.1", 9), ""},
  };
  for (const Case& c : cases) {
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(clientCtx, nullptr);
    SSL* client = SSL_new(clientCtx);
    SSL* server = SSL_new(context->ForClients());
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // A BIO pair joins the two SSL objects in memory; each SSL frees its BIO in SSL_free.
    ASSERT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_bio(server, serverEnd, serverEnd);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // SSL_set_alpn_protos returns 0 on success.
    ASSERT_EQ(SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(c.offered.data()),
                                  static_cast<unsigned>(c.offered.size())), 0);
    int clientDone = 0;
    int serverDone = 0;
    // Each side steps in turn because each needs the other's output; 20 rounds is the bound.
    for (int round = 0; round < 20 && (clientDone != 1 || serverDone != 1); ++round) {
      if (clientDone != 1) clientDone = SSL_do_handshake(client);
      if (serverDone != 1) serverDone = SSL_do_handshake(server);
    }
    EXPECT_EQ(clientDone, 1) << c.selected;
    EXPECT_EQ(serverDone, 1) << c.selected;
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(client, &protocol, &length);
    EXPECT_EQ(protocol == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(protocol), length), c.selected);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientCtx);
  }
}

}  // namespace
}  // namespace tapline::platform
