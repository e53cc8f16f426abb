/*
 * Generates and checks ship names and session tokens. Names are built from two tables of
 * three-letter syllables: a random byte picks an entry when generating, and a linear search finds
 * it when checking. Tokens are 128 random bits written in base 32 with dots between groups of five
 * digits. Both generators draw their bytes from OpenSSL through random_bytes.
 */
#include "names.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace devship {
namespace {

constexpr std::string_view kPrefixes =
    "dozmarbinwansamlitsighidfidlissogdirwacsabwissibrigsoldopmodfoglidhopdardorlorhodfolrintogsilm"
    "ir"
    "holpaslacrovlivdalsatlibtabhanticpidtorbolfosdotlosdilforpilramtirwintadbicdifrocwidbisdasmidl"
    "op"
    "rilnardapmolsanlocnovsitnidtipsicropwitnatpanminritpodmottamtolsavposnapnopsomfinfonbanmorwors"
    "ip"
    "ronnorbotwicsocwatdolmagpicdavbidbaltimtasmalligsivtagpadsaldivdactansidfabtarmonranniswolmisp"
    "al"
    "lasdismaprabtobrollatlonnodnavfignomnibpagsopralbilhaddocridmocpacravripfaltodtiltinhapmicfanp"
    "at"
    "taclabmogsimsonpinlomrictapfirhasbosbatpochactidhavsaplindibhosdabbitbarracparloddosbortochilm"
    "ac"
    "tomdigfilfasmithobharmighinradmashalraglagfadtopmophabnilnosmilfopfamdatnoldinhatnacrisfotribh"
    "oc"
    "nimlarfitwalrapsarnalmoslandondanladdovrivbacpollaptalpitnambonrostonfodponsovnocsorlavmatmipf"
    "ip";

constexpr std::string_view kSuffixes =
    "zodnecbudwessevpersutletfulpensytdurwepserwylsunrypsyxdyrnuphebpeglupdepdysputlughecryttyvsydn"
    "ex"
    "lunmeplutseppesdelsulpedtemledtulmetwenbynhexfebpyldulhetmevruttylwydtepbesdexsefwycburdernepp"
    "ur"
    "rysrebdennutsubpetrulsynregtydsupsemwynrecmegnetsecmulnymtevwebsummutnyxrextebfushepbenmuswyxs"
    "ym"
    "selrucdecwexsyrwetdylmynmesdetbetbeltuxtugmyrpelsyptermebsetdutdegtexsurfeltudnuxruxrenwytnubm"
    "ed"
    "lytdusnebrumtynseglyxpunresredfunrevrefmectedrusbexlebduxrynnumpyxrygryxfeptyrtustyclegnemferm"
    "er"
    "tenlusnussyltecmexpubrymtucfyllepdebbermughuttunbylsudpemdevlurdefbusbeprunmelpexdytbyttyplevm"
    "yl"
    "wedducfurfexnulluclennerlexrupnedlecrydlydfenwelnydhusrelrudneshesfetdesretdunlernyrsebhulryll"
    "udr"
    "emlysfynwerrycsugnysnyllyndyndemluxfedsedbecmunlyrtesmudnytbyrsenwegfyrmurtelreptegpecnelnevfe"
    "s";

// 256 syllables of three letters each: a byte of 255 gives offset 765, the last entry, so no byte
// can index past the end. A dropped or doubled letter in a table fails the build here.
static_assert(kPrefixes.size() == 768 && kSuffixes.size() == 768);

bool in_table(std::string_view table, std::string_view syllable) {
  // Steps by whole entries, so letters that straddle two neighbouring syllables don't match.
  for (std::size_t i = 0; i < table.size(); i += 3)
    if (table.substr(i, 3) == syllable) return true;
  return false;
}

// "prefix+suffix" (6 letters).
bool is_word(std::string_view w) {
  return w.size() == 6 && in_table(kPrefixes, w.substr(0, 3)) && in_table(kSuffixes, w.substr(3));
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // RAND_bytes reports success as 1; anything else throws, so a name or token is never made from
  // the zero-filled buffer.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return out;
}

}  // namespace

bool is_patp(std::string_view name) {
  // A three-letter name is a lone suffix syllable, such as "zod".
  if (name.size() == 3) return in_table(kSuffixes, name);
  // Up to eight 6-letter words; "--" separates the halves of a comet.
  std::size_t words = 0;
  std::size_t pos = 0;
  // `pos` may equal the size after a trailing "-"; substr then yields an empty piece and the name
  // is refused, as is an empty name.
  while (pos <= name.size()) {
    if (name.substr(pos, 6).size() < 6 || !is_word(name.substr(pos, 6))) return false;
    ++words;
    pos += 6;
    if (pos == name.size()) break;
    if (name[pos] != '-') return false;
    ++pos;
    if (pos < name.size() && name[pos] == '-') {
      // A double dash is accepted only after the fourth word.
      if (words != 4) return false;
      ++pos;
    }
  }
  return words == 1 || words == 2 || words == 4 || words == 8;
}

std::string random_guest_name() {
  auto bytes = random_bytes(16);
  std::string out = "~";
  for (std::size_t i = 0; i < 16; i += 2) {
    // `i` counts bytes, two to a word, so 8 is the gap after the fourth word, where is_patp
    // accepts "--".
    if (i == 8)
      out += "--";
    else if (i > 0)
      out += '-';
    out += kPrefixes.substr(bytes[i] * 3u, 3);
    out += kSuffixes.substr(bytes[i + 1] * 3u, 3);
  }
  return out;
}

std::string random_token() {
  static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuv";
  auto bytes = random_bytes(16);
  // 128 bits as base-32 digits, most significant first, without leading zeros.
  std::string raw;
  unsigned __int128 value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  // Runs at least once, so a value of zero still gives the digit "0". A full 128-bit value takes
  // 26 digits, the top one carrying only three bits.
  do {
    raw.insert(raw.begin(), digits[static_cast<std::size_t>(value & 31)]);
    value >>= 5;
  } while (value != 0);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Groups are counted from the right, so the short one comes first: 26 digits become one digit
    // and then five groups of five.
    if (i > 0 && (raw.size() - i) % 5 == 0) out += '.';
    out += raw[i];
  }
  return "0v" + out;
}

bool is_uv(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 2) != "0v") return false;
  std::string_view rest = text.substr(2);
  // Leading group 1..5 digits, then groups of exactly 5.
  std::size_t first = rest.find('.');
  // Without a dot the whole text is the leading group, so more than five digits in a row are
  // refused.
  std::size_t lead = first == std::string_view::npos ? rest.size() : first;
  if (lead == 0 || lead > 5) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
    if (i < lead) {
      if (!digit) return false;
      continue;
    }
    // After the leading group the text repeats in sixes, a dot and five digits. "3.j2062" has lead
    // 1 and six characters left, so it passes.
    std::size_t k = (i - lead) % 6;
    if (k == 0 ? c != '.' : !digit) return false;
  }
  // Refuses an incomplete last group, such as "3.j20" or a trailing dot.
  return (rest.size() - lead) % 6 == 0;
}

}  // namespace devship
