// Throwaway certificate authorities and a one-connection TLS server on loopback, so the TLS clients' tests
// run a real handshake against certificates made on the spot rather than against files in the tree.
#pragma once

#include "TempDir.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// A key and its certificate in PEM.
struct TlsTestIdentity
{
  TlsTestIdentity() { mbedtls_pk_init(&key); }
  ~TlsTestIdentity() { mbedtls_pk_free(&key); }
  TlsTestIdentity(const TlsTestIdentity&) = delete;
  TlsTestIdentity& operator=(const TlsTestIdentity&) = delete;

  mbedtls_pk_context key;
  std::string pem;
};

// Issues certificates with the library's own writer; P-256 keys keep this quick under emulation.
class TlsTestAuthority
{
public:
  TlsTestAuthority();
  ~TlsTestAuthority();
  TlsTestAuthority(const TlsTestAuthority&) = delete;
  TlsTestAuthority& operator=(const TlsTestAuthority&) = delete;

  // A fresh key and a certificate for subject, signed by issuer (nullptr: by itself); false on any failure.
  bool Issue(TlsTestIdentity* subject, const char* subjectName, const TlsTestIdentity* issuer, const char* issuerName,
             bool isCA, int serial);

private:
  mbedtls_entropy_context m_Entropy;
  mbedtls_ctr_drbg_context m_Drbg;
  bool m_Seeded = false;
};

// The usual cast: a trusted authority with a server certificate for localhost and one for another name, and
// an authority nobody trusts with its own certificate for localhost.
struct TlsTestCertificates
{
  TlsTestAuthority issuer;
  TlsTestIdentity ca;        // CN=Voro Test CA
  TlsTestIdentity server;    // CN=localhost, signed by ca
  TlsTestIdentity wrongHost; // CN=wrong.example, signed by ca
  TlsTestIdentity otherCA;   // CN=Other CA
  TlsTestIdentity untrusted; // CN=localhost, signed by otherCA

  // Issues them all; false on any failure.
  bool Issue();
};

// A temporary working directory whose "ca.pem" holds the trusted authority; the certificates are made once a
// suite, as key generation is slow under emulation.
class TlsTempDirTest : public TempDirTest
{
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static TlsTestCertificates* s_Authority;
};

// One connection on a thread of its own, blocking on its side: it shakes hands, reads until answer says the
// reply is ready, writes the reply, then sends its close-notify. A client that gives up does not keep the
// thread waiting for more than a few seconds.
class TlsTestServer
{
public:
  // Called after every read with all bytes read so far; true once reply holds what to send.
  using Answer = std::function<bool(const std::string& received, std::string* reply)>;

  // A held server accepts but stays silent until Release. connections: how many it serves one after
  // the other (answer sees each connection's own bytes); with more than one, it waits for each as
  // long as it lives, and destroying it stops waiting for the rest.
  TlsTestServer(const TlsTestIdentity& identity, Answer answer, bool held = false, int connections = 1);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t Port() const { return m_Port; }
  void Release() { m_Held = false; }
  void Join();

  std::atomic<int> handshake{1}; // 1 until it ends: then 0, or the library's error
  std::atomic<bool> closeNotify{true}; // false: end with a bare TCP close, as a cut connection would
  std::string received;          // read by the server thread: look after Join, or once the reply came
  std::atomic<int> answered{0};  // replies sent

private:
  void Serve();
  void ServeOne(int fd);

  const TlsTestIdentity& m_Identity;
  Answer m_Answer;
  std::atomic<bool> m_Held;
  int m_Connections = 1;
  std::atomic<bool> m_Stopping{false};
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
};
