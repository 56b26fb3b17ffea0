#include "webrtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/try.h"
#include "webrtc/sdp_fingerprint.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {

// The link MTU that DTLS fragments its handshake to, and the IPv4 + UDP overhead inside it. The
// SCTP layer above keeps its packets at 1200 bytes, which fits with the record overhead.
constexpr long kLinkMtu = 1280;
constexpr long kUdpIpOverhead = 28;

// A largest DTLS record of application data (RFC 6347 section 4.1.1: 2^14 plus expansion).
constexpr int kMaxRecord = 16384 + 2048;

// Datagrams from the layer above kept until the handshake completes.
constexpr std::size_t kMaxEarlyDatagrams = 64;

std::string take_openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(what);
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{}: {}", what, buffer);
}

// The write side of the SSL object: a memory sink that keeps each write as one datagram, because
// OpenSSL's DTLS code writes exactly one datagram per BIO write. (OpenSSL 3.0 has no datagram
// memory BIO; a plain memory BIO would merge the datagrams.)
int outbox_write(BIO* bio, const char* data, int length) {
  auto* outbox = static_cast<std::vector<core::Bytes>*>(BIO_get_data(bio));
  auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  outbox->emplace_back(begin, begin + length);
  return length;
}

long outbox_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kLinkMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return kUdpIpOverhead;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int outbox_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* outbox_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvo dtls outbox");
    BIO_meth_set_write(m, outbox_write);
    BIO_meth_set_ctrl(m, outbox_ctrl);
    BIO_meth_set_create(m, outbox_create);
    return m;
  }();
  return method;
}

// The retransmission timer: 400 ms first, doubling up to 60 s. RFC 6347 section 4.2.4.1 suggests
// 1 s; a shorter first wait suits the short, mostly local paths that ICE has just checked.
unsigned int retransmission_timer_us(SSL*, unsigned int previous_us) {
  if (previous_us == 0) {
    return 400'000;
  }
  return std::min(previous_us * 2, 60'000'000u);
}

int expected_fingerprint_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Self-signed certificates fail OpenSSL's chain check by design; what decides is whether the
// certificate the peer uses is the one its signed SDP names (RFC 8122 section 5). Certificates
// above the leaf play no part.
int verify_against_fingerprint(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) {
    return 1;
  }
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* expected =
      static_cast<const std::string*>(SSL_get_ex_data(ssl, expected_fingerprint_index()));
  std::string actual = normalize_sha256_fingerprint(
      certificate_sha256_fingerprint(X509_STORE_CTX_get_current_cert(store)));
  if (expected == nullptr || actual.empty() || actual != *expected) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::string_view dtls_state_text(DtlsState state) {
  switch (state) {
    case DtlsState::New:
      return "new";
    case DtlsState::Connecting:
      return "connecting";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Failed:
      return "failed";
    case DtlsState::Closed:
      return "closed";
  }
  return "new";
}

core::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(
    std::unique_ptr<DatagramTransport> lower, Options options) {
  if (!lower || !options.certificate) {
    return core::fail(stack_error("DTLS needs a lower transport and a certificate"));
  }
  if (normalize_sha256_fingerprint(options.remote_fingerprint).empty()) {
    return core::fail(stack_error("DTLS needs the remote sha-256 certificate fingerprint"));
  }
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport(std::move(lower), std::move(options)));
  HALVO_TRY(transport->init_ssl());
  DtlsTransport* self = transport.get();
  transport->lower_->set_receiver([self](core::ByteView d) { self->on_lower_datagram(d); });
  return transport;
}

DtlsTransport::DtlsTransport(std::unique_ptr<DatagramTransport> lower, Options options)
    : options_(std::move(options)),
      expected_fingerprint_(normalize_sha256_fingerprint(options_.remote_fingerprint)),
      lower_(std::move(lower)) {}

core::Result<void> DtlsTransport::init_ssl() {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) {
    return core::fail(stack_error(take_openssl_error("DTLS context creation failed")));
  }
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // RFC 8827 section 6.5: ECDHE key exchange with AEAD ciphers; ECDSA and RSA peer certificates.
  if (SSL_CTX_set_cipher_list(ctx_,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_use_certificate(ctx_, options_.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, options_.certificate->key()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    return core::fail(stack_error(take_openssl_error("DTLS context set-up failed")));
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     verify_against_fingerprint);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    return core::fail(stack_error(take_openssl_error("DTLS session creation failed")));
  }
  SSL_set_ex_data(ssl_, expected_fingerprint_index(),
                  const_cast<std::string*>(&expected_fingerprint_));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(outbox_method());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return core::fail(stack_error("DTLS BIO creation failed"));
  }
  BIO_set_mem_eof_return(in, -1);  // an empty inbox means "wait", not end of stream
  BIO_set_data(out, &outbox_);
  SSL_set_bio(ssl_, in, out);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  DTLS_set_timer_cb(ssl_, retransmission_timer_us);
  if (options_.role == DtlsRole::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return {};
}

DtlsTransport::~DtlsTransport() {
  close();  // close_notify (RFC 5246 section 7.2.1) while the lower transport still runs
  std::jthread timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
  }
  if (timer.joinable()) {
    timer.request_stop();
    timer_wake_.notify_all();
    timer.join();
  }
  lower_.reset();
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void DtlsTransport::set_state_callback(StateCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  state_callback_ = std::move(callback);
}

void DtlsTransport::set_receiver(Receiver receiver) {
  std::lock_guard lock(callbacks_mutex_);
  receiver_ = std::move(receiver);
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DtlsTransport::start() {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DtlsState::New) {
      return;
    }
    set_state_locked(DtlsState::Connecting, {}, effects);
    advance_handshake_locked(effects);
    // Made under the lock: start() may run on the ICE thread while the owner closes, and close()
    // (which sets Closed under this lock first) must see either no timer or this one.
    if (state_ == DtlsState::Connecting) {
      timer_ = std::jthread([this](std::stop_token stop) { timer_loop(stop); });
    }
  }
  finish(std::move(effects));
}

void DtlsTransport::close() {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DtlsState::Connected) {
      SSL_shutdown(ssl_);
    }
    if (state_ != DtlsState::Failed && state_ != DtlsState::Closed) {
      set_state_locked(DtlsState::Closed, {}, effects);
    }
    effects.outgoing.swap(outbox_);
    ++wake_generation_;
  }
  timer_wake_.notify_all();
  finish(std::move(effects));
}

core::Result<void> DtlsTransport::send(core::ByteView datagram) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (datagram.empty()) {
      return {};
    }
    if (state_ == DtlsState::New || state_ == DtlsState::Connecting) {
      // The layer above may start before the handshake ends (SCTP sends its INIT at once);
      // its first datagrams leave when the handshake completes.
      if (early_.size() >= kMaxEarlyDatagrams) {
        return core::fail(stack_error("DTLS is not connected"));
      }
      early_.emplace_back(datagram.begin(), datagram.end());
      return {};
    }
    if (state_ != DtlsState::Connected) {
      return core::fail(stack_error("DTLS is not connected"));
    }
    int written = SSL_write(ssl_, datagram.data(), static_cast<int>(datagram.size()));
    if (written <= 0) {
      return core::fail(stack_error(take_openssl_error("DTLS write failed")));
    }
    effects.outgoing.swap(outbox_);
  }
  for (const auto& d : effects.outgoing) {
    HALVO_TRY(lower_->send(d));
  }
  return {};
}

void DtlsTransport::on_lower_datagram(core::ByteView datagram) {
  // RFC 7983 section 7: DTLS records start with a content type byte in 20..63.
  if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) {
    return;
  }
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed || ssl_ == nullptr) {
      return;
    }
    BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
    if (state_ == DtlsState::New) {
      // A peer that is quicker than our start(): keep the datagram for the handshake.
      return;
    }
    if (state_ == DtlsState::Connecting) {
      advance_handshake_locked(effects);
    }
    if (state_ == DtlsState::Connected) {
      read_application_locked(effects);
    }
    ++wake_generation_;
    auto pending = BIO_ctrl_pending(SSL_get_rbio(ssl_));
    if (pending > 0) {
      // Leftovers of a datagram that OpenSSL did not consume carry no meaning on their own.
      (void)BIO_reset(SSL_get_rbio(ssl_));
    }
  }
  timer_wake_.notify_all();
  finish(std::move(effects));
}

void DtlsTransport::advance_handshake_locked(Effects& effects) {
  int rc = SSL_do_handshake(ssl_);
  effects.outgoing.insert(effects.outgoing.end(), std::make_move_iterator(outbox_.begin()),
                          std::make_move_iterator(outbox_.end()));
  outbox_.clear();
  if (rc == 1) {
    // The verify callback already matched the leaf; check the final peer certificate once more
    // so that no code path (session resumption, renegotiation) can skip the binding.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    std::string actual = normalize_sha256_fingerprint(certificate_sha256_fingerprint(peer));
    X509_free(peer);
    if (actual.empty() || actual != expected_fingerprint_) {
      set_state_locked(DtlsState::Failed, "remote certificate does not match its fingerprint",
                       effects);
      return;
    }
    set_state_locked(DtlsState::Connected, {}, effects);
    for (const auto& d : early_) {
      if (SSL_write(ssl_, d.data(), static_cast<int>(d.size())) <= 0) {
        ERR_clear_error();
      }
    }
    early_.clear();
    effects.outgoing.insert(effects.outgoing.end(), std::make_move_iterator(outbox_.begin()),
                            std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    return;
  }
  int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return;
  }
  long verify = SSL_get_verify_result(ssl_);
  std::string detail = verify == X509_V_ERR_CERT_REJECTED
                           ? std::string("remote certificate does not match its fingerprint")
                           : take_openssl_error("DTLS handshake failed");
  ERR_clear_error();
  set_state_locked(DtlsState::Failed, std::move(detail), effects);
}

void DtlsTransport::read_application_locked(Effects& effects) {
  if (read_buffer_.empty()) {
    read_buffer_.resize(kMaxRecord);  // once; reused for every record after
  }
  while (true) {
    int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n > 0) {
      effects.incoming.emplace_back(read_buffer_.begin(), read_buffer_.begin() + n);
      continue;
    }
    int error = SSL_get_error(ssl_, n);
    effects.outgoing.insert(effects.outgoing.end(), std::make_move_iterator(outbox_.begin()),
                            std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      set_state_locked(DtlsState::Closed, {}, effects);
      return;
    }
    set_state_locked(DtlsState::Failed, take_openssl_error("DTLS read failed"), effects);
    return;
  }
}

void DtlsTransport::set_state_locked(DtlsState state, std::string detail, Effects& effects) {
  if (state_ == state) {
    return;
  }
  state_ = state;
  effects.state_changed = true;
  effects.state = state;
  effects.detail = std::move(detail);
}

void DtlsTransport::finish(Effects effects) {
  for (const auto& d : effects.outgoing) {
    (void)lower_->send(d);  // datagrams may be lost anyway; DTLS retransmits its flights
  }
  if (effects.state_changed) {
    StateCallback callback;
    {
      std::lock_guard lock(callbacks_mutex_);
      callback = state_callback_;
    }
    if (callback) {
      callback(effects.state, effects.detail);
    }
  }
  if (!effects.incoming.empty()) {
    Receiver receiver;
    {
      std::lock_guard lock(callbacks_mutex_);
      receiver = receiver_;
    }
    if (receiver) {
      for (const auto& d : effects.incoming) {
        receiver(d);
      }
    }
  }
}

void DtlsTransport::timer_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && state_ == DtlsState::Connecting) {
    timeval tv{};
    auto wait = std::chrono::milliseconds(200);
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
      wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    if (wait.count() > 0) {
      const std::uint64_t seen = wake_generation_;
      timer_wake_.wait_for(lock, stop, wait, [&] { return wake_generation_ != seen; });
      continue;
    }
    Effects effects;
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      set_state_locked(DtlsState::Failed, take_openssl_error("DTLS handshake timed out"), effects);
    }
    effects.outgoing.insert(effects.outgoing.end(), std::make_move_iterator(outbox_.begin()),
                            std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    lock.unlock();
    finish(std::move(effects));
    lock.lock();
  }
}

}  // namespace halvo::webrtc
