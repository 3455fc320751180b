// The volume plugin's second real client for the tests: Debian's podman,
// run as a process per command with a configuration of its own in a
// temporary directory (containers.conf and storage.conf through
// CONTAINERS_CONF and CONTAINERS_STORAGE_CONF: vfs storage with its own root
// and run root, its own temporary, lock and event files, cgroupfs, no
// network), the plugin named under [engine.volume_plugins], and one small
// image imported from a tar of busybox. Its containers go in a cgroup of
// their own. Everything it made (containers, conmon and the containers'
// processes, mounts below its directory, its cgroups) goes with it, also when
// a test fails part way.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quarnctl/tool_runner.h"
#include "support/temp_dir.h"

namespace dockertest {

inline constexpr const char* kPodman = "/usr/bin/podman";

// What podman gives a container when containers.conf says nothing: a limit
// of 1048576 open files and processes. A limit that podman cannot raise to
// that makes every container fail to start.
inline constexpr long kPodmanDefaultLimit = 1048576;

// The default_ulimits line of containers.conf for the limits podman's
// processes have: "" when its defaults fit, else each limit that does not
// fit set to what there is. open_files: the hard limit on open files;
// processes: the hard limit on processes (podman itself keeps it at most the
// kernel's pid_max).
std::string DefaultUlimits(long open_files, long processes);

class Podman {
 public:
  // Writes its configuration naming the plugin served on plugin_socket and
  // imports the image. A failure fails the test (check ok()).
  explicit Podman(const std::string& plugin_socket);
  ~Podman();
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;

  bool ok() const { return ok_; }
  // The plugin's name in podman's configuration.
  const std::string& plugin() const { return plugin_; }
  const std::string& image() const { return image_; }

  // Runs podman with args, for at most limit; one that takes longer is killed
  // (status 124 and a note in err).
  quarnctl_test::RunResult Run(const std::vector<std::string>& args,
                               std::chrono::seconds limit = std::chrono::seconds(300)) const;
  // `podman run --rm --network none` of the image: volume mounts (-v
  // arguments), then the shell command line run in the container.
  quarnctl_test::RunResult RunShell(const std::vector<std::string>& volumes, const std::string& command) const;
  // The events podman logged, for a failed test.
  std::string Log() const;

 private:
  void WriteConfig(const std::string& plugin_socket);
  void BuildImage();
  void RemoveCgroups() const;

  testsupport::TempDir dir_;
  std::string plugin_, image_ = "quarn-busybox:1";
  // below each cgroup hierarchy's root; unique to this fixture
  std::string cgroup_;
  bool ok_ = false;
};

}  // namespace dockertest
