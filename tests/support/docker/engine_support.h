// What the container-engine fixtures (dockerd, podman) share: the busybox
// image's file tree and the processes an engine left in its directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dockertest {

// Processes whose command line names dir: what an engine started there (its
// containerd, the containers' shims or podman's conmon), left after the
// engine or its client ended.
std::vector<pid_t> ProcessesOf(const std::string& dir);

// Writes the tar of a small image into dir (a file tree made there): the
// machine's busybox with its shell and a few tools; its path. A failure fails
// the test (check HasFatalFailure()).
std::string MakeBusyboxTar(const std::string& dir);

}  // namespace dockertest
