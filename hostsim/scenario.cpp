// SPDX-License-Identifier: MIT
#include "hostsim/scenario.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

// Turns line-oriented scenario text into a Scenario and produces the bytes of the files it offers.
// parse_scenario trims a line, splits off its keyword, finds it in kDirectives and calls the
// function listed there with the remaining text and its words. That function writes into the
// Scenario through a shared Reader and returns an empty string, or the reason the line is refused.
// The Reader also remembers which message takes "> " lines and which listing takes entries, so the
// order of lines matters. The first refused line ends the parse, and the caller's Scenario is
// replaced only after the last line has passed.
const char* const kDefaultScenario = R"(# The built-in scenario of hostsim.
dialect 1
dial connect
dial-delay 1500
page 20
bulletin MCI Mail bulletin: holiday rates apply from December 24 to January 2.
mail Jane Doe | Quarterly figures | Mon Dec 21, 1986  9:14 AM EST
> The quarterly figures are in. Sales rose by four percent over
> the last quarter; the details follow in the report I am sending
> by courier.
>
> Jane
mail Sam Lee | Lunch on Tuesday? | Mon Dec 21, 1986  4:40 PM EST
> Are you free for lunch on Tuesday? The usual place at noon.
fax Acme Fax Gateway | 40
forum GARDEN new 57 50
listing FILES 3
entry GARDEN.ZIP | 22-Dec-1986 13:05 | Garden planner, version 2
entry ROSES.TXT | 21-Dec-1986 18:30 | Growing roses in a cold climate
entry SEEDS.DAT | 20-Dec-1986 09:12 | Seed catalogue database
entry BULBS.TXT | 18-Dec-1986 11:00 | Spring bulbs: when to plant
entry TOOLS.TXT | 15-Dec-1986 08:45 | Caring for garden tools
entry COMPOST.TXT | 02-Dec-1986 17:20 | Making compost
entry PONDS.TXT | 28-Nov-1986 10:10 | Garden ponds
file GARDEN.ZIP size 3000
file ROSES.TXT size 900
unknown-user Nobody
)";

namespace {

// A carriage return is dropped at the end only, which lets text with CR LF line ends parse like
// text with plain LF.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Splits at '|' and trims each field.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    // A field is pushed even when it is empty, so the result has at least one element: "A |" gives
    // "A" and "", and empty text gives one empty field. Callers check the count before they index.
    out.push_back(trim(
        s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The whole string must be a decimal number within lo and hi, both included; "12x" fails because
// strtoll stops at the x. errno is cleared first because strtoll sets it on overflow but does not
// reset it on success. On failure `out` keeps its value.
bool to_number(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// What the directives of one scenario build on.
struct Reader {
  // Both references point at objects of parse_scenario's caller or its own locals, so a Reader
  // must not outlive that call.
  Scenario& s;
  const std::string& base_dir;
  MailMessage* open_message = nullptr;  // the body lines ("> ...") go here
  Listing* open_listing = nullptr;      // the entries go here
};

// A directive: its line's text after the keyword, and that text's words.
// The result is empty, or why the line is refused.
using Directive = std::string (*)(Reader& r, const std::string& rest,
                                  const std::vector<std::string>& w);

std::string dialect(Reader& r, const std::string&, const std::vector<std::string>& w) {
  int64_t n = 0;
  if (w.size() != 1 || !to_number(w[0], 1, 2, n)) return "dialect is 1 or 2";
  r.s.dialect = static_cast<int>(n);
  return "";
}

// Results are appended, so several dial lines add up to one sequence of attempts.
std::string dial(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (w.empty()) return "dial needs at least one result";
  for (const std::string& d : w) {
    if (d == "connect")
      r.s.dial.push_back(DialResult::connect);
    else if (d == "busy")
      r.s.dial.push_back(DialResult::busy);
    else if (d == "no-carrier")
      r.s.dial.push_back(DialResult::no_carrier);
    else if (d == "silent")
      r.s.dial.push_back(DialResult::silent);
    else
      return "dial results are connect, busy, no-carrier or silent";
  }
  return "";
}

std::string dial_delay(Reader& r, const std::string&, const std::vector<std::string>& w) {
  int64_t n = 0;
  if (w.size() != 1 || !to_number(w[0], 0, 120000, n)) return "dial-delay takes milliseconds";
  r.s.dial_delay_ms = static_cast<int32_t>(n);
  return "";
}

// The text is taken from `rest`, not from the words, so the spaces inside "CONNECT 2400" stay as
// written.
std::string connect(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  if (rest.empty()) return "connect needs the modem's connect text";
  r.s.connect_text = rest;
  return "";
}

// The line is split at white space, so neither the name nor the password can contain a blank here.
std::string login(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (w.size() != 2) return "login takes a user name and a password";
  r.s.user = w[0];
  r.s.password = w[1];
  return "";
}

std::string echo(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (!w.empty()) return "echo takes no argument";
  r.s.echo = true;
  return "";
}

std::string unknown_user(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  if (rest.empty()) return "unknown-user takes a recipient name";
  r.s.unknown_users.push_back(rest);
  return "";
}

std::string page(Reader& r, const std::string&, const std::vector<std::string>& w) {
  int64_t n = 0;
  if (w.size() != 1 || !to_number(w[0], 2, 1000, n)) return "page takes a number of lines";
  r.s.page_lines = static_cast<int32_t>(n);
  return "";
}

std::string bulletin(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  r.s.bulletin.push_back(rest);
  return "";
}

std::string mail(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  const std::vector<std::string> f = fields(rest);
  // The sender must not be empty, but the subject may be: "Jane |" passes with an empty subject.
  if (f.size() < 2 || f.size() > 3 || f[0].empty()) return "mail takes FROM | SUBJECT [| DATE]";
  MailMessage m;
  m.from = f[0];
  m.subject = f[1];
  m.date = f.size() == 3 ? f[2] : "Mon Dec 22, 1986  8:00 AM EST";
  r.s.mailbox.push_back(m);
  // This points into the mailbox vector, and a later push_back may move its elements. The pointer
  // stays usable because a further mail line sets it anew and parse_scenario clears it before any
  // other directive runs, fax included.
  r.open_message = &r.s.mailbox.back();
  return "";
}

std::string fax(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  const std::vector<std::string> f = fields(rest);
  int64_t n = 0;
  if (f.size() != 2 || !to_number(f[1], 1, 10000, n)) return "fax takes FROM | LINES";
  MailMessage m;
  m.from = f[0];
  m.subject = "KOR_FaxMail";
  m.date = "Mon Dec 22, 1986  7:30 AM EST";
  // The body is generated here, so a fax takes no "> " lines. Rows are numbered from 1 with at
  // least four digits, and even row 10000 comes to 49 characters, well within the buffer.
  for (int64_t i = 1; i <= n; ++i) {
    char row[80];
    std::snprintf(row, sizeof row, "FAX %04lld 0F3C 55AA 00FF 3C3C 0F0F F0F0 AA55 C3C3",
                  static_cast<long long>(i));
    m.body.emplace_back(row);
  }
  r.s.mailbox.push_back(m);
  return "";
}

std::string forum(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (w.size() < 3 || w.size() > 4)
    return "forum takes NAME member|nonmember|new HIGHEST [LAST-READ]";
  Forum f;
  f.name = w[0];
  if (w[1] == "member")
    f.membership = Membership::member;
  else if (w[1] == "nonmember")
    f.membership = Membership::nonmember;
  else if (w[1] == "new")
    f.membership = Membership::newcomer;
  else
    return "forum membership is member, nonmember or new";
  int64_t n = 0;
  if (!to_number(w[2], 0, 99999, n)) return "forum HIGHEST is a message number";
  f.highest = static_cast<int32_t>(n);
  // Without LAST-READ nothing counts as new. "GARDEN new 57 50" sets the mark to 50 instead, which
  // leaves messages 51 to 57 unread.
  f.last_read = f.highest;
  if (w.size() == 4) {
    // HIGHEST has to be parsed before this line, because it is the upper bound for LAST-READ.
    if (!to_number(w[3], 0, f.highest, n)) return "forum LAST-READ lies between 0 and HIGHEST";
    f.last_read = static_cast<int32_t>(n);
  }
  r.s.forums.push_back(f);
  return "";
}

std::string listing(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (w.empty() || w.size() > 3) return "listing takes NAME [PAGE-SIZE] [dbases]";
  Listing l;
  l.name = w[0];
  int64_t n = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "dbases") {
      l.dbases = true;
    } else if (i == 1 && to_number(w[i], 1, 100, n)) {
      l.page_size = static_cast<int32_t>(n);
    } else {
      return "listing takes NAME [PAGE-SIZE 1 to 100] [dbases]";
    }
  }
  r.s.listings.push_back(l);
  // Only this function adds to the listings, and it repoints open_listing each time, so the
  // pointer does not go stale. Other directives leave it set, so entries may follow a listing even
  // with other lines between them.
  r.open_listing = &r.s.listings.back();
  return "";
}

std::string entry(Reader& r, const std::string& rest, const std::vector<std::string>&) {
  if (r.open_listing == nullptr) return "an entry outside a listing";
  const std::vector<std::string> f = fields(rest);
  if (f.size() != 3) return "entry takes FILE | DATE | DESCRIPTION";
  r.open_listing->entries.push_back({f[0], f[1], f[2]});
  return "";
}

std::string file(Reader& r, const std::string&, const std::vector<std::string>& w) {
  if (w.size() != 3) return "file takes NAME size BYTES or NAME path PATH";
  OfferedFile f;
  f.name = w[0];
  if (w[1] == "size") {
    int64_t n = 0;
    if (!to_number(w[2], 0, 64 << 20, n)) return "file size is 0 to 64 MiB";
    // A size of 0 or more marks the content as generated. The path form leaves the default of -1,
    // which is how offered_file_content tells the two apart.
    f.size = n;
  } else if (w[1] == "path") {
    // An absolute path, or one given with no base directory, is used as written; otherwise "a.txt"
    // with the base "/srv" becomes "/srv/a.txt". A word has at least one character, so reading its
    // first one is in range.
    f.path = w[2][0] == '/' || r.base_dir.empty() ? w[2] : r.base_dir + "/" + w[2];
  } else {
    return "file takes NAME size BYTES or NAME path PATH";
  }
  r.s.files.push_back(f);
  return "";
}

std::string fault(Reader& r, const std::string& rest, const std::vector<std::string>& w) {
  if (w.empty()) return "fault needs a kind";
  const std::string& k = w[0];
  const bool one = w.size() == 1;
  const bool two = w.size() == 2;
  int64_t n = 0;
  Scenario& s = r.s;
  // Kind and argument count are tested together, so a known kind with a wrong count or number
  // falls through to the error at the end. `two` comes before to_number in these conditions
  // because w[1] exists only then.
  if (k == "refuse-login" && one)
    s.refuse_login = true;
  else if (k == "silent" && one)
    s.silent_service = true;
  else if (k == "drop-in-print" && two && to_number(w[1], 1, 99999, n))
    s.drop_in_print = static_cast<int32_t>(n);
  else if (k == "drop-after" && two && to_number(w[1], 0, INT64_C(1) << 40, n))
    s.drop_after_bytes = n;
  else if (k == "cancel-download" && two && to_number(w[1], 0, INT64_C(1) << 40, n))
    s.cancel_download_after = n;
  else if (k == "cancel-upload" && two && to_number(w[1], 0, INT64_C(1) << 40, n))
    s.cancel_upload_after = n;
  else
    return "unknown fault or bad argument: " + rest;
  return "";
}

std::string noise(Reader& r, const std::string&, const std::vector<std::string>& w) {
  int64_t n = 0;
  if (w.empty() || w.size() > 2 || !to_number(w[0], 0, 100, n)) return "noise takes PERCENT [SEED]";
  r.s.noise_percent = static_cast<uint32_t>(n);
  if (w.size() == 2) {
    // The upper bound is INT64_MAX because to_number works in signed 64 bits, although the seed is
    // stored unsigned.
    if (!to_number(w[1], 1, INT64_MAX, n)) return "noise SEED is a positive number";
    r.s.noise_seed = static_cast<uint64_t>(n);
  }
  return "";
}

std::string idle(Reader& r, const std::string&, const std::vector<std::string>& w) {
  int64_t n = 0;
  if (w.size() != 1 || !to_number(w[0], 1, 86400, n)) return "idle takes seconds";
  r.s.idle_seconds = static_cast<int32_t>(n);
  return "";
}

struct DirectiveEntry {
  std::string_view key;
  Directive read;
};

// A new directive needs a function of the Directive type and a row here. Keys are compared
// exactly, so they are case-sensitive.
constexpr DirectiveEntry kDirectives[] = {
    {"dialect", dialect}, {"dial", dial},         {"dial-delay", dial_delay},
    {"connect", connect}, {"login", login},       {"unknown-user", unknown_user},
    {"page", page},       {"bulletin", bulletin}, {"mail", mail},
    {"fax", fax},         {"forum", forum},       {"listing", listing},
    {"entry", entry},     {"file", file},         {"fault", fault},
    {"noise", noise},     {"idle", idle},         {"echo", echo},
};

}  // namespace

int parse_scenario(const std::string& text, const std::string& base_dir, Scenario& out,
                   std::string& error) {
  // The parse fills a local Scenario, so a refused line leaves the caller's one as it was.
  Scenario s;
  // A new Scenario already holds one connect. Unless it is cleared, "dial busy" would play connect
  // first and busy second; the default is put back after the loop if no dial line came.
  s.dial.clear();
  Reader reader{s, base_dir};
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    // Blank and comment lines are counted too, so the returned number matches the line in the
    // text.
    ++number;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '>') {
      if (reader.open_message == nullptr) {
        error = "a body line outside a mail message";
        return number;
      }
      std::string body = line.substr(1);
      // One space after the ">" is a separator and any more is kept as indentation. A bare ">"
      // gives an empty body line.
      if (!body.empty() && body[0] == ' ') body.erase(0, 1);
      reader.open_message->body.push_back(body);
      continue;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string key = line.substr(0, space);
    // With no blank in the line, substr above takes the whole line as the key and the rest is
    // empty. "page 20" splits at position 4 into "page" and "20".
    const std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    if (key != "mail") reader.open_message = nullptr;  // only a mail line takes body lines after it
    const DirectiveEntry* found = nullptr;
    for (const DirectiveEntry& d : kDirectives) {
      if (d.key == key) found = &d;
    }
    const std::string why =
        found != nullptr ? found->read(reader, rest, words(rest)) : "unknown directive: " + key;
    if (!why.empty()) {
      error = why;
      return number;
    }
  }
  if (s.dial.empty()) s.dial.push_back(DialResult::connect);
  out = std::move(s);
  return 0;
}

bool offered_file_content(const OfferedFile& file, std::string& out) {
  out.clear();
  if (file.size >= 0) {
    out.resize(static_cast<size_t>(file.size));
    // A fixed pattern that no block boundary repeats: a transfer that loses
    // or repeats a block shows up in a byte comparison.
    uint32_t x = 2463534242u;
    // The generator starts from the same nonzero value on each call, so equal sizes give equal
    // bytes, and a 900-byte file matches the first 900 bytes of a 3000-byte one. The state must
    // not start at zero, because xorshift would then stay there and yield only zero bytes.
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xFF);
    }
    return true;
  }
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // Inserting an empty file sets the fail bit on s, but s.str() is still empty, so an empty file
  // counts as read.
  s << in.rdbuf();
  out = s.str();
  return true;
}
