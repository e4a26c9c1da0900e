// The few mbedTLS calls whose form differs between the 2.28 series (Debian's and the gateway's
// build) and the 3.x series, so the TLS client reads the same against either.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

// The lowest protocol version a client accepts is TLS 1.2.
static inline void mbedtls_compat_conf_min_tls12(mbedtls_ssl_config* config)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_conf_min_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}
