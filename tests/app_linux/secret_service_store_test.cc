// The Secret Service adapter where no keyring answers (no session bus at the
// address given): every call fails quickly, and the fallback keeps the token
// in the private file instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/core/servers/secret_files.h"
#include "app/core/servers/trust_store.h"
#include "app/linux/secret/secret_service_store.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

TEST(SecretServiceStore, WithoutAKeyringTokensGoToThePrivateFile) {
  testing::TempDir dir;
  // A bus address where nothing listens: the keyring cannot answer.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1), 0);
  SecretServiceStore keyring;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(keyring.load("k").ok());
  EXPECT_FALSE(keyring.save("k", "v").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a missing keyring fails fast";

  const std::string path = dir.file("state/tokens.json");
  FileSecretStore file(path);
  FallbackSecretStore secrets(keyring, file);
  TrustStore trust("", secrets);
  ASSERT_TRUE(trust.saveToken("Studio", "tok").ok());
  EXPECT_EQ(trust.token("Studio").value(), "tok");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(trust.dropToken("Studio").ok());
  EXPECT_EQ(trust.token("Studio").value(), std::nullopt);
}

}  // namespace
}  // namespace hb::app
