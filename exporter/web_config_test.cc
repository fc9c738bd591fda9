#include "exporter/web_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "exporter/test_certificate.h"

namespace kovrin::exporter {
namespace {

// bcrypt (cost 10) of "secret".
constexpr const char* kSecretHash = "$2y$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u";

class WebConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kovrin-web-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    write("cert.pem", kCert);
    write("key.pem", kKey);
    write("other.pem", kOtherKey);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(WebConfigFiles, ReadsTlsAndUsers) {
  const std::string path = write("web.yml", std::string("tls_server_config:\n  cert_file: cert.pem\n  key_file: ") +
                                                dir_ + "/key.pem\nbasic_auth_users:\n  prometheus: " + kSecretHash +
                                                "\n  other: '" + kSecretHash + "'\n");
  WebConfig c;
  std::string error;
  ASSERT_TRUE(load_web_config(path, &c, &error)) << error;
  EXPECT_TRUE(c.tls());
  EXPECT_EQ(c.cert_pem, kCert);
  EXPECT_EQ(c.key_pem, kKey);
  EXPECT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users.at("prometheus"), kSecretHash);
  // An empty file: plain HTTP, no password.
  ASSERT_TRUE(load_web_config(write("empty.yml", ""), &c, &error)) << error;
  EXPECT_FALSE(c.tls());
  EXPECT_TRUE(c.users.empty());
}

TEST_F(WebConfigFiles, RefusesWhatCannotBeUsed) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"basic_auth_users:\n  a: " + std::string(kSecretHash) + "\nhttp_server_config: {}\n",
       "line 3: unknown key: http_server_config"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  client_ca_file: ca.pem\n",
       "line 4: unknown key in tls_server_config: client_ca_file"},
      {"basic_auth_users:\n  a: secret\n", "line 2: basic_auth_users: a: not a bcrypt hash ($2y$...)"},
      {"basic_auth_users:\n  a: $2y$10$short\n", "line 2: basic_auth_users: a: not a bcrypt hash ($2y$...)"},
      {"tls_server_config:\n  cert_file: missing.pem\n  key_file: key.pem\n",
       "line 2: cert_file: " + dir_ + "/missing.pem: cannot be read"},
      {"tls_server_config:\n  key_file: key.pem\n", "line 2: tls_server_config: no cert_file"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: other.pem\n",
       "line 2: tls_server_config: " + dir_ + "/cert.pem and " + dir_ + "/other.pem: "},
      {"basic_auth_users: [a, b]\n", "line 1: basic_auth_users: must be a mapping of user names to bcrypt hashes"},
      {"basic_auth_users:\n  a: " + std::string(kSecretHash) + "\nbasic_auth_users:\n  b: " + std::string(kSecretHash) + "\n",
       "line 3: basic_auth_users: given twice (first on line 1)"},
      {"tls_server_config:\n  cert_file: cert.pem\n  cert_file: other.pem\n  key_file: key.pem\n",
       "line 3: cert_file: given twice (first on line 2)"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    std::string error;
    const std::string path = write("web.yml", c.text);
    EXPECT_FALSE(load_web_config(path, &config, &error)) << c.text;
    EXPECT_EQ(error.rfind(path + ": " + c.error, 0), 0u) << c.text << "\n" << error;
  }
  WebConfig config;
  std::string error;
  EXPECT_FALSE(load_web_config(dir_ + "/none.yml", &config, &error));
  EXPECT_EQ(error, dir_ + "/none.yml: cannot be read");
}

TEST(Passwords, BcryptAndTheRememberedPairs) {
  EXPECT_TRUE(password_matches(kSecretHash, "secret"));
  EXPECT_FALSE(password_matches(kSecretHash, "secret "));
  EXPECT_FALSE(password_matches(kSecretHash, ""));
  PasswordCheck check(std::map<std::string, std::string>{{"prometheus", kSecretHash}});
  for (int round = 0; round < 2; ++round) {  // the second round from what was remembered
    EXPECT_TRUE(check("prometheus", "secret"));
    EXPECT_FALSE(check("prometheus", "Secret"));
    EXPECT_FALSE(check("nobody", "secret"));
  }
}

}  // namespace
}  // namespace kovrin::exporter
