// The JSON records of the service API, shared by the service client and the
// daemon's handlers: one definition of each record serves both sides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fmt.h"
#include "core/json.h"
#include "core/nilable_map.h"

namespace types {

// The text maps of the records: an absent map (null) and an empty one ({})
// are told apart both ways.
using TextMap = core::NilableMap<std::string>;

// ---- volumes ------------------------------------------------------------------

struct VolumeCreateRequest {
  std::string Name;
  std::string Backup;
  std::string Snapshot;
  // Needs its initializer: strings start empty by themselves, but a bool left out of the set-up
  // would hold an indeterminate value.
  bool Verbose = false;
  TextMap VolumeOpts;
  // The JSON keys come from this list, not from the member names: VolumeOpts travels as
  // "volumeopts". A key is part of the wire format, so changing one breaks a client and a daemon
  // that were not built together.
  QUARN_RECORD(VolumeCreateRequest, "types.VolumeCreateRequest", QUARN_FIELD(Name, "name"),
               QUARN_FIELD(Backup, "backup"), QUARN_FIELD(Snapshot, "snapshot"), QUARN_FIELD(Verbose, "verbose"),
               QUARN_FIELD(VolumeOpts, "volumeopts"));
};

// The three flags start false, so a sender that fills in only VolumeName asks for neither a
// recursive nor a forced delete.
struct VolumeDeleteRequest {
  std::string VolumeName;
  bool Recursive = false;
  bool Force = false;
  bool LocalNode = false;
  QUARN_RECORD(VolumeDeleteRequest, "types.VolumeDeleteRequest", QUARN_FIELD(VolumeName, "volumename"),
               QUARN_FIELD(Recursive, "recursive"), QUARN_FIELD(Force, "force"), QUARN_FIELD(LocalNode, "localnode"));
};

struct VolumeMountRequest {
  std::string Name;
  std::string MountPoint;
  std::string Device;
  std::string FsType;
  bool LocalMount = false;
  // Only "fstype" and "localMount" carry kOmitEmpty. With an empty FsType the key "fstype" is
  // missing, while an empty Device is still written as "device":"". A reader has to take a missing
  // key as the member's default.
  QUARN_RECORD(VolumeMountRequest, "types.VolumeMountRequest", QUARN_FIELD(Name, "name"),
               QUARN_FIELD(MountPoint, "mountpoint"), QUARN_FIELD(Device, "device"),
               QUARN_FIELD(FsType, "fstype", core::json::kOmitEmpty),
               QUARN_FIELD(LocalMount, "localMount", core::json::kOmitEmpty));
};

// Uses the same three keys as VolumeMountRequest for the members they share, the omitted
// "localMount" included, so the two are best changed together.
struct VolumeUmountRequest {
  std::string Name;
  std::string MountPoint;
  bool LocalMount = false;
  QUARN_RECORD(VolumeUmountRequest, "types.VolumeUmountRequest", QUARN_FIELD(Name, "name"),
               QUARN_FIELD(MountPoint, "mountpoint"), QUARN_FIELD(LocalMount, "localMount", core::json::kOmitEmpty));
};

// Has the same JSON shape as VolumeDetachRequest, a single "name", so a body alone does not tell
// which of the two is meant.
struct VolumeAttachRequest {
  std::string Name;
  QUARN_RECORD(VolumeAttachRequest, "types.VolumeAttachRequest", QUARN_FIELD(Name, "name"));
};

struct VolumeDetachRequest {
  std::string Name;
  QUARN_RECORD(VolumeDetachRequest, "types.VolumeDetachRequest", QUARN_FIELD(Name, "name"));
};

struct VolumeActionRequest {
  std::string VolumeName;
  // Plain text, not an enumeration: the record can hold any value, the empty one included.
  std::string ActionType;
  TextMap Opts;
  QUARN_RECORD(VolumeActionRequest, "types.VolumeActionRequest", QUARN_FIELD(VolumeName, "volumename"),
               QUARN_FIELD(ActionType, "actiontype"), QUARN_FIELD(Opts, "opts"));
};

struct VolumeUpdateRequest {
  std::string VolumeName;
  TextMap Opts;
  // The key here is "volumeName" with a capital N, while the delete, action and inspect requests
  // use "volumename". The benchmark's LargeUpdate writes "volumeName" and "opts" by hand, so a key
  // renamed here must be renamed there too.
  QUARN_RECORD(VolumeUpdateRequest, "types.VolumeUpdateRequest", QUARN_FIELD(VolumeName, "volumeName"),
               QUARN_FIELD(Opts, "opts"));
};

// Names its volume under "name", as the create and mount requests do, and not under "volumename".
struct VolumeResetRequest {
  std::string Name;
  bool IsGlobal = false;
  QUARN_RECORD(VolumeResetRequest, "types.VolumeResetRequest", QUARN_FIELD(Name, "name"),
               QUARN_FIELD(IsGlobal, "isGlobal"));
};

struct VolumeListRequest {
  bool LocalNode = false;
  QUARN_RECORD(VolumeListRequest, "types.VolumeListRequest", QUARN_FIELD(LocalNode, "localnode"));
};

struct VolumeInspectRequest {
  std::string VolumeName;
  bool LocalNode = false;
  QUARN_RECORD(VolumeInspectRequest, "types.VolumeInspectRequest", QUARN_FIELD(VolumeName, "volumename"),
               QUARN_FIELD(LocalNode, "localnode"));
};

struct VolumeInfo {
  std::string Name;
  std::string Drivername;
  // Travels as text, so comparing sizes needs parsing first: as strings, "9" sorts after "10".
  std::string Size;
  // The spelling of this member stays inside the program; the JSON key is "metadata", the same as
  // for VolumeResponse's Metadata.
  TextMap Metadate;
  QUARN_RECORD(VolumeInfo, "types.VolumeInfo", QUARN_FIELD(Name, "name"), QUARN_FIELD(Drivername, "driverName"),
               QUARN_FIELD(Size, "size"), QUARN_FIELD(Metadate, "metadata"));
};

struct ListVolumeResponse {
  // A vector has no absent state, so unlike a TextMap this member cannot tell a null list from an
  // empty one.
  std::vector<VolumeInfo> Volumes;
  QUARN_RECORD(ListVolumeResponse, "types.ListVolumeResponse", QUARN_FIELD(Volumes, "volumes"));
};

struct VolumeResponse {
  std::string UUID;
  std::string VolumeName;
  std::string DriverName;
  std::string Size;
  std::string Type;
  std::string FSType;
  std::string DrivePath;
  // A 64-bit count: a JSON reader that keeps numbers as doubles holds it exactly only up to 2^53.
  int64_t RefCount = 0;
  std::string InstanceName;
  // A map here, although VolumeMountRequest and VolumeUmountRequest use the same key "mountpoint"
  // for a single string; the two forms are not interchangeable.
  TextMap MountPoint;
  std::string CreatedTime;
  TextMap DriverInfo;
  TextMap Metadata;
  std::string NodeName;
  // The keys mix two styles, "driverName" beside "drivepath" and "nodename", so copy them from
  // this list when writing JSON by hand.
  QUARN_RECORD(VolumeResponse, "types.VolumeResponse", QUARN_FIELD(UUID, "uuid"), QUARN_FIELD(VolumeName, "volumeName"),
               QUARN_FIELD(DriverName, "driverName"), QUARN_FIELD(Size, "size"), QUARN_FIELD(Type, "type"),
               QUARN_FIELD(FSType, "fsType"), QUARN_FIELD(DrivePath, "drivepath"), QUARN_FIELD(RefCount, "refcount"),
               QUARN_FIELD(InstanceName, "instanceName"), QUARN_FIELD(MountPoint, "mountpoint"),
               QUARN_FIELD(CreatedTime, "createdTime"), QUARN_FIELD(DriverInfo, "driverInfo"),
               QUARN_FIELD(Metadata, "metadata"), QUARN_FIELD(NodeName, "nodename"));
};

// ---- resource pools ---------------------------------------------------------------

struct ResourcePoolRequest {
  std::string ResourcePoolName;
  TextMap Opts;
  // Requests name the pool "poolname"; ResourcePoolListInfo and ResourcePoolInspectResponse answer
  // with "resourcePoolName".
  QUARN_RECORD(ResourcePoolRequest, "types.ResourcePoolRequest", QUARN_FIELD(ResourcePoolName, "poolname"),
               QUARN_FIELD(Opts, "opts"));
};

struct ResourcePoolListRequest {
  std::string NodeName;
  bool LocalNode = false;
  QUARN_RECORD(ResourcePoolListRequest, "types.ResourcePoolListRequest", QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(LocalNode, "localnode"));
};

struct ResourcePoolListInfo {
  std::string ResPoolName;
  QUARN_RECORD(ResourcePoolListInfo, "types.ResourcePoolListInfo", QUARN_FIELD(ResPoolName, "resourcePoolName"));
};

// The field declares no key of its own, so its name is the key. An absent
// map is written as null, an empty one as {}.
struct ResourcePoolListResponse {
  // Test the optional before reading the map, since dereferencing an empty one is undefined. The
  // map iterates in key order, whatever the order of insertion.
  std::optional<std::map<std::string, std::vector<ResourcePoolListInfo>>> ResourcePools;
  QUARN_RECORD(ResourcePoolListResponse, "types.ResourcePoolListResponse", QUARN_FIELD(ResourcePools, "ResourcePools"));
};

// NodeName and LocalNode can both be set; the record itself gives neither precedence.
struct ResourcePoolInspectRequest {
  std::string ResourcePoolName;
  std::string NodeName;
  bool LocalNode = false;
  QUARN_RECORD(ResourcePoolInspectRequest, "types.ResourcePoolInspectRequest",
               QUARN_FIELD(ResourcePoolName, "poolname"), QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(LocalNode, "localnode"));
};

struct ResourcePoolInspectResponse {
  std::string ResourcePoolName;
  std::string NodeName;
  std::string DriveName;
  core::json::Value PrivateData;  // any JSON value; null when absent
  // PrivateData needs a key that differs from its name, because "private" is a C++ keyword and
  // cannot name a member.
  QUARN_RECORD(ResourcePoolInspectResponse, "types.ResourcePoolInspectResponse",
               QUARN_FIELD(ResourcePoolName, "resourcePoolName"), QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(DriveName, "drivername"), QUARN_FIELD(PrivateData, "private"));
};

// ---- nodes --------------------------------------------------------------------

struct Node {
  std::string NodeName;
  std::string NodeAliasName;
  std::string Address;
  std::string Status;
  std::string UUID;
  // The node's name is "nodeName" here but "nodename" in the requests that refer to a node.
  QUARN_RECORD(Node, "types.Node", QUARN_FIELD(NodeName, "nodeName"), QUARN_FIELD(NodeAliasName, "aliasName"),
               QUARN_FIELD(Address, "address"), QUARN_FIELD(Status, "status"), QUARN_FIELD(UUID, "uuid"));
};

struct NodeListRequest {
  std::string ListType;
  QUARN_RECORD(NodeListRequest, "types.NodeListRequest", QUARN_FIELD(ListType, "listtype"));
};

struct ListNodeResponse {
  std::vector<Node> Nodes;
  QUARN_RECORD(ListNodeResponse, "types.ListNodeResponse", QUARN_FIELD(Nodes, "nodes"));
};

struct NodeRemoveRequest {
  std::string NodeName;
  QUARN_RECORD(NodeRemoveRequest, "types.NodeRemoveRequest", QUARN_FIELD(NodeName, "nodename"));
};

// Same JSON shape as NodeRemoveRequest: one "nodename" and nothing else. A body sent to the wrong
// handler would therefore still decode.
struct NodeRenameRequest {
  std::string NodeName;
  QUARN_RECORD(NodeRenameRequest, "types.NodeRenameRequest", QUARN_FIELD(NodeName, "nodename"));
};

struct RegisterNode {
  std::string Name;
  bool Force = false;
  std::string Address;
  QUARN_RECORD(RegisterNode, "types.RegisterNode", QUARN_FIELD(Name, "name"), QUARN_FIELD(Force, "force"),
               QUARN_FIELD(Address, "address"));
};

// ---- maintenance ------------------------------------------------------------------

struct RestoreRequest {
  std::string NodeName;
  QUARN_RECORD(RestoreRequest, "types.RestoreRequest", QUARN_FIELD(NodeName, "nodename"));
};

struct HealthCheckRequest {
  std::string NodeName;
  TextMap Opts;
  QUARN_RECORD(HealthCheckRequest, "types.HealthCheckRequest", QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(Opts, "opts"));
};

struct HealthCheckResponse {
  // A number, unlike the text Status of Node. It starts at 0, so a response that was never filled
  // in looks the same as one that reports 0.
  int64_t Status = 0;
  QUARN_RECORD(HealthCheckResponse, "types.HealthCheckResponse", QUARN_FIELD(Status, "status"));
};

struct CleanUpRequest {
  std::string NodeName;
  bool Force = false;
  QUARN_RECORD(CleanUpRequest, "types.CleanUpRequest", QUARN_FIELD(NodeName, "nodename"), QUARN_FIELD(Force, "force"));
};

struct CleanUpResponse {
  // Starts false, so a response reads as true only after code has set it.
  bool Result = false;
  QUARN_RECORD(CleanUpResponse, "types.CleanUpResponse", QUARN_FIELD(Result, "result"));
};

struct ListHostNameResponse {
  std::vector<std::string> Hosts;
  QUARN_RECORD(ListHostNameResponse, "types.ListHostNameResponse", QUARN_FIELD(Hosts, "hosts"));
};

// ---- volume-plugin records ------------------------------------------------------------

struct PluginRequest {
  std::string Name;
  TextMap Opts;
  // The container engine's id of a plugin mount, which its unmount names
  // again; empty for a mount without one. Left out when empty.
  std::string ID;
  // A body without "id" leaves ID empty, so a reader cannot tell a missing id from "id":"".
  QUARN_RECORD(PluginRequest, "types.PluginRequest", QUARN_FIELD(Name, "name"), QUARN_FIELD(Opts, "opts"),
               QUARN_FIELD(ID, "id", core::json::kOmitEmpty));
};

struct PluginGetVolume {
  std::string Name;
  QUARN_RECORD(PluginGetVolume, "types.PluginGetVolume", QUARN_FIELD(Name, "name"));
};

struct PluginVolumeInfo {
  std::string Name;
  std::string Mountpoint;
  std::string CreatedAt;  // RFC 3339; empty when unknown (left out of the JSON)
  QUARN_RECORD(PluginVolumeInfo, "types.PluginVolumeInfo", QUARN_FIELD(Name, "name"),
               QUARN_FIELD(Mountpoint, "mountpoint"), QUARN_FIELD(CreatedAt, "createdAt", core::json::kOmitEmpty));
};

struct PluginGetVolumeResponse {
  std::optional<PluginVolumeInfo> Volume;  // absent: left out of the JSON
  std::string Err;
  // Err has no kOmitEmpty, so "err":"" is written even without an error. With no Volume and Err
  // "not found" the object holds the "err" key alone.
  QUARN_RECORD(PluginGetVolumeResponse, "types.PluginGetVolumeResponse",
               QUARN_FIELD(Volume, "volume", core::json::kOmitEmpty), QUARN_FIELD(Err, "err"));
};

struct PluginListVolumeResponse {
  // Not optional, unlike the single Volume above: having no volumes is expressed by an empty list,
  // and "volumes" is not marked to be left out.
  std::vector<PluginVolumeInfo> Volumes;
  std::string Err;
  QUARN_RECORD(PluginListVolumeResponse, "types.PluginListVolumeResponse", QUARN_FIELD(Volumes, "volumes"),
               QUARN_FIELD(Err, "err"));
};

// ---- errors -------------------------------------------------------------------

struct ErrorResponse {
  // PrintErrorResponse fills the record by position, as rec{message}, so this has to stay the
  // first member.
  std::string Error;
  QUARN_RECORD(ErrorResponse, "types.ErrorResponse", QUARN_FIELD(Error, "error"));
};

// A format that is a literal of the program; outside text cannot become one.
class LiteralFormat {
 public:
  // Being consteval, the constructor must run at compile time, so a buffer filled at run time does
  // not compile as a format. N counts the closing zero byte: "%s" has N = 3 and gives a view of 2
  // characters. The implicit conversion lets callers pass the literal directly to ResponseError.
  template <std::size_t N>
  consteval LiteralFormat(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  // Owns nothing and points into the literal, which lives as long as the program, so copies of the
  // object stay valid.
  std::string_view text_;
};

// Writes the error record as tab-indented JSON and a line break on standard output.
void PrintErrorResponse(const std::string& message);

// Formats the message, puts it into an ErrorResponse and prints that record
// (PrintErrorResponse). Outside text goes in as an argument: ResponseError("%s", text).
template <class... A>
void ResponseError(LiteralFormat format, const A&... args) {
  // Formatting happens once, here; the result is passed on as data and not as a format.
  // ResponseError("%s", "50%d") therefore reports the text 50%d unchanged.
  PrintErrorResponse(core::Sprintf(format.text(), args...));
}

}  // namespace types
