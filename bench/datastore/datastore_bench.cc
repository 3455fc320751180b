// Operations per second of the cluster store against a local etcd that the
// benchmark starts itself, each beside the bare gRPC calls it makes on the
// same channel: GetObject beside a bare Range, List of 100 records beside a
// bare prefix Range of the same keys, PutObjectAtomic beside a bare Range and
// a bare Txn. After the Google Benchmark runs (1 and 8 threads), a paired run
// on one thread alternates each operation with its reference in short
// rounds, so that drifts of a shared machine touch both alike, and prints
// the ratio of their medians and the median of the ratios within each round.
// Run: build/bin/datastore_bench [--paired-only] (never part of the tests).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "etcd_server.h"
#include "pkg/datastore/etcdv3.h"

namespace {

// The record that the store operations read and write. Key() gives the path that the benchmarks
// also spell out by hand: Node "node0" and Name "get" give cluster/node0/get/value, so a change of
// one needs the other changed too. Value() and SetValue() are inverses through JSON, and DBIndex
// and DBExists are part of that JSON as well.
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
  // A record that has been given an index also counts as existing, so the two fields change
  // together.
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

// Both the larger thread count of the benchmarks and the number of stores main opens. Store()
// picks by thread index without a check, so no benchmark may ask for more threads than this.
constexpr int kClients = 8;
// Declared before g_stores, so that on an exit that skips the end of main the stores are still
// destroyed before the server.
std::unique_ptr<etcdtest::EtcdServer> g_server;
std::vector<std::shared_ptr<datastore::EtcdV3Storage>> g_stores;  // one client per benchmark thread

datastore::EtcdV3Storage& Store(const benchmark::State& state) { return *g_stores[state.thread_index()]; }

// Each thread writes under its own node name, so concurrent conditional puts never compete for one
// key.
std::string Node(const benchmark::State& state) { return "node" + std::to_string(state.thread_index()); }

void BM_PutObjectAtomic(benchmark::State& state) {
  BenchRecord r;
  r.Node = Node(state);
  r.Name = "put";
  r.Data = std::string(200, 'x');
  auto& s = Store(state);
  // r starts with DBIndex 0 and DBExists false, so a key left by an earlier call of this function
  // is deleted first to match that state.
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
  // The store's methods take the key in this short form, while the bare calls need the full key
  // that s.Key() builds.
  std::string key = "cluster/" + r.Node + "/get/value";
  for (auto _ : state) {
    // A new record for each read, so nothing decoded earlier is carried over; making it is part of
    // the measured time.
    BenchRecord got;
    if (auto err = s.GetObject(key, got)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// All threads list the same 100 records, which main writes before the benchmarks start and nothing
// changes afterwards.
void BM_List100(benchmark::State& state) {
  auto& s = Store(state);
  BenchRecord tmpl;
  for (auto _ : state) {
    auto got = s.List("cluster/list", tmpl);
    if (!got.ok() || got->size() != 100) state.SkipWithError("list failed");
  }
  // One item is a whole list, not one record: 500 items per second stand for 50,000 records read
  // per second.
  state.SetItemsProcessed(state.iterations());
}

// ---- the bare calls the operations make ----

grpc::Status BareRange(datastore::EtcdV3Storage& s, const std::string& key, const std::string& range_end,
                       etcdserverpb::RangeResponse* resp) {
  auto snap = s.Snap();
  // A ClientContext serves one call only, so it is made inside the function and its deadline
  // counts from this call.
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  // While the channel is still connecting the call waits instead of failing at once; the deadline
  // bounds that wait.
  cc.set_wait_for_ready(true);
  etcdserverpb::RangeRequest req;
  req.set_key(key);
  // Without a range end etcd returns the single key; with one it returns the keys from key up to,
  // but not including, range_end.
  if (!range_end.empty()) req.set_range_end(range_end);
  return snap.client->RawRange(&cc, req, resp);
}

// The conditional put of PutObjectAtomic: put when the key's modification
// revision is still *rev; *rev moves to the new revision.
grpc::Status BareTxn(datastore::EtcdV3Storage& s, const std::string& key, const std::string& value, int64_t* rev) {
  auto snap = s.Snap();
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  cc.set_wait_for_ready(true);
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(key);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::MOD);
  // Revision 0 matches a key that does not exist, so *rev == 0 makes this a create.
  cmp->set_mod_revision(*rev);
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  etcdserverpb::TxnResponse resp;
  auto st = snap.client->RawTxn(&cc, txn, &resp);
  // A comparison that does not hold is still a successful RPC, so it is turned into an error
  // status here; *rev then keeps its old value.
  if (st.ok() && !resp.succeeded()) return grpc::Status(grpc::StatusCode::ABORTED, "revision moved");
  // The header carries the store's revision after this write, which is also the key's new
  // modification revision. If *rev was 41 and other keys were written meanwhile, it may jump to
  // 57, and the next call compares with 57.
  if (st.ok()) *rev = resp.header().revision();
  return st;
}

// The end of the range that covers all keys starting with prefix: the last byte goes up by one, so
// a prefix ending in "list" gets an end ending in "lisu". The prefix must not be empty, and its
// last byte must not be 0xff.
std::string ListEnd(const std::string& prefix) {
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

// Reads the same key with the same content as BM_GetObject but leaves the response undecoded, so
// the difference between the two is the store's own work.
void BM_BareRange(benchmark::State& state) {
  auto& s = Store(state);
  std::string key = s.Key({"cluster", Node(state), "get", "value"});
  BenchRecord r;
  r.Node = Node(state);
  r.Name = "get";
  r.Data = std::string(200, 'x');
  s.PutObjectDirect(&r);
  for (auto _ : state) {
    etcdserverpb::RangeResponse resp;
    auto st = BareRange(s, key, "", &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePrefixRange100(benchmark::State& state) {
  auto& s = Store(state);
  std::string key = s.Key({"cluster/list"});
  std::string end = ListEnd(key);
  for (auto _ : state) {
    etcdserverpb::RangeResponse resp;
    auto st = BareRange(s, key, end, &resp);
    if (!st.ok() || resp.kvs_size() != 100) state.SkipWithError("prefix range failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRangeAndTxn(benchmark::State& state) {
  auto& s = Store(state);
  BenchRecord r;
  r.Node = Node(state);
  r.Name = "txn";
  r.Data = std::string(200, 'x');
  s.PutObjectDirect(&r);
  std::string key = s.Key(r.Key());
  std::string value = r.Value();
  etcdserverpb::RangeResponse first;
  BareRange(s, key, "", &first);
  // The starting revision is read once; from then on BareTxn keeps rev current.
  int64_t rev = first.kvs_size() ? first.kvs(0).mod_revision() : 0;
  for (auto _ : state) {
    etcdserverpb::RangeResponse resp;
    // The answer is not used for the comparison; the read is made because its cost belongs to the
    // operation being matched.
    auto st = BareRange(s, key, "", &resp);
    if (st.ok()) st = BareTxn(s, key, value, &rev);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the paired run ----

using Clock = std::chrono::steady_clock;

// Median time in microseconds of one call of op and of ref, measured in
// alternating rounds of `batch` calls each.
// Wall time and the calling thread's CPU time of one call (gRPC's own
// threads not counted), medians over the rounds.
struct Pair {
  double op_us, ref_us;
  double op_cpu_us, ref_cpu_us;
  double round_ratio;  // median over the rounds of op's time over ref's in the same round
};

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Takes a copy, so sorting leaves the caller's vector in round order. An even count gives the
// upper middle value (index 100 of 200), and v must hold at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Pair Paired(const std::function<bool()>& op, const std::function<bool()>& ref, int rounds, int batch) {
  std::vector<double> a, b, a_cpu, b_cpu;
  // Runs one round and appends one per-call figure to each vector, so index r means round r in all
  // four vectors.
  auto time = [&](const std::function<bool()>& f, std::vector<double>& wall, std::vector<double>& cpu) {
    auto t0 = Clock::now();
    double c0 = ThreadCpuUs();
    for (int i = 0; i < batch; ++i) {
      if (!f()) {
        std::fprintf(stderr, "a call failed in the paired run\n");
        // A failed call ends the whole program, so no figure is printed from an incomplete run.
        std::exit(1);
      }
    }
    cpu.push_back((ThreadCpuUs() - c0) / batch);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / batch);
  };
  // Ten untimed calls of each side keep first-call costs out of the rounds.
  for (int i = 0; i < 10; ++i) {
    op();
    ref();
  }
  for (int r = 0; r < rounds; ++r) {
    // The order flips every round, so neither side always runs second.
    if (r % 2 == 0) {
      time(op, a, a_cpu);
      time(ref, b, b_cpu);
    } else {
      time(ref, b, b_cpu);
      time(op, a, a_cpu);
    }
  }
  std::vector<double> ratios;
  // With rounds of 100/50, 300/100 and 120/100 us the medians are 120 and 100, a ratio of 1.2,
  // while the ratios within the rounds are 2, 3 and 1.2, with median 2.
  for (std::size_t r = 0; r < a.size(); ++r) ratios.push_back(a[r] / b[r]);
  return Pair{Median(a), Median(b), Median(a_cpu), Median(b_cpu), Median(ratios)};
}

void PairedRun() {
  auto& s = *g_stores[0];
  BenchRecord get;
  get.Node = "paired";
  get.Name = "get";
  get.Data = std::string(200, 'x');
  s.PutObjectDirect(&get);
  std::string get_key = "cluster/paired/get/value";
  std::string get_full = s.Key({get_key});

  BenchRecord put;
  put.Node = "paired";
  put.Name = "put";
  put.Data = std::string(200, 'x');
  s.DeleteKeyExact("cluster/paired/put/value");
  // Creates the key before timing, so the timed puts are updates, as the reference's transactions
  // are.
  s.PutObjectAtomic(&put);
  BenchRecord txn = put;
  txn.Name = "txn";
  s.PutObjectDirect(&txn);
  std::string txn_full = s.Key(txn.Key());
  std::string txn_value = txn.Value();
  etcdserverpb::RangeResponse first;
  BareRange(s, txn_full, "", &first);
  // Relies on the direct put above having stored the key.
  int64_t rev = first.kvs(0).mod_revision();

  std::string list_full = s.Key({"cluster/list"});
  std::string list_end = ListEnd(list_full);
  BenchRecord tmpl;

  struct Line {
    const char* op;
    const char* ref;
    Pair p;
  };
  std::vector<Line> lines;
  // The three measurements run one after another while the table is built, and printing waits
  // until all are done. Here each side makes 200 rounds of 20 calls, 4,000 timed calls.
  lines.push_back({"GetObject", "bare Range",
                   Paired(
                       [&] {
                         BenchRecord got;
                         return !s.GetObject(get_key, got);
                       },
                       [&] {
                         etcdserverpb::RangeResponse resp;
                         return BareRange(s, get_full, "", &resp).ok();
                       },
                       200, 20)});
  lines.push_back({"List (100 records)", "bare prefix Range",
                   Paired(
                       [&] {
                         auto got = s.List("cluster/list", tmpl);
                         return got.ok() && got->size() == 100;
                       },
                       [&] {
                         etcdserverpb::RangeResponse resp;
                         return BareRange(s, list_full, list_end, &resp).ok() && resp.kvs_size() == 100;
                       },
                       200, 10)});
  lines.push_back({"PutObjectAtomic", "bare Range + Txn",
                   Paired([&] { return !s.PutObjectAtomic(&put); },
                          [&] {
                            etcdserverpb::RangeResponse resp;
                            // rev is captured by reference, so each transaction compares with the
                            // revision the previous one left.
                            return BareRange(s, txn_full, "", &resp).ok() && BareTxn(s, txn_full, txn_value, &rev).ok();
                          },
                          100, 10)});
  std::printf("\npaired run, one thread (medians of alternating rounds; cpu: the calling thread's):\n");
  std::printf("%-20s %9s %9s   %-18s %9s %9s %7s %7s\n", "operation", "us", "cpu us", "reference", "us", "cpu us",
              "ratio", "paired");
  for (const auto& l : lines) {
    // A ratio above 1 means that the store's operation took longer than its bare calls.
    std::printf("%-20s %9.1f %9.1f   %-18s %9.1f %9.1f %7.3f %7.3f\n", l.op, l.p.op_us, l.p.op_cpu_us, l.ref,
                l.p.ref_us, l.p.ref_cpu_us, l.p.op_us / l.p.ref_us, l.p.round_ratio);
  }
  std::printf("(ratio: of the medians; paired: the median of the ratios within each round)\n");
}

// These lines only register the benchmarks; they run from main, once the server and stores exist.
// Wall time is used because a thread spends much of a call waiting for etcd.
BENCHMARK(BM_PutObjectAtomic)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_GetObject)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BareRange)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BareRangeAndTxn)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_List100)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_BarePrefixRange100)->Threads(1)->Threads(kClients)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --paired-only: skip the Google Benchmark runs
  bool paired_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--paired-only") {
      paired_only = true;
      // Closes the gap: the arguments after the flag move one place left and argc drops by one.
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  }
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
    // The cast relies on cfg asking for etcd v3; the bare calls need that type for Snap().
    g_stores.push_back(std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s));
  }
  // Writes cluster/list/pool0/value to pool99/value. The list benchmarks and the paired run check
  // for exactly 100 records, so the count must change in all of them together.
  for (int i = 0; i < 100; ++i) {
    BenchRecord r;
    r.Node = "list";
    r.Name = "pool" + std::to_string(i);
    r.Data = std::string(200, 'y');
    g_stores[0]->PutObjectDirect(&r);
  }
  if (!paired_only) benchmark::RunSpecifiedBenchmarks();
  PairedRun();
  benchmark::Shutdown();
  // Clients are closed and released before the server they talk to is stopped.
  for (auto& s : g_stores) s->Close();
  g_stores.clear();
  g_server.reset();
  return 0;
}
