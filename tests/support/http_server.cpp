#include "tests/support/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/beast.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case; each char goes through unsigned char because
// passing a negative char to std::tolower is undefined.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Writes one OpenSSL object through `write` into a memory BIO and copies the BIO's bytes out as a
// string; throws when the BIO cannot be made or the write does not return 1.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio, object) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

// find returns npos when there is no '?', and substr(0, npos) is then the whole target: "/a?b=1"
// gives "/a", and "/a" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

TlsIdentity TlsIdentity::selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("key generation failed");
  // The version field counts from zero, so 2 marks an X.509 v3 certificate, which extensions such
  // as subjectAltName need.
  X509_set_version(cert, 2);
  long serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial & 0x7fffffffL);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The context names the certificate as both its own issuer and subject, and the extension lists
  // the loopback address and localhost so either host name matches.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!san) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  TlsIdentity out;
  out.certificatePem = pemOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
  out.privateKeyPem = pemOf(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct HttpServer::Impl {
  // The concurrency hint of 1 matches the single thread that runs this context, so every coroutine
  // below runs on that one thread.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<ScriptedReply> script;
  ScriptedReply fallback{404, "", {}, false};
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;

  // Records the request and picks its reply under the lock; a queued reply is used up even when a
  // handler is set. The handler is copied out and called after the lock is released, so it may
  // call requests() or enqueue() without blocking on the non-recursive mutex.
  ScriptedReply take(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      if (!script.empty()) {
        ScriptedReply r = std::move(script.front());
        script.pop_front();
        return r;
      }
      if (!handler) return fallback;
      h = handler;
    }
    return h(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // The buffer outlives each request, so bytes read past one message on a kept-alive connection
    // are used for the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(stream, buffer, req, asio::use_awaitable);
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      ScriptedReply reply = take(rec);
      // A hanging reply sends nothing and parks the coroutine on a one-hour timer, which the
      // destructor's stop() abandons.
      if (reply.hang) {
        asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      // The request's HTTP version and keep-alive choice are mirrored; res.set replaces an earlier
      // header of the same name, so with duplicates in reply.headers the last wins, and
      // prepare_payload then sets Content-Length from the body.
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    // A client closing between requests makes async_read throw end_of_stream, which the catch
    // below absorbs like any handshake or write error.
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
      } else {
        co_await serve(socket);
      }
    } catch (const std::exception&) {
      // The peer went away or refused the handshake: nothing to answer.
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(std::optional<TlsIdentity> identity) : impl_(std::make_unique<Impl>()) {
  if (identity) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity->certificatePem));
    impl_->tls->use_private_key(asio::buffer(identity->privateKeyPem), asio::ssl::context::pem);
  }
  // Port 0 asks the system for a free port; port() reads the assigned one back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(
      impl_->io, [impl = impl_.get()]() -> asio::awaitable<void> {
        try {
          co_await impl->acceptLoop();
        } catch (const std::exception&) {
        }
      },
      asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  // stop() makes run() return on the server thread without resuming pending coroutines, hanging
  // replies included; join then waits for that thread to end.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::baseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void HttpServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void HttpServer::setDefaultReply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

void HttpServer::setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

}  // namespace testsupport
