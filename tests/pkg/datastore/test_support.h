// Shared pieces of the cluster-store tests: a record kind like the pool
// record, raw access to etcd, a store made against the test server, and the
// log of the test process.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "etcd_env.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/etcdserverpb/rpc.grpc.pb.h"
#include "pkg/datastore/etcdv3.h"
#include "pkg/monitor/log.h"
#include "support/log_tail.h"
#include "support/temp_dir.h"

namespace dstest {

// A record under cluster/<Node>/<Name>/value, like a resource pool.
class TestRecord : public datastore::KVObject, public datastore::KVConstructor {
 public:
  std::string Node;
  std::string Name;
  std::string Data;
  uint64_t DBIndex = 0;
  bool DBExists = false;
  // Test switch: encode to nothing, as a record that failed to encode.
  bool break_encoding = false;

  QUARN_RECORD(TestRecord, "dstest.TestRecord", QUARN_FIELD(Node, "Node"), QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Data, "Data"), QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));

  TestRecord() = default;
  TestRecord(std::string node, std::string name, std::string data)
      : Node(std::move(node)), Name(std::move(name)), Data(std::move(data)) {}

  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override { return {"cluster", Node, Name, "value"}; }
  std::vector<std::string> KeyPrefix() const override { return {"cluster", Node, Name}; }
  bool MatchKey(const std::string& key) const override {
    return key.size() >= 6 && key.compare(key.size() - 6, 6, "/value") == 0;
  }
  void SetIndex(uint64_t i) override {
    DBIndex = i;
    DBExists = true;
  }
  core::Error SetValue(const std::string& v) override { return core::json::Unmarshal(v, *this); }
  std::string Value() const override { return break_encoding ? "" : core::json::Marshal(*this); }
  std::string TypeName() const override { return "*dstest.TestRecord"; }
  std::string GoString() const override { return core::Sprintf("%#v", this); }
  datastore::KVObjectPtr New() const override { return std::make_shared<TestRecord>(); }
  std::string RelKey() const { return "cluster/" + Node + "/" + Name + "/value"; }
};

// A record with a free key that no constructor makes.
class PlainRecord : public datastore::KVObject {
 public:
  std::vector<std::string> key;
  uint64_t index = 0;
  uint64_t Index() const override { return index; }
  std::vector<std::string> Key() const override { return key; }
  std::vector<std::string> KeyPrefix() const override {
    return std::vector<std::string>(key.begin(), key.end() - (key.empty() ? 0 : 1));
  }
  bool MatchKey(const std::string&) const override { return true; }
  void SetIndex(uint64_t i) override { index = i; }
  core::Error SetValue(const std::string&) override { return {}; }
  std::string Value() const override { return "{}"; }
  std::string TypeName() const override { return "*dstest.PlainRecord"; }
  std::string GoString() const override { return "&dstest.PlainRecord{}"; }
};

// A loopback port of host (127.0.0.x) on which nothing listens.
inline int DeadPort(const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline configs::DatastoreConfig PlainConfig() {
  configs::DatastoreConfig c;
  c.Type = "etcd";
  c.Version = "v3";
  c.Endpoints = {etcdtest::EtcdEnvironment::server().endpoint()};
  return c;
}

inline datastore::StoreOptions FastOptions() {
  datastore::StoreOptions o;
  o.dial_timeout = std::chrono::seconds(5);
  o.call_timeout = std::chrono::seconds(10);
  o.lock_retry_wait = std::chrono::milliseconds(20);
  o.lock_max_waits = 5;
  o.watch_probe_interval = std::chrono::milliseconds(200);
  return o;
}

inline std::shared_ptr<datastore::EtcdV3Storage> NewStore(const std::string& name,
                                                          datastore::StoreOptions opts = FastOptions()) {
  auto c = PlainConfig();
  auto s = datastore::NewDatastoreWithOptions(&c, name, 0, opts);
  EXPECT_TRUE(s.ok()) << s.err().message();
  if (!s.ok()) return nullptr;
  return std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s);
}

// Direct access to etcd, past the store.
class Raw {
 public:
  Raw() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    ch_ = grpc::CreateCustomChannel(etcdtest::EtcdEnvironment::server().endpoint(), grpc::InsecureChannelCredentials(),
                                    args);
    kv_ = etcdserverpb::KV::NewStub(ch_);
  }
  void Put(const std::string& key, const std::string& value) {
    grpc::ClientContext cc;
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    etcdserverpb::PutResponse resp;
    auto st = kv_->Put(&cc, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  // The value at key, or nothing.
  std::optional<std::string> Get(const std::string& key) {
    grpc::ClientContext cc;
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    etcdserverpb::RangeResponse resp;
    auto st = kv_->Range(&cc, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    if (!st.ok() || resp.kvs_size() == 0) return std::nullopt;
    return resp.kvs(0).value();
  }
  // Every key below prefix, in order.
  std::vector<std::string> Keys(const std::string& prefix) {
    grpc::ClientContext cc;
    etcdserverpb::RangeRequest req;
    req.set_key(prefix);
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1);
    req.set_range_end(end);
    req.set_keys_only(true);
    etcdserverpb::RangeResponse resp;
    auto st = kv_->Range(&cc, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> out;
    for (const auto& kv : resp.kvs()) out.push_back(kv.key());
    return out;
  }

 private:
  std::shared_ptr<grpc::Channel> ch_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
};

// The test process's log, written at debug level into a temporary file.
class LogFile {
 public:
  static void Init() {
    static std::string dir = testsupport::MakeTempDir("quarn-dslog-");
    path() = dir + "/test.log";
    monitor::InitLogger(dir, "test.log", monitor::kDebug, false, {});
  }
  static std::string Text() {
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string& path() {
    static std::string p;
    return p;
  }
  static void Remove() {
    monitor::ResetForTest();
    std::string d = path().substr(0, path().rfind('/'));
    std::filesystem::remove_all(d);
  }
};

// Waits up to limit for cond; true when it held.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A store of its own per test, under a unique store name with the given tag,
// closed at the end of the test; a raw client beside it.
class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    name_ = etcdtest::UniqueName(tag_);
    store_ = NewStore(name_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) store_->Close();
  }
  // The full key of a key relative to the store's root.
  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + name_ + "/" + rel; }

  std::string tag_;
  std::string name_;
  std::shared_ptr<datastore::EtcdV3Storage> store_;
  Raw raw_;
};

// A store that hands every call to a real one; tests override the calls
// they want to watch or fail.
class ForwardingStore : public datastore::Datastore {
 public:
  explicit ForwardingStore(datastore::DatastorePtr real) : real_(std::move(real)) {}
  core::Error DeleteKey(const std::string& key) override { return real_->DeleteKey(key); }
  core::Error DeleteKeyExact(const std::string& key) override { return real_->DeleteKeyExact(key); }
  core::Error DeleteTree(const datastore::KVObject& obj) override { return real_->DeleteTree(obj); }
  core::Result<bool> Exist(const std::string& key) override { return real_->Exist(key); }
  core::Error GetObject(const std::string& key, datastore::KVObject& obj) override {
    return real_->GetObject(key, obj);
  }
  core::Error KVLock(datastore::DataLock& lock) override { return real_->KVLock(lock); }
  core::Error KVLockNew(datastore::DataLock& lock) override { return real_->KVLockNew(lock); }
  core::Error KVRemoveLock(datastore::DataLock& lock) override { return real_->KVRemoveLock(lock); }
  core::Error KVUnlock(datastore::DataLock& lock) override { return real_->KVUnlock(lock); }
  core::Result<std::vector<datastore::KVObjectPtr>> List(const std::string& prefix,
                                                         const datastore::KVObject& tmpl) override {
    return real_->List(prefix, tmpl);
  }
  core::Result<std::vector<std::string>> ListKeysOnly(const std::string& prefix) override {
    return real_->ListKeysOnly(prefix);
  }
  core::Result<std::vector<std::string>> ListKey(const std::string& prefix) override { return real_->ListKey(prefix); }
  core::Error PutObjectAtomic(datastore::KVObject* obj) override { return real_->PutObjectAtomic(obj); }
  core::Error PutObjectDirect(datastore::KVObject* obj) override { return real_->PutObjectDirect(obj); }
  core::Error PutObjectWithLease(datastore::KVObject* obj, int64_t ttl) override {
    return real_->PutObjectWithLease(obj, ttl);
  }
  core::Result<datastore::WatchChan> Watch(const datastore::KVObject& obj, datastore::StopSignal stop) override {
    return real_->Watch(obj, std::move(stop));
  }
  core::Result<datastore::WatchChan> WatchFromRead(const datastore::KVObject& obj, datastore::StopSignal stop,
                                                   datastore::KVObjectPtr& current) override {
    return real_->WatchFromRead(obj, std::move(stop), current);
  }
  core::Error Close() override { return real_->Close(); }

 protected:
  datastore::DatastorePtr real_;
};

// The test log of the program; when a test failed, its last lines go to
// standard error before the log is removed (what the program did is then in
// the test run's output).
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogFile::Init(); }
  void TearDown() override {
    testsupport::PrintLogTailIfFailed(LogFile::path(), LogFile::Text());
    LogFile::Remove();
  }
};

}  // namespace dstest
