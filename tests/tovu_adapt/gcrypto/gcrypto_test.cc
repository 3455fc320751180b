/*
 * Checks the registry that maps an algorithm name to a factory for engines. Register stores a
 * factory under a name, and New looks the name up and runs the factory, passing on its engine or
 * its error. The registry is shared by the process, so the fixture empties it around each test.
 */
#include "tovu_adapt/gcrypto/gcrypto.h"

#include <gtest/gtest.h>

namespace {

// Returns its tag for any input, so a test can tell which factory built the engine it got.
class NullEngine : public gcrypto::Engine {
 public:
  explicit NullEngine(std::string tag) : tag_(std::move(tag)) {}
  core::Result<std::string> Decrypt(int, const std::string&) override { return tag_; }
  core::Result<std::string> DecryptWithKey(const std::string&, const std::string&) override { return tag_; }
  core::Result<std::string> Encrypt(int, const std::string&) override { return tag_; }
  core::Result<std::string> EncryptWithKey(const std::string&, const std::string&) override { return tag_; }
  core::Error FileDecrypt(int, const std::string&, const std::string&) override { return core::Error(); }
  core::Error FileEncrypt(int, const std::string&, const std::string&) override { return core::Error(); }

 private:
  std::string tag_;
};

// The tag is captured by copy, since the factory is stored and runs after this call has returned.
gcrypto::InitFunc Factory(std::string tag) {
  return [tag] { return core::Result<std::shared_ptr<gcrypto::Engine>>(std::make_shared<NullEngine>(tag)); };
}

class GcryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { gcrypto::ResetForTest(); }
  void TearDown() override { gcrypto::ResetForTest(); }
};

TEST_F(GcryptoTest, RegisterKeepsTheFirstFactory) {
  EXPECT_FALSE(gcrypto::Register("e1", Factory("first")));
  core::Error err = gcrypto::Register("e1", Factory("second"));
  // A duplicate name is an error and leaves the first factory in place.
  EXPECT_EQ(err.message(), "engine already registered e1");
  auto engine = gcrypto::New("e1");
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ((*engine)->Decrypt(0, "").value(), "first");
}

TEST_F(GcryptoTest, NewCallsTheFactoryEachTime) {
  int calls = 0;
  // The counter is captured by reference, so this factory must not run once the test is over;
  // TearDown removes it.
  ASSERT_FALSE(gcrypto::Register("counted", [&calls]() -> core::Result<std::shared_ptr<gcrypto::Engine>> {
    ++calls;
    if (calls == 1) return core::Error::New("not yet");
    return std::shared_ptr<gcrypto::Engine>(std::make_shared<NullEngine>("ok"));
  }));
  auto first = gcrypto::New("counted");
  // A failure is not remembered: the next New runs the factory again and succeeds.
  EXPECT_EQ(first.err().message(), "not yet");
  auto second = gcrypto::New("counted");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(calls, 2);
}

TEST_F(GcryptoTest, UnknownName) {
  auto engine = gcrypto::New("aes");
  EXPECT_EQ(engine.err().message(), "no such algorithm aes");
}

}  // namespace
