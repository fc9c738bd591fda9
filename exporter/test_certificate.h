// A self-signed P-256 certificate (CN kovrin-test, valid to 2126) and its
// key, and a key of another pair, for the tests of the web configuration
// and of the server over TLS.
#ifndef KOVRIN_EXPORTER_TEST_CERTIFICATE_H_
#define KOVRIN_EXPORTER_TEST_CERTIFICATE_H_

namespace kovrin::exporter {

inline constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBhDCCASmgAwIBAgIUPSowqmbcDoVfiyjwMyP+XH5f8uYwCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLa292cmluLXRlc3QwIBcNMjYxMjE0MDMwOTM3WhgPMjEyNjEx
MjAwMzA5MzdaMBYxFDASBgNVBAMMC2tvdnJpbi10ZXN0MFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAE47e2FIanR0bkI1no8KIawKhmQrvUfnWsHdB0IbiZKzge6Dv3
YHlcdiEHmIN66okpaXHT4MxCDkAl/LMIU92TTqNTMFEwHQYDVR0OBBYEFEIavQxF
k/8iuPz+BltQ5FTc3XDSMB8GA1UdIwQYMBaAFEIavQxFk/8iuPz+BltQ5FTc3XDS
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAOj8ZQm5fg5JSFUz
4N1jq05AhcGjWGRD3bNXjqntBo2eAiEA4Lxz6TEHIOy2eAL3LR6mS3dzZt6RBgHh
QSxoHiOyEm8=
-----END CERTIFICATE-----
)";
inline constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUBO+ztBk5GXTVL45
izXQmgrhm4y3BYmwoqCtijsE7PKhRANCAATjt7YUhqdHRuQjWejwohrAqGZCu9R+
dawd0HQhuJkrOB7oO/dgeVx2IQeYg3rqiSlpcdPgzEIOQCX8swhT3ZNO
-----END PRIVATE KEY-----
)";
inline constexpr const char* kOtherKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgRD8tbp6TR9OGGV9g
kafkjOnjTKUu+eHLcu855gaV41WhRANCAATrQu84VLLXC3hZoZumGNOhjPc92Zls
Wx8sxupUj+eCNVURT4jbtCWAOVNzKtRaVvvvvrNF+t52RjGSlNtXYbNF
-----END PRIVATE KEY-----
)";
}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_TEST_CERTIFICATE_H_
