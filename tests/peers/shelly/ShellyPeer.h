// Stand-in Shelly devices for the tests of the Shelly catalogue, scan and devices: each is a small HTTP
// server on a loopback address of its own (any 127.x.y.z works on Linux without set-up) that answers
// "/shelly" and the status and control paths of generation 1 or the RPC paths of generation 2 and
// later, keeps the device's state as JSON the test reads and sets, logs every request, and can be
// told to fail (stay silent, answer 500, answer late). A protected generation 1 device asks for Basic
// credentials; a protected later device answers a Digest challenge (MD5 or SHA-256). The server runs
// on a thread of its own, so the test thread is free to drive the controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ShellyPeerConfig
{
  int gen = 1;                        // 1, or 2 and later (RPC paths, Digest)
  std::string mac = "A4CF12F45E01";   // as "/shelly" reports it
  std::string type = "SHSW-1";        // generation 1 model code
  std::string app;                    // generation 2+ application name, as "Plus1PM"
  std::string model;                  // generation 2+ model code, as "SNSW-001P16EU"
  std::string profile;                // generation 2+ profile ("cover", "switch"); empty: not reported
  std::string id;                     // the device id (mDNS instance and host name); empty: see DeviceId()
  std::string address = "127.0.0.1";  // the loopback address the server binds
  uint16_t port = 0;                  // 0: an ephemeral port (see Port()); 80 needs root
  std::string user = "admin";         // the user name a protected device accepts
  std::string password;               // empty: the device is not protected
  std::string digestAlgorithm = "MD5"; // generation 2+: "MD5" or "SHA-256" (challenge and check)
  // The initial status document; empty: one that answers every path of the catalogue (see README).
  // Generation 1: the "/status" object. Later: an object of components keyed "switch:0", "cover:0" ...
  std::string status;
};

// One request as the stand-in read it.
struct ShellyPeerRequest
{
  std::string method;
  std::string target; // path and query as sent
  std::string path;   // before "?"
  std::string query;  // after "?", still percent-encoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers; // names as sent
  int status = 0;     // the status answered (0: none, as with silence)
  bool authorized = false; // credentials were required and accepted

  // The first header of that name (compared without case); empty when absent.
  std::string Header(const std::string& name) const;
  // A query parameter, percent-decoded; empty when absent.
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
};

enum class ShellyPeerFailure
{
  None,
  Silence,     // read the request, never answer (the connection stays open until the client drops it)
  ServerError, // answer 500
  Slow,        // answer normally after the delay
  Close,       // close the connection without an answer
};

class ShellyPeer
{
public:
  explicit ShellyPeer(ShellyPeerConfig config = ShellyPeerConfig());
  ~ShellyPeer();
  ShellyPeer(const ShellyPeer&) = delete;
  ShellyPeer& operator=(const ShellyPeer&) = delete;

  // Binds and starts serving; false (and Error() says why) when the address or port cannot be bound
  // or the status document does not parse.
  bool Start();
  void Stop();
  bool Running() const;
  const std::string& Error() const { return m_Error; }

  const ShellyPeerConfig& Config() const { return m_Config; }
  const std::string& Address() const { return m_Config.address; }
  uint16_t Port() const; // the bound port once started
  // "http://address:port" (the port left out when it is 80).
  std::string BaseURL() const;
  // The configured id, else for generation 2+ "shelly", the app in lower case, "-" and the MAC in
  // lower case ("shellyplus1pm-a4cf12f45e01"), which is also the Digest realm; for generation 1
  // "shelly", the type without "SH" and dashes in lower case, "-" and the MAC's last six digits
  // ("shellyswpm-F45E01": the devices name themselves by those six only).
  std::string DeviceId() const;
  // The body "/shelly" answers.
  std::string ShellyBody() const;

  // The status document, or a value in it at a "/"-separated path (array indexes as numbers; later
  // generations start with the component key, as "switch:0/output"), as compact JSON; empty when the
  // path leads nowhere.
  std::string Status(const std::string& path = "") const;
  // Sets the value at the path to the JSON text (creating objects on the way); false when the text
  // does not parse or the path crosses a non-container.
  bool SetStatus(const std::string& path, const std::string& json);
  bool RemoveStatus(const std::string& path);

  // Every request since the start (or the last ClearRequests), in order of arrival.
  std::vector<ShellyPeerRequest> Requests() const;
  size_t RequestCount() const;
  // Requests whose path equals path (the query not compared).
  std::vector<ShellyPeerRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // Failures apply to requests whose path starts with pathPrefix (all when empty), "/shelly" included.
  void SetFailure(ShellyPeerFailure failure, int delayMS = 0, const std::string& pathPrefix = "");

  // Credentials may change while running (as a user changing the device's password).
  void SetPassword(const std::string& password);

  struct Impl;

private:
  ShellyPeerConfig m_Config;
  std::string m_Error;
  std::unique_ptr<Impl> m_Impl;
};

// Digest response of RFC 7616 (RFC 2617 when qop is empty): the hex hash of HA1 ":" nonce [":" nc
// ":" cnonce ":" qop] ":" HA2, with HA1 = H(user ":" realm ":" password) and HA2 = H(method ":" uri);
// H is MD5 or SHA-256 by algorithm ("MD5", "SHA-256"; "-sess" variants are not served). Empty for
// an unknown algorithm.
std::string ShellyPeer_DigestResponse(const std::string& algorithm, const std::string& user, const std::string& realm,
                                      const std::string& password, const std::string& method, const std::string& uri,
                                      const std::string& nonce, const std::string& nc, const std::string& cnonce,
                                      const std::string& qop);
// The parameters of an Authorization or WWW-Authenticate value after its scheme word ("Digest a=b,
// c=\"d\"" gives {a,b},{c,d}).
std::vector<std::pair<std::string, std::string>> ShellyPeer_AuthParams(const std::string& value);
