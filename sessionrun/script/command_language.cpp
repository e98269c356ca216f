// SPDX-License-Identifier: MIT
// Decodes the command token of a script line: an optional condition digit
// and a lower-case command letter.
#include "sessionrun/script/command_language.h"

#include <atomic>
#include <cstring>

#include "sessionrun/dialogue/receive_engine.h"
#include "sessionrun/session/session_state.h"

namespace {

// The letter's code, after switching the flags the letter switches. For m
// inside a skipped block the block ends and the line itself does nothing.
int16_t decode_letter(char letter) {
  switch (letter) {
    case 'a': return kCmdAnswer;
    case 'c': return kCmdSendExpect;
    case 'd': return kCmdNoOperation;
    case 'e':
      session.online = 1;
      // The last words may read it from a signal handler at any moment.
      std::atomic_ref<int16_t>(session.completed).store(1);
      session.forum_mode = 0;
      return kCmdEndSession;
    case 'f': session.forum_mode = 1; return kCmdReadForum;
    case 'h': return kCmdWriteResult;
    case 'i': session.listing_stop = 1; return kCmdRetrieveListing;
    case 'j':
      session.mail_upload = 1;
      session.skip_block = 0;
      return kCmdMailUploadOn;
    case 'k':
      session.mail_upload = 0;
      session.skip_block = 0;
      return kCmdMailUploadOff;
    case 'l': return kCmdLogin;
    case 'm':
      if (session.skip_block == 1) {
        session.skip_block = 0;
        return kCmdNone;
      }
      return kCmdUploadText;
    case 'n': return kCmdRetrieveListing;
    case 'o': session.classified_mode = 1; return kCmdRetrieveListing;
    case 'p': return kCmdPause;
    case 'r': return kCmdStayOnline;
    case 's': return kCmdSendLine;
    case 't': close_capture(); return kCmdEndCapture;
    case 'u': return kCmdPauseLong;
    case 'v': return kCmdHandshake;
    case 'w': return kCmdExpectText;
    case 'x': return kCmdTransferUpload;
    case 'y': return kCmdTransferDownload;
    case 'z': return kCmdEndText;
    default: return kCmdNone;
  }
}

}  // namespace

int16_t decode_command(const char* token) {
  const char* c = token;
  switch (*c) {
    case '1':
      if (session.m2_mode == 1 || session.skip_block == 1) return kCmdNone;
      ++c;
      break;
    case '2':
      if (session.m2_mode == 0) return kCmdNone;
      ++c;
      break;
    case '3':
      if (session.step_failed == 1) return kCmdNone;
      session.database_upload = 1;
      ++c;
      break;
    case '4':
      session.skip_rest = 0;
      session.step_failed = 0;
      session.database_upload = 0;
      session.skip_block = 0;
      ++c;
      break;
    default:
      // No digit: a failure mark of the previous step is cleared (unless a
      // message is being skipped); otherwise skip_rest leaves the line out.
      if (session.skip_block == 0) {
        if (session.step_failed == 1) {
          session.step_failed = 0;
        } else if (session.skip_rest == 1) {
          return kCmdNone;
        }
      }
      break;
  }
  // Letter flags switch before the skip test, so e, f and t act inside a
  // skipped block and j and k end it and run.
  const int16_t code = decode_letter(*c);
  if (session.skip_block == 1) return kCmdNone;
  return code;
}

char command_letter(const char* token) {
  if (token[0] >= '1' && token[0] <= '4') return token[1];
  return token[0];
}

bool is_command_letter(char letter) {
  return letter != 0 && std::strchr("acdefhijklmnoprstuvwxyz", letter) != nullptr;
}
