// The cluster store against a real etcd: records, revision checks, listings,
// deletes, leases, watches and client handling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "program_name.h"
#include "test_support.h"

using datastore::EtcdV3Storage;
using dstest::Raw;
using dstest::TestRecord;

namespace {

// before gtest and the fixture start: the port probe looks for "quarn"
const bool g_bare_name = (etcdtest::RunUnderBareProgramName(), true);
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());

class StoreTest : public dstest::StoreFixture {
 protected:
  StoreTest() : StoreFixture("store") {}
};

TEST_F(StoreTest, KeysAreBuiltBelowTheStoreRoot) {
  EXPECT_EQ(store_->Key({"cluster", "nodeA", "gold", "value"}), Full("cluster/nodeA/gold/value"));
  EXPECT_EQ(store_->Key({"cluster/nodeA/gold/value"}), Full("cluster/nodeA/gold/value"));
  EXPECT_EQ(store_->Key({}), "/quarn/1.0/" + name_);
  EXPECT_EQ(store_->Scope(), "global");
  EXPECT_TRUE(store_->Active());
}

TEST_F(StoreTest, PutGetAndRevisionChecks) {
  TestRecord missing("nodeA", "gold", "");
  auto err = store_->GetObject(missing.RelKey(), missing);
  EXPECT_EQ(err.message(), "key cluster/nodeA/gold/value not found");
  EXPECT_TRUE(err.Is(core::ErrorKind::kNotFound));

  TestRecord a("nodeA", "gold", "one");
  ASSERT_FALSE(store_->PutObjectAtomic(&a)) << "create";
  EXPECT_GT(a.Index(), 0u);
  EXPECT_TRUE(a.DBExists);

  TestRecord b;
  ASSERT_FALSE(store_->GetObject(a.RelKey(), b));
  EXPECT_EQ(b.Data, "one");
  EXPECT_EQ(b.Index(), a.Index());
  EXPECT_TRUE(b.DBExists);

  // the same copy can be written again and again: each write moves its index
  b.Data = "two";
  ASSERT_FALSE(store_->PutObjectAtomic(&b));
  uint64_t first = b.Index();
  b.Data = "three";
  ASSERT_FALSE(store_->PutObjectAtomic(&b));
  EXPECT_GT(b.Index(), first);

  // a's copy is stale now
  a.Data = "stale";
  err = store_->PutObjectAtomic(&a);
  EXPECT_EQ(err.message(),
            "conflict to update " + Full("cluster/nodeA/gold/value") + ", object has already been changed");

  // a new record (index 0) whose key exists
  TestRecord fresh("nodeA", "gold", "new");
  err = store_->PutObjectAtomic(&fresh);
  EXPECT_EQ(err.message(),
            "conflict to update " + Full("cluster/nodeA/gold/value") + ", object has already been changed");
  EXPECT_EQ(fresh.Index(), 0u);

  // a record with an index whose key is absent
  TestRecord ghost("nodeA", "silver", "x");
  ghost.DBIndex = 5;
  err = store_->PutObjectAtomic(&ghost);
  EXPECT_EQ(err.message(), "the specified key [" + Full("cluster/nodeA/silver/value") + "] not found");

  EXPECT_EQ(store_->PutObjectAtomic(nullptr).message(), "invalid KV Object : nil");
  EXPECT_EQ(store_->PutObjectDirect(nullptr).message(), "invalid KV Object : nil");

  // the stored JSON carries the writer's index members
  auto stored = raw_.Get(Full("cluster/nodeA/gold/value"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("\"Data\":\"three\""), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\"DBIndex\":" + std::to_string(first)), std::string::npos) << *stored;
}

TEST_F(StoreTest, GetObjectChecksTheStoredKeyAndValue) {
  // a record stored under a key that is not its own
  TestRecord other("nodeB", "gold", "x");
  raw_.Put(Full("cluster/nodeA/gold/value"), other.Value());
  TestRecord r;
  EXPECT_EQ(store_->GetObject("cluster/nodeA/gold/value", r).message(),
            "invalid datastore value for key cluster/nodeA/gold/value");

  // an undecodable value gives the decoder's error unchanged
  raw_.Put(Full("cluster/nodeA/bad/value"), "{not json");
  TestRecord bad;
  auto err = store_->GetObject("cluster/nodeA/bad/value", bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("invalid character")) << err.message();
}

TEST_F(StoreTest, DirectPutSkipsRevisionChecks) {
  TestRecord a("nodeA", "gold", "one");
  ASSERT_FALSE(store_->PutObjectAtomic(&a));
  TestRecord b("nodeA", "gold", "two");  // index 0, key exists
  ASSERT_FALSE(store_->PutObjectDirect(&b));
  EXPECT_EQ(b.Index(), 0u);
  TestRecord got;
  ASSERT_FALSE(store_->GetObject(a.RelKey(), got));
  EXPECT_EQ(got.Data, "two");
}

TEST_F(StoreTest, EmptyValuesAreRefused) {
  TestRecord r("nodeA", "gold", "x");
  r.break_encoding = true;
  std::string want = "invalid KV Object : empty value for key " + Full("cluster/nodeA/gold/value");
  EXPECT_EQ(store_->PutObjectAtomic(&r).message(), want);
  EXPECT_EQ(store_->PutObjectDirect(&r).message(), want);
  EXPECT_EQ(store_->PutObjectWithLease(&r, 5).message(), want);
  EXPECT_FALSE(raw_.Get(Full("cluster/nodeA/gold/value")).has_value());
}

// etcd takes a request of at most 1.5 MiB (its default request limit). A
// write carries the full key twice at most and the value: a record whose
// write comes to exactly the store's bound is written by every kind of put,
// one byte more is refused before anything is sent, as a failure of the
// store of kind kInvalid.
TEST_F(StoreTest, RecordsAtTheRequestLimitAndOnePast) {
  struct Put {
    const char* name;
    std::function<core::Error(TestRecord&)> put;
  };
  const Put puts[] = {
      {"create", [&](TestRecord& r) { return store_->PutObjectAtomic(&r); }},
      {"direct", [&](TestRecord& r) { return store_->PutObjectDirect(&r); }},
      {"leased", [&](TestRecord& r) { return store_->PutObjectWithLease(&r, 30); }},
  };
  int n = 0;
  for (const Put& p : puts) {
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE(core::Sprintf("%s, %d past", p.name, static_cast<int>(extra)));
      TestRecord r("nodeA", "big" + std::to_string(n++), "");
      std::string full = Full(r.RelKey());
      std::size_t data =
          datastore::kMaxRequestBytes - datastore::kRequestOverhead - 2 * full.size() - r.Value().size() + extra;
      r.Data.assign(data, 'd');
      const std::string value = r.Value();
      core::Error err = p.put(r);
      if (extra == 0) {
        ASSERT_FALSE(err) << err.message();
        auto stored = raw_.Get(full);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == value);
        continue;
      }
      EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
      EXPECT_EQ(err.message(), core::Sprintf("[etcd]  the record %s is too large for the cluster store: %d bytes to "
                                             "write, at most %d",
                                             core::Clip(full), static_cast<int>(datastore::kMaxRequestBytes + 1),
                                             static_cast<int>(datastore::kMaxRequestBytes)));
      EXPECT_FALSE(raw_.Get(full).has_value());
    }
  }
  // An update of a record at the bound, revision-checked (its key twice).
  TestRecord r("nodeA", "again", "");
  std::string full = Full(r.RelKey());
  const std::size_t value = datastore::kMaxRequestBytes - datastore::kRequestOverhead - 2 * full.size();
  r.Data.assign(value - r.Value().size(), 'd');
  ASSERT_FALSE(store_->PutObjectAtomic(&r));
  // the record now holds its revision: the text to the same size again
  r.Data.resize(r.Data.size() + value - r.Value().size());
  r.Data[0] = 'e';
  ASSERT_EQ(r.Value().size(), value);
  ASSERT_FALSE(store_->PutObjectAtomic(&r));
  EXPECT_EQ(raw_.Get(full)->substr(0, 40), r.Value().substr(0, 40));
}

// A store whose only endpoint answers nothing: every call misses its
// deadline, as when the server is down and the health check has not found
// it yet (the check waits for the test to run it).
std::shared_ptr<EtcdV3Storage> StoreOfADeadServer(const std::string& name,
                                                  datastore::Duration call_timeout = std::chrono::milliseconds(300)) {
  datastore::ClientSettings s;
  s.endpoints = {core::Sprintf("127.0.0.1:%d", dstest::DeadPort())};
  std::vector<std::unique_ptr<datastore::EndpointConn>> conns;
  conns.push_back(std::make_unique<datastore::EndpointConn>(
      s.endpoints[0], grpc::CreateChannel(s.endpoints[0], grpc::InsecureChannelCredentials())));
  auto client = std::make_shared<datastore::EtcdClient>(std::move(conns), s.endpoints);
  auto opts = dstest::FastOptions();
  opts.call_timeout = call_timeout;
  opts.health_interval = std::chrono::hours(1);
  opts.health_watch_interval = std::chrono::hours(1);
  opts.probe_ready_wait = std::chrono::milliseconds(300);
  return std::make_shared<EtcdV3Storage>(client, s, name, opts);
}

// Each way the store fails: the kind a caller branches on, and the text,
// which stays what it was.
TEST_F(StoreTest, FailuresCarryTheKindOfTheirCause) {
  using core::ErrorKind;
  TestRecord held("nodeK", "held", "one");
  ASSERT_FALSE(store_->PutObjectAtomic(&held));
  TestRecord stale = held;
  held.Data = "two";
  ASSERT_FALSE(store_->PutObjectAtomic(&held));
  datastore::DataLock lock = datastore::NewDataLock("volume/kinds");
  ASSERT_FALSE(store_->KVLockNew(lock));
  ASSERT_FALSE(store_->KVUnlock(lock));
  raw_.Put(Full("cluster/nodeK/broken/value"), "{not json");
  TestRecord decoded;
  const std::string decoder_text = core::json::Unmarshal("{not json", decoded).message();
  raw_.Put(Full("cluster/nodeK/foreign/value"), TestRecord("nodeX", "foreign", "x").Value());
  auto down = StoreOfADeadServer(name_);
  const std::string deadline = "[etcd]  rpc error: code = 4 desc = context deadline exceeded";

  struct Case {
    std::string what;
    std::function<core::Error()> fail;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      // a missing key
      {"read of a missing key",
       [&] {
         TestRecord r;
         return store_->GetObject("cluster/nodeK/none/value", r);
       },
       ErrorKind::kNotFound, "key cluster/nodeK/none/value not found"},
      {"lock of a missing record",
       [&] {
         auto l = datastore::NewDataLock("volume/nolock");
         return store_->KVLock(l);
       },
       ErrorKind::kNotFound, "key volume/nolock/lock not found"},
      {"revision-checked write of a record that went",
       [&] {
         TestRecord r("nodeK", "gone", "x");
         r.DBIndex = 5;
         return store_->PutObjectAtomic(&r);
       },
       ErrorKind::kNotFound, "the specified key [" + Full("cluster/nodeK/gone/value") + "] not found"},
      // an add that finds the key
      {"add of an existing key",
       [&] {
         auto l = datastore::NewDataLock("volume/kinds");
         return store_->KVLockNew(l);
       },
       ErrorKind::kExists, "Failed to create value , key " + Full("volume/kinds/lock") + " already exists"},
      // an atomic compare that fails
      {"write of a stale copy", [&] { return store_->PutObjectAtomic(&stale); }, ErrorKind::kConflict,
       "conflict to update " + Full("cluster/nodeK/held/value") + ", object has already been changed"},
      {"create of a record that exists",
       [&] {
         TestRecord r("nodeK", "held", "new");
         return store_->PutObjectAtomic(&r);
       },
       ErrorKind::kConflict,
       "conflict to update " + Full("cluster/nodeK/held/value") + ", object has already been changed"},
      {"delete of a stale copy", [&] { return store_->DeleteObject(stale); }, ErrorKind::kConflict,
       "delete object [cluster nodeK held value] error"},
      // bad input, or a stored value that is not a record
      {"write of no record", [&] { return store_->PutObjectDirect(nullptr); }, ErrorKind::kInvalid,
       "invalid KV Object : nil"},
      {"leased write of no record", [&] { return store_->PutObjectWithLease(nullptr, 5); }, ErrorKind::kInvalid,
       "invalid KV Object : nil"},
      {"write of a record that encodes to nothing",
       [&] {
         TestRecord r("nodeK", "empty", "x");
         r.break_encoding = true;
         return store_->PutObjectAtomic(&r);
       },
       ErrorKind::kInvalid, "invalid KV Object : empty value for key " + Full("cluster/nodeK/empty/value")},
      {"add of a copy with an index",
       [&] {
         TestRecord r("nodeK", "indexed", "x");
         r.DBIndex = 3;
         return store_->addObjectAtomic(&r);
       },
       ErrorKind::kInvalid,
       "invalid KV Object, " +
           [] {
             TestRecord r("nodeK", "indexed", "x");
             r.DBIndex = 3;
             return r.GoString();
           }()},
      {"delete of an empty key", [&] { return store_->DeleteKeyExact(""); }, ErrorKind::kInvalid,
       "refuse to delete an empty key"},
      {"delete of an empty tree", [&] { return store_->DeleteTree(dstest::PlainRecord()); }, ErrorKind::kInvalid,
       "refuse to delete the tree of an empty key"},
      {"listing without a constructor", [&] { return store_->List("cluster", dstest::PlainRecord()).err(); },
       ErrorKind::kInvalid, "error listing objects, object does not implement KVConstructor interface"},
      {"watch without a constructor", [&] { return store_->Watch(lock, datastore::NewStopSignal()).err(); },
       ErrorKind::kInvalid,
       "watching object type *datastore.DataLock: object does not implement KVConstructor interface"},
      {"read of an undecodable value",
       [&] {
         TestRecord r;
         return store_->GetObject("cluster/nodeK/broken/value", r);
       },
       ErrorKind::kInvalid, decoder_text},
      {"listing of an undecodable value", [&] { return store_->List("cluster/nodeK", TestRecord()).err(); },
       ErrorKind::kInvalid, decoder_text},
      {"read of another record's value",
       [&] {
         TestRecord r;
         return store_->GetObject("cluster/nodeK/foreign/value", r);
       },
       ErrorKind::kInvalid, "invalid datastore value for key cluster/nodeK/foreign/value"},
      // the server down
      {"read, server down",
       [&] {
         TestRecord r;
         return down->GetObject("cluster/nodeK/held/value", r);
       },
       ErrorKind::kUnavailable, deadline},
      {"existence, server down", [&] { return down->Exist("cluster/nodeK/held/value").err(); }, ErrorKind::kUnavailable,
       deadline},
      {"write, server down",
       [&] {
         TestRecord r("nodeK", "down", "x");
         return down->PutObjectAtomic(&r);
       },
       ErrorKind::kUnavailable, deadline},
      {"leased write, server down",
       [&] {
         TestRecord r("nodeK", "down", "x");
         return down->PutObjectWithLease(&r, 5);
       },
       ErrorKind::kUnavailable, deadline},
      {"delete, server down", [&] { return down->DeleteKey("cluster/nodeK"); }, ErrorKind::kUnavailable, deadline},
      {"watch, server down", [&] { return down->Watch(held, datastore::NewStopSignal()).err(); },
       ErrorKind::kUnavailable, "[etcd]  client.Get error: rpc error: code = 4 desc = context deadline exceeded"},
      {"new store, server down",
       [&] {
         auto cfg = dstest::PlainConfig();
         cfg.Endpoints = {core::Sprintf("127.0.0.1:%d", dstest::DeadPort())};
         auto opts = dstest::FastOptions();
         opts.dial_timeout = std::chrono::milliseconds(300);
         return datastore::NewDatastoreWithOptions(&cfg, name_, 0, opts).err();
       },
       ErrorKind::kUnavailable, "[etcd]  context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::Error err = c.fail();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(static_cast<int>(err.kind()), static_cast<int>(c.kind));
  }
  down->Close();
  // none of the failures changed the records
  TestRecord got;
  ASSERT_FALSE(store_->GetObject("cluster/nodeK/held/value", got));
  EXPECT_EQ(got.Data, "two");
  EXPECT_TRUE(raw_.Get(Full("volume/kinds/lock")).has_value());
}

TEST_F(StoreTest, ExistTellsPresentFromAbsent) {
  TestRecord a("nodeA", "gold", "one");
  ASSERT_FALSE(store_->PutObjectAtomic(&a));
  struct Case {
    std::string key;
    bool want;
  } cases[] = {{"cluster/nodeA/gold/value", true}, {"cluster/nodeA/gold", false}, {"cluster/nodeA/gold/valu", false}};
  for (const auto& c : cases) {
    auto got = store_->Exist(c.key);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want) << c.key;
  }
}

TEST_F(StoreTest, ListKeysOnlyGivesDistinctNextElements) {
  for (const auto& k : {"volume/team/data/nodeA/value", "volume/team/logs/nodeA/value", "volume/ops/db/nodeA/value"}) {
    raw_.Put(Full(k), "{}");
  }
  auto got = store_->ListKeysOnly("volume");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"ops", "team"}));

  got = store_->ListKeysOnly("volume/team");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"data", "logs"}));

  // a key that only begins with the prefix as text keeps its whole text and
  // yields the empty element
  raw_.Put(Full("volumeX/a"), "{}");
  got = store_->ListKeysOnly("volume");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"ops", "team", ""}));

  got = store_->ListKeysOnly("nothing");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(StoreTest, ListKeyGivesEveryKeyBelowThePrefix) {
  for (const auto& k : {"daemon/message/n1/value", "daemon/message/n1/result", "daemon/messageX"}) {
    raw_.Put(Full(k), "{}");
  }
  auto got = store_->ListKey("daemon/message");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"n1/result", "n1/value", Full("daemon/messageX")}));
}

TEST_F(StoreTest, ListRecordsFiltersAndIndexes) {
  TestRecord gold("nodeA", "gold", "g"), silver("nodeA", "silver", "s"), other("nodeAB", "gold", "o");
  for (auto* r : {&gold, &silver, &other}) ASSERT_FALSE(store_->PutObjectAtomic(r));
  raw_.Put(Full("cluster/nodeA/gold/extra"), "not a record");  // MatchKey refuses it

  TestRecord tmpl;
  auto got = store_->List("cluster/nodeA", tmpl);
  ASSERT_TRUE(got.ok()) << got.err().message();
  ASSERT_EQ(got->size(), 2u);
  auto* g = dynamic_cast<TestRecord*>((*got)[0].get());
  auto* s = dynamic_cast<TestRecord*>((*got)[1].get());
  ASSERT_TRUE(g && s);
  EXPECT_EQ(g->Name, "gold");
  EXPECT_EQ(s->Name, "silver");
  EXPECT_EQ(g->Index(), gold.Index());

  // a listed copy can be written and deleted at once
  g->Data = "g2";
  EXPECT_FALSE(store_->PutObjectAtomic(g));
  EXPECT_FALSE(store_->DeleteObject(*s));
  EXPECT_FALSE(raw_.Get(Full("cluster/nodeA/silver/value")).has_value());

  // a template without a constructor
  dstest::PlainRecord plain;
  EXPECT_EQ(store_->List("cluster", plain).err().message(),
            "error listing objects, object does not implement KVConstructor interface");

  // an undecodable value ends the listing with the decoder's error
  raw_.Put(Full("cluster/nodeA/zzz/value"), "{broken");
  auto bad = store_->List("cluster/nodeA", tmpl);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err().contains("invalid character")) << bad.err().message();

  // a record whose own key lies outside the listed prefix
  TestRecord stray("nodeZ", "gold", "z");
  raw_.Put(Full("cluster/nodeC/gold/value"), stray.Value());
  auto outside = store_->List("cluster/nodeC", tmpl);
  EXPECT_EQ(outside.err().message(), "invalid datastore value for key cluster/nodeC");

  // the record's key is compared with the prefix as text: nodeDD begins
  // with nodeD
  TestRecord longer("nodeDD", "gold", "d");
  raw_.Put(Full("cluster/nodeD/gold/value"), longer.Value());
  auto textual = store_->List("cluster/nodeD", tmpl);
  ASSERT_TRUE(textual.ok()) << textual.err().message();
  ASSERT_EQ(textual->size(), 1u);
  EXPECT_EQ(dynamic_cast<TestRecord*>((*textual)[0].get())->Node, "nodeDD");
}

TEST_F(StoreTest, ConditionalDelete) {
  TestRecord a("nodeA", "gold", "one");
  ASSERT_FALSE(store_->PutObjectAtomic(&a));
  TestRecord stale = a;
  a.Data = "two";
  ASSERT_FALSE(store_->PutObjectAtomic(&a));
  EXPECT_EQ(store_->DeleteObject(stale).message(), "delete object [cluster nodeA gold value] error");
  EXPECT_FALSE(store_->DeleteObjectAtomic(a));
  EXPECT_FALSE(raw_.Get(Full("cluster/nodeA/gold/value")).has_value());
}

TEST_F(StoreTest, DeleteTreeAndDeleteKey) {
  for (const auto& k : {"cluster/nodeA/gold/value", "cluster/nodeA/gold/extra/x", "cluster/nodeA/gold2/value",
                        "cluster/nodeA/gold", "volume/team/data/nodeA/value", "volume/team/data/nodeAB/value",
                        "volume/team/data/nodeB/value", "volume/team/data/nodeA"}) {
    raw_.Put(Full(k), "{}");
  }
  TestRecord pool("nodeA", "gold", "");
  ASSERT_FALSE(store_->DeleteTree(pool));
  EXPECT_EQ(raw_.Keys(Full("cluster/")),
            (std::vector<std::string>{Full("cluster/nodeA/gold"), Full("cluster/nodeA/gold2/value")}));

  ASSERT_FALSE(store_->DeleteKey("volume/team/data/nodeA"));
  EXPECT_EQ(raw_.Keys(Full("volume/")), (std::vector<std::string>{Full("volume/team/data/nodeB/value")}));

  // the exact-key delete takes the one key only
  for (const auto& k : {"lockme/lock", "lockme/lock2", "lockme/lock/x"}) raw_.Put(Full(k), "{}");
  ASSERT_FALSE(store_->DeleteKeyExact("lockme/lock"));
  EXPECT_EQ(raw_.Keys(Full("lockme/")), (std::vector<std::string>{Full("lockme/lock/x"), Full("lockme/lock2")}));
}

TEST_F(StoreTest, DeletesOfAnEmptyKeyAreRefused) {
  raw_.Put(Full("keep/value"), "{}");
  dstest::PlainRecord empty;
  EXPECT_EQ(store_->DeleteTree(empty).message(), "refuse to delete the tree of an empty key");
  empty.key = {"", "value"};
  EXPECT_EQ(store_->DeleteTree(empty).message(), "refuse to delete the tree of an empty key");
  EXPECT_EQ(store_->DeleteKey("").message(), "refuse to delete an empty key");
  EXPECT_EQ(store_->DeleteKeyExact("").message(), "refuse to delete an empty key");
  EXPECT_TRUE(raw_.Get(Full("keep/value")).has_value());
}

TEST_F(StoreTest, LeasedRecordsLiveWhileKeptAliveAndGoWithTheStore) {
  TestRecord r("nodeA", "leased", "x");
  // (a time to live that a busy test machine's etcd still renews in time)
  ASSERT_FALSE(store_->PutObjectWithLease(&r, 3));
  EXPECT_EQ(r.Index(), 0u);
  TestRecord lasting("nodeA", "lasting", "x");
  ASSERT_FALSE(store_->PutObjectWithLease(&lasting, 600));
  // kept alive well past its time to live
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(raw_.Get(Full("cluster/nodeA/leased/value")).has_value());
  EXPECT_TRUE(raw_.Get(Full("cluster/nodeA/lasting/value")).has_value());
  // the store goes: its leases are revoked before its client closes, so
  // their records are gone when Close returns, not when the leases run out
  std::size_t log_before = dstest::LogFile::Text().size();
  store_->Close();
  EXPECT_FALSE(raw_.Get(Full("cluster/nodeA/leased/value")).has_value());
  EXPECT_FALSE(raw_.Get(Full("cluster/nodeA/lasting/value")).has_value());
  // and no keep-alive task tries to revoke them again on the closed client
  EXPECT_EQ(dstest::LogFile::Text().find("[etcd]  revoke lease", log_before), std::string::npos);
}

TEST_F(StoreTest, LeaseRevokedWhenTheClientIsReplaced) {
  TestRecord r("nodeA", "leased2", "x");
  ASSERT_FALSE(store_->PutObjectWithLease(&r, 30));
  auto old = store_->Snap();
  store_->tryReCreateClient(old.client, core::Error::New("rpc error: code = 13 desc = transport is closing"));
  // the keep-alive ends with the old context and revokes through the new client
  EXPECT_TRUE(dstest::Eventually([&] { return !raw_.Get(Full("cluster/nodeA/leased2/value")).has_value(); }));
}

TEST_F(StoreTest, LeaseLostInEtcdEndsTheKeepAlive) {
  TestRecord r("nodeA", "lost", "x");
  ASSERT_FALSE(store_->PutObjectWithLease(&r, 6));
  // the lease goes behind the store's back
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(etcdtest::EtcdEnvironment::server().endpoint(),
                                      grpc::InsecureChannelCredentials(), args);
  etcdserverpb::RangeResponse found;
  {
    grpc::ClientContext cc;
    etcdserverpb::RangeRequest req;
    req.set_key(Full(r.RelKey()));
    ASSERT_TRUE(etcdserverpb::KV::NewStub(ch)->Range(&cc, req, &found).ok());
    ASSERT_EQ(found.kvs_size(), 1);
  }
  const int64_t lease = found.kvs(0).lease();
  ASSERT_NE(lease, 0);
  {
    grpc::ClientContext cc;
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseRevokeResponse resp;
    ASSERT_TRUE(etcdserverpb::Lease::NewStub(ch)->LeaseRevoke(&cc, req, &resp).ok());
  }
  // the next keep-alive (within a third of the time to live) hears that the
  // lease is gone, ends and revokes, which etcd refuses
  EXPECT_TRUE(dstest::Eventually(
      [&] {
        return dstest::LogFile::Text().find(core::Sprintf("[etcd]  revoke lease %d err:", lease)) != std::string::npos;
      },
      std::chrono::milliseconds(15000)));
  EXPECT_NE(dstest::LogFile::Text().find("requested lease not found"), std::string::npos);
}

TEST_F(StoreTest, GrpcErrorsReadAsRpcErrors) {
  TestRecord r("nodeA", "big", "x");
  auto err = store_->PutObjectWithLease(&r, 9000000001LL);
  EXPECT_EQ(err.message(), "[etcd]  rpc error: code = 11 desc = etcdserver: too large lease TTL");
}

TEST_F(StoreTest, DeadlineTextSaysContextDeadlineExceeded) {
  // an endpoint that accepts nothing: every call misses its deadline
  const int dead = dstest::DeadPort();
  datastore::ClientSettings s;
  s.endpoints = {core::Sprintf("127.0.0.1:%d", dead)};
  auto c = datastore::CreateEtcdClient(s, std::chrono::milliseconds(300));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().message(), "[etcd]  context deadline exceeded");

  // a call on a live client whose deadline has passed
  auto snap = store_->Snap();
  etcdserverpb::RangeRequest req;
  req.set_key("x");
  etcdserverpb::RangeResponse resp;
  auto err = snap.client->Range(snap.ctx.get(), -std::chrono::seconds(1), req, &resp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("context deadline exceeded")) << err.message();
  EXPECT_TRUE(err.contains("rpc error: code = 4 desc = ")) << err.message();
}

TEST_F(StoreTest, SeveralEndpointsReachTheOneThatAnswers) {
  const int dead = dstest::DeadPort();
  auto cfg = dstest::PlainConfig();
  cfg.Endpoints = {core::Sprintf("http://127.0.0.1:%d", dead),
                   "http://" + etcdtest::EtcdEnvironment::server().endpoint()};
  auto s = datastore::NewDatastoreWithOptions(&cfg, name_, 0, dstest::FastOptions());
  ASSERT_TRUE(s.ok()) << s.err().message();
  TestRecord r("nodeA", "multi", "x");
  EXPECT_FALSE((*s)->PutObjectAtomic(&r));
  (*s)->Close();
}

TEST_F(StoreTest, ReCreationOnlyForInternalErrorsOfTheCurrentClient) {
  std::string first = store_->CurrentClientIdentity();
  EXPECT_EQ(first.rfind("0x", 0), 0u);
  auto snap = store_->Snap();

  store_->tryReCreateClient(snap.client, core::Error::New("rpc error: code = 14 desc = unavailable"));
  EXPECT_EQ(store_->CurrentClientIdentity(), first);

  store_->tryReCreateClient(snap.client, core::Error::New("rpc error: code = 13 desc = internal"));
  std::string second = store_->CurrentClientIdentity();
  EXPECT_NE(second, first);

  // a second failure on the replaced client changes nothing
  store_->tryReCreateClient(snap.client, core::Error::New("rpc error: code = 13 desc = internal"));
  EXPECT_EQ(store_->CurrentClientIdentity(), second);

  // work still running on the old client and context ends with an error
  etcdserverpb::RangeRequest req;
  req.set_key("x");
  etcdserverpb::RangeResponse resp;
  auto err = snap.client->Range(snap.ctx.get(), std::chrono::seconds(5), req, &resp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(snap.client->Closed());

  // the store works on the new client
  TestRecord r("nodeA", "after", "x");
  EXPECT_FALSE(store_->PutObjectAtomic(&r));
  EXPECT_NE(dstest::LogFile::Text().find("recreate etcd client success"), std::string::npos);
}

// A health check that finds the server down ends the call that waits for a
// connection (its deadline is 60 s) with the check's cause; later calls are
// not sent. A client without a connection is not replaced: it reconnects by
// itself, and a swap would end its keep-alives.
TEST_F(StoreTest, HealthCheckThatFindsTheServerDownEndsTheWaitingCalls) {
  using namespace std::chrono_literals;
  auto down = StoreOfADeadServer(name_, 60s);
  ASSERT_TRUE(down->Health().up);  // not looked at yet
  const std::string client = down->CurrentClientIdentity();
  std::atomic<bool> ended{false};
  core::Error waiting;
  std::thread call([&] {
    TestRecord r;
    waiting = down->GetObject("cluster/nodeK/held/value", r);
    ended = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended);
  auto start = std::chrono::steady_clock::now();
  // the probe gives the refused connection its wait, then reads without one
  down->HealthCycle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const datastore::StoreHealth health = down->Health();
  ASSERT_FALSE(health.up);
  EXPECT_TRUE(health.cause.contains("rpc error: code = 14")) << health.cause.message();
  EXPECT_TRUE(dstest::Eventually([&] { return ended.load(); }, 5000ms));
  call.join();
  const std::string want = "[etcd]  " + health.cause.message();
  EXPECT_EQ(waiting.message(), want);
  EXPECT_TRUE(waiting.Is(core::ErrorKind::kUnavailable));
  EXPECT_EQ(down->CurrentClientIdentity(), client);
  EXPECT_EQ(health.recoveries, 0u);

  TestRecord w("nodeK", "later", "x");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(down->PutObjectAtomic(&w).message(), want);
  EXPECT_EQ(down->ListKey("cluster").err().message(), want);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // a probe that fails again keeps the store down, with the newer cause
  down->HealthCycle();
  EXPECT_FALSE(down->Health().up);
  EXPECT_EQ(down->Health().recoveries, 0u);
}

TEST_F(StoreTest, HealthCheckKeepsAWorkingClient) {
  auto opts = dstest::FastOptions();
  opts.health_interval = std::chrono::milliseconds(50);
  auto s = dstest::NewStore(etcdtest::UniqueName("health"), opts);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Ping());
  std::string id = s->CurrentClientIdentity();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s->CurrentClientIdentity(), id);
  // a client that stops answering is replaced by the next health cycle
  auto snap = s->Snap();
  snap.client->Close();
  EXPECT_FALSE(s->Ping());
  ASSERT_TRUE(dstest::Eventually([&] { return s->CurrentClientIdentity() != id; }));
  EXPECT_TRUE(snap.ctx->Cancelled());
  EXPECT_TRUE(s->Ping());
  TestRecord ok("nodeA", "healthy", "x");
  EXPECT_FALSE(s->PutObjectAtomic(&ok));
  EXPECT_NE(dstest::LogFile::Text().find("recreate etcd client " + s->CurrentClientIdentity() +
                                         " success in health check of store 0x"),
            std::string::npos);
  s->Close();
  // a closed store answers no more
  EXPECT_FALSE(s->Ping());
  TestRecord r("nodeA", "closed", "x");
  EXPECT_TRUE(s->PutObjectAtomic(&r));
}

}  // namespace
