#pragma once
// The trusted-root pool of the dot and doh upstreams, read from the PEM files that the
// configuration names under ca / path.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/tls_client.hpp"

namespace zelvan::dispatcher {

// Reads each file whole, in list order, and adds every certificate found in it. Blocks that
// are not certificates, and certificates that do not parse, are passed over: a file counts as
// long as one certificate in it was added. Errors:
//   "ReadFile: %w" around the file's error ("open %s: ...", "read %s: ...");
//   "AppendCertsFromPEM: no certificate was successfully parsed in %s" with the path.
Result<net::CertPool> caPath2Pool(const std::vector<std::string>& paths);

// Adds every parseable "CERTIFICATE" block of a PEM text to pool; gives how many were added.
std::size_t appendCertsFromPEM(X509_STORE& pool, std::string_view pem);

}  // namespace zelvan::dispatcher
