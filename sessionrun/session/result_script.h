// SPDX-License-Identifier: MIT
// Writer of script.res: statements of the front end's script language.
//
// Each statement reaches the file as it is written (one write of the whole
// line, no stream buffer), so a session that is ended from outside loses
// none of them. Once the file is guarded, the feedback line is written
// exactly once however the process ends short of SIGKILL: by the session's
// own end, by exit(), or, through the console kit's last words, by a signal.
#pragma once

// The text unchanged, then CR LF.
void write_statement(const char* text);

// logger "h:mm text" with the local time of day, then CR LF.
void write_logger(const char* text);

// The closing feedback statement: "OK," when the script reached its end mark.
// Written at most once per guarded file.
void write_feedback();

// session.result_file has just been opened: from now on an end of the
// process that does not pass write_feedback still leaves the feedback line
// (as "aborted," unless the script completed). Call again for each new file.
void guard_result_file();

// The end of script.res: the feedback (if not yet written), then the file is
// closed and no longer guarded.
void close_result_file();
