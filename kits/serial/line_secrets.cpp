// SPDX-License-Identifier: MIT
// The session's secrets: the words that ask for one and the store of the
// texts known to be secrets.
#include "kits/serial/line_secrets.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Bytes past `length` are padding and take no part in a comparison; a kept entry has a length of 1
// to kSecretSize.
struct Secret {
  std::array<uint8_t, kSecretSize> bytes{};
  std::size_t length = 0;
};

// Every secret of the session, none given up for a newer one: a secret
// forgotten would show again where the far end repeats it.
struct SecretStore {
  std::array<Secret, kSecretsKept> kept{};
  std::size_t used = 0;
  bool overflowed = false;
  // One bit per byte value: value b is bit b & 63 of word b >> 6, so 'p' (112) is bit 48 of word
  // 1.
  std::array<uint64_t, 4> first_bytes{};  // the bytes a secret begins with
};

SecretStore store;

// N counts the literal's terminator, hence N - 1. The length test comes first, so the pointer
// never falls before `letters`.
template <std::size_t N>
bool letters_end_with(const SecretWord& w, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  return w.length >= n && std::memcmp(w.letters + w.length - n, word, n) == 0;
}

// The letters of the C locale, which the program keeps: every received byte
// passes here, so no library call is made for one.
bool is_letter(uint8_t c) { return static_cast<uint8_t>((c | 0x20) - 'a') < 26; }

bool is_blank(char c) { return c == ' '; }

}  // namespace

void secrets_reset() { store = SecretStore{}; }

// Duplicates are looked for before room is: adding a known secret again returns 0 even when the
// store is full. The comparison uses the cut length, so two long secrets alike in their first
// kSecretSize bytes are one entry.
int16_t secret_add(std::span<const uint8_t> bytes) {
  const std::size_t length = std::min(bytes.size(), kSecretSize);
  if (length == 0) return 0;
  for (std::size_t i = 0; i < store.used; ++i) {
    const Secret& s = store.kept[i];
    if (s.length == length && std::memcmp(s.bytes.data(), bytes.data(), length) == 0) return 0;
  }
  if (store.used == store.kept.size()) {
    // Stays set until secrets_reset.
    store.overflowed = true;
    return -1;
  }
  Secret& s = store.kept[store.used++];
  std::memcpy(s.bytes.data(), bytes.data(), length);
  s.length = length;
  store.first_bytes[bytes[0] >> 6] |= uint64_t{1} << (bytes[0] & 63);
  return 0;
}

int16_t secret_add_text(const char* text) {
  if (text == nullptr) return 0;
  return secret_add({reinterpret_cast<const uint8_t*>(text), strnlen(text, kSecretSize)});
}

int16_t secrets_overflowed() { return store.overflowed ? 1 : 0; }

bool secrets_known() { return store.used > 0; }

bool secret_may_begin(uint8_t b) { return (store.first_bytes[b >> 6] >> (b & 63) & 1) != 0; }

// Compares over the shorter of the two lengths. With "ab" and "abcd" known, `held` "abc" gives
// whole = 2 and begins_longer = true; a secret of exactly the held length counts as whole.
SecretMatch secrets_match(std::span<const uint8_t> held) {
  SecretMatch m;
  for (std::size_t i = 0; i < store.used; ++i) {
    const Secret& s = store.kept[i];
    const std::size_t n = std::min(held.size(), s.length);
    if (std::memcmp(s.bytes.data(), held.data(), n) != 0) continue;
    if (held.size() < s.length) {
      m.begins_longer = true;
    } else {
      m.whole = std::max(m.whole, s.length);
    }
  }
  return m;
}

// Rewriting in place works because a secret has at least one byte and becomes one '*', so `out`
// never passes `at`. At each position the longest match wins: with "ab" and "abcd" known, "abcd"
// becomes "*", not "*cd".
void secrets_mask(char* text) {
  if (text == nullptr || store.used == 0) return;
  const std::size_t length = std::strlen(text);
  std::size_t out = 0;
  for (std::size_t at = 0; at < length;) {
    std::size_t whole = 0;
    if (secret_may_begin(static_cast<uint8_t>(text[at]))) {
      for (std::size_t i = 0; i < store.used; ++i) {
        const Secret& s = store.kept[i];
        // The length test comes first, to keep memcmp inside the text.
        if (s.length <= length - at && s.length > whole &&
            std::memcmp(s.bytes.data(), text + at, s.length) == 0) {
          whole = s.length;
        }
      }
    }
    if (whole > 0) {
      text[out++] = '*';
      at += whole;
    } else {
      text[out++] = text[at++];
    }
  }
  text[out] = 0;
}

bool secret_word_feed(SecretWord& w, uint8_t c) {
  if (is_letter(c)) {
    // Full: the oldest letter drops out, so the endings are still seen in a word of any length.
    if (w.length == sizeof w.letters) {
      std::memmove(w.letters, w.letters + 1, sizeof w.letters - 1);
      --w.length;
      w.longer = true;
    }
    const char lower = static_cast<char>(c | 0x20);
    w.letters[w.length++] = lower;
    // Each word that asks ends in its own letter.
    switch (lower) {
      case 'w': return letters_end_with(w, "passw");
      case 'e': return letters_end_with(w, "passcode");
      case 't': return letters_end_with(w, "secret");
      default: return false;
    }
  }
  if (w.length == 0) return false;
  // Taken before the reset below, which would erase the answer.
  const bool pin = secret_word_is_pin(w);
  w.length = 0;
  w.longer = false;
  return pin;
}

bool secret_word_is_pin(const SecretWord& w) {
  return !w.longer && w.length == 3 && std::memcmp(w.letters, "pin", 3) == 0;
}

int16_t secret_asked(const char* text) {
  if (text == nullptr) return 0;
  SecretWord w;
  for (const char* p = text; *p != 0; ++p) {
    if (secret_word_feed(w, static_cast<uint8_t>(*p))) return 1;
  }
  // The end of the text also ends a word, and no character follows to report a final "PIN".
  return secret_word_is_pin(w) ? 1 : 0;
}

// In "password: x" the feed reports at the 'w', the loop runs on to the ':' at 8, and the result
// is 9. In "PIN=1234" it reports at the '=' itself, at 3, and the result is 4.
std::size_t secret_start(const char* text, std::size_t length) {
  SecretWord w;
  std::size_t end = length;
  bool found = false;
  for (std::size_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const bool letter = is_letter(c);
    if (found) {
      // The word that asks runs on to its last letter.
      if (letter) continue;
      end = i;
      break;
    }
    if (secret_word_feed(w, c)) {
      if (!letter) {  // "PIN", ended by this character
        end = i;
        break;
      }
      found = true;
    }
  }
  if (!found && end == length) return length;
  if (end < length && (text[end] == ':' || text[end] == '=')) ++end;
  return end;
}

void secret_shown(const char* text, std::size_t hide_from, char* out, std::size_t size) {
  if (size == 0) return;
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  // kHideByWords is the largest size_t, so it never wins this minimum.
  const std::size_t from = std::min({hide_from, length, secret_start(text, length)});
  std::size_t n = 0;
  for (std::size_t i = 0; i < length && n + 1 < size; ++i) {
    if (i < from || is_blank(text[i])) {
      out[n++] = text[i];
    } else if (i == from || is_blank(text[i - 1])) {
      out[n++] = '*';
    }
  }
  out[n] = 0;
  secrets_mask(out);
}
