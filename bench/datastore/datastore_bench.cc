// Operations per second of the cluster store against a local etcd that the
// benchmark starts itself, beside a bare gRPC Range on the same channel.
// Run: build/bin/datastore_bench (never part of the tests).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/json.h"
#include "etcd_server.h"
#include "pkg/datastore/etcdv3.h"

namespace {

class BenchRecord : public datastore::KVObject, public datastore::KVConstructor {
 public:
  std::string Node, Name, Data;
  uint64_t DBIndex = 0;
  bool DBExists = false;
  QUARN_RECORD(BenchRecord, "bench.BenchRecord", QUARN_FIELD(Node, "Node"), QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Data, "Data"), QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));
  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override { return {"cluster", Node, Name, "value"}; }
  std::vector<std::string> KeyPrefix() const override { return {"cluster", Node, Name}; }
  bool MatchKey(const std::string&) const override { return true; }
  void SetIndex(uint64_t i) override {
    DBIndex = i;
    DBExists = true;
  }
  core::Error SetValue(const std::string& v) override { return core::json::Unmarshal(v, *this); }
  std::string Value() const override { return core::json::Marshal(*this); }
  std::string TypeName() const override { return "*bench.BenchRecord"; }
  std::string GoString() const override { return core::Sprintf("%#v", this); }
  datastore::KVObjectPtr New() const override { return std::make_shared<BenchRecord>(); }
};

constexpr int kClients = 8;
std::unique_ptr<etcdtest::EtcdServer> g_server;
std::vector<std::shared_ptr<datastore::EtcdV3Storage>> g_stores;  // one client per benchmark thread

datastore::EtcdV3Storage& Store(const benchmark::State& state) { return *g_stores[state.thread_index()]; }

std::string Node(const benchmark::State& state) { return "node" + std::to_string(state.thread_index()); }

void BM_PutObjectAtomic(benchmark::State& state) {
  BenchRecord r;
  r.Node = Node(state);
  r.Name = "put";
  r.Data = std::string(200, 'x');
  auto& s = Store(state);
  s.DeleteKeyExact("cluster/" + r.Node + "/put/value");
  for (auto _ : state) {
    if (auto err = s.PutObjectAtomic(&r)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetObject(benchmark::State& state) {
  BenchRecord r;
  r.Node = Node(state);
  r.Name = "get";
  r.Data = std::string(200, 'x');
  auto& s = Store(state);
  s.PutObjectDirect(&r);
  std::string key = "cluster/" + r.Node + "/get/value";
  for (auto _ : state) {
    BenchRecord got;
    if (auto err = s.GetObject(key, got)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_List100(benchmark::State& state) {
  auto& s = Store(state);
  BenchRecord tmpl;
  for (auto _ : state) {
    auto got = s.List("cluster/list", tmpl);
    if (!got.ok() || got->size() != 100) state.SkipWithError("list failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRange(benchmark::State& state) {
  auto& s = Store(state);
  auto snap = s.Snap();
  std::string key = s.Key({"cluster", Node(state), "get", "value"});
  for (auto _ : state) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    cc.set_wait_for_ready(true);
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    etcdserverpb::RangeResponse resp;
    auto st = snap.client->RawRange(&cc, req, &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PutObjectAtomic)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_GetObject)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BareRange)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_List100)->Threads(1)->Threads(kClients)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto server = etcdtest::EtcdServer::Start();
  if (!server.ok()) {
    std::fprintf(stderr, "cannot start etcd: %s\n", server.err().message().c_str());
    return 1;
  }
  g_server = std::move(*server);
  configs::DatastoreConfig cfg;
  cfg.Type = "etcd";
  cfg.Version = "v3";
  cfg.Endpoints = {g_server->endpoint()};
  for (int i = 0; i < kClients; ++i) {
    auto s = datastore::NewDatastore(&cfg, "bench", 0);
    if (!s.ok()) {
      std::fprintf(stderr, "cannot make a store: %s\n", s.err().message().c_str());
      return 1;
    }
    g_stores.push_back(std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s));
  }
  for (int i = 0; i < 100; ++i) {
    BenchRecord r;
    r.Node = "list";
    r.Name = "pool" + std::to_string(i);
    r.Data = std::string(200, 'y');
    g_stores[0]->PutObjectDirect(&r);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& s : g_stores) s->Close();
  g_stores.clear();
  g_server.reset();
  return 0;
}
