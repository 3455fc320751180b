// The message records, their keys, contents and payloads: pure, without a
// store.
#include "pkg/clustermanager/message/records.h"

#include <gtest/gtest.h>

#include "pkg/clustermanager/message/receiver.h"

namespace {

using message::ClusterMessageStore;

// Each expected text is compared whole, so the order of the keys and the lack of spaces are part
// of the stored format. A default record writes empty strings, 0 and false instead of leaving keys
// out.
TEST(MessageRecordTest, WritesEverySixKeysInOrderAlsoWhenEmpty) {
  ClusterMessageStore empty;
  EXPECT_EQ(empty.Value(), R"({"nodename":"","id":"","storetype":"","value":"","DBIndex":0,"DBExists":false})");

  ClusterMessageStore rec("nodeA", "message");
  rec.UUID = "m1";
  rec.StoreValue = R"({"MsgType":"RESTORE"})";
  // SetIndex also marks the record as existing: nothing else here turns DBExists from false to
  // true.
  rec.SetIndex(42);
  // The value is itself JSON text, kept as a string, so its quotes come out escaped inside the
  // record.
  EXPECT_EQ(rec.Value(), R"({"nodename":"nodeA","id":"m1","storetype":"message","value":"{\"MsgType\":\"RESTORE\"}",)"
                         R"("DBIndex":42,"DBExists":true})");
  EXPECT_EQ(rec.Index(), 42u);
  EXPECT_TRUE(rec.Exists());
}

// Only "message" and "result" lead to a key, and its last element is "value" for a message and
// "result" for a result. Any other type gets an empty key rather than an error.
TEST(MessageRecordTest, KeysByStoreType) {
  struct Case {
    std::string type;
    std::vector<std::string> key;
    std::string rel;
  };
  // Types are compared exactly: "Message" with a capital gets no key, just like the unknown "lock"
  // and the empty type.
  for (const Case& c : std::vector<Case>{
           {"message", {"daemon/message", "nodeA", "value"}, "daemon/message/nodeA/value"},
           {"result", {"daemon/message", "nodeA", "result"}, "daemon/message/nodeA/result"},
           {"lock", {}, ""},
           {"", {}, ""},
           {"Message", {}, ""},
       }) {
    ClusterMessageStore rec("nodeA", c.type);
    EXPECT_EQ(rec.Key(), c.key) << c.type;
    EXPECT_EQ(rec.RelKey(), c.rel) << c.type;
    // The prefix depends on the node alone, so it is there even for types that have no key.
    EXPECT_EQ(rec.KeyPrefix(), (std::vector<std::string>{"daemon/message", "nodeA"})) << c.type;
    // MatchKey says no even to the record's own relative key.
    EXPECT_FALSE(rec.MatchKey(c.rel)) << c.type;
  }
}

// Three layers are written as text inside text: the payload becomes MsgValue, the content becomes
// StoreValue, and the record holds that as its value. The second half unwraps them in the opposite
// order.
TEST(MessageRecordTest, RecordContentAndPayloadNestAsTexts) {
  message::PoolReduceMsg payload;
  payload.PoolName = "gold";
  payload.NodeName = "nodeB";
  payload.Opts = std::map<std::string, std::string>{{"size", "1GB"}};
  ClusterMessageStore rec("nodeB", "message");
  // Only the type and the value are set here. The content's Deadline stays unset, and the expected
  // text shows that an unset deadline is not written at all.
  rec.StoreValue = core::json::Marshal(message::MsgContent{"POOL_REDUCE", payload.String()});
  EXPECT_EQ(rec.StoreValue, R"({"MsgType":"POOL_REDUCE","MsgValue":"{\"PoolName\":\"gold\",\"NodeName\":\"nodeB\",)"
                            R"(\"Opts\":{\"size\":\"1GB\"}}"})");

  ClusterMessageStore back;
  ASSERT_FALSE(back.SetValue(rec.Value()));
  message::MsgContent content;
  ASSERT_FALSE(core::json::Unmarshal(back.StoreValue, content));
  EXPECT_EQ(content.MsgType, "POOL_REDUCE");
  auto decoded = message::getValueByMsgType(content.MsgType, content.MsgValue);
  ASSERT_TRUE(decoded.ok()) << decoded.err().message();
  // The decoder returns the payload through its base type, so the cast proves which concrete type
  // was built. The assertion after it must be fatal, because the next lines dereference the
  // pointer.
  auto* reduce = dynamic_cast<message::PoolReduceMsg*>(decoded->get());
  ASSERT_NE(reduce, nullptr);
  EXPECT_EQ(reduce->PoolName, "gold");
  EXPECT_EQ(reduce->NodeName, "nodeB");
  EXPECT_EQ(reduce->Opts, (std::map<std::string, std::string>{{"size", "1GB"}}));
}

// ErrMessage is written even when it is empty, unlike an unset Deadline in the message content, so
// a reader finds both keys in either outcome.
TEST(MessageRecordTest, ResultContentWritesTheErrorKeyAlsoOnSuccess) {
  EXPECT_EQ(core::json::Marshal(message::ResultContent{"success", ""}), R"({"Status":"success","ErrMessage":""})");
  EXPECT_EQ(core::json::Marshal(message::ResultContent{"failed", "pool not exist"}),
            R"({"Status":"failed","ErrMessage":"pool not exist"})");
}

// A record with an empty value loads well, even with its DBIndex and DBExists keys left out, but
// decoding that value as content is an error, not an empty message. Code that reads a record must
// therefore test for an empty value first.
TEST(MessageRecordTest, AnEmptyValueHoldsNoContent) {
  ClusterMessageStore rec;
  ASSERT_FALSE(rec.SetValue(R"({"nodename":"nodeA","id":"","storetype":"message","value":""})"));
  EXPECT_EQ(rec.StoreType, "message");
  message::MsgContent content;
  core::Error err = core::json::Unmarshal(rec.StoreValue, content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
}

// Keys match in any case, a key the payload does not know ("other") is skipped, and flags that are
// not given stay false.
TEST(MessageRecordTest, PayloadKeysMatchWithoutRegardToCase) {
  message::VolumeDelMsg del;
  ASSERT_FALSE(del.SetValue(R"({"nodename":"nodeA","namespace":"team","volumename":"data","other":1})"));
  EXPECT_EQ(del.NodeName, "nodeA");
  EXPECT_EQ(del.Namespace, "team");
  EXPECT_EQ(del.VolumeName, "data");
  EXPECT_FALSE(del.Force);
  EXPECT_FALSE(del.Recursive);

  message::PoolReduceMsg reduce;
  ASSERT_FALSE(reduce.SetValue(R"({"poolname":"gold","NODENAME":"nodeB"})"));
  EXPECT_EQ(reduce.PoolName, "gold");
  EXPECT_EQ(reduce.NodeName, "nodeB");
  // Missing options stay unset and are written back as null. This differs from an empty map, which
  // is written as {}.
  EXPECT_FALSE(reduce.Opts.has_value());
  EXPECT_EQ(reduce.String(), R"({"PoolName":"gold","NodeName":"nodeB","Opts":null})");
}

TEST(MessageRecordTest, EachTypeGivesItsPayload) {
  struct Case {
    std::string type;
    std::string text;
    std::string encoded;
  };
  // Each text is decoded by its type and encoded again, so the third column shows which fields the
  // type has, in what order, and the defaults filled in for those the text left out.
  for (const Case& c : std::vector<Case>{
           {"POOL_REDUCE", R"({"PoolName":"gold","Opts":{}})", R"({"PoolName":"gold","NodeName":"","Opts":{}})"},
           {"RESTORE", R"({"NodeName":"nodeA"})", R"({"NodeName":"nodeA"})"},
           {"VOLUME_SYNC", R"({"NodeName":"nodeA","Force":true})",
            R"({"NodeName":"nodeA","Namespace":"","VolumeName":"","Force":true})"},
           {"POOL_SYNC", R"({})", R"({"NodeName":""})"},
           {"VOLUME_DELETE", R"({"VolumeName":"data","Recursive":true})",
            R"({"NodeName":"","Namespace":"","VolumeName":"data","Force":false,"Recursive":true})"},
       }) {
    auto payload = message::getValueByMsgType(c.type, c.text);
    ASSERT_TRUE(payload.ok()) << c.type << ": " << payload.err().message();
    EXPECT_EQ((*payload)->String(), c.encoded) << c.type;
  }
}

// Message types, unlike payload keys, are case-sensitive: "restore" is refused although "RESTORE"
// is known. The valid "{}" beside it makes sure that the type causes the error, not the payload.
TEST(MessageRecordTest, AnUnknownTypeOrABrokenPayloadIsAnError) {
  auto unknown = message::getValueByMsgType("NODE_RENAME", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err().message(), "message type NODE_RENAME not support");
  auto lower = message::getValueByMsgType("restore", "{}");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.err().message(), "message type restore not support");

  auto broken = message::getValueByMsgType("RESTORE", "{");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err().message(), "unexpected end of JSON input");
  // This is well-formed JSON with a string where a bool belongs. Only the failure is checked, not
  // its wording.
  auto wrong = message::getValueByMsgType("VOLUME_SYNC", R"({"Force":"yes"})");
  ASSERT_FALSE(wrong.ok());
}

TEST(MessageRecordTest, PlainNodeNames) {
  // The limit counts bytes and is inclusive: a name of exactly this length passes, and the same
  // name with one more byte is refused below.
  const std::string longest(message::kMaxNodeNameBytes, 'n');
  // Dots are fine inside a name, as are a space and well-formed UTF-8. The literal with the
  // two-byte character is split because "d" would otherwise be read as part of the hex escape.
  for (const std::string& name :
       std::vector<std::string>{"nodeA", "node-1.example", "a..b", "n\xc3\xb6" "de", "a b", longest})
    EXPECT_TRUE(message::IsPlainNodeName(name)) << name;
  // Refused are the empty name, the path elements "." and "..", slashes, control bytes including
  // DEL, malformed UTF-8 and names over the limit. The malformed ones cover a byte UTF-8 never
  // uses, a cut-off sequence, an overlong form of "/" and an encoded surrogate. The name with a
  // NUL needs its explicit length 3, or the string would end after "a".
  for (const std::string& name : std::vector<std::string>{"",
                                                          ".",
                                                          "..",
                                                          "a/b",
                                                          "../x",
                                                          "/",
                                                          std::string("a\0b", 3),
                                                          "a\nb",
                                                          "a\tb",
                                                          "a\x7f",
                                                          "\x1f",
                                                          "s5f\xfe" "q",
                                                          "n\xc3",
                                                          "\xc0\xaf",
                                                          "\xed\xa0\x80",
                                                          longest + "n",
                                                          std::string(303, 'n')}) {
    EXPECT_FALSE(message::IsPlainNodeName(name)) << name;
  }
}

// The first argument only words the error: the same rules hold for nodes and pools. An empty name
// has a message of its own, and other bad names are quoted in theirs.
TEST(MessageRecordTest, CheckPlainNameNamesWhatItRefuses) {
  struct Case {
    std::string what, name, error;
  };
  std::vector<Case> cases = {
      {"node", "nodeA", ""},
      {"pool", "a..b", ""},
      {"node", "", "node name must not be empty"},
      {"pool", "", "pool name must not be empty"},
      {"node", "..", "invalid node name \"..\""},
      {"pool", "gold/../tin", "invalid pool name \"gold/../tin\""},
      {"pool", ".", "invalid pool name \".\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.name);
    core::Error err = message::CheckPlainName(c.what, c.name);
    EXPECT_EQ(err.message(), c.error);
    // A result without an error reports the kind kUnknown, so the kind alone does not tell success
    // from an unclassified failure.
    EXPECT_EQ(err.kind(), c.error.empty() ? core::ErrorKind::kUnknown : core::ErrorKind::kInvalid);
  }
}

}  // namespace
