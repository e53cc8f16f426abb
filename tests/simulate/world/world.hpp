// One deterministic world in one process: the notes agent of one ship, a
// number of devices (each a sync directory on an in-memory disk behind the
// fault-injecting disk, its records, its store of kept texts and its sync
// loop, driven step by step as the engine's own code wires them) and the
// network between them, on one manual clock. Nothing runs on its own: a run
// is a list of steps, and each step is one choice (a user's save on a
// device, another member's action on the ship, which delivery goes next, a
// timer, a fault). A step's numbers are read against the world as it is
// then (the n-th file there, modulo how many there are), so any sub-list of
// a run's steps is a run too: that is what lets a failure shrink.
//
// After every step the run checks that no text is lost (every text a writer
// wrote and nobody saw and replaced is in a note, a file, a conflict copy
// or a store of kept texts), that no device deleted on the ship while its
// notebook directory or sync directory was gone, that no two records name
// one file and that nothing was written outside a sync directory. At the
// end it brings the world to rest (every delivery made, every timer run,
// each device's periodic look at the ship and its directory) and checks
// that every device equals the ship, no record names a missing file, no two
// ship notes hold one text, and that every device still syncs.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::sim {

enum class Kind {
  // a user on a device
  Edit,       // a: file, b: save pattern, c: line
  Continue,   // the next system call of a save in progress
  Create,     // a: directory, b: name, c: save pattern
  Rename,     // a: file, b: name
  Move,       // a: file, b: directory
  Delete,     // a: file
  RemoveDir,  // a: directory below the notebook's
  RenameDir,  // a: directory, b: name
  MakeDir,    // a: directory, b: name
  RemoveNotebook,
  // another member, on the ship
  ShipUpdate,        // a: note, b: line
  ShipCreate,        // a: folder, b: title
  ShipRename,        // a: note, b: title
  ShipDelete,        // a: note
  ShipMove,          // a: note, b: folder
  ShipRenameFolder,  // a: folder, b: name
  ShipCreateFolder,  // a: parent, b: name
  ShipDeleteFolder,  // a: folder
  // deliveries and time
  DeliverShip,  // dev: among the devices with news waiting
  DeliverFs,    // dev: likewise; a % 4 == 0: the notification comes twice
  Overflow,     // the watcher's queue overflows: what waits is lost, a rescan asked
  Tick,         // a: how far the clock moves
  Idle,         // the loop finds its queues empty
  // faults
  LoseAnswer,  // the device's next poke is done, its answer lost
  RefusePoke,  // the device's next poke never reaches the ship
  RacePoke,    // another member acts (a, b as ShipUpdate/ShipRename) right before the next poke
  FailRead,    // the device's next read of the ship fails
  Crash,       // a: disk operations until the process dies (a / 16 % 2: the write cut short)
  Restart,
  DropStream,
  Reconnect,
  Check,   // the periodic catch-up and comparison
  Decide,  // a % 2: confirm or turn down held deletions
};

struct Step {
  Kind kind = Kind::Tick;
  int dev = 0;
  std::uint32_t a = 0, b = 0, c = 0;
  bool operator==(const Step&) const = default;
};

// "edit 1 37 2 5": the kind's name, the device and the three numbers.
std::string encode(const Step& step);
std::optional<Step> decode(std::string_view line);

struct Options {
  int devices = 3;
  int steps = 200;
  // Which kinds of fault the generator draws (all on by default).
  bool watcher_faults = true;
  bool poke_faults = true;
  bool crashes = true;
  bool streams = true;
  bool engine_log = false;  // the engine's log on stderr (replays)
};

// The steps a seed makes; they do not depend on the world.
std::vector<Step> generate(std::uint64_t seed, const Options& options);

struct Outcome {
  std::optional<std::string> failure;  // what broke, and where
  std::vector<std::string> trace;      // each step as it was carried out, readable
  std::size_t steps = 0;               // steps carried out (the final drain not counted)
  bool during_steps = false;           // the failure came at a step, not at rest
};

// Runs `steps` on a fresh world of `options.devices` devices. `seed`
// chooses only what the steps leave open at the end (how held deletions
// are decided while the world comes to rest).
Outcome run(const std::vector<Step>& steps, const Options& options, std::uint64_t seed = 0);

// The shortest sub-list of `steps` found (delta debugging) that still fails
// the way `steps` fails (the same first word of its failure).
std::vector<Step> shrink(const std::vector<Step>& steps, const Options& options,
                         std::uint64_t seed = 0);

// A file of traces: "trace NAME devices=N seed=S", one encoded step per
// line, "end"; lines starting with '#' are comments.
struct Trace {
  std::string name;
  int devices = 3;
  std::uint64_t seed = 0;
  std::vector<Step> steps;
};
std::vector<Trace> read_traces(std::string_view text);
std::string write_trace(const Trace& trace);

}  // namespace tandrel::sim
