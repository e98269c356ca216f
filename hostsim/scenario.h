// SPDX-License-Identifier: MIT
// What hostsim plays: the modem's answers, the service's dialect, the
// mailbox, forums, listings, files to offer, and the faults to stage.
// Read from a small line-oriented file (hostsim.1 describes it); a default
// scenario is built in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DialResult { connect, busy, no_carrier, silent };

struct MailMessage {
  std::string from;
  std::string subject;
  std::string date;
  std::vector<std::string> body;
};

enum class Membership { member, nonmember, newcomer };

struct Forum {
  std::string name;
  Membership membership = Membership::member;
  int32_t highest = 0;    // messages run from 1 to highest
  int32_t last_read = 0;  // the service's own mark for this user
};

struct ListingEntry {
  std::string file;
  std::string date;
  std::string description;
};

struct Listing {
  std::string name;
  int32_t page_size = 3;
  bool dbases = false;                // ends in the database menu's "Dbases:" prompt
  std::vector<ListingEntry> entries;  // newest first
};

struct OfferedFile {
  std::string name;
  std::string path;   // read from here, or
  int64_t size = -1;  // generated: this many bytes of a fixed pattern
};

struct Scenario {
  int dialect = 1;
  std::vector<DialResult> dial{DialResult::connect};  // per attempt; the last repeats
  int32_t dial_delay_ms = 1500;
  std::string connect_text = "CONNECT 2400";
  std::string user;                        // empty: any user name is accepted
  std::string password;                    // empty: any password is accepted
  std::vector<std::string> unknown_users;  // recipients the service refuses
  int32_t page_lines = 20;
  bool echo = false;  // the service echoes what is typed to it, as a full-duplex host
  std::vector<std::string> bulletin;
  std::vector<MailMessage> mailbox;
  std::vector<Forum> forums;
  std::vector<Listing> listings;
  std::vector<OfferedFile> files;
  // Faults.
  bool refuse_login = false;
  bool silent_service = false;
  int32_t drop_in_print = 0;           // drop the line half way through this message
  int64_t drop_after_bytes = -1;       // drop once this many bytes went out on line
  int64_t cancel_download_after = -1;  // far end cancels after this many bytes
  int64_t cancel_upload_after = -1;
  uint32_t noise_percent = 0;
  uint64_t noise_seed = 1;
  int32_t idle_seconds = 600;
};

// The scenario played when none is given.
extern const char* const kDefaultScenario;

// Parses scenario text; `base_dir` resolves relative file paths. Returns 0,
// or the number of the first bad line with a message in `error`.
int parse_scenario(const std::string& text, const std::string& base_dir, Scenario& out,
                   std::string& error);

// The content of an offered file; false when its path cannot be read.
bool offered_file_content(const OfferedFile& file, std::string& out);
