// SPDX-License-Identifier: MIT
// Forum reading: the watcher that answers the forum's questions line by line.
#pragma once

#include <cstdint>

// What watch_forum_line made of a line.
enum ForumWatch : int16_t {
  kForumNothing = 0,       // nothing recognised
  kForumAskedNew = 1,      // the new messages were asked for
  kForumNameAnswered = 2,  // the name question was answered
  kForumNotMember = 4,     // not a member: capture closed, skip_rest set, Ctrl-Z sent
};

// Looks at one received forum line and answers the forum's questions.
// last_read is the number of the last message read (0: ask for nothing).
// Gives a ForumWatch. The line is left in upper case; session.line_buffer is
// reused.
int16_t watch_forum_line(char* line, int32_t last_read);
