#include "zelvan-doh-main/dispatcher/ca_pool.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>

#include "common/file_names.hpp"

namespace zelvan::dispatcher {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::FILE* open_for_reading(const std::string& path) {
#ifdef _WIN32
  // A narrow name is read in the ANSI code page: the name as configured is UTF-8.
  return _wfopen(utf8_path(path).c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

Result<std::string> read_whole_file(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> f(open_for_reading(path));
  if (!f) return failf("open {}: {}", path, std::strerror(errno != 0 ? errno : ENOENT));
  std::string data;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return failf("read {}: {}", path, std::strerror(errno));
  return data;
}

// The DER bytes of a base64 body (line breaks allowed), or nothing when it is not base64.
std::optional<std::string> decode_base64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                        EVP_ENCODE_CTX_free);
  if (!ctx || text.size() > 64 * 1024 * 1024) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 4, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int tail = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dst + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Whether pos starts a line.
bool line_start(std::string_view text, std::size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

}  // namespace

std::size_t appendCertsFromPEM(X509_STORE& pool, std::string_view pem) {
  std::size_t added = 0;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    if (!line_start(pem, pos)) {
      pos += kBegin.size();
      continue;
    }
    const std::size_t type_at = pos + kBegin.size();
    const std::size_t eol = std::min(pem.find('\n', type_at), pem.size());
    std::string_view type_line = pem.substr(type_at, eol - type_at);
    if (type_line.ends_with('\r')) type_line.remove_suffix(1);
    if (!type_line.ends_with(kDashes)) {
      pos = type_at;
      continue;
    }
    const std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
    const std::string end_marker = "-----END " + std::string(type) + "-----";
    const std::size_t end_at = pem.find(end_marker, eol);
    if (end_at == std::string_view::npos) break;  // a block that never ends: nothing more follows
    const std::string_view body = pem.substr(eol, end_at - eol);
    pos = end_at + end_marker.size();
    // Encrypted or annotated blocks carry "Key: value" headers; they are never roots.
    if (type != "CERTIFICATE" || body.find(':') != std::string_view::npos) continue;
    auto der = decode_base64(body);
    if (!der || der->empty()) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (cert == nullptr) continue;
    const bool whole = p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    if (whole && X509_STORE_add_cert(&pool, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // failed parses leave their reasons queued
  return added;
}

Result<net::CertPool> caPath2Pool(const std::vector<std::string>& paths) {
  net::CertPool pool = net::new_cert_pool();
  if (!pool) return failf("failed to create a certificate pool");
  for (const auto& path : paths) {
    auto pem = read_whole_file(path);
    if (!pem) return fail(Error::wrap(pem.error(), "ReadFile: {}", pem.error()));
    if (appendCertsFromPEM(*pool, *pem) == 0) {
      return failf("AppendCertsFromPEM: no certificate was successfully parsed in {}", path);
    }
  }
  return pool;
}

}  // namespace zelvan::dispatcher
