// StandinCloud: the wCom side of the cloud stand-in. It listens on loopback TCP, and for every
// connection stacks the controller's own layers the other way round (a data link without connect
// operation over the accepted socket, the network header layer, a transport with one device per
// service): the central server answers heartbeats, asks for and records the central data and sends
// "UTC"; the authentication and file-transfer servers run server-side sessions that serve "Encrypt"
// and then the requests that come through the encrypted spawns. What the control channel cues
// (silence, dropped connections, reply codes) lives in g_StandinCloud_Cue.
#pragma once

#include "Libs/ComValue.h"

#include <cstdint>
#include <map>
#include <string>

struct wComTransport;

// Identities and addresses; main fills them from the flags before StandinCloud_Start.
struct StandinCloud_Settings
{
  ComValue cloudID;     // device id of the central server (remote of the controller's central session)
  ComValue cloudNetwork; // the cloud's default network
  ComValue authID;      // device id of the authentication service ("SERV...")
  ComValue authNetwork;
  ComValue fishID;      // device id of the file-transfer service
  ComValue fishNetwork;
  std::string fileBaseURL; // "http://host:port", the front of the transfer URLs "req" hands out
  uint8_t utcOnConnect;    // send "UTC" once right after a connection is accepted
};

// Wherever a member reads "auto" the stand-in decides as README.md says; a control command sets it.
constexpr int32_t StandinCloud_Auto = INT32_MIN;

struct StandinCloud_Cue
{
  uint8_t silent;        // nothing is written to any connection (frames wait), reading goes on
  uint8_t refuse;        // new connections are accepted and closed at once
  uint8_t mute;          // requests are recorded but not answered
  int32_t dataOnce;      // the next heartbeat reply asks for the data (then back to 0)
  int32_t heartbeatFlag; // auto: 1 when the heartbeat's MD5 is not the last one "Data" carried
  int32_t getKeyVersion; // auto: 2
  int32_t getKeyCode;    // auto: see README.md
  int32_t getKeyPrivate; // version 2 flags; auto: what the store holds and may give
  int32_t getKeyPublic;
  int32_t notificationCode; // auto: 0
  int32_t fishCode;      // auto: 1 when the store holds a file of that MD5, else 0
};

extern StandinCloud_Settings g_StandinCloud_Settings;
extern StandinCloud_Cue g_StandinCloud_Cue;
// "SendNotification" codes for single recipients (lower-case uuid text), over notificationCode.
extern std::map<std::string, int32_t> g_StandinCloud_NotificationCodes;

// Makes (or loads from "certs") the services' key pairs in the current folder, which is the
// stand-in's data folder. 0; a negative code when a key cannot be made or saved.
int32_t StandinCloud_PrepareKeys(void);
// Listens on 127.0.0.1:port (0: any free port). 0 and *bound the port; -1 on failure.
int32_t StandinCloud_Start(uint16_t port, uint16_t* bound);
void StandinCloud_Stop(void);
// The listening descriptor and every connection's, for the caller's poll (up to capacity).
int32_t StandinCloud_Descriptors(int32_t* out, int32_t capacity);
// Accepts, reads, writes and steps every stack once.
void StandinCloud_Work(uint64_t now);

/* Cues that act at once. */
// Closes every connection; the number closed.
int32_t StandinCloud_DropAll(void);
// Queues "UTC" (form 1 double or 2 u64) with the wall time ms on every connection; the number.
int32_t StandinCloud_SendUTC(uint8_t form, uint64_t wallMS);
int32_t StandinCloud_ConnectionCount(void);

/* What the app side (StandinApp) needs of a connection. */
// A connection and what it taught the stand-in of the controller behind it: its device id (the
// source of its heartbeats) and the network of its core session (the "network" of its central
// data); either is NONE until learnt.
struct StandinCloud_Peer
{
  int32_t number;
  wComTransport* transport;
  ComValue controllerID;
  ComValue network;
};
// A command word's whole decimal number: false for an empty or partly numeric text.
bool StandinCloud_ParseNumber(const std::string& text, uint64_t* out);
// number 0: the newest open connection. 0 and *out; -1 no such connection.
int32_t StandinCloud_GetPeer(int32_t number, StandinCloud_Peer* out);
// Adds a public record (bytes of a ".public" file) to the authentication service's store, which
// also makes the session layer trust signatures by it. 0; -1 the record does not parse.
int32_t StandinCloud_StorePublicKey(const uint8_t* record, uint32_t size, char idText[40]);
