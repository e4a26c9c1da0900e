// wComSessionKeys: where the session layer finds the RSA keys of the key exchange, the RSA layer and
// signatures. The authentication client's key store fills the table when it starts; tests fill it
// with keys of their own. An empty slot makes every step that needs it fail as "no key", so the
// session module has no dependency on who keeps the keys.
//
// Ids a received message names (the signer of a signature block) are only ever looked up with
// `find`, which never creates a store entry, reads a file or sends anything; a missing one is
// handed to `request`, which the store bounds and rate-limits. `peer` and `own` are for identities
// this side chose: a session's configured remote ID and the device's own id.
#pragma once

#include <cstdint>

struct ComPrivateKey;
struct ComPublicKey;

struct wComSession_KeyStore
{
  // The public-key record already held for the id (a UUID text), or null.
  ComPublicKey* (*find)(const char* idText);
  // Asks, later and through a bounded queue, for the key of an id find did not know. The result
  // is only logged at DBG.
  int32_t (*request)(const char* idText);
  // The public-key record of a peer this side talks to on purpose (its key file may be read, its
  // fetch started): null when no key object can be had; a record without a key while none is known.
  ComPublicKey* (*peer)(const char* idText);
  // The private-key record of one of the controller's own identities, or null.
  ComPrivateKey* (*own)(const char* idText);
};

extern wComSession_KeyStore g_wComSession_KeyStore;
