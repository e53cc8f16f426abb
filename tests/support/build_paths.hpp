// Where the tests find the source tree (seeds, scripts) and the built
// programs. Kept out of every other compile line, so those stay the same
// wherever the tree is checked out and a compiler cache serves them.
#pragma once

#include <string>

namespace tandrel::testing {

// The source tree's root, e.g. /work/main.
const std::string& source_dir();
// The build directory holding tandrel and devship.
const std::string& binary_dir();

// A built program by name: binary_dir()/name.
inline std::string built(const std::string& name) { return binary_dir() + "/" + name; }
// The sample notebooks the simulated ship is seeded with.
inline std::string sample_seed() { return source_dir() + "/tools/devship/seeds/sample.json"; }

}  // namespace tandrel::testing
