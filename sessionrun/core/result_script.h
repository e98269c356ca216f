// Writer of script.res: statements of the front end's script language.
#pragma once

// The text unchanged, then CR LF.
void write_statement(const char* text);

// logger "h:mm text" with the local time of day, then CR LF.
void write_logger(const char* text);

// The closing feedback statement: "OK," when the script reached its end mark.
void write_feedback();
