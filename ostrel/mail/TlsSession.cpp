/*
 * Runs an OpenSSL client over two memory BIOs: Feed writes the peer's encrypted bytes into the
 * input BIO, Handshake, Write and Read drive the SSL object, and TakeOutput drains what it wrote
 * to the output BIO for the socket layer to send. Create sets up verification and the host check,
 * and must succeed before any other call. Failing steps store failure_ through errorText; the
 * OpenSSL error queue is cleared before them, so the reason read afterwards is their own.
 */
#include "ostrel/mail/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>

// Owns one session's OpenSSL objects. The destructor frees ssl first, which also frees both BIOs
// once SSL_set_bio has handed them over, and then the context. A session that Create abandons
// half-built is released here.
struct TTlsSession::Handles {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  ~Handles() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (context != nullptr) {
      SSL_CTX_free(context);
    }
  }
};

namespace {

// Chooses the certificate check: a literal IPv4 or IPv6 address is matched against the
// certificate's addresses and sent without a server name, while anything else is checked as a
// name.
bool isAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The first reason OpenSSL queued, or "" when it queued none.
std::string queuedReason() {
  // Takes only the oldest queued code and drops the rest, so the next call starts from an empty
  // queue. A code without a text reads as "error" and its number.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return {};
  }
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

TTlsSession::~TTlsSession() = default;

std::unique_ptr<TTlsSession> TTlsSession::Create(const std::string& host, const std::string& caFile,
                                                 std::string& error) {
  std::unique_ptr<TTlsSession> session(new TTlsSession);
  session->host_ = host;
  session->handles_ = std::make_unique<Handles>();
  Handles& h = *session->handles_;
  ERR_clear_error();
  h.context = SSL_CTX_new(TLS_client_method());
  if (h.context == nullptr) {
    error = "TLS: cannot start a session: " + queuedReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(h.context, TLS1_2_VERSION);
  SSL_CTX_set_verify(h.context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(h.context) != 1) {
    ERR_clear_error();  // no system store: only the CA file can vouch for the server
  }
  if (!caFile.empty() && SSL_CTX_load_verify_locations(h.context, caFile.c_str(), nullptr) != 1) {
    error = "TLS: cannot read the CA file " + caFile + ": " + queuedReason();
    return nullptr;
  }
  h.ssl = SSL_new(h.context);
  h.in = BIO_new(BIO_s_mem());
  h.out = BIO_new(BIO_s_mem());
  if (h.ssl == nullptr || h.in == nullptr || h.out == nullptr) {
    // Until SSL_set_bio the BIOs are not owned by ssl, so they are freed here; ssl and the context
    // go with Handles.
    BIO_free(h.in);
    BIO_free(h.out);
    h.in = h.out = nullptr;
    error = "TLS: cannot start a session: " + queuedReason();
    return nullptr;
  }
  // An empty input is "no data yet", not the end of the stream.
  BIO_set_mem_eof_return(h.in, -1);
  SSL_set_bio(h.ssl, h.in, h.out);
  SSL_set_connect_state(h.ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(h.ssl);
  // A wildcard must cover a whole label, so a certificate name such as f*.example.com matches no
  // host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool hostSet = isAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                       : SSL_set_tlsext_host_name(h.ssl, host.c_str()) == 1 &&
                                             SSL_set1_host(h.ssl, host.c_str()) == 1;
  if (!hostSet) {
    error = "TLS: the host name " + host + " cannot be checked: " + queuedReason();
    return nullptr;
  }
  return session;
}

std::string TTlsSession::errorText(const char* what) {
  const long verified = SSL_get_verify_result(handles_->ssl);
  // Checked first because a certificate that fails verification surfaces as an ordinary handshake
  // error; the verify result says why, and the stale queue is dropped.
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return "TLS: certificate not trusted for " + host_ + ": " +
           X509_verify_cert_error_string(verified);
  }
  std::string reason = queuedReason();
  if (reason.empty()) {
    reason = "the connection ended";
  }
  return std::string("TLS: ") + what + " " + host_ + " failed: " + reason;
}

TTlsSession::Result TTlsSession::Handshake() {
  if (done_) {
    return Result::Done;
  }
  ERR_clear_error();
  const int status = SSL_do_handshake(handles_->ssl);
  if (status == 1) {
    done_ = true;
    return Result::Done;
  }
  const int reason = SSL_get_error(handles_->ssl, status);
  // On memory buffers these mean the caller moves the output to the socket, feeds the peer's reply
  // and calls again.
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    return Result::NeedMore;
  }
  failure_ = errorText("handshake with");
  return Result::Failed;
}

void TTlsSession::Feed(const char* data, std::size_t count) {
  while (count > 0) {
    // BIO_write takes an int, so a count above INT_MAX goes in pieces; a refused write drops the
    // rest without a word.
    const int piece =
        static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
    const int written = BIO_write(handles_->in, data, piece);
    if (written <= 0) {
      return;
    }
    data += written;
    count -= static_cast<std::size_t>(written);
  }
}

bool TTlsSession::Write(const char* data, std::size_t count) {
  while (count > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    // Loops until every byte is sealed; any call that does not succeed, even a wanting one, marks
    // the session failed.
    if (SSL_write_ex(handles_->ssl, data, count, &written) != 1) {
      failure_ = errorText("sending to");
      return false;
    }
    data += written;
    count -= written;
  }
  return true;
}

TTlsSession::Result TTlsSession::Read(char* buffer, std::size_t size, std::size_t& count) {
  count = 0;
  ERR_clear_error();
  if (SSL_read_ex(handles_->ssl, buffer, size, &count) == 1) {
    return Result::Done;
  }
  switch (SSL_get_error(handles_->ssl, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return Result::NeedMore;
    case SSL_ERROR_ZERO_RETURN:
      return Result::Closed;
    default:
      failure_ = errorText("reading from");
      return Result::Failed;
  }
}

void TTlsSession::TakeOutput(std::string& out) {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(handles_->out, &data);
  // Copies every pending byte, then resets the output BIO so the same records are not taken twice.
  if (pending > 0) {
    out.append(data, static_cast<std::size_t>(pending));
    (void)BIO_reset(handles_->out);
  }
}

void TTlsSession::Shutdown() {
  // Only an established session says goodbye; the queue is cleared afterwards so a refused
  // shutdown leaves nothing for a later errorText.
  if (done_) {
    ERR_clear_error();
    SSL_shutdown(handles_->ssl);
    ERR_clear_error();
  }
}

std::string TTlsSession::Description() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(handles_->ssl);
  return std::string(SSL_get_version(handles_->ssl)) + " " +
         (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "");
}
