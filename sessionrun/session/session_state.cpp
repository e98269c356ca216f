// SPDX-License-Identifier: MIT
#include "sessionrun/session/session_state.h"

SessionState session;

// Leaves running, prompt_state, inbox_count, the open streams and the texts as they stand.
void reset_session_flags() {
  session.abort = 0;
  // Until this becomes 1, the feedback line reads "aborted,".
  session.completed = 0;
  session.inbox_has_mail = 0;
  session.online = 0;
  session.m2_mode = 0;
  session.mail_upload = 0;
  session.watch_carrier = 0;
  session.skip_block = 0;
  session.forum_mode = 0;
  session.database_upload = 0;
  session.classified_mode = 0;
  session.listing_stop = 0;
  session.step_failed = 0;
  session.skip_rest = 0;
  // The one flag that starts set.
  session.first_mail_prompt = 1;
}
