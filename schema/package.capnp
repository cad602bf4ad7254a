# Wire layout of an application package and of a profile report.
#
# Both are one Cap'n Proto message in the standard unpacked stream framing. Fields are
# declared in the order that gives the positions the format is defined by: data fields
# in increasing byte offset, pointer fields in increasing index. Reordering or adding a
# field changes the file format; tests pin the offsets that matter by looking at bytes.
#
# No List(Void) and no struct without fields anywhere: an element of size zero would
# let a small message claim a huge traversal.

@0xd8e08ed6f2d3edb1;

$import "/capnp/c++.capnp".namespace("qor_package::wire");

# Root of a package (2 data words, 12 pointers). The four header fields exist on the wire
# only: formatVersion 5, target "qor21", tileMemoryBase 0x4c000, tileMemorySize 0x9c000.
struct Application {
  formatVersion @0 :UInt32;          # byte 0
  compilerVersion @1 :Text;          # pointer 0
  target @2 :Text;                   # pointer 1
  tileMemoryBase @3 :UInt32;         # byte 4
  tileMemorySize @4 :UInt32;         # byte 8
  tiles @5 :List(TileImage);         # pointer 2
  inputs @6 :List(Binding);          # pointer 3
  outputs @7 :List(Binding);         # pointer 4
  weights @8 :List(Binding);         # pointer 5
  hostExchange @9 :HostExchange;     # pointer 6
  entryPoints @10 :List(EntryPoint); # pointer 7
  deviceConfigWrites @11 :List(DeviceConfigWrite); # pointer 8
  profileTiles @12 :List(TileProfilePlan);         # pointer 9
  debugSymbols @13 :List(DebugSymbol);             # pointer 10
  debugRegions @14 :List(DebugRegion);             # pointer 11
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryPoint @1 :UInt32;
  commandAddress @2 :UInt32;
  diagnosticAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  data @2 :Data;
  flags @3 :UInt32;
}

struct Binding {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  tileAddress @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachOrder @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

# invocations has default 1, so the wire word is the value XOR 1.
struct HostCall {
  command @0 :UInt32;
  phases @1 :UInt32;
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct EntryPoint {
  command @0 :UInt32;
  externalSyncs @1 :UInt32;
  name @2 :Text;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

struct TileProfilePlan {
  physicalTile @0 :UInt32;
  steps @1 :List(ProfileStep);
}

enum ProfileStepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

enum ProfileExchangeActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  kind @3 :ProfileStepKind;          # byte 12
  exchangeEventCycles @4 :UInt32;    # byte 16
  operation @5 :Text;
  kernel @6 :Text;
  metadata @7 :List(ProfileMetadata);
  exchangeActivities @8 :List(ProfileExchangeActivity);
}

struct ProfileMetadata {
  name @0 :Text;
  value @1 :Text;
}

struct ProfileExchangeActivity {
  kind @0 :ProfileExchangeActivityKind;  # byte 0
  startCycle @1 :UInt32;                 # byte 4
  endCycle @2 :UInt32;                   # byte 8
}

struct DebugSymbol {
  address @0 :UInt32;
  name @1 :Text;
}

struct DebugRegion {
  physicalTile @0 :UInt32;
  address @1 :UInt32;
  size @2 :UInt32;
  name @3 :Text;
}

# Root of a profile report (2 data words, 1 pointer). schemaVersion is written as 5;
# readers accept 1 to 5, all with this layout.
struct ProfileReport {
  schemaVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  startCycle @0 :UInt32;
  endCycle @1 :UInt32;
  step @2 :ProfileStep;              # a struct pointer, not a list
}
