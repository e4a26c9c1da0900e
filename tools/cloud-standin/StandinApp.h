// StandinApp: the stand-in acting as the maker's apps and their users towards a connected
// controller. It holds user key pairs (made on command, or fetched and unlocked the way the enrolment
// app does from the link the controller mails), opens client sessions to the controller's channels
// on a connection, sends JSON requests in clear, signed or through an encrypted session, and records
// every answer and every message the controller streams back, decrypted. The control commands
// "user", "request", "enroll" and "close" land here, and "flood" passes through to StandinFlood
// (README.md describes them and their lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ComPrivateKey;

// Runs "user", "request", "enroll", "close" or "flood" (words: the line split at blanks): the answer line,
// or an empty text when the command is none of these.
std::string StandinApp_Command(const std::string& line, const std::vector<std::string>& words);

// The identity requests leave from when "request" names none (a UUID text). The cloud's own id
// needs no key of its own here (the central service's signs and decrypts for it); any other id gets
// a fresh pair like "user new". 0; -1 not a UUID or no key.
int32_t StandinApp_SetIdentity(const char* idText, bool needsKey);

// Takes back the users an earlier start made ("users/" of the data folder, the working directory).
// The number loaded.
int32_t StandinApp_LoadUsers(void);

// The private key the stand-in holds for a user id (a UUID text), or null; the session layer signs
// a user's requests with it.
ComPrivateKey* StandinApp_UserKey(const char* idText);
// A mail the authentication service accepted: kept for "enroll", which reads the link in it.
void StandinApp_MailSent(const char* to, const char* body);

// A connection ended: its sessions go, and every request still waiting on it is recorded as failed.
// Called before the connection's transport is disposed.
void StandinApp_ConnectionClosed(int32_t connection);
// Sends what waited for an encrypted session, records requests that ran out of time.
void StandinApp_Work(uint64_t now);
// Ends every request and frees the user keys (after every connection is closed).
void StandinApp_Stop(void);
