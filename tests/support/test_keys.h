// Two Ed25519 keys for the tests of signed images, made with
// `openssl genpkey -algorithm ed25519`; the public halves from
// `openssl pkey -pubout`, the key ids from
// `openssl pkey -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16`.
#pragma once

namespace testing_support {

struct TestKey {
  const char* private_pem;
  const char* public_pem;
  unsigned long long id;
};

// The vendor's key, the one the test cameras trust.
inline constexpr TestKey kReleaseKey = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIPv0zY7u77E5lzqdX5+xeUIX/LRJLUBtu+xeJtVAbs+2\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA+PKxwz+31t/fDHGlGt86+OgRu+Vos8DRPQPRARJmXAA=\n"
    "-----END PUBLIC KEY-----\n",
    0x64d08ae62003ebe0ULL};

// Anyone else's key.
inline constexpr TestKey kOtherKey = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIIyfcHDKpcPiPe3zTC1jBVVWhlVXnlgtd4LLb16mNisW\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAZmomRmvDIE/i06vJtff3Wfa2XOtPp4+5Svx2qbBUye4=\n"
    "-----END PUBLIC KEY-----\n",
    0x43e5b9c885fad12dULL};

}  // namespace testing_support
