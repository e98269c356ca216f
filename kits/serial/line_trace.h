// SPDX-License-Identifier: MIT
// The line trace: an optional record, in a file of the user's choosing, of
// what crossed the serial line and what the program did about it.
//
// Each entry is one text line: a stamp in seconds with milliseconds since
// program start (the kit's own clock; on the simulated kit, virtual ticks
// converted to milliseconds), a tag, and the text:
//
//       2.200 tx ATZ<0D>
//       2.310 rx <0D><0A>OK<0D><0A>
//       2.310 modem DCD 1
//       2.400 script a login: demo -> answer
//
// "tx" is what left the transmit ring, "rx" what entered the receive ring;
// printable ASCII stands as it is, every other byte (and "<" itself) as
// <XX> in hex. A run of bytes in one direction is one entry; a new entry
// starts when the direction changes, after a received LF or a sent CR (the
// ends of lines each way), when another entry comes between, and when the
// entry has grown to kTraceRunWidth characters.
//
// Secrets stay out of it (line_secrets.h): a known secret is written as
// "<hidden, N bytes>" wherever it crosses the line, either way, and as "*"
// in a note; and a line sent while the received text asks for a secret
// (with no received line of other text since) is hidden whole, the far
// end's echo of it too, however long; that line answers the prompt, and is
// a known secret from then on. Bytes that may begin a secret are held back
// until it is clear whether they do. Should the session know more secrets
// than it keeps, every byte of the line is hidden from then on.
//
// The same engine decides, byte by byte, what a recording (line_record.h)
// keeps as a secret span, and which received bytes are the far end's echo
// of a hidden line, which the program's captures mask as well: it runs
// always, and writes nothing while neither a trace nor a recording is
// open. Writing never blocks
// the line: the file is written without blocking, from bounded buffers, and
// what the file does not take is dropped and counted in the next entry.
// A trace stops at its size bound; at its close one "limit" entry says how
// much was left out.
// Written by the serial kits and by the program (through line_trace_note).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The widest run entry, in rendered characters, before a new one starts.
constexpr std::size_t kTraceRunWidth = 96;
// The longest note text; longer ones are cut.
constexpr std::size_t kTraceNoteSize = 240;
// The bytes a trace writes by default before it stops: far beyond a
// session's, whose transfers are summarised.
constexpr int64_t kTraceDefaultLimit = int64_t{64} << 20;

// Opens `path` for appending (created with mode 0600: it holds what was
// sent) and starts the trace. Returns 0, or -errno (nothing opened; errno
// is kept).
int16_t line_trace_open_file(const char* path);

// Starts the trace on an open descriptor, which the trace then owns (a
// trace already open is closed first). fd < 0 is refused with -EBADF.
int16_t line_trace_open(int fd);

// Writes what is pending and closes the trace. Also runs at process exit.
void line_trace_close();

// 1 while a trace or a recording is open (the line is watched), else 0.
int16_t line_trace_active();

// Bytes that entered the receive ring / left the transmit ring. For the
// received ones, `echoes` (empty, or one slot a byte) is set to 1 where a
// byte is the far end's echo of a hidden line, else 0; the result counts
// those bytes. The decision is final when the byte enters.
std::size_t line_trace_rx(std::span<const uint8_t> bytes, std::span<uint8_t> echoes = {});
void line_trace_tx(std::span<const uint8_t> bytes);

// A line was opened: what the engine knew of the last line's prompts, typed
// lines and echoes is forgotten (the known secrets stay).
void line_trace_line_opened();

// A modem line as the kit set or saw it (`what` a short fixed name such as
// "DTR" or "DCD"). Only a change from the level last traced for that name is
// written.
void line_trace_modem(const char* what, int level);

// One event of the program's own: `tag` a short word, `text` the rest,
// every known secret in it shown as "*".
void line_trace_note(const char* tag, const char* text);

// Why a port could not be opened: a "refused" entry "serial port PORT:
// REASON", as the kit says it on standard error.
void line_trace_note_port_refused(const char* port, const char* reason);

// While on, the bytes of both directions are counted instead of shown, and
// each note carries the counts since the previous one: a transfer is traced
// by its status texts, one per block, not byte by byte.
void line_trace_summarise(int on);

// The bytes of entries this trace writes at most (bytes > 0; the default
// is kTraceDefaultLimit). Set after the open.
void line_trace_limit(int64_t bytes);

// `bytes` as the trace shows them (printable ASCII as it is, any other byte
// and "<" as <XX>) into `out`, terminated, as many whole bytes as `room`
// holds. Its length.
std::size_t line_trace_render(std::span<const uint8_t> bytes, char* out, std::size_t room);

// The kit's clock for the stamps, in microseconds since program start.
// Each kit defines it.
int64_t line_trace_clock_us();
