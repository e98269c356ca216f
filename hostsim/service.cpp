// SPDX-License-Identifier: MIT
#include "hostsim/service.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "hostsim/trace_log.h"
#include "hostsim/xmodem_peer.h"

namespace {

// Plays the host's side of one call on a PtyLine. run_service sets up the line's staged faults and
// takes the call through attention, login, greeting and command_loop, which hands typed commands
// to functions of their own. These steps share a Call with the line, the world and the user's
// name; kLineOk lets the call go on, and any other result they return ends it. A new password, a
// joined forum or a moved read mark is written to the caller's world.scenario, so it is still
// there for a later call with the same world.
constexpr int kLoginTries = 3;
constexpr int kReceiverStartMs = 1000;
constexpr size_t kMaxTextLines = 65000;
// These are the ASCII codes a terminal sends for Ctrl-C, Ctrl-X and Ctrl-Z; is_cancel accepts any
// of the three.
constexpr char kEtx = 3;
constexpr char kCan = 24;
constexpr char kSub = 26;

struct Call {
  PtyLine& line;
  ServiceWorld& world;
  // Refers to world.scenario itself, so a change made through `world`, such as a new password,
  // shows here at once. Code that must change the scenario goes through `world`, because this view
  // is const.
  const Scenario& sc;
  std::string user;
  bool in_mail = false;  // second dialect: the MAIL> level instead of MAIN>
  // The scenario parser caps idle at 86400 seconds, which gives 86,400,000 ms and fits an int.
  int idle_ms() const { return sc.idle_seconds * 1000; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Splits off the first word: `rest` gets what follows it, trimmed.
std::string first_word(const std::string& s, std::string& rest) {
  const std::string t = trim(s);
  const size_t space = t.find(' ');
  rest = space == std::string::npos ? "" : trim(t.substr(space));
  // Only the command word is lowered; `rest` keeps its case for names that are echoed or stored.
  // "READ New" gives "read" and "New", and blank input gives two empty strings.
  return lower(t.substr(0, space));
}

// The control character must be the whole line. One in the middle of other text does not cancel.
bool is_cancel(const std::string& typed) {
  return typed.size() == 1 && (typed[0] == kSub || typed[0] == kEtx || typed[0] == kCan);
}

int send(Call& c, std::string_view text) { return line_send(c.line, text); }

// Reads the user's next line. kLineOk with the line; anything else ends the
// call (an idle user is dropped, as a real service would).
int await_line(Call& c, std::string& typed) {
  const int r = line_read_line(c.line, typed, c.idle_ms());
  if (r == kLineTimeout) {
    send(c, "\r\nNo response; disconnecting.\r\n");
    line_drop(c.line);
    // The timeout is turned into a hang-up, so callers of await_line and ask need no timeout case
    // of their own.
    return kLineHungUp;
  }
  return r;
}

// Sends a prompt and reads the answer, as await_line.
int ask(Call& c, std::string_view prompt, std::string& answer) {
  if (send(c, prompt) != kLineOk) return kLineHungUp;
  return await_line(c, answer);
}

// in_mail changes nothing but this prompt, and in the first dialect not even that.
std::string top_prompt(const Call& c) {
  if (c.sc.dialect == 1) return "Command: ";
  return c.in_mail ? "MAIL> " : "MAIN> ";
}

// Output that pauses every page_lines lines for "Press RETURN". Returns
// kLineOk, 1 when the user stopped the output, or a negative LineResult.
struct Pager {
  Call& c;
  int lines = 0;
};

int page_line(Pager& p, const std::string& text) {
  if (send(p.c, text + "\r\n") != kLineOk) return kLineHungUp;
  // The line has already gone out when it is counted. With 20 lines a page, the 20th is sent, the
  // count restarts and the user is asked to continue.
  if (++p.lines < p.c.sc.page_lines) return kLineOk;
  p.lines = 0;
  std::string typed;
  const int r = ask(p.c, "Press RETURN to continue\r\n", typed);
  if (r != kLineOk) return r;
  // The 1 for a stopped output is positive so that callers can tell it from the negative results
  // that end the call.
  return is_cancel(typed) || trim(typed) == "/" ? 1 : kLineOk;
}

// --- Login ---------------------------------------------------------------

int attention(Call& c) {
  // The network answers the terminal's attention characters: "@" and a CR,
  // "A" alone, or a plain CR.
  for (;;) {
    uint8_t b = 0;
    if (const int r = line_read_byte(c.line, c.idle_ms(), b); r != kLineOk) {
      // An idle line is dropped here without a message, unlike in await_line, since the terminal
      // has not yet made itself known.
      if (r != kLineTimeout) return r;
      line_drop(c.line);
      return kLineHungUp;
    }
    // The top bit is masked off so that a terminal sending seven data bits with parity is still
    // recognised.
    const int ch = b & 0x7F;
    if (ch == '@') {
      uint8_t cr = 0;
      const int r = line_read_byte(c.line, 500, cr);
      if (r == kLineHungUp || r == kLineStopped) return r;
      // A byte other than CR after the "@" already belongs to the user's next input, so it goes
      // back to the front of the pending bytes instead of being lost. If no byte comes within 500
      // ms, the "@" alone is enough.
      if (r == kLineOk && (cr & 0x7F) != '\r')
        c.line.pending.insert(c.line.pending.begin(), static_cast<char>(cr));
      break;
    }
    if (ch == 'A' || ch == 'a' || ch == '\r') break;
  }
  return send(c, "\r\nMCI network: port 12 connected\r\n");
}

int login(Call& c) {
  const std::string prompt =
      c.sc.dialect == 2 ? "\r\nMCI Mail (m/2)  Please login: " : "\r\nPlease login: ";
  for (int attempt = 1; attempt <= kLoginTries; ++attempt) {
    std::string name;
    std::string password;
    // A blank or cancelled name is asked for again inside this loop, so it does not use up one of
    // the three attempts.
    do {
      const int r = ask(c, prompt, name);
      if (r != kLineOk) return r;
      name = trim(name);
    } while (name.empty() || is_cancel(name));
    const int r = ask(c, "Password: ", password);
    if (r != kLineOk) return r;
    // An empty user or password in the scenario accepts whatever is typed. The name is compared
    // without regard to case, the password exactly, and refuse_login overrides both.
    const bool known = c.sc.user.empty() || lower(c.sc.user) == lower(name);
    const bool right = c.sc.password.empty() || c.sc.password == password;
    if (!c.sc.refuse_login && known && right) {
      c.user = name;
      trace_event("user %s logged in", name.c_str());
      return kLineOk;
    }
    trace_event("login refused for %s", name.c_str());
    if (send(c, "\r\nSorry, incorrect name or password.\r\n") != kLineOk) return kLineHungUp;
  }
  // The result of this send is not needed, because the line is dropped next either way.
  send(c, "\r\nToo many attempts.  Goodbye.\r\n");
  line_drop(c.line);
  return kLineHungUp;
}

int greeting(Call& c) {
  std::string text = "\r\nConnection initiated...  Opened.\r\n\r\nWelcome to MCI Mail!\r\n\r\n";
  if (send(c, text) != kLineOk) return kLineHungUp;
  if (!c.sc.bulletin.empty()) {
    for (const std::string& b : c.sc.bulletin) {
      if (send(c, b + "\r\n") != kLineOk) return kLineHungUp;
    }
    std::string typed;
    // The answer is read only to hold the screen; what was typed is ignored. With no bulletin
    // there is no pause.
    const int r = ask(c, "\r\nPress RETURN to continue\r\n", typed);
    if (r != kLineOk) return r;
  }
  char inbox[80];
  const size_t n = c.sc.mailbox.size();
  if (n == 0) {
    std::snprintf(inbox, sizeof inbox, "Your INBOX is empty.\r\n");
  } else {
    std::snprintf(inbox, sizeof inbox, "Your INBOX has %zu message%s.\r\n", n, n == 1 ? "" : "s");
  }
  return send(c, std::string("\r\n") + inbox + "\r\n");
}

// --- Mail ----------------------------------------------------------------

int scan(Call& c) {
  std::string out =
      "\r\nINBOX\r\n  No.  From                  Subject                       Lines\r\n";
  for (size_t i = 0; i < c.sc.mailbox.size(); ++i) {
    const MailMessage& m = c.sc.mailbox[i];
    char row[160];
    // The width and precision pad short fields and cut long ones, so the columns line up and the
    // row fits its buffer: a sender of 25 characters shows the first 20. Numbers start at 1, as
    // print_message expects them.
    std::snprintf(row, sizeof row, "%5zu  %-20.20s  %-28.28s  %5zu\r\n", i + 1, m.from.c_str(),
                  m.subject.c_str(), m.body.size());
    out += row;
  }
  return send(c, out + "\r\n");
}

int print_message(Call& c, const std::string& arg) {
  char* end = nullptr;
  const long n = std::strtol(arg.c_str(), &end, 10);
  // The empty argument needs its own test, because strtol also stops at the terminator there and
  // would look like a full parse. "3x" fails at the x, and a number too large for long becomes
  // LONG_MAX, which is beyond the mailbox.
  if (arg.empty() || *end != '\0' || n < 1 || static_cast<size_t>(n) > c.sc.mailbox.size()) {
    return send(c, "\r\nNo such message: " + arg + "\r\n");
  }
  const MailMessage& m = c.sc.mailbox[static_cast<size_t>(n - 1)];
  if (send(c, "\r\n") != kLineOk) return kLineHungUp;
  // One pager runs through header and body, so the five header lines count towards the first page:
  // at 20 lines a page, 15 body lines come before the first pause.
  Pager p{c};
  const std::string head[] = {"Date:     " + m.date, "From:     " + m.from, "TO:       " + c.user,
                              "Subject:  " + m.subject, ""};
  for (const std::string& h : head) {
    const int r = page_line(p, h);
    // A stop by the user ends the message but not the call, so 1 becomes kLineOk and the command
    // prompt returns. Negative results are passed up.
    if (r != kLineOk) return r < 0 ? r : kLineOk;
  }
  for (size_t i = 0; i < m.body.size(); ++i) {
    // The check comes before the line is sent: with five body lines, two go out and the call drops
    // at the third. The default of 0 matches no message, since n is at least 1.
    if (c.sc.drop_in_print == n && i == m.body.size() / 2) {
      trace_event("fault: line dropped in message %ld", n);
      line_drop(c.line);
      return kLineHungUp;
    }
    const int r = page_line(p, m.body[i]);
    if (r != kLineOk) return r < 0 ? r : kLineOk;
  }
  return send(c, "\r\n");
}

void store_posted(Call& c, const std::string& to, const std::string& subject,
                  const std::vector<std::string>& text) {
  // Messages are appended to a single file in the spool directory, each closed by a "--" line, so
  // earlier ones are kept.
  const std::string path = c.world.spool_dir + "/outbox.txt";
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    trace_event("cannot append to %s", path.c_str());
    return;
  }
  std::fprintf(f, "To: %s\nSubject: %s\n\n", to.c_str(), subject.c_str());
  for (const std::string& l : text) std::fprintf(f, "%s\n", l.c_str());
  std::fputs("--\n", f);
  std::fclose(f);
}

int create_message(Call& c) {
  std::string to;
  for (;;) {
    const int r = ask(c, "To: ", to);
    if (r != kLineOk) return r;
    to = trim(to);
    // Cancelling returns the result of the send, so the user is back at the command prompt with
    // nothing stored.
    if (to.empty() || to == "/" || is_cancel(to)) return send(c, "\r\nMessage cancelled.\r\n");
    bool unknown = false;
    // An unknown recipient, compared without regard to case, leads back to the "To:" prompt and
    // does not end the message.
    for (const std::string& u : c.sc.unknown_users) unknown = unknown || lower(u) == lower(to);
    if (!unknown) break;
    if (send(c, "There is no MCI Mail user named " + to + ".\r\n") != kLineOk) return kLineHungUp;
  }
  std::string subject;
  int r = ask(c, "Subject: ", subject);
  if (r != kLineOk) return r;
  // A blank subject is accepted; only "/" or a cancel character stops the message here.
  if (trim(subject) == "/" || is_cancel(subject)) return send(c, "\r\nMessage cancelled.\r\n");
  if (send(c, "Text: Enter text, and a / on a line by itself to end.\r\n") != kLineOk)
    return kLineHungUp;
  std::vector<std::string> text;
  for (;;) {
    std::string typed;
    r = await_line(c, typed);
    if (r != kLineOk) return r;
    // The line is compared untrimmed, so "/ " or " /" is kept as text and does not end the
    // message.
    if (typed == "/") break;
    if (is_cancel(typed)) return send(c, "\r\nMessage cancelled.\r\n");
    // Lines past the limit are still read but not kept, so memory stays bounded and the closing
    // "/" is still found.
    if (text.size() < kMaxTextLines) text.push_back(typed);
  }
  // Any answer other than yes, no or a cancel character repeats the question. Nothing is written
  // until the answer is yes.
  for (;;) {
    std::string answer;
    r = ask(c, "Send? ", answer);
    if (r != kLineOk) return r;
    const std::string a = lower(trim(answer));
    if (a == "y" || a == "yes") break;
    if (a == "n" || a == "no" || is_cancel(answer)) return send(c, "Message not sent.\r\n");
  }
  store_posted(c, to, subject, text);
  trace_event("message to %s posted (%zu lines)", to.c_str(), text.size());
  return send(c, "Your message was posted: Mon Dec 22, 1986  1:05 PM EST.\r\n");
}

// --- Forums --------------------------------------------------------------

int read_new(Call& c, Forum& f) {
  if (f.last_read >= f.highest) return send(c, "No new messages.\r\n");
  // The mark is the last message already read, so with 50 of 57 read this sends 51 to 57.
  for (int32_t n = f.last_read + 1; n <= f.highest; ++n) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "\r\nMessage %d of %d\r\nFrom:     Member %d\r\nSubject:  Note %d in %s\r\n\r\n"
                  "This is message %d of forum %s.\r\n",
                  n, f.highest, n, n, f.name.c_str(), n, f.name.c_str());
    if (send(c, text) != kLineOk) return kLineHungUp;
  }
  // The mark moves only after the last message has been sent. If a send fails on the way, they all
  // stay unread for the next call.
  f.last_read = f.highest;
  return send(c, "\r\n");
}

int forum(Call& c, const std::string& name) {
  Forum* f = nullptr;
  // The search goes through world.scenario because membership and the read mark are changed below
  // and must last beyond this call.
  for (Forum& x : c.world.scenario.forums) {
    if (lower(x.name) == lower(name)) f = &x;
  }
  if (f == nullptr) return send(c, "There is no forum named " + name + ".\r\n");
  std::string typed;
  if (f->membership == Membership::nonmember) {
    if (send(c, "You are a nonmember of forum " + f->name + "; it is open to members only.\r\n") !=
        kLineOk) {
      return kLineHungUp;
    }
    // A nonmember gets no prompt, but one line is still read and thrown away before the command
    // prompt returns.
    return await_line(c, typed);
  }
  if (f->membership == Membership::newcomer) {
    int r = ask(c, "Please enter your first and last name: ", typed);
    if (r != kLineOk) return r;
    r = ask(c, "Organization (optional): ", typed);
    if (r != kLineOk) return r;
    for (;;) {
      r = ask(c, "Join forum " + f->name + " (Y/N)? ", typed);
      if (r != kLineOk) return r;
      const std::string a = lower(trim(typed));
      // Declining returns before the membership changes, so the same questions come again on the
      // next visit. The name and organization typed above are not kept.
      if (a == "n" || a == "no" || is_cancel(typed)) return kLineOk;
      if (a == "y" || a == "yes") break;
    }
    f->membership = Membership::member;
    if (send(c, "You are now a member of forum " + f->name + ".\r\n") != kLineOk)
      return kLineHungUp;
  }
  char intro[160];
  std::snprintf(intro, sizeof intro, "\r\nForum %s\r\nThis forum contains messages 1 to %d\r\n",
                f->name.c_str(), f->highest);
  if (send(c, intro) != kLineOk) return kLineHungUp;
  for (;;) {
    const int r = ask(c, "FORUM> ", typed);
    if (r != kLineOk) return r;
    std::string rest;
    const std::string word = first_word(typed, rest);
    const std::string arg = lower(rest);
    if (word == "exit" || word == "quit" || is_cancel(typed)) return kLineOk;
    if (word.empty()) continue;
    if (word == "high") {
      char* end = nullptr;
      const long k = std::strtol(arg.c_str(), &end, 10);
      if (arg == "new") {
        // The service's own mark stays.
      } else if (!arg.empty() && *end == '\0' && k >= 0) {
        // Marks all but the last k messages as read. With 57 messages, HIGH 7 sets the mark to 50,
        // HIGH 0 sets it to 57 so nothing is new, and HIGH 57 or more sets it to 0 so that
        // everything is. The comparison comes first, so k fits 32 bits when it is cast.
        f->last_read = k >= f->highest ? 0 : f->highest - static_cast<int32_t>(k);
      } else {
        if (send(c, "HIGH takes a number or NEW.\r\n") != kLineOk) return kLineHungUp;
        continue;
      }
      char text[80];
      std::snprintf(text, sizeof text, "Messages up to %d are marked as read.\r\n", f->last_read);
      if (send(c, text) != kLineOk) return kLineHungUp;
    } else if (word == "read" && arg.rfind("new", 0) == 0) {
      if (read_new(c, *f) != kLineOk) return kLineHungUp;
    } else {
      if (send(c, "Unknown forum command: " + word + "\r\n") != kLineOk) return kLineHungUp;
    }
  }
}

// --- Listings ------------------------------------------------------------

int listing(Call& c, const std::string& name) {
  const Listing* l = nullptr;
  for (const Listing& x : c.sc.listings) {
    if (lower(x.name) == lower(name)) l = &x;
  }
  if (l == nullptr) return send(c, "There is no listing named " + name + ".\r\n");
  const size_t per_page = static_cast<size_t>(l->page_size);
  // The division rounds up: 7 entries at 3 a page give (7 + 2) / 3 = 3 pages. An empty listing
  // still has one page, with its heading and the end line. The page size must be at least 1, which
  // the scenario parser enforces.
  const size_t pages = l->entries.empty() ? 1 : (l->entries.size() + per_page - 1) / per_page;
  const char next_key = c.sc.dialect == 2 ? 'b' : 'n';
  for (size_t page = 0; page < pages; ++page) {
    char head[160];
    std::snprintf(head, sizeof head, "\r\nListing %s, newest first, page %zu of %zu\r\n\r\n",
                  l->name.c_str(), page + 1, pages);
    std::string out = head;
    // The first condition cuts the last page short: with 7 entries at 3 a page, the third page
    // holds entry 6 alone, counted from 0.
    for (size_t i = page * per_page; i < l->entries.size() && i < (page + 1) * per_page; ++i) {
      const ListingEntry& e = l->entries[i];
      char row[200];
      std::snprintf(row, sizeof row, " %-14s %s\r\n    Date: %s\r\n", e.file.c_str(),
                    e.description.c_str(), e.date.c_str());
      out += row;
    }
    if (page + 1 == pages && !l->dbases) return send(c, out + "\r\nEnd of selection reached.\r\n");
    if (page + 1 == pages) {
      // A database listing ends in the database menu; "/" leaves it.
      if (send(c, out + "\r\nEnd of selection reached.\r\n") != kLineOk) return kLineHungUp;
      std::string typed;
      const int r = ask(c, "\r\nDbases: ", typed);
      return r;
    }
    if (send(c, out + "\r\n") != kLineOk) return kLineHungUp;
    // An answer that is neither the next-page key nor a way out repeats the prompt without sending
    // the page again.
    for (;;) {
      std::string typed;
      const int r =
          ask(c, c.sc.dialect == 2 ? "Next page (B) or EXIT: " : "Next page (N) or EXIT: ", typed);
      if (r != kLineOk) return r;
      const std::string a = lower(trim(typed));
      if (a == "exit" || a == "/" || is_cancel(typed)) return kLineOk;
      if (a.size() == 1 && a[0] == next_key) break;
    }
  }
  return kLineOk;
}

// --- Transfers -----------------------------------------------------------

int download(Call& c, const std::string& name) {
  const OfferedFile* f = nullptr;
  for (const OfferedFile& x : c.sc.files) {
    if (lower(x.name) == lower(name)) f = &x;
  }
  std::string content;
  // A name not on offer and a file whose path cannot be read get the same answer. The content is
  // loaded in full before the transfer because the next message states its size.
  if (f == nullptr || !offered_file_content(*f, content)) {
    return send(c, "There is no file named " + name + ".\r\n");
  }
  char text[160];
  std::snprintf(text, sizeof text, "Ok, sending %s (%zu bytes) by XMODEM.\r\n", f->name.c_str(),
                content.size());
  if (send(c, text) != kLineOk) return kLineHungUp;
  const int r = send_with_sx(c.line, f->name, content, c.sc.cancel_download_after);
  // A negative result is a line result and ends the call. A positive one is a failed transfer,
  // which is reported while the call goes on.
  if (r < 0) return r;
  if (send(c, r == 0 ? "\r\nFile " + f->name + " sent.\r\n"
                     : "\r\nTransfer of " + f->name + " failed.\r\n") != kLineOk) {
    return kLineHungUp;
  }
  // The program acknowledges the transfer with a line of its own ("/").
  std::string typed;
  // Reading this line here keeps the acknowledgement from being taken for a command. await_line is
  // not used because it would drop a caller that sends nothing; here a timeout simply leads back
  // to the prompt.
  const int a = line_read_line(c.line, typed, c.idle_ms());
  return a == kLineTimeout ? kLineOk : a;
}

int upload(Call& c, const std::string& name) {
  if (name.empty()) return send(c, "UPLOAD needs a file name.\r\n");
  const std::string stored = upload_file_name(name);
  // The cleaned name is checked before any question or transfer, so a refused upload receives no
  // data.
  if (const char* why = upload_refusal(stored, c.world.spool_dir)) {
    trace_event("upload of %s refused: %s", stored.c_str(), why);
    return send(c, "Upload of " + stored + " refused: " + why + ".\r\n");
  }
  std::string typed;
  // The answer goes to the log only; the transfer below runs the same way for text and binary.
  if (c.sc.dialect == 1) {
    const int r = ask(c, "Is " + name + " a text file (Y/N)? ", typed);
    if (r != kLineOk) return r;
    trace_event("upload of %s announced as %s", name.c_str(),
                lower(trim(typed)) == "y" ? "text" : "binary");
  }
  if (send(c, "Ok, start your XMODEM transfer now.\r\n") != kLineOk) return kLineHungUp;
  // The service takes a moment to get its receiver going, as a real host
  // does; its first NAK then does not arrive on the heels of the "Ok".
  line_settle(c.line, kReceiverStartMs);
  int64_t size = 0;
  const int r = receive_with_rx(c.line, c.world.spool_dir, stored, c.sc.cancel_upload_after, size);
  if (r < 0) return r;
  char text[160];
  if (r == 0) {
    // Reports the name the file was stored under, which can differ from the one typed.
    std::snprintf(text, sizeof text, "\r\nFile %s received, %lld bytes.\r\n", stored.c_str(),
                  static_cast<long long>(size));
  } else {
    std::snprintf(text, sizeof text, "\r\nUpload of %s failed.\r\n", stored.c_str());
  }
  return send(c, text);
}

// A new password for the rest of the run: the old one first, as a service
// asks before it lets a password change.
int change_password(Call& c) {
  std::string old_password;
  std::string new_password;
  int r = ask(c, "Old password: ", old_password);
  if (r != kLineOk) return r;
  if (is_cancel(old_password)) return send(c, "\r\nPassword not changed.\r\n");
  // With no password set in the scenario there is nothing to compare, so any old password passes.
  if (!c.sc.password.empty() && old_password != c.sc.password) {
    trace_event("password change refused: the old one was wrong");
    return send(c, "\r\nIncorrect password; not changed.\r\n");
  }
  r = ask(c, "New password: ", new_password);
  if (r != kLineOk) return r;
  // An empty new password is refused because an empty one in the scenario means that login accepts
  // any.
  if (new_password.empty() || is_cancel(new_password))
    return send(c, "\r\nPassword not changed.\r\n");
  // Written through `world` because c.sc is const. Both are the same object, so the next login is
  // checked against the new password.
  c.world.scenario.password = new_password;
  trace_event("password changed");
  return send(c, "\r\nYour password is changed.\r\n");
}

// --- The command level ---------------------------------------------------

int command_loop(Call& c) {
  for (;;) {
    std::string typed;
    const int r = ask(c, top_prompt(c), typed);
    if (r != kLineOk) return r;
    std::string rest;
    const std::string word = first_word(typed, rest);
    int done = kLineOk;
    // These do nothing at the top level except bring the prompt back. "/" is what a program may
    // send to leave a menu, so it must not count as an unknown command.
    if (word.empty() || word == "/" || is_cancel(typed)) {
      continue;
    } else if (word == "scan") {
      done = scan(c);
    } else if (word == "print" || word == "read") {
      done = print_message(c, rest);
    } else if (word == "create" || word == "send") {
      done = create_message(c);
    } else if (word == "mail") {
      c.in_mail = true;
    } else if (word == "main") {
      c.in_mail = false;
    } else if (word == "forum") {
      done = forum(c, rest);
    } else if (word == "list") {
      done = listing(c, rest);
    } else if (word == "download") {
      done = download(c, rest);
    } else if (word == "upload") {
      done = upload(c, rest);
    } else if (word == "password") {
      done = change_password(c);
    } else if (word == "exit" || word == "bye" || word == "fini") {
      send(c, "\r\nThank you for using MCI Mail.  Goodbye.\r\n");
      // The program hangs up when it is ready; until then nothing is said.
      std::string ignored;
      int w = kLineOk;
      while (w == kLineOk || w == kLineTimeout) w = line_read_line(c.line, ignored, 60000);
      return w;
    } else {
      done = send(c, "Unknown command: " + word + "\r\n");
    }
    // A command that ended normally returns kLineOk, even if it was cancelled or failed, and the
    // loop prompts again.
    if (done != kLineOk) return done;
  }
}

}  // namespace

std::string upload_file_name(const std::string& typed) {
  std::string out;
  for (const char ch : typed) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '_' || ch == '-';
    // Characters outside the allowed set are dropped, not replaced, and dots are skipped until
    // another character has been kept. "../a b.txt" becomes "ab.txt": with no slash or leading dot
    // left, the name stays inside the spool directory. At most 64 characters are kept.
    if (ok && !(out.empty() && ch == '.') && out.size() < 64) out.push_back(ch);
  }
  return out.empty() ? "UPLOAD.BIN" : out;
}

// Returns a fixed text with the reason, which the caller must not free, or null when the name may
// be used.
const char* upload_refusal(const std::string& stored, const std::string& spool_dir) {
  if (stored.empty() || stored.front() == '-') return "not a file name";
  // store_posted appends to this file, so an upload must not take its name. The comparison ignores
  // case, so "OUTBOX.TXT" is refused too.
  if (lower(stored) == "outbox.txt") return "the name is the service's own";
  struct stat st {};
  // lstat looks at the name itself and does not follow a link, so even a symbolic link whose
  // target is missing counts as existing.
  if (lstat((spool_dir + "/" + stored).c_str(), &st) == 0) return "a file of that name exists";
  return nullptr;
}

int run_service(PtyLine& line, ServiceWorld& world) {
  // `sc` is bound to world.scenario here, so the world must outlive the call.
  Call c{line, world, world.scenario, "", false};
  line.noise_percent = c.sc.noise_percent;
  line.noise_state = c.sc.noise_seed;
  line.drop_after_bytes = c.sc.drop_after_bytes;
  // The count restarts with the call, because drop_after_bytes is measured from its beginning.
  line.bytes_sent = 0;
  if (c.sc.silent_service) {
    trace_event("fault: the service stays silent");
    std::string ignored;
    int w = kLineOk;
    while (w == kLineOk || w == kLineTimeout) w = line_read_line(line, ignored, 60000);
    return w;
  }
  line.echo = c.sc.echo;
  int r = attention(c);
  // Each step runs only if the one before it returned kLineOk, so the first other result skips the
  // rest and is returned.
  if (r == kLineOk) r = login(c);
  if (r == kLineOk) r = greeting(c);
  if (r == kLineOk) r = command_loop(c);
  // Echo is switched off again so that whatever uses the line after this call does not inherit it.
  line.echo = false;
  return r;
}
