/*
 * Renders a change as one line of text by visiting the variant with one lambda per alternative.
 */
#include "fs/fs_change.hpp"

#include <fmt/format.h>

namespace tandrel::fs {

namespace {

// Inherits the call operators of all the lambdas given, so that overload resolution picks the one
// matching the argument's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string describe(const FsChange& change) {
  // Each alternative needs a lambda here: adding a type to FsChange without one fails to compile.
  return std::visit(Overload{
                        [](const Modified& c) { return "Modified " + c.path.string(); },
                        [](const Created& c) { return "Created " + c.path.string(); },
                        [](const Deleted& c) { return "Deleted " + c.path.string(); },
                        [](const Renamed& c) {
                          return fmt::format("Renamed {} -> {}", c.from.string(), c.to.string());
                        },
                        [](const DirCreated& c) { return "DirCreated " + c.path.string(); },
                        [](const DirDeleted& c) { return "DirDeleted " + c.path.string(); },
                        [](const DirRenamed& c) {
                          return fmt::format("DirRenamed {} -> {}", c.from.string(), c.to.string());
                        },
                        [](const Rescan& c) {
                          // The second branch is made a std::string explicitly so that the
                          // lambda's return type is a string, like the others'.
                          return c.error ? "Rescan (" + c.error->display() + ")"
                                         : std::string("Rescan (queue overflow)");
                        },
                    },
                    change);
}

}  // namespace tandrel::fs
