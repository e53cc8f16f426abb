#include "sync/store/text_merge.hpp"

#include <git2.h>

#include <array>
#include <optional>
#include <utility>

#include "text/utf8.hpp"

namespace tandrel::sync {

namespace {

// libgit2's global set-up, once per process on first use (a function-local
// static is initialised once even when threads race to it). It is never shut
// down: setting the library up from scratch takes milliseconds, more than a
// merge, so an init/shutdown pair around each merge would dominate its cost,
// and a shutdown at exit could pull the library from under a thread still
// merging. git_libgit2_init is reference-counted, so other users are unaffected.
bool libgit2_ready() {
  static const bool ready = git_libgit2_init() > 0;
  return ready;
}

enum class Endings { None, Lf, Crlf, Mixed };

Endings endings_of(std::string_view text) {
  bool lf = false;
  bool crlf = false;
  for (std::size_t pos = text.find('\n'); pos != std::string_view::npos;
       pos = text.find('\n', pos + 1)) {
    (pos > 0 && text[pos - 1] == '\r' ? crlf : lf) = true;
  }
  if (lf && crlf) return Endings::Mixed;
  if (crlf) return Endings::Crlf;
  return lf ? Endings::Lf : Endings::None;
}

// Whether the texts with line breaks all use one and the same ending. git
// merges lines with their endings as they are, so texts that differ would
// give a text that mixes them.
bool one_line_ending(const MergeInput& in) {
  Endings common = Endings::None;
  for (const std::string_view text : {in.base, in.local, in.ship}) {
    const Endings e = endings_of(text);
    if (e == Endings::Mixed) return false;
    if (e == Endings::None) continue;
    if (common != Endings::None && e != common) return false;
    common = e;
  }
  return true;
}

std::optional<MergeRefusal> check_input(std::string_view text, MergeRefusal::Side side) {
  if (text.find('\0') != std::string_view::npos) {
    return MergeRefusal{.kind = MergeRefusal::Kind::NulByte, .side = side};
  }
  if (!text::utf8::is_valid(text)) {
    return MergeRefusal{.kind = MergeRefusal::Kind::InvalidUtf8, .side = side};
  }
  return std::nullopt;
}

TextMerge merged(std::string_view text) {
  return {.outcome = MergeOutcome::Merged, .text = std::string(text)};
}

TextMerge refused(MergeRefusal why) {
  return {.outcome = MergeOutcome::Refused, .refusal = std::move(why)};
}

TextMerge library_failure(std::string_view what) {
  const git_error* e = git_error_last();
  std::string detail{what};
  if (e != nullptr && e->message != nullptr) detail += std::string(": ") + e->message;
  return refused({.kind = MergeRefusal::Kind::Library, .detail = std::move(detail)});
}

git_merge_file_input file_input(std::string_view text) {
  git_merge_file_input in = GIT_MERGE_FILE_INPUT_INIT;
  in.ptr = text.data();
  in.size = text.size();
  return in;
}

// Frees the result however the merge ends.
struct MergeResult {
  git_merge_file_result r{};
  MergeResult() = default;
  MergeResult(const MergeResult&) = delete;
  MergeResult& operator=(const MergeResult&) = delete;
  ~MergeResult() { git_merge_file_result_free(&r); }
};

}  // namespace

std::string MergeRefusal::display() const {
  static constexpr std::array<const char*, 3> kSides = {"base", "local", "ship"};
  const std::string which = kSides.at(static_cast<std::size_t>(side));
  switch (kind) {
    case Kind::InvalidUtf8:
      return "the " + which + " text is not valid UTF-8";
    case Kind::NulByte:
      return "the " + which + " text holds a NUL byte";
    case Kind::LineEndings:
      return "the texts do not share one line ending (LF or CRLF)";
    case Kind::Library:
      return "libgit2 could not merge the texts: " + detail;
  }
  return {};
}

TextMerge merge_texts(const MergeInput& input) {
  using Side = MergeRefusal::Side;
  for (const auto& [text, side] :
       {std::pair{input.base, Side::Base}, std::pair{input.local, Side::Local},
        std::pair{input.ship, Side::Ship}}) {
    if (auto why = check_input(text, side)) return refused(std::move(*why));
  }

  if (input.local == input.ship || input.ship == input.base) return merged(input.local);
  if (input.local == input.base) return merged(input.ship);

  if (!one_line_ending(input)) return refused({.kind = MergeRefusal::Kind::LineEndings});

  if (!libgit2_ready()) return library_failure("libgit2 did not start");

  const git_merge_file_input base = file_input(input.base);
  const git_merge_file_input local = file_input(input.local);
  const git_merge_file_input ship = file_input(input.ship);
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  // Overlapping regions are reported, never resolved for one side.
  options.favor = GIT_MERGE_FILE_FAVOR_NORMAL;

  MergeResult result;
  if (git_merge_file(&result.r, &base, &local, &ship, &options) < 0) {
    return library_failure("git_merge_file failed");
  }
  if (result.r.automergeable == 0) return {.outcome = MergeOutcome::Overlap};
  if (result.r.ptr == nullptr) return merged({});
  return merged({result.r.ptr, result.r.len});
}

}  // namespace tandrel::sync
