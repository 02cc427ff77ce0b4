#pragma once
// Facts about the host the program runs on: whether it runs in a container, and how large and how
// full the volume holding a path is. Every function is safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::sysinfo {

// The container the program runs in, from BREVANE_CONTAINER trimmed and lower-cased: empty, "0",
// "no", "off" or "false" give the empty text (no container); "1", "on", "yes" or "true" give
// "container"; any other value is the container's name ("docker").
std::string Container();

// A container name as people read it: "Docker", "Podman", "Kubernetes"; nothing for the generic
// "container"; any other name unchanged.
std::string ContainerLabel(std::string_view container);

struct DiskSpace {
  uint64_t total = 0;  // size of the volume
  uint64_t free = 0;   // bytes this process may still use (quotas and reserved blocks excluded)
};

// The volume that holds path, which must exist; the operating system's error otherwise.
base::Result<DiskSpace> DiskUsage(const std::string& path);

}  // namespace brevane::sysinfo
