// The point session "STRING(VirtualDevice)": how the cloud reads and edits the point model. Its
// handler (VirtualManager_JSON_Received, declared with the manager) lists devices and points with
// their hashes, keeps the heartbeat that speeds up point mirroring, reads and writes points,
// connects them, creates, stages, commits and deletes devices, and hands reset, firmware, sensor
// and scan requests to the owning model. Only decrypted requests are served; those that change
// something also need the sender's right in the core's rights string (the wildcard entry counts).
#pragma once

#include "Libs/Rights.h"

#include <cstdint>

struct ComMessage;

// The right each changing method needs (a RIGHTS_POSITION_*); -1 for a method that only reads.
// "point" needs write for its "write", "set" and "pulse" commands.
int32_t VirtualManagerSession_RequiredRight(const char* method);
// 1 when the message arrived decrypted and the rights string grants the right at position to its
// verified signer, or to everyone through the wildcard entry when it is unsigned; else 0.
int32_t VirtualManagerSession_SenderMay(const ComMessage* message, int32_t position);
