#pragma once
// Windows keeps the computer's trusted roots in its certificate store, which OpenSSL does not
// read: "the system's roots" there means copying them into the context.

#include <openssl/ssl.h>

namespace zelvan::net {

#ifdef _WIN32
// Adds every certificate of the system's "ROOT" and the machine's "AuthRoot" stores that is not
// in a "Disallowed" store, and that Windows allows for server authentication, to ctx's trust
// store; gives how many the store took.
int add_windows_roots(SSL_CTX* ctx);
#endif

}  // namespace zelvan::net
