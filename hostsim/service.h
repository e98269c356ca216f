// SPDX-License-Identifier: MIT
// The mail service behind the modem: the network's attention handshake,
// login, the greeting, mail (scan, print, create), forums, file listings
// and XMODEM transfers, in either dialect.
#pragma once

#include <string>

#include "hostsim/pty_line.h"
#include "hostsim/scenario.h"

struct ServiceWorld {
  Scenario scenario;      // forums change as the user joins and reads
  std::string spool_dir;  // uploads and outbox.txt go here
};

// Plays one call, from the moment the modem connected until the program
// closes the line, the call is ended from the modem, the line is dropped
// by a fault, or hostsim is stopped. Returns the LineResult that ended it.
int run_service(PtyLine& line, ServiceWorld& world);

// The name under which an upload is stored: the letters, digits, '.', '_'
// and '-' of `typed`, without leading dots, at most 64 characters;
// "UPLOAD.BIN" when nothing is left. Never a path.
std::string upload_file_name(const std::string& typed);

// Why an upload stored as `stored` in `spool_dir` is refused, or nullptr
// when it may go ahead: a name rx could read as an option (a leading '-'),
// hostsim's own outbox.txt, or a name that already exists there (an upload
// never replaces a file).
const char* upload_refusal(const std::string& stored, const std::string& spool_dir);
