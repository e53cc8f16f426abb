/*
 * Builds the kind text that the watcher logs for a raw event. An empty detail name means there is
 * nothing to show, so a plain event prints without parentheses.
 */
#include "fs/notifier.hpp"

namespace tandrel::fs {

namespace {

const char* kind_name(RawKind kind) {
  switch (kind) {
    case RawKind::Create:
      return "Create";
    case RawKind::Modify:
      return "Modify";
    case RawKind::Remove:
      return "Remove";
    case RawKind::Other:
      return "Other";
  }
  return "Other";
}

const char* detail_name(RawDetail detail) {
  switch (detail) {
    case RawDetail::None:
      return "";
    case RawDetail::Data:
      return "Data";
    case RawDetail::Metadata:
      return "Metadata";
    case RawDetail::RenameFrom:
      return "RenameFrom";
    case RawDetail::RenameTo:
      return "RenameTo";
    case RawDetail::RenameBoth:
      return "RenameBoth";
  }
  return "";
}

}  // namespace

std::string describe_kind(const RawEvent& event) {
  std::string out = kind_name(event.kind);
  std::string detail = detail_name(event.detail);
  // An unknown is_dir counts as not a directory. A directory with no detail gives "Create(Dir)",
  // one renamed away "Modify(RenameFrom,Dir)".
  if (event.is_dir.value_or(false)) detail += detail.empty() ? "Dir" : ",Dir";
  if (!detail.empty()) out += "(" + detail + ")";
  return out;
}

}  // namespace tandrel::fs
