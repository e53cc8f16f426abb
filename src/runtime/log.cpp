/*
 * Creates and configures the program's named spdlog loggers, which share one sink. The directives,
 * the sink and the journal flag sit in one registry behind a mutex: a logger takes its settings
 * from there when first asked for, and a later change of filter or stream is stored there and also
 * pushed to the loggers that already exist. Filter text becomes a list of directives, from which
 * each logger's level is chosen by name. Formatting turns every message into one line, with a
 * prefix that depends on whether the stream is the journal's.
 */
#include "runtime/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "text/shown.hpp"

namespace tandrel::log {
namespace {

// Strips spaces and tabs only. The result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case does not matter, but only these six words count: "WARN" parses, "warning" does not.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A prefix must end at a "::" boundary: "tandrel" matches "tandrel" and "tandrel::control", but
// not "tandrels".
bool matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The default filter is a constant known to parse.
std::vector<Directive> default_directives() {
  return parse_filter(kDefaultFilter)
      .value_or(std::vector<Directive>{{"tandrel", spdlog::level::info}});
}

// "<3>" for an error, and so on: the priority prefix the journal reads.
class SyslogPriority final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Debug and trace keep this digit through the default case.
    char digit = '7';
    switch (msg.level) {
      case spdlog::level::critical:
        digit = '2';
        break;
      case spdlog::level::err:
        digit = '3';
        break;
      case spdlog::level::warn:
        digit = '4';
        break;
      case spdlog::level::info:
        digit = '6';
        break;
      default:
        break;
    }
    // There is no terminating zero, so sizeof is exactly the three bytes to append.
    const char prefix[] = {'<', digit, '>'};
    dest.append(prefix, prefix + sizeof prefix);
  }
  // spdlog clones formatters when handing them to sinks, custom flags included. This one has no
  // state, so a new object is an equal copy.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<SyslogPriority>();
  }
};

// A message carries titles, paths and the ship's own words: whatever they
// hold, it is written as one printable line of bounded length.
constexpr std::size_t kMaxMessage = 16 * 1024;

class OneLineMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // The payload is a view that need not end in a zero, so its size goes along.
    const std::string line =
        text::one_line(std::string_view(msg.payload.data(), msg.payload.size()), kMaxMessage);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<OneLineMessage>();
  }
};

std::unique_ptr<spdlog::formatter> formatter(bool journal) {
  auto out = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Flags must be added before set_pattern, which looks them up while compiling the pattern.
  out->add_flag<OneLineMessage>('~');
  if (journal) {
    // A warning from tandrel::control starts "<4>warning tandrel::control: ".
    out->add_flag<SyslogPriority>('*').set_pattern("%*%l %n: %~");
  } else {
    out->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %~");
  }
  return out;
}

// The logger registry: the one piece of process-wide mutable state.
struct Registry {
  // Guards the three fields below. It is taken before spdlog's own registry lock in install,
  // write_to and get alike; keep that order.
  std::mutex mutex;
  std::vector<Directive> directives = default_directives();
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  bool journal = is_journal_stream(STDOUT_FILENO);
};

Registry& registry() {
  // Built on first use, so loggers can be asked for during static initialisation.
  static Registry r;
  return r;
}

void relevel(spdlog::logger& logger, const std::vector<Directive>& directives) {
  logger.set_level(level_for(directives, logger.name()));
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // Without the npos test, npos + 1 would wrap to 0 and the last part would be parsed again
    // without end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts are allowed, so "warn,,tandrel=debug" gives two directives; a filter of nothing
    // but commas fails at the end.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level for everything, or a target shown at every level.
      if (auto level = parse_level(part)) {
        // An empty target matches everything but is the shortest prefix, so any named match
        // overrides it.
        out.push_back({"", *level});
      } else if (part.find_first_of(" =") == std::string_view::npos) {
        out.push_back({std::string(part), spdlog::level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    // One bad part rejects the whole filter: "=info", "tandrel=loud" and "a=b=info", whose level
    // would read "b=info".
    if (target.empty() || !level) return std::nullopt;
    out.push_back({std::string(target), *level});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // The longest prefix wins, and >= lets the later of two equal ones win. With
    // "tandrel=info,tandrel::control=debug,tandrel=warn", tandrel::control gets debug and
    // tandrel::runtime gets warn.
    if (matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

void install(std::string_view filter) {
  auto directives = parse_filter(filter).value_or(default_directives());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = std::move(directives);
  // Done under the lock, so a logger being created in another thread is either already registered
  // and re-levelled here, or reads the new directives.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { relevel(*l, r.directives); });
}

bool install_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  // Checked here because install falls back to the default without a word. A variable set to
  // nothing is invalid too, and differs from an unset one.
  if (value && !parse_filter(value)) {
    // The logger cannot report on its own filter; say it once, out of the data's way.
    std::fprintf(stderr, "%s=\"%s\" is not a valid log filter; using %s\n", kFilterVariable, value,
                 std::string(kDefaultFilter).c_str());
    install(kDefaultFilter);
    return false;
  }
  install(value ? std::string_view(value) : kDefaultFilter);
  return true;
}

bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  struct stat info {};
  // The variable is inherited even when the output has been redirected, so the descriptor's own
  // device and inode must agree with it.
  if (::fstat(fd, &info) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = '\0';
  // The extra %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x"
  // converts three and is refused.
  if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

void write_to(Stream stream) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (stream == Stream::Stderr) {
    r.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    r.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  r.journal = is_journal_stream(stream == Stream::Stderr ? STDERR_FILENO : STDOUT_FILENO);
  // The new sink gets its format before any logger can write to it.
  r.sink->set_formatter(formatter(r.journal));
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    // Only the shared sink is swapped; sinks a test added stay.
    for (auto& sink : l->sinks()) {
      // Sinks are recognised by type, and sinks() returns a reference, so the assignment changes
      // the logger itself.
      if (std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(sink) ||
          std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(sink)) {
        sink = r.sink;
      }
    }
  });
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  // Held from lookup to registration; otherwise two threads could both create the logger, and
  // spdlog throws on registering a name twice.
  std::lock_guard lock(r.mutex);
  const std::string name(target);
  // The reference outlives the local pointer because spdlog's registry holds the logger as well.
  if (auto existing = spdlog::get(name)) return *existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sink);
  // This sets the format on the shared sink, so it must be the one that write_to chose, which the
  // stored journal flag ensures.
  logger->set_formatter(formatter(r.journal));
  relevel(*logger, r.directives);
  // Trace is the lowest level, so every line logged is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return *logger;
}

}  // namespace tandrel::log
