// SPDX-License-Identifier: MIT
// Command letters and condition digits of script.bed.
#pragma once

#include <cstdint>

enum CommandCode : int16_t {
  kCmdNone = 0,
  kCmdPause = 1,              // p
  kCmdSendExpect = 2,         // c
  kCmdAnswer = 3,             // a
  kCmdExpectText = 4,         // w
  kCmdSendLine = 5,           // s
  kCmdPauseLong = 6,          // u
  kCmdNoOperation = 7,        // d
  kCmdTransferUpload = 8,     // x
  kCmdEndText = 9,            // z
  kCmdLogin = 10,             // l
  kCmdWriteResult = 11,       // h
  kCmdUploadText = 12,        // m
  kCmdMailUploadOn = 13,      // j
  kCmdMailUploadOff = 14,     // k
  kCmdReadForum = 15,         // f
  kCmdEndSession = 16,        // e
  kCmdStayOnline = 17,        // r
  kCmdTransferDownload = 18,  // y
  kCmdRetrieveListing = 19,   // i, n, o
  kCmdEndCapture = 20,        // t
  kCmdHandshake = 21,         // v
};

// The command code of a line's command token (0: the line does nothing);
// switches the mode flags as the letter and digit say.
int16_t decode_command(const char* token);

// The character a command token has in the letter's place: the second after
// a condition digit 1 to 4, else the first. It is a command when
// is_command_letter says so.
char command_letter(const char* token);
bool is_command_letter(char letter);
