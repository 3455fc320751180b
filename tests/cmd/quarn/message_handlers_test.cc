// The cluster-message handlers the daemon installs: each type's handler sits
// in the table, and each refuses, with its text and kind, a message of
// another type, a payload of another kind, a payload for another node (all
// but "POOL_REDUCE") and a receiver without the management operations, before
// it runs anything.
#include "cmd/quarn/message_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/nodes/nodes.h"

namespace quarnd {
namespace {

class MessageHandlers : public ::testing::Test {
 protected:
  MessageHandlers() {
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("alpha"));
    message::ResetHandlersForTest();
    InstallMessageHandlers();
  }
  ~MessageHandlers() override {
    message::ResetHandlersForTest();
    nodes::ResetNodeManagerForTest();
  }

  // The answer of the installed handler of handler_type to a message of type
  // with the payload decoded as payload_type from json.
  core::Error Handle(const std::string& handler_type, const std::string& type, const std::string& payload_type,
                     const std::string& json) {
    auto handler = message::GetMessageHandler(handler_type);
    EXPECT_TRUE(handler.has_value()) << "no handler of " << handler_type;
    if (!handler) return core::Error::New("no handler");
    auto payload = message::getValueByMsgType(payload_type, json);
    EXPECT_TRUE(payload.ok()) << payload.err().message();
    if (!payload.ok()) return payload.err();
    return (*handler)(receiver_, type, **payload);
  }

  message::ClusterMessageManager receiver_{nullptr, nullptr};
};

TEST_F(MessageHandlers, RefusalsBeforeAnyWork) {
  struct Type {
    std::string name;
    bool node_checked;
  };
  const std::vector<Type> types = {
      {"POOL_REDUCE", false}, {"RESTORE", true}, {"VOLUME_DELETE", true}, {"VOLUME_SYNC", true}, {"POOL_SYNC", true}};
  for (const Type& t : types) {
    SCOPED_TRACE(t.name);
    const std::string other_kind = t.name == "POOL_SYNC" ? "RESTORE" : "POOL_SYNC";

    core::Error err = Handle(t.name, "OTHER", t.name, R"({"NodeName":"alpha"})");
    EXPECT_EQ(err.message(), "message dismatch, expect:" + t.name + ", actual:OTHER");
    EXPECT_EQ(err.kind(), core::ErrorKind::kInvalid);

    err = Handle(t.name, t.name, other_kind, R"({"NodeName":"alpha"})");
    EXPECT_EQ(err.message(), "invalid parameter of message " + t.name);
    EXPECT_EQ(err.kind(), core::ErrorKind::kInvalid);

    err = Handle(t.name, t.name, t.name, R"({"NodeName":"beta"})");
    if (t.node_checked) {
      EXPECT_EQ(err.message(), "nodename dismatch, local=alpha, actual=beta");
      EXPECT_EQ(err.kind(), core::ErrorKind::kInvalid);
    } else {
      EXPECT_EQ(err.message(), "the management operations are not available");
      EXPECT_EQ(err.kind(), core::ErrorKind::kUnavailable);
    }

    err = Handle(t.name, t.name, t.name, R"({"NodeName":"alpha"})");
    EXPECT_EQ(err.message(), "the management operations are not available");
    EXPECT_EQ(err.kind(), core::ErrorKind::kUnavailable);
  }
}

}  // namespace
}  // namespace quarnd
