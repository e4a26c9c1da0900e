// StandinTls: certificates made on the spot with mbedTLS's own writer, for servers that stand in for
// the maker's HTTPS hosts on loopback (the cloud stand-in, and the TLS tests' one-connection server).
// Header-only so the tests' support library can use it without linking the stand-in.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include <string>

// A fresh P-256 key in subjectKey (initialised, empty) and its certificate for subjectName ("CN=..."),
// signed by issuerKey (null: by itself), valid 2020 to 2049, in PEM. P-256 keeps this quick under
// emulation. false on any failure.
inline bool StandinTls_Issue(mbedtls_ctr_drbg_context* drbg, mbedtls_pk_context* subjectKey, const char* subjectName,
                             mbedtls_pk_context* issuerKey, const char* issuerName, bool isCA, int serial,
                             std::string* pem)
{
  if (mbedtls_pk_setup(subjectKey, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*subjectKey), mbedtls_ctr_drbg_random, drbg) != 0)
    return false;
  mbedtls_x509write_cert writer;
  mbedtls_x509write_crt_init(&writer);
  mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&writer, subjectKey);
  mbedtls_x509write_crt_set_issuer_key(&writer, issuerKey != nullptr ? issuerKey : subjectKey);
  bool ok = mbedtls_x509write_crt_set_subject_name(&writer, subjectName) == 0 &&
            mbedtls_x509write_crt_set_issuer_name(&writer, issuerName) == 0 &&
            mbedtls_x509write_crt_set_validity(&writer, "20200101000000", "20491231235959") == 0 &&
            mbedtls_x509write_crt_set_basic_constraints(&writer, isCA ? 1 : 0, -1) == 0;
  mbedtls_mpi number;
  mbedtls_mpi_init(&number);
  ok = ok && mbedtls_mpi_lset(&number, serial) == 0 && mbedtls_x509write_crt_set_serial(&writer, &number) == 0;
  unsigned char buffer[4096];
  ok = ok && mbedtls_x509write_crt_pem(&writer, buffer, sizeof(buffer), mbedtls_ctr_drbg_random, drbg) == 0;
  if (ok)
    *pem = (const char*)buffer;
  mbedtls_mpi_free(&number);
  mbedtls_x509write_crt_free(&writer);
  return ok;
}

// Parses a PEM key (the library's call changed its form with 3.0). 0 or the library's error.
inline int StandinTls_ParseKey(mbedtls_pk_context* key, const std::string& pem, mbedtls_ctr_drbg_context* drbg)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_pk_parse_key(key, (const unsigned char*)pem.c_str(), pem.size() + 1, nullptr, 0,
                              mbedtls_ctr_drbg_random, drbg);
#else
  (void)drbg;
  return mbedtls_pk_parse_key(key, (const unsigned char*)pem.c_str(), pem.size() + 1, nullptr, 0);
#endif
}
