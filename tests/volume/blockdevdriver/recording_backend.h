// A recording fake block backend for the block-device driver's tests: it
// records every call with the instance and the backend options it was given,
// fails where a test says, and hands out the device a test gives (a real loop
// device, so that the driver formats, mounts and grows for real).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "volume/blockdevdriver/backend.h"
#include "volume/blockdevdriver/instance.h"

namespace blockdev_test {

using blockdevdriver::BackendOptions;

class RecordingBackend : public blockdevdriver::BlockDriver,
                         public blockdevdriver::BlockBackendOperations,
                         public std::enable_shared_from_this<RecordingBackend> {
 public:
  struct Call {
    std::string op;        // "Create", "Attach", "Detach", "Delete", "BackendCtrl", "Init", "Start", "Shutdown"
    std::string id;        // the volume name (Create) or id
    std::string instance;  // the instance's name
    BackendOptions opts;   // as given (the instance configuration for "Init")
  };

  RecordingBackend(std::string name, volume::CapabilitySet caps) : capability(caps), name_(std::move(name)) {}

  // Read directly only while no request runs (Ops and Last may be called
  // at any time).
  std::vector<Call> calls;
  // The error of every later call of an operation (by its op name).
  std::map<std::string, core::Error> fail;
  // Runs at each call, with its op name, before the call is recorded (a
  // test lets a call wait here).
  std::function<void(const std::string& op)> on_call;
  volume::CapabilitySet capability;
  std::string create_id = "vol-id-1";
  blockdevdriver::AttachResult attach{"/dev/quarn-test-none", "map-1", false};

  // The op names of the calls so far.
  std::vector<std::string> Ops() const;
  // The last call of op (a failed test when there is none).
  Call Last(const std::string& op) const;

  // BlockDriver
  core::Result<blockdevdriver::BlockBackendOperationsPtr> BlockBackendOps() override;
  volume::CapabilitySet Capability() override { return capability; }
  core::Error InitNewBlockInstance(blockdevdriver::BlockDevInstance& inst,
                                   const std::map<std::string, std::string>& config) override;
  std::string Name() const override { return name_; }
  core::Error ShutdownBlockInstance(blockdevdriver::BlockDevInstance& inst) override;
  core::Error StartBlockInstance(blockdevdriver::BlockDevInstance& inst) override;

  // BlockBackendOperations
  core::Result<blockdevdriver::AttachResult> Attach(const std::string& volume_id,
                                                    blockdevdriver::BlockDevInstance& inst,
                                                    BackendOptions& opts) override;
  core::Error BackendCtrl(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                          BackendOptions& opts) override;
  core::Error Clone(const std::string&, const std::string&) override { return core::Error::New("Not Supported Yet"); }
  core::Result<std::string> Create(const std::string& volume_name, blockdevdriver::BlockDevInstance& inst,
                                   BackendOptions& opts) override;
  core::Error Delete(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                     BackendOptions& opts) override;
  core::Error Detach(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                     BackendOptions& opts) override;
  uint64_t FreeSize() override { return 0; }
  uint64_t ReservedPersentage() override { return 0; }
  uint64_t Stats(const std::string&) override { return 0; }
  uint64_t TotalSize() override { return 0; }
  std::string Vendor() override { return "test"; }
  std::string Version() override { return "0.1"; }

 private:
  // Records the call and gives the error set for its op.
  core::Error Record(Call call);

  mutable std::mutex mu_;  // guards calls: requests of several volumes call at once

  std::string name_;
};

}  // namespace blockdev_test
