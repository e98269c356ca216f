// SPDX-License-Identifier: MIT
// The session's secrets, which nothing written for a person shows: the
// words that ask for one, where a secret begins in a text, and the texts
// known to be secrets, every one of the session, with the matching that
// finds them in a stream of bytes. The line trace hides them wherever they
// cross the line; the program masks its own texts with them (the trace's
// script, result and report entries, standard error).
//
// A word asks for a secret when its letters hold "passw" (password,
// Passwort, passwd), "passcode" or "secret", or are the word "PIN", letter
// case ignored; a word is a run of letters, so "PIN=1234" and
// "password:x" hold one. The secret begins right after that word and one
// ":" or "=" glued to it, and runs to the end of the text.
//
// The known secrets are kept in one record for the process; they work
// whether or not a trace is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The longest secret kept whole; a longer one is kept to this length.
constexpr std::size_t kSecretSize = 256;
// The different secrets a session keeps. Past them, secrets_overflowed.
constexpr std::size_t kSecretsKept = 128;

// Forgets every secret: a session starts.
void secrets_reset();

// `bytes` (cut to kSecretSize; none is ignored) are a secret from now on.
// Returns 0, or -1 when the store is full and the secret is not kept.
int16_t secret_add(std::span<const uint8_t> bytes);
int16_t secret_add_text(const char* text);

// 1 once a secret could not be kept, else 0: what then shows any text of
// the line is to hide it all.
int16_t secrets_overflowed();

// Whether any secret is known, and whether one begins with `b`.
bool secrets_known();
bool secret_may_begin(uint8_t b);

// How `held`, bytes seen in a row, stands to the known secrets: whether it
// begins a longer one, and the length of the longest one it begins with (0
// for none).
struct SecretMatch {
  bool begins_longer = false;
  std::size_t whole = 0;
};
SecretMatch secrets_match(std::span<const uint8_t> held);

// Every known secret in `text` (zero-terminated) shown as "*", in place.
void secrets_mask(char* text);

// --- the words that ask for a secret ------------------------------------------

// The received word being read, to tell a prompt that asks for a secret.
struct SecretWord {
  char letters[16] = {};  // its last letters, in lower case
  std::size_t length = 0;
  bool longer = false;  // it had more letters than are kept
};

// Feeds one character; true when it completes a word that asks (for "PIN":
// the character after it).
bool secret_word_feed(SecretWord& w, uint8_t c);
// The word read so far is "PIN" (it may be ending).
bool secret_word_is_pin(const SecretWord& w);

// 1 when a word of `text` asks for a secret, else 0.
int16_t secret_asked(const char* text);

// Where the secret in the first `length` characters of `text` begins, as
// above; `length` when no word asks for one.
std::size_t secret_start(const char* text, std::size_t length);

// `text` as it may be shown: from `hide_from` on (and from secret_start,
// if that comes first) each run of characters other than blanks stands as
// one "*", and every known secret before it does too. At most size - 1
// characters, terminated.
constexpr std::size_t kHideByWords = static_cast<std::size_t>(-1);  // no hide_from of its own
void secret_shown(const char* text, std::size_t hide_from, char* out, std::size_t size);
