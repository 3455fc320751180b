// The LVM command layer on a fake host: the failure table, the command line
// of every LVM call, and the faults of single commands. Needs no root, no
// devices and no LVM.
#include "pkg/backends/localstorage/lvm_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "util/env.h"
#include "util/exec.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;
using core::ErrorKind;

// Two lines of error text that, together with exit status 5, stand for stale metadata. The tests
// below reuse it wherever a sync is expected, and also where one must not follow.
const char kVgMissing[] = "  Volume group \"vg1\" not found\n  Cannot process volume group vg1\n";
// Names the group as kVgMissing does but does not say that it was not found, so status 5 with this
// text stays kUnknown and asks for no sync.
const char kNoSpace[] = "  Volume group \"vg1\" has insufficient free space (20 extents): 2560 required.\n";

// A fresh metadata-sync queue for the test, gone at its end.
class QueueScope {
 public:
  // Installs the same shared queue that the member keeps, so a test can read what the code under
  // test sends to the global manager.
  QueueScope() : queue_(std::make_shared<LVMMsgManager>()) { SetLVMMsgManager(queue_); }
  // Clears the global manager so that messages queued in this test cannot be counted by a later
  // one. The member still holds its own reference while this body runs.
  ~QueueScope() { ResetLVMMsgManagerForTest(); }
  LVMMsgManager& operator*() { return *queue_; }
  LVMMsgManager* operator->() { return queue_.get(); }

 private:
  std::shared_ptr<LVMMsgManager> queue_;
};

// Calls the classifier directly, with no host. Both inputs matter: the missing-LV text gives
// kNotFound with status 5 but kUnknown with 4 or 6, while status 3 gives kInvalid even with empty
// output.
TEST(LvmFailureTable, ExitStatusAndErrorOutputGiveTheKind) {
  struct Case {
    const char* name;
    // -1 stands for a run ended by a signal, which has no exit status of its own.
    int exit_code;
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {"lv missing", 5, "  Failed to find logical volume \"vg1/lv1\"\n", ErrorKind::kNotFound},
      {"lv exists", 5, "  Logical Volume \"lv1\" already exists in volume group \"vg1\"\n", ErrorKind::kExists},
      {"file system in use", 5, "  Logical volume vg1/lv1 contains a filesystem in use.\n", ErrorKind::kConflict},
      {"group missing: stale metadata", 5, kVgMissing, ErrorKind::kUnavailable},
      {"no metadata area", 5, "  No metadata areas to write to\n", ErrorKind::kUnavailable},
      {"bad command line", 3, "  Invalid argument for --addtag: bad tag\n  Error during parsing of command line.\n",
       ErrorKind::kInvalid},
      {"bad command line, any text", 3, "", ErrorKind::kInvalid},
      // a missing LV names its group too; it is still a missing LV
      {"lv missing beside a group text", 5, "  Failed to find logical volume \"vg1/lv1\"\n" + std::string(kVgMissing),
       ErrorKind::kNotFound},
      {"lv not in the group (lower-case group)", 5, "  Logical volume lv1 not found in volume group vg1.\n",
       ErrorKind::kUnknown},
      {"no free space", 5, kNoSpace, ErrorKind::kUnknown},
      {"other failure", 5, "  No device found for /dev/x.\n", ErrorKind::kUnknown},
      // the texts count only with LVM's failure status
      {"lv missing, status 4", 4, "  Failed to find logical volume \"vg1/lv1\"\n", ErrorKind::kUnknown},
      {"lv missing, status 6", 6, "  Failed to find logical volume \"vg1/lv1\"\n", ErrorKind::kUnknown},
      {"group missing, killed", -1, kVgMissing, ErrorKind::kUnknown},
      {"ended well", 0, kVgMissing, ErrorKind::kUnknown},
      {"status 2", 2, "", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, since all rows share this one assertion.
    EXPECT_EQ(ClassifyLvmFailure(c.exit_code, c.err), c.kind) << c.name;
  }
}

// A failed run keeps its number and output and gives util::Execute's text,
// byte for byte; the kind rides beside it, not in the error.
TEST(LvmFailureTable, RunKeepsExitStatusAndTheErrorText) {
  struct Case {
    const char* name;
    // What the fake lvs returns. The same fields are compared with the result afterwards, so the
    // expected status, outputs and time-out flag are not written twice.
    util::CommandResult answer;
    // The whole expected message. It quotes the error output with its leading blanks and newline.
    // In the status 7 row the standard output "partial" does not appear in it.
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"lv missing", FakeHost::Exit(5, "", "  Failed to find logical volume \"vg1/lv1\"\n"),
       "Failed to execute: lvs [-o lv_tags --noheading /dev/vg1/lv1], error exit status 5, output:   Failed to "
       "find logical volume \"vg1/lv1\"\n",
       ErrorKind::kNotFound},
      {"stale", FakeHost::Exit(5, "", kVgMissing),
       "Failed to execute: lvs [-o lv_tags --noheading /dev/vg1/lv1], error exit status 5, output: " +
           std::string(kVgMissing),
       ErrorKind::kUnavailable},
      {"other status with output", FakeHost::Exit(7, "partial\n", "  env fault\n"),
       "Failed to execute: lvs [-o lv_tags --noheading /dev/vg1/lv1], error exit status 7, output:   env fault\n",
       ErrorKind::kUnknown},
      {"killed", FakeHost::TimedOut(),
       "Failed to execute: lvs [-o lv_tags --noheading /dev/vg1/lv1], error signal: killed, output: ",
       ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    // A new host for each row, so no answer carries over. It is declared before the scope and
    // therefore outlives it.
    FakeHost host;
    host.On("lvs", c.answer);
    util::ScopedEnv scope(&host);
    LvmResult r = RunLvm(lvmcmd::LvTags("/dev/vg1/lv1"));
    // Stops the test here, as the checks below make sense only for a failed run.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error.message(), c.text) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
    // The error itself stays kUnknown even where r.kind is kNotFound or kUnavailable. A caller
    // that needs the kind must read it from the result, or attach it to its own error as
    // LVMlvCreate does.
    EXPECT_EQ(r.error.kind(), ErrorKind::kUnknown) << c.name;
    // For the killed row this compares with the status the fake reports, and the next line with
    // its time-out flag, so a signal is not mistaken for an ordinary exit.
    EXPECT_EQ(r.exit_code, c.answer.exit_code) << c.name;
    EXPECT_EQ(r.timed_out, c.answer.timed_out) << c.name;
    EXPECT_EQ(r.out, c.answer.out) << c.name;
    EXPECT_EQ(r.err_output, c.answer.err) << c.name;
    // the same text as the package's own runner gives
    auto same = util::Execute("lvs", {"-o", "lv_tags", "--noheading", "/dev/vg1/lv1"}, 600);
    EXPECT_EQ(same.err().message(), c.text) << c.name;
  }
  // The success path: status 0 with text on the error output is still a success, so a warning from
  // LVM must not turn a good answer into a failure.
  FakeHost host;
  host.On("lvs", FakeHost::Exit(0, "  t1,t2\n", "  a warning\n"));
  util::ScopedEnv scope(&host);
  LvmResult r = RunLvm(lvmcmd::LvTags("/dev/vg1/lv1"));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exit_code, 0);
  // kUnknown is also the kind of a successful run, so the kind alone cannot tell success from an
  // unclassified failure; ok() has to be asked first.
  EXPECT_EQ(r.kind, ErrorKind::kUnknown);
  // The output comes back untrimmed. Removing the blanks and splitting the tags is left to the
  // callers.
  EXPECT_EQ(r.out, "  t1,t2\n");
}

// Every LVM call of the backend with the command line it runs and its
// time-out: LVM2 commands run with kLvmTimeout, the file-system and block
// tools without one.
TEST(LvmCommandLines, EveryCallRunsItsExactCommandLine) {
  using std::chrono::milliseconds;
  // A time-out of zero means that the run has no limit.
  const milliseconds lvm = kLvmTimeout, none{0};
  struct Case {
    const char* name;
    // Results are ignored on purpose: the rows check what is run, not what is returned.
    std::function<void()> call;
    // The expected runs in order, program name first. Most rows hold one run, but
    // QueryVolumeGroupsToCache needs eight, with the three scans ahead of the queries that read
    // their outcome.
    std::vector<Argv> want;
    // The limit for the LVM commands of the row; a row made of lsblk alone uses none.
    milliseconds timeout;
  } cases[] = {
      {"PvCreate",
       [] { PvCreate(" /dev/a  /dev/b\t/dev/c "); },
       {{"pvcreate", "-y", "--metadatasize", "16m", "/dev/a", "/dev/b", "/dev/c"}},
       lvm},
      {"PvscanCache", [] { PvscanCache("/dev/a /dev/b"); }, {{"pvscan", "--cache", "/dev/a", "/dev/b"}}, lvm},
      {"PvRemove",
       [] {
         PvRemove({"/dev/a", "/dev/b"});
       },
       {{"pvremove", "/dev/a", "/dev/b"}},
       lvm},
      {"QueryPhysicalVolumes", [] { QueryPhysicalVolumes(); }, {{"pvscan", "-u"}}, lvm},
      {"LVMvgCreate",
       [] { LVMvgCreate("vg1", "/dev/a /dev/b", ""); },
       {{"vgcreate", "-y", "vg1", "/dev/a", "/dev/b"}},
       lvm},
      {"LVMvgCreate with tag",
       [] { LVMvgCreate("vg1", "/dev/a", "QUARN.vg1+/="); },
       {{"vgcreate", "-y", "vg1", "/dev/a", "--addtag", "QUARN.vg1+/="}},
       lvm},
      {"LVMvgExtend: one argument",
       [] { LVMvgExtend("vg1", "/dev/a /dev/b"); },
       {{"vgextend", "vg1", "/dev/a /dev/b"}},
       lvm},
      {"LVMvgReduce", [] { LVMvgReduce("vg1", "/dev/a /dev/b"); }, {{"vgreduce", "vg1", "/dev/a", "/dev/b"}}, lvm},
      {"LVMvgRemove", [] { LVMvgRemove("vg1"); }, {{"vgremove", "vg1"}}, lvm},
      {"GetVgTotalSize",
       [] { GetVgTotalSize("vg1"); },
       {{"vgs", "vg1", "--o", "vg_size", "--noheading", "--units", "m"}},
       lvm},
      {"GetVgFreeSize",
       [] { GetVgFreeSize("vg1"); },
       {{"vgs", "vg1", "--o", "vg_free", "--noheading", "--units", "m"}},
       lvm},
      {"GetVgTotalAndFreeSize",
       [] { GetVgTotalAndFreeSize("vg1"); },
       {{"vgs", "vg1", "-o", "vg_size,vg_free", "--noheading", "--units", "m"}},
       lvm},
      {"LVMvgChangeTag",
       [] { LVMvgChangeTag("vg1", "old", "new"); },
       {{"vgchange", "vg1", "--deltag", "old", "--addtag", "new"}},
       lvm},
      {"LVMvgChangeTag without old tag",
       [] { LVMvgChangeTag("vg1", "", "new"); },
       {{"vgchange", "vg1", "--addtag", "new"}},
       lvm},
      {"queryVolumeGroups",
       [] { queryVolumeGroups(); },
       {{"vgs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"}},
       lvm},
      {"lvmQuery with extra",
       [] { lvmQuery("lvs", "lv_name", {"vg1"}); },
       {{"lvs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "lv_name", "--separator", ";",
         "vg1"}},
       lvm},
      {"QueryVolumeGroupsToCache: rescans first",
       [] { QueryVolumeGroupsToCache(); },
       {{"vgscan"},
        {"pvscan"},
        {"lvscan"},
        {"vgs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"},
        {"pvscan", "-u"},
        {"lvs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"},
        {"lsblk", "-o", "NAME,FSTYPE", "-p", "-l", "--noheading"},
        {"lvs", "-o", "lv_name,lv_tags", "--noheading"}},
       lvm},
      {"LVMlvCreate",
       [] { LVMlvCreate("vg1", "lv1", "10GB", 0, ""); },
       {{"lvcreate", "-L", "10gb", "vg1", "-n", "lv1", "--wipesignatures", "n"}},
       lvm},
      {"LVMlvCreate with tag and stripes",
       [] { LVMlvCreate("vg1", "lv1", "64m", 2, "T"); },
       {{"lvcreate", "-L", "64m", "vg1", "-n", "lv1", "--addtag", "T", "--wipesignatures", "n", "-i", "2"}},
       lvm},
      {"LVMlvRemove", [] { LVMlvRemove("vg1", "lv-a"); }, {{"lvremove", "--force", "/dev/vg1/lv-a"}}, lvm},
      {"LvKernelMajorMinor",
       [] { LvKernelMajorMinor("/dev/mapper/vg1-lv1"); },
       {{"lvs", "-o", "lv_kernel_major,lv_kernel_minor", "--noheading", "/dev/mapper/vg1-lv1"}},
       lvm},
      {"LogicalVolumeExist",
       [] { LogicalVolumeExist("/dev/vg1/lv1"); },
       {{"lvs", "/dev/vg1/lv1", "-o", "lv_name", "--noheading"}},
       lvm},
      {"LvmQueryLvTag", [] { LvmQueryLvTag(); }, {{"lvs", "-o", "lv_name,lv_tags", "--noheading"}}, lvm},
      {"LvAddTag", [] { LvAddTag("vg1", "lv1", "t1"); }, {{"lvchange", "/dev/vg1/lv1", "--addtag", "t1"}}, lvm},
      {"lvmQueryFsSystem",
       [] { lvmQueryFsSystem(); },
       {{"lsblk", "-o", "NAME,FSTYPE", "-p", "-l", "--noheading"}},
       none},
  };
  // The rows also fix how arguments are shaped. PvCreate splits its device list at blanks and
  // tabs, so " /dev/a  /dev/b\t/dev/c " gives three arguments, while LVMvgExtend passes "/dev/a
  // /dev/b" as one. LVMlvCreate lowers "10GB" to "10gb", leaves out "-i" for 0 stripes and adds
  // "-i 2" for 2. An empty tag drops its option altogether instead of passing an empty value.
  for (const auto& c : cases) {
    FakeHost host;
    // Any program answers with status 0 and no output, so a call made of several runs gets through
    // to its last one.
    host.OnOthers(FakeHost::Exit(0));
    util::ScopedEnv scope(&host);
    c.call();
    // Compares whole lists, so an extra run, a missing one or a changed order fails as much as a
    // wrong argument.
    EXPECT_EQ(host.Calls(), c.want) << c.name;
    for (const auto& cmd : host.Commands()) {
      // QueryVolumeGroupsToCache mixes both sorts: its lsblk run has no limit while the LVM runs
      // around it have one. The choice is therefore made per command and not per row.
      milliseconds want = cmd.name == "lsblk" ? none : c.timeout;
      EXPECT_EQ(cmd.timeout, want) << c.name << ": " << CommandText(cmd);
    }
  }
}

// The tags are read first and then removed in a single lvchange. The line "  t1,t2,QUARN.x==" is
// trimmed and split at the commas, giving three "--deltag" pairs. The "==" at the end must
// survive, or LVM would be asked to delete a tag that the LV does not carry.
TEST(LvmCommandLines, TagRemovalDeletesEveryListedTag) {
  FakeHost host;
  host.On("lvs", FakeHost::Exit(0, "  t1,t2,QUARN.x==\n"));
  host.On("lvchange", FakeHost::Exit(0));
  util::ScopedEnv scope(&host);
  // An error object converts to true when it holds a failure, so EXPECT_FALSE on a call that
  // returns one means that it succeeded.
  EXPECT_FALSE(LvRemoveTags("vg1", "lv1"));
  EXPECT_EQ(
      host.Calls(),
      (std::vector<Argv>{{"lvs", "-o", "lv_tags", "--noheading", "/dev/vg1/lv1"},
                         {"lvchange", "/dev/vg1/lv1", "--deltag", "t1", "--deltag", "t2", "--deltag", "QUARN.x=="}}));
}

// A grown LV whose device is not mounted gets its file system checked and
// grown; e2fsck's status 1 (corrected) goes on, any other failure stops.
TEST(LvmCommandLines, ExtendChecksAndGrowsAnUnmountedFileSystem) {
  struct Case {
    const char* name;
    // Exit status of e2fsck, the one value that decides how far the call gets.
    int fsck_exit;
    bool ok;
    bool resized;
  } cases[] = {{"clean", 0, true, true}, {"corrected", 1, true, true}, {"needs a hand", 4, false, false}};
  for (const auto& c : cases) {
    FakeHost host;
    // The table lists proc and nothing else, so the LV's device counts as unmounted and the check
    // and resize are reached.
    host.SetMountTable("proc /proc proc rw 0 0\n");
    for (const char* p : {"lvextend", "vgscan", "lvscan", "resize2fs"}) host.On(p, FakeHost::Exit(0));
    host.On("e2fsck", FakeHost::Exit(c.fsck_exit, "", "fsck says\n"));
    util::ScopedEnv scope(&host);
    // The LV name comes first and the group second, the reverse of LvAddTag and LVMlvRemove. The
    // bare size "64" reaches lvextend as "64m".
    auto out = ExtendLogicalVolume("lv1", "vg1", "64");
    EXPECT_EQ(out.ok(), c.ok) << c.name;
    // The LV grows and the scans run before the file system is touched: resize2fs can fill only
    // space that the device already has.
    std::vector<Argv> want = {
        {"lvextend", "-L", "64m", "/dev/vg1/lv1"}, {"vgscan"}, {"lvscan"}, {"e2fsck", "-f", "-p", "/dev/vg1/lv1"}};
    // Expected after statuses 0 and 1. With 4 the list ends at e2fsck, so a damaged file system is
    // not resized, though the LV itself has already grown.
    if (c.resized) want.push_back({"resize2fs", "/dev/vg1/lv1"});
    EXPECT_EQ(host.Calls(), want) << c.name;
    if (!c.ok) {
      // The runner's text is passed on without a prefix, naming the tool that stopped the call.
      EXPECT_EQ(out.err().message(),
                "Failed to execute: e2fsck [-f -p /dev/vg1/lv1], error exit status 4, output: fsck says\n");
    }
    for (const auto& cmd : host.Commands()) {
      // The two file-system tools run without a limit, as their work can take long on a large
      // volume; the lvextend and scan runs keep kLvmTimeout.
      bool tool = cmd.name == "e2fsck" || cmd.name == "resize2fs";
      EXPECT_EQ(cmd.timeout, tool ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kLvmTimeout))
          << CommandText(cmd);
    }
  }
}

// Unlike a bare RunLvm, LVMlvCreate puts the kind into the error it returns, so a caller can
// recognise an LV that already exists without reading the text.
TEST(LvmFaults, FailingLvCreate) {
  struct Case {
    const char* name;
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {"no space", kNoSpace, ErrorKind::kUnknown},
      {"exists", "  Logical Volume \"lv1\" already exists in volume group \"vg1\"\n", ErrorKind::kExists},
  };
  for (const auto& c : cases) {
    // Installed before the call, so that a sync request, if one were made, would land here and be
    // seen.
    QueueScope queue;
    FakeHost host;
    host.On("lvcreate", FakeHost::Exit(5, "", c.err));
    util::ScopedEnv scope(&host);
    auto out = LVMlvCreate("vg1", "lv1", "10GB", 0, "");
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(
        out.err().message(),
        "Failed to execute: lvcreate [-L 10gb vg1 -n lv1 --wipesignatures n], error exit status 5, output: " + c.err)
        << c.name;
    EXPECT_EQ(out.err().kind(), c.kind) << c.name;
    // The value beside a failure is the empty string.
    EXPECT_EQ(*out, "") << c.name;
    // Both texts name group vg1, yet neither says that it is missing, so no sync is asked for.
    EXPECT_TRUE(queue->QueuedMsgs().empty()) << c.name;
  }
}

TEST(LvmFaults, FilesystemInUseOnRemoveIsAConflict) {
  FakeHost host;
  host.On("lvremove", FakeHost::Exit(5, "", "  Logical volume vg1/lv1 contains a filesystem in use.\n"));
  util::ScopedEnv scope(&host);
  auto out = LVMlvRemove("vg1", "lv1");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsFilesystemInUse(out.err()));
  // Replaces the earlier answer, so the second removal fails in another way on the same host.
  host.On("lvremove", FakeHost::Exit(5, "", "  Failed to find logical volume \"vg1/lv1\"\n"));
  out = LVMlvRemove("vg1", "lv1");
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(IsFilesystemInUse(out.err()));
  // The classifier calls this text kNotFound, but the error from LVMlvRemove carries kUnknown.
  // Code that wants to treat a missing LV as removed cannot go by the kind of this error.
  EXPECT_EQ(out.err().kind(), ErrorKind::kUnknown);
}

// A missing LV is no error for the tag calls; a stale group is, and asks for a sync.
TEST(LvmFaults, TagCallsOnAMissingLvOrGroup) {
  QueueScope queue;
  FakeHost host;
  host.On("lvs", FakeHost::Exit(5, "", "  Failed to find logical volume \"vg1/lv1\"\n"));
  host.On("lvchange", FakeHost::Exit(5, "", "  Failed to find logical volume \"vg1/lv1\"\n"));
  util::ScopedEnv scope(&host);
  // The lookup of the tags already fails with the missing-LV text; the call ends without an error,
  // as there are no tags left to remove.
  EXPECT_FALSE(LvRemoveTags("vg1", "lv1"));
  EXPECT_FALSE(LvAddTag("vg1", "lv1", "t"));
  auto exists = LogicalVolumeExist("/dev/vg1/lv1");
  // A missing LV is a valid answer to the question, so the call succeeds and its value is false. A
  // failed call would mean that the answer is not known.
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(queue->QueuedMsgs().empty());
  // The same call now meets the stale-group text, so the result turns from success to an error
  // plus a queued message.
  host.On("lvchange", FakeHost::Exit(5, "", kVgMissing));
  core::Error err = LvAddTag("vg1", "lv1", "t");
  // The suffix follows the error output directly, after its newline. The detail part is empty
  // here.
  EXPECT_EQ(err.message(), "Failed to execute: lvchange [/dev/vg1/lv1 --addtag t], error exit status 5, output: " +
                               std::string(kVgMissing) + ", add tag detail: ");
  EXPECT_EQ(queue->QueuedMsgs().size(), 1u);
}

// A vgs that hangs is killed at the configured time-out; the query fails
// with the runner's text and asks for no sync.
TEST(LvmFaults, HangingVgsEndsAtItsTimeOut) {
  QueueScope queue;
  FakeHost host;
  // Filled by the handler through a reference, so it must live as long as the host can still run
  // vgs.
  std::vector<std::chrono::milliseconds> timeouts;
  // An answer given as a function sees the command, which lets the test record the limit passed
  // with each run.
  host.On("vgs", [&](const util::Command& cmd) {
    timeouts.push_back(cmd.timeout);
    return FakeHost::TimedOut();
  });
  util::ScopedEnv scope(&host);
  // Run directly first, to see the flag and the status that the wrappers below reduce to text.
  LvmResult r = RunLvm(lvmcmd::VgTotalAndFree("vg1"));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  // A killed run says nothing about the metadata, so it gets no kind of its own.
  EXPECT_EQ(r.kind, ErrorKind::kUnknown);
  auto sizes = GetVgTotalAndFreeSize("vg1");
  ASSERT_FALSE(sizes.ok());
  // Each wrapper puts its own words around the runner's text, and the two differ: "err:" has no
  // blank after it here but has one in GetVgTotalSize below.
  EXPECT_EQ(sizes.err().message(),
            "get free and total size of vg vg1 err:Failed to execute: vgs [vg1 -o vg_size,vg_free --noheading "
            "--units m], error signal: killed, output: , detail:");
  auto total = GetVgTotalSize("vg1");
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.err().message(),
            "get vg vg1 total size err: Failed to execute: vgs [vg1 --o vg_size --noheading --units m], error "
            "signal: killed, output: , detail info: ");
  // Three runs were made, one direct and two through the wrappers, and all of them carried the
  // same limit.
  EXPECT_EQ(timeouts, (std::vector<std::chrono::milliseconds>(3, kLvmTimeout)));
  // Pins the limit to 600 seconds, the number handed to util::Execute in the error-text test.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(kLvmTimeout).count(), 600);
  EXPECT_TRUE(queue->QueuedMsgs().empty());
}

// Stale metadata seen by several calls queues one sync message, served by one
// "vgscan --cache".
TEST(LvmFaults, StaleMetadataQueuesExactlyOneSync) {
  QueueScope queue;
  FakeHost host;
  // vgscan is left out of the failing programs because it is the command that serves the sync.
  for (const char* p : {"vgs", "lvs", "lvcreate", "lvremove", "lvchange"})
    host.On(p, FakeHost::Exit(5, "", kVgMissing));
  host.On("vgscan", FakeHost::Exit(0));
  util::ScopedEnv scope(&host);
  EXPECT_FALSE(GetVgTotalSize("vg1").ok());
  EXPECT_FALSE(GetVgFreeSize("vg1").ok());
  EXPECT_FALSE(GetVgTotalAndFreeSize("vg1").ok());
  EXPECT_FALSE(LVMlvCreate("vg1", "lv1", "8m", 0, "").ok());
  EXPECT_FALSE(LVMlvRemove("vg1", "lv1").ok());
  // This call returns just a map, so a failure looks the same as having no LVs; the queued message
  // is the one trace of it.
  EXPECT_TRUE(LvmQueryLvTag().empty());
  // With the group missing the LV's existence cannot be told, so this is an error and not the
  // plain false of a missing LV.
  EXPECT_FALSE(LogicalVolumeExist("/dev/vg1/lv1").ok());
  EXPECT_TRUE(LvRemoveTags("vg1", "lv1"));
  auto queued = queue->QueuedMsgs();
  // Eight failing calls, one message: a type already waiting is not queued again.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].MsgType, kLVMMetadataMsg);
  // One step of the queue loop, run by hand so that the test needs no thread and no waiting.
  queue->procLVMMsg();
  EXPECT_TRUE(queue->QueuedMsgs().empty());
  int syncs = 0;
  for (const auto& cmd : host.Commands()) {
    if (cmd.name != "vgscan") continue;
    ++syncs;
    // The arguments here leave out the program name, which the lists from Calls() have as their
    // first element.
    EXPECT_EQ(cmd.args, Argv{"--cache"});
    EXPECT_EQ(cmd.timeout, std::chrono::milliseconds(kLvmTimeout));
  }
  // One run in all: none of the failing calls scans by itself, and the step above scans once.
  EXPECT_EQ(syncs, 1);
}

// Failures that are not stale metadata ask for no sync; neither do the calls
// that never asked for one.
TEST(LvmFaults, OtherFailuresQueueNoSync) {
  QueueScope queue;
  FakeHost host;
  host.On("vgs", FakeHost::Exit(5, "", kNoSpace));
  host.On("lvcreate", FakeHost::Exit(5, "", "  Failed to find logical volume \"vg1/lv1\"\n"));
  // Removal and extension meet the stale-group text but queue nothing. The request is thus made by
  // the individual calls and not by the common runner, so a new call has to ask for a sync itself
  // if it wants one.
  host.On("vgremove", FakeHost::Exit(5, "", kVgMissing));
  host.On("lvextend", FakeHost::Exit(5, "", kVgMissing));
  util::ScopedEnv scope(&host);
  EXPECT_FALSE(GetVgTotalAndFreeSize("vg1").ok());
  EXPECT_FALSE(LVMlvCreate("vg1", "lv1", "8m", 0, "").ok());
  EXPECT_TRUE(LVMvgRemove("vg1"));
  EXPECT_FALSE(ExtendLogicalVolume("lv1", "vg1", "64").ok());
  // Covers all four failures at once, two by their text and two by the call that met them.
  EXPECT_TRUE(queue->QueuedMsgs().empty());
}

}  // namespace
}  // namespace localstorage
