/*
 * Puts mistakes on the command line into words. unknown_command and unknown_option find a word
 * that is not known and ask nearest for a suggestion, which ranks the candidates by edit distance
 * and gives none when all are too far off. parse_words works on errors CLI11 has already raised:
 * it tells the kind by dynamic_cast, cuts names and values out of the error's English text, and
 * returns that text unchanged when no case can build a sentence. The marks it searches for
 * therefore have to match CLI11's wording.
 */
#include "main/cli/mistakes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tandrel::cli {

namespace {

// Edits between two words: a letter added, dropped or changed, or two
// neighbours swapped, each counting one; case does not count.
std::size_t edits(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // d[i][j] holds the edits between the first i bytes of `a` and the first j of `b`. Row 0 and
  // column 0 are the cost of adding or dropping everything, hence the extra row and column.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts once. For "stauts" and "status", at i = 5 and j = 5 the "ut"
      // and "tu" cross over, so the cell becomes d[3][3] + 1 = 1; without this step the result
      // would be 2. The tests on i and j keep the indexes from going below zero.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Everything after the first `mark`. The result is empty both when the mark is absent and when
// nothing follows it.
std::string after(std::string_view text, std::string_view mark) {
  const auto at = text.find(mark);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + mark.size()));
}

// Everything before the first `mark`, or empty when it is absent. parse_words takes an empty
// result as a sign that the text did not have the expected form.
std::string before(std::string_view text, std::string_view mark) {
  const auto at = text.find(mark);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

// CLI11 gives a positional neither long nor short names, which is how it is told apart here.
bool positional(const CLI::Option& opt) {
  return opt.get_lnames().empty() && opt.get_snames().empty();
}

// An option as the user knows it: a positional by what it is ("the note
// file"), an option by its name.
std::string known_as(const CLI::App* sub, const std::string& name) {
  if (!sub) return name;
  const CLI::Option* opt = sub->get_option_no_throw(name);
  if (!opt || !positional(*opt) || opt->get_description().empty()) return name;
  std::string said = opt->get_description();
  // Lowers the first letter only, so "The note file" can stand inside a sentence. The test for an
  // empty description above makes said[0] valid.
  said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  return said;
}

std::string command_of(const CLI::App* sub) {
  return sub ? fmt::format("tandrel {}", sub->get_name()) : std::string("tandrel");
}

}  // namespace

std::optional<std::string> nearest(std::string_view word, std::span<const std::string> choices) {
  // Near enough: one edit in a short word, two in a longer one.
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::optional<std::string> best;
  std::size_t best_edits = allowed + 1;
  for (const auto& choice : choices) {
    const std::size_t n = edits(word, choice);
    // The strict comparison lets the earlier choice win a tie. The length test drops a choice that
    // shares nothing with the word: "x" against "a" is one edit, within the limit, but that is the
    // whole choice.
    if (n < best_edits && n < choice.size()) {
      best = choice;
      best_edits = n;
    }
  }
  return best;
}

std::string unknown_command(std::string_view word, std::span<const std::string> names) {
  if (const auto near = nearest(word, names)) {
    return fmt::format("Unknown command {}; did you mean {}?", word, *near);
  }
  return fmt::format("Unknown command {}. The commands are {}", word, fmt::join(names, ", "));
}

std::optional<std::string> unknown_option(const CLI::App& sub, std::span<char* const> args) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : sub.get_options()) {
    if (opt->get_group().empty()) continue;  // hidden ones are not suggested
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // What follows a bare "--" is positional, so it cannot be an unknown option.
    if (arg == "--") break;
    // A lone "-" and anything like "-5" count as values, not options.
    if (arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) {
      continue;
    }
    // Cuts "--bogus=3" down to "--bogus"; with no "=" the whole argument is kept.
    const std::string name(arg.substr(0, arg.find('=')));
    // The lookup also finds hidden options, which were left out of `names`: they are accepted but
    // never suggested.
    if (const CLI::Option* opt = sub.get_option_no_throw(name)) {
      // Its value is the next argument, whatever it looks like.
      if (opt->get_type_size() > 0 && arg.find('=') == std::string_view::npos) ++i;
      continue;
    }
    std::string said = fmt::format("Unknown option {} for {}", name, sub.get_name());
    if (const auto near = nearest(name, names)) said += fmt::format("; did you mean {}?", *near);
    return said;
  }
  return std::nullopt;
}

std::string parse_words(const CLI::ParseError& error, const CLI::App* sub) {
  const std::string what = error.what();
  const std::string command = command_of(sub);
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    return fmt::format("{} does not take {}", command, after(what, ": "));
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error)) {
    // "Could not convert: --deleted = abc"
    const std::string given = after(what, "Could not convert: ");
    // In the example the name is "--deleted" and the value "abc", giving "--deleted takes a whole
    // number, not abc".
    const std::string name = before(given, " = ");
    if (!name.empty()) {
      return fmt::format("{} takes a whole number, not {}", name, after(given, " = "));
    }
    // An option hidden from --help has no name here.
    if (given.starts_with(" = ")) {
      return fmt::format("{} takes a whole number, not {}", command, after(given, " = "));
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // "--config: 1 required FILE missing"
    const std::string name = before(what, ": ");
    // Here the name is "--config" and the type "FILE", giving "--config needs a value: --config
    // FILE". If either piece is missing, the later cases are tried.
    const std::string type = before(after(what, " required "), " missing");
    if (!name.empty() && !type.empty())
      return fmt::format("{} needs a value: {} {}", name, name, type);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    // "path is required"
    const std::string name = before(what, " is required");
    if (!name.empty()) return fmt::format("{} needs {}", command, known_as(sub, name));
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
    // "path excludes --deleted"
    const std::string first = before(what, " excludes ");
    const std::string second = after(what, " excludes ");
    if (!first.empty()) {
      return fmt::format("{} takes {} or {}, not both", command, known_as(sub, first),
                         known_as(sub, second));
    }
  }
  if (dynamic_cast<const CLI::RequiresError*>(&error)) {
    // "--version requires path"
    const std::string first = before(what, " requires ");
    if (!first.empty()) {
      // The first name is shown as typed, the second through known_as, so a missing "path" of
      // restore reads "the note file".
      return fmt::format("{} with {} needs {} as well", command, first,
                         known_as(sub, after(what, " requires ")));
    }
  }
  return what;
}

}  // namespace tandrel::cli
