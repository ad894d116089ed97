// tls_idle: the memory a C++ program holds once it has what any DoH client needs before its
// first query: OpenSSL loaded and one client TLS context that trusts the given CA file.
// A yardstick for the dispatcher's idle RSS in scripts/bench.
//
//   tls_idle CA_FILE
//
// Prints "VmRSS RssAnon RssFile" in KiB, as /proc/self/status gives them, and exits.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tls_idle CA_FILE\n", stderr);
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, argv[1], nullptr) != 1) {
    std::fprintf(stderr, "tls_idle: cannot load %s: %s\n", argv[1],
                 ERR_reason_error_string(ERR_get_error()));
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);

  long rss = -1, anon = -1, file = -1;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      std::sscanf(line, "VmRSS: %ld", &rss);
      std::sscanf(line, "RssAnon: %ld", &anon);
      std::sscanf(line, "RssFile: %ld", &file);
    }
    std::fclose(status);
  }
  std::printf("%ld %ld %ld\n", rss, anon, file);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return 0;
}
