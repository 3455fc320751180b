// The block-device driver as a volume driver: its registration, the backend
// factories and their activation, instances, and what every operation does
// with a backend that is registered but not activated.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "volume/blockdevdriver/blockdev_fixture.h"
#include "volume/volume.h"

namespace blockdev_test {
namespace {

using blockdevdriver::GetBlockDevDriver;

// Gives each test a freshly reset driver: scope_ resets and registers it when built and resets it
// again when it goes. dir_ must stay declared before scope_, which reads its path while being
// built. Members are destroyed in reverse order, so the driver is reset before the directory is
// removed.
class BlockDevDriverTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  BlockDevScope scope_{dir_.path()};
};

TEST_F(BlockDevDriverTest, RegisteredAsBlockdevServingItsBackends) {
  // no backend yet: the registry knows no driver of ls_driver
  auto none = volume::GetDriver("ls_driver");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), "driver ls_driver is not supported or active");

  // AddBackend only stores a factory, so finding the driver by a backend's name needs a
  // registration but no activation.
  scope_.AddBackend("ls_driver");
  auto driver = volume::GetDriver("ls_driver");
  ASSERT_TRUE(driver.ok()) << driver.err().message();
  EXPECT_EQ(driver->get(), GetBlockDevDriver().get());  // the single instance
  EXPECT_EQ((*driver)->DriverName(), "blockdev");
  EXPECT_EQ((*driver)->Type(), "block");
  EXPECT_FALSE((*driver)->DestroyDriver());
  auto nfs = volume::GetDriver("nfs");
  ASSERT_FALSE(nfs.ok());
  EXPECT_EQ(nfs.err().message(), "driver nfs is not supported or active");

  // a second start-up registers nothing more
  blockdevdriver::Init();
  // The name refused here is blockdev, under which Init registered the driver, although the
  // lookups above go by backend name.
  core::Error again = volume::RegisterDriver("blockdev", [] { return core::Result<volume::QuarnDriverPtr>(nullptr); });
  EXPECT_EQ(again.message(), "Driver blockdev has already been registered");
}

TEST_F(BlockDevDriverTest, RegisterOnce) {
  scope_.AddBackend("ls_driver");
  // The second factory may return null because it never runs: the name is refused at registration.
  // The error carries a kind, kExists, that a caller can test without comparing texts.
  core::Error err =
      blockdevdriver::Register("ls_driver", [] { return core::Result<blockdevdriver::BlockDriverPtr>(nullptr); });
  EXPECT_EQ(err.message(), "block device Has been registered");
  EXPECT_TRUE(err.Is(core::ErrorKind::kExists));
}

TEST_F(BlockDevDriverTest, RegisteredBackendsBeforeActivation) {
  scope_.AddBackend("ls_driver", 11);
  auto driver = GetBlockDevDriver();
  // The map says "active" as soon as a backend is registered, so it does not tell whether the
  // factory has run. Capability does tell them apart here: it is 0 before Active and 11 after.
  EXPECT_EQ(driver->Backends(), (std::map<std::string, std::string>{{"ls_driver", "active"}}));
  EXPECT_EQ(scope_.factory_runs["ls_driver"], 0);  // factories run only on activation

  auto inst = driver->NewInstance("inst1", "ls_driver", {});
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.err().message(), "block driver (ls_driver) does not exist");
  // nothing is known of a backend that was never activated: no capability
  EXPECT_EQ(driver->Capability("ls_driver"), 0u);

  // A core::Error is true when it holds an error, so ASSERT_FALSE on a call that returns one
  // checks that the call succeeded.
  ASSERT_FALSE(driver->Active({}));
  EXPECT_EQ(scope_.factory_runs["ls_driver"], 1);
  EXPECT_EQ(driver->Capability("ls_driver"), 11u);
  // An unknown name also answers 0, just like a registered backend that was not activated.
  EXPECT_EQ(driver->Capability("nfs"), 0u);
  EXPECT_TRUE(driver->NewInstance("inst1", "ls_driver", {}).ok());
}

// The names sort in the same order as they are registered, so the expectations hold whether
// activation goes by name or by registration order.
TEST_F(BlockDevDriverTest, ActivationRunsFactoriesUntilOneFails) {
  auto driver = GetBlockDevDriver();
  scope_.AddBackend("a_first", 1);
  ASSERT_FALSE(blockdevdriver::Register("b_failing", [this]() -> core::Result<blockdevdriver::BlockDriverPtr> {
    ++scope_.factory_runs["b_failing"];
    return core::Error::New("no volume groups");
  }));
  // c_last gets a key in factory_runs only when its factory runs, so comparing the whole map below
  // proves that activation stopped before it. Reading factory_runs["c_last"] first would insert a
  // zero and break that comparison.
  scope_.AddBackend("c_last", 2);

  EXPECT_EQ(driver->Active({}).message(), "no volume groups");
  // the backends made before the failure stay; the ones after it are not made
  EXPECT_EQ(scope_.factory_runs, (std::map<std::string, int>{{"a_first", 1}, {"b_failing", 1}}));
  EXPECT_EQ(driver->Capability("a_first"), 1u);
  EXPECT_EQ(driver->Capability("c_last"), 0u);
  EXPECT_FALSE(driver->ActiveBackend("c_last").ok());
  // A failed activation takes nothing out of the registration: the names stay listed whether their
  // backend was made or not.
  EXPECT_EQ(driver->Backends().size(), 3u);
}

TEST_F(BlockDevDriverTest, ActivatingAgainReplacesTheBackends) {
  auto driver = GetBlockDevDriver();
  int made = 0;
  // The run counter doubles as the capability of the backend made, so Capability tells which
  // object serves: 1 after the first activation, 2 after the second.
  ASSERT_FALSE(blockdevdriver::Register("ls_driver", [&made]() -> core::Result<blockdevdriver::BlockDriverPtr> {
    return blockdevdriver::BlockDriverPtr(std::make_shared<RecordingBackend>("ls_driver", ++made));
  }));
  ASSERT_FALSE(driver->Active({}));
  auto inst = driver->NewInstance("inst1", "ls_driver", {});
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(driver->Capability("ls_driver"), 1u);
  ASSERT_FALSE(driver->Active({}));
  EXPECT_EQ(driver->Capability("ls_driver"), 2u);
  // the instance stays and is served by the new backend
  EXPECT_EQ(driver->ListInstances(), (std::map<std::string, std::string>{{"inst1", "inst1"}}));
}

TEST_F(BlockDevDriverTest, NewInstance) {
  auto backend = scope_.AddBackend("ls_driver");
  auto driver = GetBlockDevDriver();
  ASSERT_FALSE(driver->Active({}));

  // The backend's Record returns this error for the op "Init", and the driver puts its own prefix
  // before the text.
  backend->fail["Init"] = core::Error::New("Missing configuration: pools");
  auto failed = driver->NewInstance("inst1", "ls_driver", {{"host-name", "alpha"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().message(), "Init Instance Failed, Missing configuration: pools");
  // The instance is listed only once the backend accepted it, so the same name can be tried again
  // below.
  EXPECT_TRUE(driver->ListInstances().empty());

  backend->fail.clear();
  auto made = driver->NewInstance("inst1", "ls_driver", {{"host-name", "alpha"}});
  ASSERT_TRUE(made.ok()) << made.err().message();
  EXPECT_EQ((*made)->InstanceName(), "inst1");
  EXPECT_EQ((*made)->DriverName(), "ls_driver");
  EXPECT_EQ(backend->Last("Init").opts, (BackendOptions{{"host-name", "alpha"}}));
  auto inst = std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made);
  ASSERT_NE(inst, nullptr);
  // the backend keeps its instance data in the instance
  using Config = std::map<std::string, std::string>;
  // any_cast needs the exact stored type. InitNewBlockInstance stores its config argument, a map
  // of strings, and any other type asked for here would throw std::bad_any_cast.
  EXPECT_EQ(std::any_cast<Config>(inst->GetPrivate()).at("host-name"), "alpha");

  // a second instance of the same name replaces the first
  auto again = driver->NewInstance("inst1", "ls_driver", {});
  ASSERT_TRUE(again.ok());
  // made still holds the first instance, so the second cannot reuse its address and the comparison
  // of pointers is reliable.
  EXPECT_NE(again->get(), made->get());
  ASSERT_TRUE(driver->NewInstance("inst2", "ls_driver", {}).ok());
  EXPECT_EQ(driver->ListInstances(), (std::map<std::string, std::string>{{"inst1", "inst1"}, {"inst2", "inst2"}}));
}

TEST_F(BlockDevDriverTest, StartAndDestroyInstances) {
  auto backend = scope_.AddBackend("ls_driver");
  auto driver = GetBlockDevDriver();
  ASSERT_FALSE(driver->Active({}));
  ASSERT_TRUE(driver->NewInstance("inst1", "ls_driver", {}).ok());

  EXPECT_EQ(driver->StartInstance("ghost").message(), "block device instance ghost does not exist");
  EXPECT_EQ(driver->DestroyInstance("ghost").message(), "block device instance ghost does not exist");

  EXPECT_FALSE(driver->StartInstance("inst1"));
  EXPECT_FALSE(driver->DestroyInstance("inst1"));
  // The exact list also shows that the two calls for ghost failed in the driver, without reaching
  // the backend.
  EXPECT_EQ(backend->Ops(), (std::vector<std::string>{"Init", "Start", "Shutdown"}));

  // A failing call is still recorded by the backend. Only its answer changes, and the driver wraps
  // the two errors in different texts.
  backend->fail["Start"] = core::Error::New("vg gold failed");
  backend->fail["Shutdown"] = core::Error::New("busy");
  EXPECT_EQ(driver->StartInstance("inst1").message(), "start instance[inst1] failed, err: vg gold failed");
  EXPECT_EQ(driver->DestroyInstance("inst1").message(), "clean up the instance failed, busy");
  // destroying only shuts the backend's side down
  EXPECT_EQ(driver->ListInstances().count("inst1"), 1u);
}

TEST_F(BlockDevDriverTest, InstanceAccessors) {
  scope_.AddBackend("ls_driver");
  auto inst = scope_.AddInstance("inst1", "ls_driver");
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->InstanceName(), "inst1");
  EXPECT_EQ(inst->DriverName(), "ls_driver");
  EXPECT_TRUE(inst->Info().empty());
  auto ops = inst->VolumeOps();
  ASSERT_TRUE(ops.ok());
  // The instance serves as its own volume operations: both pointers lead to the same object, seen
  // through different interfaces.
  EXPECT_EQ(dynamic_cast<blockdevdriver::BlockDevInstance*>(ops->get()), inst.get());
  auto sizes = inst->BackendOps();
  ASSERT_TRUE(sizes.ok());
  // The inner dereference opens the result holding the operations, the outer one the result
  // holding the number. The zeros are what RecordingBackend answers.
  EXPECT_EQ(*(*sizes)->TotalSize(), 0u);
  EXPECT_EQ(*(*sizes)->FreeSize(), 0u);
  EXPECT_EQ(*(*sizes)->ReservedPercentage(), 0);
  // The recording backend does have a version, "0.1", but the instance answers with an error
  // instead of passing it on.
  EXPECT_EQ((*sizes)->Version().err().message(), "not supported yet");

  // This replaces the configuration map that Init stored, and with it the type that any_cast must
  // ask for.
  inst->SetPrivate(std::string("config"));
  EXPECT_EQ(std::any_cast<std::string>(inst->GetPrivate()), "config");
  // the registry finds it by name
  auto found = volume::GetInstance("inst1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), inst.get());
}

// Every volume operation of an instance whose backend is registered but was
// never activated fails with the driver's text and touches nothing.
TEST_F(BlockDevDriverTest, VolumeOperationsNeedAnActivatedBackend) {
  // The instance is built directly because NewInstance refuses a backend that was not activated,
  // and AddInstance would activate the driver.
  auto backend = scope_.AddBackend("ls_driver");
  auto inst = std::make_shared<blockdevdriver::BlockDevInstance>("inst1", "ls_driver");
  auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
  vol->VolumeType = "blockdevice";
  // With an attachment of this node in the record, a detach or remove that went too far would show
  // as a lost entry in the count below.
  vol->VolumeAttach["alpha"] = volume::Attach{"/dev/quarn-test-none", "map-1", 0};
  volume::Options opts;
  const std::string want = "block driver (ls_driver) does not exist";

  EXPECT_EQ(inst->CreateVolume(*vol, opts).err().message(), want);
  EXPECT_EQ(inst->RemoveVolume(*vol).message(), want);
  EXPECT_EQ(inst->MountVolume(*vol, dir_ / "mnt", opts).err().message(), want);
  EXPECT_EQ(inst->UmountVolume(*vol, dir_ / "mnt", true).message(), want);
  EXPECT_EQ(inst->AttachVolume(*vol).err().message(), want);
  EXPECT_EQ(inst->DetachVolume(*vol).message(), want);
  EXPECT_EQ(inst->VolumeCtrl(*vol, "extend-volume", opts).message(), want);
  // The backend is looked up before any option is filled in, so the caller's map comes back as it
  // was given.
  EXPECT_TRUE(opts.empty());
  EXPECT_EQ(vol->VolumeAttach.count("alpha"), 1u);
  EXPECT_TRUE(backend->calls.empty());
}

// The backend's own error of BlockBackendOps comes back unchanged.
TEST_F(BlockDevDriverTest, BackendOpsErrorIsReturned) {
  auto backend = scope_.AddBackend("ls_driver");
  auto inst = scope_.AddInstance("inst1", "ls_driver");
  // Set after AddInstance, so that activation, Init and Start run without it. BlockBackendOps
  // looks this key up itself and does not go through Record, so the failing call leaves no entry
  // in calls.
  backend->fail["BlockBackendOps"] = core::Error::New("backend is shutting down");
  auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
  vol->VolumeType = "blockdevice";
  EXPECT_EQ(inst->AttachVolume(*vol).err().message(), "backend is shutting down");
}

}  // namespace
}  // namespace blockdev_test
