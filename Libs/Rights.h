// Rights: the controller's rights string, "<id>#<letters>;" entries back to back, one per user,
// group or key, that says which of the five rights L, R, W, C, D (list, read, write, configure,
// delete) an identity holds. The core keeps the string in its configuration and edits it when users
// come and go; whoever must refuse a sender (the core's user management, the remote shell, the
// software update) asks it here. An id may carry a kind prefix ("A-", "G-", "N-", "U-") that
// comparisons ignore, and the nil UUID is a wildcard entry that applies to everyone. At each letter
// position the right's own letter grants it and "X" denies it.
#pragma once

#include "Libs/uuid.h"

#include <cstddef>
#include <cstdint>

struct ComMessage;

enum
{
  RIGHTS_LETTERS = 5,
  // The longest id the readers take: a UUID (36 characters) behind a kind prefix ("U-"). A limit of
  // 37 would skip every prefixed entry, and with it any "X" such an entry sets.
  RIGHTS_ID_MAX = 38,
  RIGHTS_POSITION_LIST = 0,
  RIGHTS_POSITION_READ = 1,
  RIGHTS_POSITION_WRITE = 2,
  RIGHTS_POSITION_CONFIGURE = 3,
  RIGHTS_POSITION_DELETE = 4,
};

// "LRWCD": the letter that grants the right at each position.
extern const char g_Rights_Letters[RIGHTS_LETTERS + 1];

// Editing. Ids are compared as written here (no prefix handling): the core edits the entries it made.
// Removes every entry for the id and appends "<id>#<letters>;". 0; -1 for a missing argument or
// when the new entry does not fit the buffer (the text is then left exactly as it was).
int32_t Rights_Set(char* rights, size_t size, const char* id, const char* letters);
// Drops, in place, every entry that is the id followed by "#" and something more. The number of
// entries removed; 0 for a missing argument.
int32_t Rights_Remove(char* rights, const char* id);

// Reading. Entries whose id (after its kind prefix) is no UUID, is longer than RIGHTS_ID_MAX, or whose
// letter part is not exactly five characters are skipped.
// The position after the next usable entry at or after position, with its id and its letters; null
// at the end.
const char* Rights_GetNext(const char* position, uuid* id, char letters[RIGHTS_LETTERS + 1]);
// 0 when an entry for the id (or the wildcard) denies the right at that letter position; else 2
// when one grants it; else 1 (not mentioned; also for a missing argument or a position outside 0-4).
int32_t Rights_Match(const uuid* id, const char* rights, int32_t position);
// 1 when the id has an entry of its own (the wildcard does not count) that grants the right at the
// position and no entry (its own or the wildcard) denies it; else 0. The nil id never qualifies.
int32_t Rights_HasExplicitRight(const uuid* id, const char* rights, int32_t position);

// Senders. Only a verified signature names a sender (wComSession_GetSigner); the message's source
// value is the sender's own claim and is never looked at.
// 1 when the message was signed by a verified key that Rights_HasExplicitRight grants the right in
// rights; else 0.
int32_t Rights_SenderHasExplicitRight(const ComMessage* message, const char* rights, int32_t position);

// The verified signer's id text (37 bytes with the terminator), or "none" when no verified key
// signed the message: the name a refusal's log line gives the sender. Returns text.
const char* Rights_SignerText(const ComMessage* message, char text[37]);

// The controller's own rights string, for modules below the core: the core installs the reader of
// its configuration here. While none is installed (a module tested alone) it is null and
// Rights_ConfiguredSenderHasExplicitRight grants nothing.
typedef const char* (*Rights_SourceFn)(void);
extern Rights_SourceFn g_Rights_Source;
// Rights_SenderHasExplicitRight on the string g_Rights_Source gives.
int32_t Rights_ConfiguredSenderHasExplicitRight(const ComMessage* message, int32_t position);
// 1 when Rights_Match grants the right to the message's verified signer in the string
// g_Rights_Source gives; an unsigned sender is anybody (the nil id), whom only the wildcard entry
// speaks for. Else 0, also while no reader is installed. Whether the request came decrypted is the
// caller's to check.
int32_t Rights_ConfiguredSenderHasRight(const ComMessage* message, int32_t position);
