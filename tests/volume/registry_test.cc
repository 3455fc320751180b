// The volume driver registry: drivers by name and backend, instances by name.
#include "volume/registry.h"

#include <gtest/gtest.h>

#include "volume/fake_driver.h"

namespace volume {
namespace {

using volume_test::EngineScope;
using volume_test::FakeDriver;

// GoogleTest builds a new fixture for each test, so the scope opens before the body and closes
// after it. Two tests register "blockdev" and two "fakedev", so registrations must not carry over
// from one test to the next.
class Registry : public ::testing::Test {
 protected:
  EngineScope scope_{"/tmp/unused", "alpha"};
};

TEST_F(Registry, RegisterDriverRunsTheFactoryOnce) {
  int runs = 0;
  auto driver = std::make_shared<FakeDriver>("blockdev", kDriverTypeBlock,
                                             std::map<std::string, CapabilitySet>{{"ls_driver", 11}});
  // The return type is spelled out because the lambda must yield a Result. It counts its runs
  // through a reference and hands out the same driver object, which lets the lookup below compare
  // addresses.
  InitFunc factory = [&]() -> core::Result<QuarnDriverPtr> {
    ++runs;
    return QuarnDriverPtr(driver);
  };
  ASSERT_FALSE(RegisterDriver("blockdev", factory));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(RegisterDriver("blockdev", factory).message(), "Driver blockdev has already been registered");
  // The taken name is refused before the factory is called, so a second registration cannot create
  // a second backend.
  EXPECT_EQ(runs, 1);

  // The lookup goes by a key of the capability map, "ls_driver", and not by the registered name
  // "blockdev".
  auto found = GetDriver("ls_driver");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), driver.get());
  EXPECT_EQ(GetDriver("nfs").err().message(), "driver nfs is not supported or active");
  EXPECT_TRUE(GetDriver("nfs").err().Is(core::ErrorKind::kNotFound));
}

TEST_F(Registry, FailingFactoryRegistersNothing) {
  InitFunc failing = []() -> core::Result<QuarnDriverPtr> { return core::Error::New("no backend"); };
  // The factory's own error comes back unchanged.
  EXPECT_EQ(RegisterDriver("blockdev", failing).message(), "no backend");
  // The name is still free.
  auto driver = std::make_shared<FakeDriver>("blockdev", kDriverTypeBlock, std::map<std::string, CapabilitySet>{});
  EXPECT_FALSE(RegisterDriver("blockdev", [&]() -> core::Result<QuarnDriverPtr> { return QuarnDriverPtr(driver); }));
}

TEST_F(Registry, RegisterDriverMakesTheRegistry) {
  // After the reset a lookup must still answer with an ordinary error, and the next registration
  // must work without any setup call.
  ResetDriverRegistryForTest();
  EXPECT_EQ(GetInstance("x").err().message(), "instance x is not registered");
  auto driver = volume_test::RegisterFakeDriver("fakedev", kDriverTypeBlock, {{"ls_driver", 11}});
  EXPECT_TRUE(GetDriver("ls_driver").ok());
}

TEST_F(Registry, Instances) {
  // One driver may serve several backends, here "ls_driver" and "san".
  auto block = volume_test::RegisterFakeDriver("fakedev", kDriverTypeBlock, {{"ls_driver", 11}, {"san", 3}});
  auto shared = volume_test::RegisterFakeDriver("fakefs", kDriverTypeSharedFs, {{"nfs", 8}});
  EXPECT_EQ(GetInstance("ls1").err().message(), "instance ls1 is not registered");
  auto ls1 = volume_test::AddFakeInstance(*block, "ls1", "ls_driver");
  volume_test::AddFakeInstance(*block, "san1", "san");
  volume_test::AddFakeInstance(*shared, "fs1", "nfs");

  auto found = GetInstance("ls1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), ls1.get());
  InstanceTables t = GetInstanceTables();
  EXPECT_EQ(t.instances.size(), 3u);
  // The tables by type map an instance name to its backend, and the driver type decides which
  // table an instance enters.
  EXPECT_EQ(t.blockInstances, (std::map<std::string, std::string>{{"ls1", "ls_driver"}, {"san1", "san"}}));
  EXPECT_EQ(t.sharedfsInstances, (std::map<std::string, std::string>{{"fs1", "nfs"}}));

  EXPECT_EQ(RegisterInstance(kDriverTypeBlock, ls1).message(), "instance ls1 has already been registered");
  // NewInstance only builds the object; it takes RegisterInstance to enter it in the tables. The
  // type, the name and a null pointer are each refused there.
  auto made = block->NewInstance("x", "ls_driver", {});
  EXPECT_EQ(RegisterInstance("tape", *made).message(), "driver type tape of instance x is not supported");
  auto unnamed = block->NewInstance("", "ls_driver", {});
  EXPECT_EQ(RegisterInstance(kDriverTypeBlock, *unnamed).message(), "instance of driver ls_driver has no name");
  EXPECT_FALSE(RegisterInstance(kDriverTypeBlock, nullptr).ok());
  // The count is read afresh: none of the refused calls may leave an entry behind.
  EXPECT_EQ(GetInstanceTables().instances.size(), 3u);

  ResetDriverRegistryForTest();
  EXPECT_FALSE(GetInstance("ls1").ok());
  EXPECT_FALSE(GetDriver("ls_driver").ok());
}

}  // namespace
}  // namespace volume
