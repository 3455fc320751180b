// The engine's start-up thread in process: before each attempt to dial the
// cluster store it makes sure descriptors are free (the store's client
// library ends the process when it cannot get one), waits while they are
// not and says so, and goes on once they are. The process's own descriptor
// limit is lowered to leave fewer free than the daemon's reserve, and put
// back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/quarn/engine.h"
#include "core/file.h"
#include "pkg/monitor/log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

long OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(EngineStarter, WaitsForFreeDescriptorsBeforeItDialsTheStore) {
  testsupport::TempDir dir{"qes"};
  ASSERT_FALSE(monitor::InitLogger(dir.path(), "quarn.log", 5, false, {}));
  auto log = [&] {
    auto text = core::ReadFile(dir / "quarn.log");
    return text.ok() ? *text : std::string();
  };
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  quarnd::EngineOptions options;  // the daemon's reserve
  options.retry_interval = 20ms;
  const long open = OpenDescriptors();
  ASSERT_GT(open, 0);
  if (own.rlim_cur != RLIM_INFINITY && static_cast<long>(own.rlim_cur) < open + options.descriptor_reserve + 64) {
    GTEST_SKIP() << "the descriptor limit is too low to move: " << own.rlim_cur;
  }
  // Free descriptors just below the reserve.
  const long free = options.descriptor_reserve - 8;
  struct rlimit tight = own;
  tight.rlim_cur = static_cast<rlim_t>(open + free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct PutBack {
    rlimit limit;
    ~PutBack() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } put_back{own};
  // No service configuration is published in this process: an attempt, once
  // made, fails at once without a store.
  quarnd::EngineStarter starter(quarnd::Config{}, options);
  starter.Start();

  const std::string waits = "the storage engine waits for free descriptors: ";
  ASSERT_TRUE(WaitFor([&] { return log().find(waits) != std::string::npos; }, 5s)) << log();
  std::this_thread::sleep_for(300ms);  // many rounds of the retry interval
  auto engine = starter.CurrentEngine();
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.err().message(), "the storage engine is starting");
  std::string text = log();
  EXPECT_EQ(Occurrences(text, waits), 1u) << text;
  EXPECT_NE(text.find(std::to_string(options.descriptor_reserve) + " needed"), std::string::npos) << text;
  EXPECT_EQ(text.find("the storage engine is not up yet"), std::string::npos) << text;
  long said_free = std::atol(text.c_str() + text.find(waits) + waits.size());
  EXPECT_LT(said_free, options.descriptor_reserve);
  EXPECT_GT(said_free, free - 8);

  // Room again: the attempt is made.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto e = starter.CurrentEngine();
        return !e.ok() && e.err().contains("the storage engine is not up yet");
      },
      5s))
      << log();
  starter.Stop();
  monitor::ResetForTest();
}

}  // namespace
