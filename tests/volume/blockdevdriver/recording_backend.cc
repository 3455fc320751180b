/*
 * Each recorded operation builds a Call from its arguments and passes it to Record, which appends
 * it to calls and looks the operation up in fail. A set error is returned as it is; otherwise the
 * operation gives its prepared answer, such as attach or create_id. BlockBackendOps answers with
 * the object itself, so driver and volume operations share one list of calls. Ops and Last read
 * that list back under the same mutex.
 */
#include "volume/blockdevdriver/recording_backend.h"

#include <gtest/gtest.h>

namespace blockdev_test {

// Builds a new list under the lock, so the caller can compare it while further calls come in.
std::vector<std::string> RecordingBackend::Ops() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.op);
  return out;
}

// Searches from the newest call backwards and returns a copy, which stays valid when calls grows
// or is cleared. With no match the test is marked failed but goes on with an empty Call.
RecordingBackend::Call RecordingBackend::Last(const std::string& op) const {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->op == op) return *it;
  }
  ADD_FAILURE() << "no call of " << op;
  return Call{};
}

core::Error RecordingBackend::Record(Call call) {
  // Copied first, because call is moved into the list before fail is searched.
  std::string op = call.op;
  // Runs before the lock is taken, so a hook that waits here does not block Ops, Last or calls for
  // other volumes.
  if (on_call) on_call(op);
  std::lock_guard<std::mutex> g(mu_);
  calls.push_back(std::move(call));
  auto it = fail.find(op);
  return it == fail.end() ? core::Error() : it->second;
}

core::Result<blockdevdriver::BlockBackendOperationsPtr> RecordingBackend::BlockBackendOps() {
  if (auto it = fail.find("BlockBackendOps"); it != fail.end()) return it->second;
  // shared_from_this needs the object to be owned by a shared_ptr already, as AddBackend makes it.
  // The pointer returned shares that ownership.
  return blockdevdriver::BlockBackendOperationsPtr(shared_from_this());
}

core::Error RecordingBackend::InitNewBlockInstance(blockdevdriver::BlockDevInstance& inst,
                                                   const std::map<std::string, std::string>& config) {
  core::Error err = Record({"Init", "", inst.InstanceName(), config});
  // The private data is set only on success, so an instance whose Init failed carries none.
  if (!err) inst.SetPrivate(config);
  return err;
}

core::Error RecordingBackend::ShutdownBlockInstance(blockdevdriver::BlockDevInstance& inst) {
  return Record({"Shutdown", "", inst.InstanceName(), {}});
}

core::Error RecordingBackend::StartBlockInstance(blockdevdriver::BlockDevInstance& inst) {
  return Record({"Start", "", inst.InstanceName(), {}});
}

core::Result<blockdevdriver::AttachResult> RecordingBackend::Attach(const std::string& volume_id,
                                                                    blockdevdriver::BlockDevInstance& inst,
                                                                    BackendOptions& opts) {
  // The options are copied into the Call, so what the driver does to its map afterwards does not
  // change the record.
  if (core::Error err = Record({"Attach", volume_id, inst.InstanceName(), opts})) return err;
  return attach;
}

core::Error RecordingBackend::BackendCtrl(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                                          BackendOptions& opts) {
  return Record({"BackendCtrl", volume_id, inst.InstanceName(), opts});
}

core::Result<std::string> RecordingBackend::Create(const std::string& volume_name,
                                                   blockdevdriver::BlockDevInstance& inst, BackendOptions& opts) {
  // the backend adds a key of its own, as the LVM backend adds "name"
  opts["name"] = volume_name;
  // The key is added before recording, so the recorded options include it, and the caller keeps it
  // even when Create fails.
  if (core::Error err = Record({"Create", volume_name, inst.InstanceName(), opts})) return err;
  return create_id;
}

core::Error RecordingBackend::Delete(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                                     BackendOptions& opts) {
  return Record({"Delete", volume_id, inst.InstanceName(), opts});
}

core::Error RecordingBackend::Detach(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                                     BackendOptions& opts) {
  return Record({"Detach", volume_id, inst.InstanceName(), opts});
}

}  // namespace blockdev_test
