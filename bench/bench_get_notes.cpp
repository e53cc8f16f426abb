// Reading a generated notebook (10,000 notes unless given) through get_notes
// (the answer parsed into records as it streams in) and stream_notes (each
// record handed over and let go) against fetching the same URL with a bare
// libcurl transfer to memory. Prints throughput and the ratios; asserts
// nothing about time.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <devship/ship.hpp>

#include "urbit/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A bare transfer: one easy handle, its own cookie engine, body into a string.
struct PlainCurl {
  CURL* easy = curl_easy_init();
  std::string body;
  explicit PlainCurl(const std::string& base, const std::string& code) {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const std::string login = base + "/~/login";
    const std::string form = "password=" + code;
    curl_easy_setopt(easy, CURLOPT_URL, login.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  ~PlainCurl() { curl_easy_cleanup(easy); }
  size_t get(const std::string& url) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_perform(easy);
    return body.size();
  }
};

template <class F>
double best_seconds(int rounds, F f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t notes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const int rounds = 5;
  devship::Options options;
  options.generate = notes;
  devship::Ship ship(options);

  tandrel::urbit::UrbitClient client(ship.url());
  if (auto ok = client.login(ship.code()); !ok) {
    fmt::print(stderr, "{}\n", ok.error().display());
    return 1;
  }
  auto notebooks = client.get_notebooks();
  if (!notebooks || notebooks->empty()) {
    fmt::print(stderr, "no generated notebook\n");
    return 1;
  }
  // The notebook holding the most notes.
  std::string flag;
  size_t most = 0;
  for (const auto& e : *notebooks) {
    const size_t n = ship.notes_json(e.flag()).size();
    if (n >= most) most = n, flag = e.flag();
  }
  const std::string url = ship.url() + "/~/scry/notes/v0/notes/" + flag + ".json";

  PlainCurl plain(ship.url(), ship.code());
  const size_t bytes = plain.get(url);
  const double t_plain = best_seconds(rounds, [&] { plain.get(url); });

  const double t_http = best_seconds(rounds, [&] {
    auto r = client.client()->perform(tandrel::urbit::HttpRequest{.url = url});
    if (!r || r->body.size() != bytes) std::exit(1);
  });

  size_t records = 0;
  const double t_client = best_seconds(rounds, [&] {
    auto result = client.get_notes(flag);
    if (!result) {
      fmt::print(stderr, "{}\n", result.error().display());
      std::exit(1);
    }
    records = result->size();
  });

  // As the first sync reads it: each note handed over and let go.
  const double t_stream = best_seconds(rounds, [&] {
    size_t seen = 0;
    auto result = client.stream_notes(flag, [&](tandrel::urbit::Note&&) {
      ++seen;
      return true;
    });
    if (!result || seen != records) std::exit(1);
  });

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("notebook {}: {} notes, {:.1f} MB answer (best of {})\n", flag, records, mb, rounds);
  fmt::print("plain curl transfer  : {:8.1f} ms  {:7.1f} MB/s\n", t_plain * 1e3, mb / t_plain);
  fmt::print("HttpClient transfer  : {:8.1f} ms  {:7.1f} MB/s\n", t_http * 1e3, mb / t_http);
  fmt::print("get_notes (records)  : {:8.1f} ms  {:7.1f} MB/s\n", t_client * 1e3, mb / t_client);
  fmt::print("stream_notes         : {:8.1f} ms  {:7.1f} MB/s\n", t_stream * 1e3, mb / t_stream);
  fmt::print("ratio get_notes / plain transfer: {:.2f}x\n", t_client / t_plain);
  fmt::print("ratio stream_notes / plain transfer: {:.2f}x\n", t_stream / t_plain);
  return 0;
}
