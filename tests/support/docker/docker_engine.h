// A real container engine for the tests: Debian's dockerd, started in a
// temporary directory of its own (data root, exec root, socket, pid file)
// beside any other engine of the machine, with one small image built from
// busybox, and its command-line client run as a process. Volume plugins are
// made known to it through discovery files in /etc/docker/plugins, with names
// unique to this test process. Everything it made (containers, the engine's
// processes, the discovery files, mounts below its directory) goes with it, also
// when a test fails part way; the discovery files of test programs that were
// stopped before they could remove theirs go when the next engine starts.
//
// A plugin's daemon may stop and start again while the engine keeps running.
// The engine keeps every plugin it has talked to for its whole life and asks
// each of them about a volume name it does not know, waiting long for one
// that does not answer: a plugin whose daemon is gone for good slows every
// later such request. Hence one engine per test rather than per test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quarnctl/tool_runner.h"
#include "support/temp_dir.h"

namespace dockertest {

// The engine's client, always Debian's (another client may be first on PATH).
inline constexpr const char* kDockerClient = "/usr/bin/docker";
inline constexpr const char* kDockerd = "/usr/sbin/dockerd";
// Where the engine looks for the discovery files of volume plugins.
inline constexpr const char* kPluginDir = "/etc/docker/plugins";

// The discovery files the fixture writes are named
// "quarn-test-<pid>-<start>-<n>.json": the test program's pid and its start
// time (clock ticks after boot, field 22 of /proc/<pid>/stat), so that the
// file is known as a test's and it can be told whether its program still
// runs. A file whose program is gone names a socket nobody serves: the
// engine asks it about every volume name it does not know and waits long for
// each answer.
std::string DiscoveryFileName(pid_t pid, int n);
// Removes from dir the fixture's discovery files whose test program no
// longer runs (also when its pid now belongs to another program); a file of
// another name is never touched. Gives the names removed.
std::vector<std::string> RemoveDeadTestsDiscoveryFiles(const std::string& dir = kPluginDir);

class Engine {
 public:
  // Starts dockerd and waits until it answers, then builds the image. A
  // failure fails the test (check ok() or HasFatalFailure()).
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Whether the engine runs and the image is built.
  bool ok() const { return ok_; }
  // Kills dockerd and its containerd outright, as a crash of the engine;
  // the containers' processes and their shims stay.
  void Kill();
  // Starts dockerd again on its directories (after Kill); a failure fails
  // the test.
  void Restart();
  // Makes a volume plugin served on socket known to the engine; its name.
  std::string AddPlugin(const std::string& socket);

  // Runs the client with args against this engine, for at most limit; a
  // client that takes longer is killed (status 124 and a note in err).
  quarnctl_test::RunResult Docker(const std::vector<std::string>& args,
                                  std::chrono::seconds limit = std::chrono::seconds(300)) const;
  // `docker run --rm --network none` of the image: volume mounts (-v
  // arguments), then the shell command line run in the container.
  quarnctl_test::RunResult RunShell(const std::vector<std::string>& volumes, const std::string& command) const;

  // The image's name: busybox with its shell and a few tools.
  const std::string& image() const { return image_; }
  std::string host() const { return "unix://" + sock_; }
  // The engine's own log, for a failed test.
  std::string Log() const;

 private:
  void Start();
  void BuildImage();
  void RemoveContainers();
  void StopDaemon();

  testsupport::TempDir dir_;
  std::string sock_, log_, image_ = "quarn-busybox:1";
  pid_t pid_ = -1;
  bool up_ = false;                           // dockerd answers
  bool ok_ = false;                           // and the image is built
  std::vector<std::string> discovery_files_;  // <name>.json in the plugin directory
};

}  // namespace dockertest
