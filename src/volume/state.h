// The status word of a volume record: bits 0 to 7 hold the state, bits 8 to
// 15 the formatted flag (1 once the volume's device carries a file system).
// Bits above 15 are not used: changing either part clears them. Pure
// functions on the word; the record applies them under its lock.
#pragma once

namespace volume {

enum VolumeState : int {
  kStateNew = 0,      // made by NewVolume
  kStateCreated = 1,  // its storage was created
  kStateInUse = 2,    // attached or mounted
  kStateIdle = 3,     // unmounted and detached
};

// The state part of a word.
constexpr int StateOf(int word) { return word & 0xff; }
// True when the flag part equals 1.
constexpr bool FormattedOf(int word) { return ((word >> 8) & 0xff) == 1; }
// The word with its state set to the low 8 bits of state; the flag kept.
constexpr int WithState(int word, int state) { return (word & 0xff00) | (state & 0xff); }
// The word with its flag part set to 1 (formatted) or 0; the state kept.
constexpr int WithFormatted(int word, bool formatted) { return (word & 0xff) | (formatted ? 0x100 : 0); }

}  // namespace volume
