// "quarnctl volume list" and "volume inspect" run as processes against the
// daemon model.
#include <gtest/gtest.h>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "core/fmt.h"
#include "volume_test_util.h"

using namespace qtest;

namespace {

// Runs the listing and inspecting subcommands as separate processes and compares exit status,
// exact output and the requests that reached the daemon model. The constructor fills the model
// with four volume records shared by the tests. The static helpers turn those same records, or a
// message, into the text expected from the tool, so a record changed after it was stored would no
// longer match. Steps that spoil a record or hook the daemon come after those that need normal
// answers, because the model keeps its state until the test ends.
class VolumeListTest : public ::testing::Test {
 protected:
  VolumeListTest() : run_(QuarnctlBinary()), daemon_(run_.sock_path(), kNode, kAlias) {
    a_ = Record(run_, Cfg("data"), {"ins1"}, "container", "mirot-data-ins1-node1");
    // The tests expect a_ itself back from the tool, so the node map and the device path set here
    // are both what the daemon sends and what inspect has to print.
    a_.MountPoint = {{"node1", a_.Metadata["mountpoint"]}};
    a_.DrivePath = "/dev/mapper/pool1-x";
    b_ = Record(run_, Cfg("data"), {"ins1"}, "container", "mirot-data-ins1-node2");
    // The call above names the node only inside the volume name, so the host name entry is set by
    // hand to agree with the "node2" under which the record is stored below.
    b_.Metadata["hostname"] = "node2";
    b_.MountPoint = types::TextMap::Empty();  // mounted nowhere: {} rather than null
    // Two instances hold c_, so it has to turn up for ins1 as well as for ins2. d_ belongs to ins3
    // alone and shows that the instance filter leaves records out.
    c_ = Record(run_, Cfg("logs", "2g", "shared"), {"ins1", "ins2"}, "pod", "mirot-logs-node1");
    d_ = Record(run_, Cfg("other"), {"ins3"}, "container", "mirot-other-ins3-node1");
    daemon_.Put(a_);
    daemon_.Put(b_, "node2");
    daemon_.Put(c_);
    daemon_.Put(d_);
  }
  // Goes through the command's own response type, tab indented and closed by a newline. The order
  // of vols counts, as the whole string is compared. Empty results are spelled out in the cases
  // instead, which pins the null without this helper.
  static std::string Listed(const std::vector<types::VolumeResponse>& vols) {
    cli::VolumeCtlListResponse r;
    for (const auto& v : vols) r.Volumes.push_back({v.VolumeName, v.Size, v.Metadata});
    return core::json::MarshalIndent(r, "", "\t") + "\n";
  }
  // The initialiser is positional, so the values have to follow the field order of the response's
  // volume entry.
  static std::string Inspected(const std::vector<types::VolumeResponse>& vols) {
    cli::VolumeCtlInspectResponse r;
    for (const auto& v : vols) {
      r.Volumes.push_back({v.VolumeName, v.Size, v.FSType, v.DrivePath, v.MountPoint, v.CreatedTime, v.Metadata});
    }
    return core::json::MarshalIndent(r, "", "\t") + "\n";
  }
  // The %q puts msg in double quotes and escapes quotes inside it, so a message that holds some
  // still gives one line.
  static std::string Failed(const std::string& msg) {
    return core::Sprintf("{\"status\":\"failed\",\"errorMsg\":%q}\n", msg);
  }

  // Declared before daemon_ because members are built in declaration order and the daemon's
  // constructor takes its socket path from run_.
  QuarnctlRunner run_;
  VolumeDaemonModel daemon_;
  types::VolumeResponse a_, b_, c_, d_;
};

TEST_F(VolumeListTest, ListOutputs) {
  // A host name is looked up in the list with an empty listtype first and in the one with "all"
  // only if it is missing there. So host1 costs one request, while the offline host2 and the
  // unknown host cost two.
  const std::string listed = R"({"listtype":""})";
  const std::string all = R"({"listtype":"all"})";
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::vector<std::string> lists = {};  // the bodies of the node lists asked for
  } cases[] = {
      // The daemon lists by volume name: data-ins1-node1, data-ins1-node2, logs-node1, other-ins3-node1.
      {{"--instance-id", "ins1"}, Listed({a_, b_, c_})},
      {{"--instance-id", "ins1", "--volume-name", "data"}, Listed({a_, b_})},
      {{"--instance-id", "ins2", "--volume-name", "logs"}, Listed({c_})},
      {{"--instance-id", "ins2", "--volume-name", "data"}, "{\n\t\"volumes\": null\n}\n"},
      {{"--instance-id", "nobody"}, "{\n\t\"volumes\": null\n}\n"},
      // the daemon's node list names the node; it gives no status text
      {{"--hostName", "host1"}, Listed({a_, c_, d_}), {listed}},
      // an offline node's records, as the store holds them
      {{"--hostName", "host2"}, Listed({b_}), {listed, all}},
      {{"--hostName", "unknown-host"}, "{\n\t\"volumes\": null\n}\n", {listed, all}},
  };
  daemon_.AddNode("node2", "host2", false);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The model keeps the requests of earlier cases, so this count marks where the node lists of
    // the present case begin.
    const std::size_t lists_before = daemon_.Requests("GET", "/v1/node/list").size();
    RunResult r = run_.Run(args);
    // The message reads args[0] and args[1], so a case added to the table needs at least two
    // arguments.
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lists;
    auto seen = daemon_.Requests("GET", "/v1/node/list");
    for (std::size_t i = lists_before; i < seen.size(); ++i) lists.push_back(seen[i].body);
    EXPECT_EQ(lists, c.lists) << c.args[0] << " " << c.args[1];
  }
  // The body is the same for each case and carries no instance, volume or host name, so the tool
  // itself picks the matching records out of the full list.
  for (const auto& q : daemon_.Requests("GET", "/v1/volumes/list")) EXPECT_EQ(q.body, R"({"localnode":false})");
}

TEST_F(VolumeListTest, ListFailures) {
  // Without --hostName an instance id is required, even if a volume name is given. With it,
  // neither of the other two options may appear.
  const std::string opt = "parameter option error, hostname should not be used with instanceID or volumeName";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "volume list failed.get instanceID from parameter failed"},
      {{"--volume-name", "data"}, "volume list failed.get instanceID from parameter failed"},
      {{"--hostName", "host1", "--volume-name", "data"}, "volume list failed." + opt},
      {{"--hostName", "host1", "--instance-id", "ins1"}, "volume list failed." + opt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_.Run(args);
    // A failure is reported as JSON on standard output with status 1, and standard error stays
    // empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failed(c.want));
    EXPECT_EQ(r.err, "");
  }
  // Ids that do not decode on any volume spoil every listing by instance.
  auto bad = d_;
  // The record belongs to ins3, yet it breaks a listing for ins1: the filter has to decode the ids
  // of a record before it can tell whose it is.
  bad.Metadata["instance-id"] = "{";
  daemon_.Put(bad);
  RunResult r = run_.Run({"volume", "list", "--instance-id", "ins1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume list failed.unexpected end of JSON input"));
  r = run_.Run({"volume", "inspect", "--instance-id", "ins1", "--volume-name", "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume inspect failed.unexpected end of JSON input"));
  // A node list that cannot be had fails the listing by host name: no empty
  // list that would read as a node without volumes.
  daemon_.SetHook([](const SeenRequest& q) -> std::optional<HookReply> {
    // Returning nullopt leaves the request to the model's normal handling, so the volume list
    // still works and just the node list fails.
    if (q.target != "/v1/node/list") return std::nullopt;
    return HookReply{503, "[etcd]  rpc error: code = 14 desc = unavailable"};
  });
  r = run_.Run({"volume", "list", "--hostName", "host1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume list failed.error response from server, [etcd]  rpc error: code = 14 desc = "
                          "unavailable"));
  // So does the list of every registered node, asked for a host name that
  // the daemon's own list does not have.
  daemon_.SetHook([](const SeenRequest& q) -> std::optional<HookReply> {
    // The body is compared too, so the first lookup is answered normally. host2 was not added to
    // the model in this test, so the tool goes on to the second list, which fails.
    if (q.target != "/v1/node/list" || q.body != R"({"listtype":"all"})") return std::nullopt;
    return HookReply{503, "[etcd]  rpc error: code = 14 desc = unavailable"};
  });
  r = run_.Run({"volume", "list", "--hostName", "host2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume list failed.error response from server, [etcd]  rpc error: code = 14 desc = "
                          "unavailable"));
  // The daemon's failure reaches the record.
  daemon_.SetHook([](const SeenRequest&) -> std::optional<HookReply> { return HookReply{500, "boom"}; });
  // The record with broken ids is still stored, but the message is the daemon's: a failed request
  // ends the command before ids are decoded.
  r = run_.Run({"volume", "list", "--instance-id", "ins1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume list failed.error response from server, boom"));
}

TEST_F(VolumeListTest, InspectOutputsAndFailures) {
  RunResult r = run_.Run({"volume", "inspect", "--instance-id", "ins1", "--volume-name", "data"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Inspected({a_, b_}));
  // The comparison above uses the command's own response type and would not notice a renamed JSON
  // key. These literal lines pin the keys and the depth of the tabs.
  EXPECT_NE(r.out.find("\t\t\t\"device\": \"/dev/mapper/pool1-x\",\n"), std::string::npos) << r.out;
  // an empty map from the daemon prints back empty
  EXPECT_NE(r.out.find("\t\t\t\"mountpoint\": {},\n"), std::string::npos) << r.out;
  auto inspects = daemon_.Requests("GET", "/v1/volumes");
  // Asserted because inspects[0] is read next. Two requests are due, one each for a_ and b_; c_
  // also lists ins1 but has another volume name.
  ASSERT_EQ(inspects.size(), 2u);
  EXPECT_EQ(inspects[0].body, R"({"volumename":"mirot-data-ins1-node1","localnode":false})");

  r = run_.Run({"volume", "inspect", "--instance-id", "ins1", "--volume-name", "none"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n\t\"volumes\": null\n}\n");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--volume-name", "data"}, "volume inspect failed.get instanceID from parameter failed"},
      {{"--instance-id", "ins1"}, "volume inspect failed.get volume-name from parameter failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"volume", "inspect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run_.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failed(c.want));
  }
  // The second volume's inspect fails: only the failure is printed.
  daemon_.SetHook([](const SeenRequest& q) -> std::optional<HookReply> {
    // Both inspections use the same target, so the body tells them apart: a_ is answered normally
    // and b_, whose name ends in node2, gets the 400.
    if (q.target == "/v1/volumes" && q.body.find("node2") != std::string::npos)
      return HookReply{400, "volume not exist"};
    return std::nullopt;
  });
  r = run_.Run({"volume", "inspect", "--instance-id", "ins1", "--volume-name", "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("volume inspect failed.error response from server, volume not exist"));
}

}  // namespace
