// One QUIC connection on top of the QUIC stack: callbacks, the write loop,
// timers and closing.
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <boost/asio/defer.hpp>
#include <cstring>

#include "endpoint/internal.h"

namespace tovix::endpoint::detail {

namespace {

constexpr size_t kCidLen = 16;
// How far the stack may widen a window that the reader empties quickly.
constexpr uint64_t kMaxStreamWindow = 16 << 20;
constexpr uint64_t kMaxConnWindow = 24 << 20;
constexpr uint8_t kAlertNoApplicationProtocol = 120;
constexpr uint8_t kAlertBadCertificate = 42;
constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
// Packets on a relay route: two fit a batch of the relay protocol, which
// fits a TLS record; the route carries them whole, whatever the network's
// MTU. Elsewhere packets keep to what every path carries (or to what path
// MTU discovery found, on a connection that started direct).
constexpr size_t kRelayPacket =
    std::min(relay_proto::kMaxDatagram,
             (relay_proto::kMaxBatchFrame - 1) / 2 - relay_proto::kBatchEntryOverhead);
constexpr size_t kSafePacket = NGTCP2_MAX_UDP_PAYLOAD_SIZE;

ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void random_fill(uint8_t* p, size_t n) { randombytes_buf(p, n); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  random_fill(cid->data, cidlen);
  cid->datalen = cidlen;
  random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->ep->add_cid(cid->data, cid->datalen, c->shared_from_this());
  c->cids.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  self_of(ud)->ep->remove_cid(cid->data, cid->datalen);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  auto* c = self_of(ud);
  auto s = c->find(id);
  if (!s || s->read_stopped) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  s->reserve_for(len);
  s->rbuf.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->ev.notify();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = self_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // no unidirectional streams are allowed
  auto s = std::make_shared<StreamState>(id, c->core);
  c->streams[id] = s;
  c->widen_window(id);
  c->incoming.push_back(s);
  c->ev.notify();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto s = self_of(ud)->find(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  s->ev.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    auto s = it->second;
    // The stack reports a peer's STOP_SENDING only by ending our sending
    // side: a stream that closes before we finished or reset it was stopped.
    bool sent_all = s->fin_sent && s->acked >= s->queued_end;
    if (!sent_all && !s->local_reset && !s->stop_code)
      s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    s->closed = true;
    s->send_done = true;
    s->chunks.clear();
    c->streams.erase(it);
    s->ev.notify();
  }
  // A peer's stream is done: let the peer open another one. Granted in
  // batches of half the limit, so that a stream's end costs no packet of
  // its own.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    if (++c->streams_to_grant >= std::max<uint64_t>(1, c->limits.max_streams / 2)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, c->streams_to_grant);
      c->streams_to_grant = 0;
    }
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  if (auto s = self_of(ud)->find(id)) {
    s->reset_code = code;
    s->ev.notify();
  }
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->ev.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = self_of(ud);
  if (auto s = c->find(id)) {
    c->queue_send(s);
    s->ev.notify();
  }
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  if (!c->peer_key) {
    c->handshake_note = "the peer proved no Ed25519 key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c->server && c->alpn != c->alpn_wanted) {
    c->handshake_note = fmt::format("the peer does not speak {}", c->alpn_wanted);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->completed = true;
  c->ev.notify();
  return 0;
}

int path_validation_cb(ngtcp2_conn*, uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                       void* ud) {
  auto* c = self_of(ud);
  if (c->probing) {
    c->probe_result = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS;
    c->ev.notify();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  c->confirmed = true;
  c->ev.notify();
  return 0;
}

int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  auto key = peer_ed25519_key(session);
  if (!key) {
    c->handshake_note = "the peer presented no Ed25519 key";
    return -1;
  }
  if (c->expected_key && *key != *c->expected_key) {
    c->key_mismatch = true;
    c->handshake_note = fmt::format("the peer's key is {}, not {}", key_to_id(*key),
                                    key_to_id(*c->expected_key));
    return -1;
  }
  c->peer_key = *key;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.path_validation = path_validation_cb;
  return cb;
}

ngtcp2_settings make_settings(const Timeouts& t, const ConnectionLimits& l) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake.count()) * NGTCP2_MILLISECONDS;
  s.max_window = std::max(kMaxConnWindow, l.connection_window);
  s.max_stream_window = std::max(kMaxStreamWindow, l.stream_window);
  return s;
}

ngtcp2_transport_params make_params(const Timeouts& t, const ConnectionLimits& l) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = l.stream_window;
  p.initial_max_stream_data_bidi_remote = l.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = l.connection_window;
  p.initial_max_streams_bidi = l.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  return p;
}

std::expected<gnutls_session_t, std::string> make_session(ConnImpl& c, bool server) {
  gnutls_session_t s = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(std::string("TLS set-up failed: ") + gnutls_strerror(rv));
  auto bad = [&](const char* what, int code) {
    gnutls_deinit(s);
    return std::unexpected(std::string(what) + ": " + gnutls_strerror(code));
  };
  if ((rv = gnutls_priority_set(s, c.ep->creds->priority)) < 0) return bad("TLS priority", rv);
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
    return bad("QUIC TLS set-up", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, &c.ref);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c.ep->creds->cred)) < 0)
    return bad("TLS credentials", rv);
  gnutls_session_set_verify_function(s, verify_cb);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    // The client must prove its key too: it is the peer's identity.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    for (auto& a : c.ep->cfg.alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(c.alpn_wanted.data()),
                      static_cast<unsigned>(c.alpn_wanted.size())});
  }
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0)
    return bad("ALPN", rv);
  return s;
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, bool srv)
    : ep(std::move(e)), core(ep->core), server(srv), timer(ep->ex), ev(core) {
  ref.get_conn = get_conn;
  ref.user_data = this;
}

ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

std::expected<void, std::string> ConnImpl::init_client(const ngtcp2_path& path,
                                                       const std::array<uint8_t, 32>& key,
                                                       std::string alpn_name) {
  expected_key = key;
  alpn_wanted = std::move(alpn_name);
  update_path_info(path.remote);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_fill(dcid.data, kCidLen);
  random_fill(scid.data, kCidLen);
  auto cb = make_callbacks(false);
  limits = first_limits = ep->cfg.limits;
  auto settings = make_settings(ep->cfg.timeouts, limits);
  size_for_path(settings, path);
  auto params = make_params(ep->cfg.timeouts, limits);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
  auto s = make_session(*this, false);
  if (!s) return std::unexpected(s.error());
  tls = *s;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (ep->cfg.timeouts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(ep->cfg.timeouts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  ep->add_cid(scid.data, scid.datalen, shared_from_this());
  cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  return {};
}

std::expected<void, std::string> ConnImpl::init_server(const ngtcp2_pkt_hd& hd,
                                                       const ngtcp2_path& path) {
  update_path_info(path.remote);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_fill(scid.data, kCidLen);
  auto cb = make_callbacks(true);
  limits = first_limits = ep->cfg.incoming_limits.value_or(ep->cfg.limits);
  auto settings = make_settings(ep->cfg.timeouts, limits);
  size_for_path(settings, path);
  settings.token = hd.token;
  auto params = make_params(ep->cfg.timeouts, limits);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_fill(params.stateless_reset_token, sizeof params.stateless_reset_token);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return std::unexpected(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
  auto s = make_session(*this, true);
  if (!s) return std::unexpected(s.error());
  tls = *s;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (ep->cfg.timeouts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(ep->cfg.timeouts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  auto self = shared_from_this();
  ep->add_cid(scid.data, scid.datalen, self);
  cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  // The client keeps using the id it made up until it hears ours.
  ep->add_cid(hd.dcid.data, hd.dcid.datalen, self);
  cids.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return {};
}

void ConnImpl::size_for_path(ngtcp2_settings& settings, const ngtcp2_path& first) {
  relay_started = made_up::route_of(reinterpret_cast<const sockaddr*>(first.remote.addr),
                                    first.remote.addrlen, made_up::Side::remote)
                      .has_value();
  if (!relay_started) return;
  // The stack's own sizing (from 1,200 bytes up to what path MTU discovery
  // finds) stops at 1,452; packet_size() chooses instead.
  settings.max_tx_udp_payload_size = kRelayPacket;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
}

size_t ConnImpl::packet_size() const {
  if (!relay_started) return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // Probes and answers on a direct path leave with the flush that writes on
  // the relay: while one may be under way, every packet is of a size any
  // path carries.
  if (probing || direct_seen) return kSafePacket;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
  bool on_relay = p && made_up::route_of(reinterpret_cast<const sockaddr*>(p->remote.addr),
                                         p->remote.addrlen, made_up::Side::remote);
  return on_relay ? kRelayPacket : kSafePacket;
}

void ConnImpl::raise_limits() {
  if (dead || !conn) return;
  const auto& full = ep->cfg.limits;
  if (full.connection_window > limits.connection_window)
    ngtcp2_conn_extend_max_offset(conn, full.connection_window - limits.connection_window);
  if (full.max_streams > limits.max_streams)
    ngtcp2_conn_extend_max_streams_bidi(conn, full.max_streams - limits.max_streams);
  uint64_t wider = full.stream_window > limits.stream_window ? full.stream_window - limits.stream_window : 0;
  limits.connection_window = std::max(limits.connection_window, full.connection_window);
  limits.max_streams = std::max(limits.max_streams, full.max_streams);
  limits.stream_window = std::max(limits.stream_window, full.stream_window);
  if (wider)
    for (auto& [id, s] : streams)
      if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn, id, wider);
  schedule_flush();
}

void ConnImpl::widen_window(int64_t id) {
  // A new stream starts on the window of the transport parameters, the
  // first limits'.
  if (limits.stream_window > first_limits.stream_window)
    ngtcp2_conn_extend_max_stream_offset(conn, id, limits.stream_window - first_limits.stream_window);
}

std::shared_ptr<StreamState> ConnImpl::find(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void ConnImpl::on_packet(const uint8_t* data, size_t len, const ngtcp2_path& path) {
  if (dead) {
    // Closing: a peer that still sends has not heard our close yet.
    // A few repeats at most: two sides that closed at once must not echo.
    if (!close_pkt.empty() && close_repeats++ < 3)
      ep->send_to(path.remote, close_pkt.data(), close_pkt.size());
    return;
  }
  if (!conn) return;
  if (relay_started && !direct_seen &&
      !made_up::route_of(reinterpret_cast<const sockaddr*>(path.remote.addr), path.remote.addrlen,
                         made_up::Side::remote))
    direct_seen = true;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) {
    schedule_flush();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn, &ce);
    CloseReason r;
    r.code = ce.error_code;
    if (ce.reason && ce.reasonlen) r.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    switch (ce.type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        r.kind = CloseReason::Kind::peer_application;
        break;
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        r.kind = CloseReason::Kind::timed_out;
        break;
      default:
        r.kind = CloseReason::Kind::peer_transport;
    }
    die(std::move(r), true);
    return;
  }
  if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DROP_CONN) {
    die(CloseReason{CloseReason::Kind::transport, 0, "dropped"}, false);
    return;
  }
  fail(rv);
}

void ConnImpl::fail(int liberr) {
  if (dead) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
  if (key_mismatch) alert = kAlertBadCertificate;
  if (liberr == NGTCP2_ERR_CRYPTO && alert)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    die(CloseReason{CloseReason::Kind::timed_out, 0,
                    liberr == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timeout"},
        false);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, ep->txbuf.data(), ep->txbuf.size(),
                                              &ccerr, now_ts());
  if (n > 0) {
    ep->send(ps.path, ep->txbuf.data(), static_cast<size_t>(n));
    close_pkt.assign(ep->txbuf.data(), ep->txbuf.data() + n);
  }
  std::string what = handshake_note.empty() ? std::string(ngtcp2_strerror(liberr)) : handshake_note;
  if (liberr == NGTCP2_ERR_CRYPTO && alert && handshake_note.empty())
    what = fmt::format("TLS alert {}: {}", alert,
                       gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
  die(CloseReason{CloseReason::Kind::transport, ccerr.error_code, std::move(what)}, true);
}

void ConnImpl::close_app(uint64_t code, std::string_view why, CloseReason::Kind kind) {
  if (dead) return;
  if (conn) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(why.data()), why.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, ep->txbuf.data(),
                                                ep->txbuf.size(), &ccerr, now_ts());
    if (n > 0) {
      ep->send(ps.path, ep->txbuf.data(), static_cast<size_t>(n));
      close_pkt.assign(ep->txbuf.data(), ep->txbuf.data() + n);
    }
  }
  die(CloseReason{kind, code, std::string(why)}, true);
}

void ConnImpl::set_reason(CloseReason r) {
  std::lock_guard lk(info_mu);
  if (!reason) reason = std::move(r);
}

std::optional<CloseReason> ConnImpl::get_reason() const {
  std::lock_guard lk(info_mu);
  return reason;
}

Error ConnImpl::closed_error() const {
  auto r = get_reason();
  return Error{ErrorCode::connection_closed, r ? r->text() : "connection closed"};
}

Error ConnImpl::connect_error() const {
  auto r = get_reason();
  if (key_mismatch) return Error{ErrorCode::wrong_key, handshake_note};
  if (!r) return Error{ErrorCode::handshake_failed, "connection failed"};
  if (r->kind == CloseReason::Kind::timed_out)
    return Error{ErrorCode::timed_out, "no answer from the peer (timed out)"};
  if (r->kind == CloseReason::Kind::peer_transport &&
      r->code == (NGTCP2_CRYPTO_ERROR | kAlertNoApplicationProtocol))
    return Error{ErrorCode::alpn_refused,
                 fmt::format("the peer refused the application protocol {}", alpn_wanted)};
  if (r->kind == CloseReason::Kind::endpoint_closed)
    return Error{ErrorCode::endpoint_closed, "the endpoint is closed"};
  if (!handshake_note.empty() && alpn != alpn_wanted && completed)
    return Error{ErrorCode::alpn_refused, handshake_note};
  return Error{ErrorCode::handshake_failed, "handshake failed: " + r->text()};
}

void ConnImpl::die(CloseReason r, bool linger) {
  if (dead) return;
  dead = true;
  set_reason(std::move(r));
  ev.notify();
  for (auto& [id, s] : streams) s->ev.notify();
  for (auto& s : incoming) s->ev.notify();
  send_queue.clear();
  ep->ev.notify();
  auto self = shared_from_this();
  ++timer_gen;
  armed = UINT64_MAX;
  // A connection that never completed its handshake has nothing to drain.
  if (!linger || !completed) {
    timer.cancel();
    ep->remove(self);
    return;
  }
  // Stay reachable for a while so late packets of the peer find us quietly.
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  timer.expires_after(3 * pto);
  timer.async_wait([self, gen = timer_gen](boost::system::error_code ec) {
    if (ec) return;
    Guard g(*self->core);
    if (gen != self->timer_gen) return;
    self->ep->remove(self);
  });
}

void ConnImpl::schedule_flush() {
  if (flush_scheduled || dead) return;
  flush_scheduled = true;
  // While the endpoint drains its socket, it flushes every touched
  // connection itself at the end: one round trip through the scheduler less.
  if (ep->in_recv_batch) {
    ep->batch_flush.push_back(shared_from_this());
    return;
  }
  // Deferred: on a worker thread it runs once the caller's current step
  // is done, on that thread.
  asio::defer(ep->ex, [self = shared_from_this()] {
    Guard g(*self->core);
    self->flush();
  });
}

void ConnImpl::queue_send(const std::shared_ptr<StreamState>& s) {
  if (s->queued || !s->has_pending()) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnImpl::credit(StreamState& s, size_t n) {
  if (dead || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

void ConnImpl::flush_after_receive() {
  flush_scheduled = false;
  if (dead || !conn) return;
  // On a fast path the stack wants to acknowledge at once (after an eighth
  // of the round trip). When that acknowledgement is all there is to send
  // (nothing of ours queued or in flight), it waits for the answer that
  // usually follows, or for the timer's slack: one packet less per request.
  bool settled = ngtcp2_conn_get_handshake_completed(conn) && (server || confirmed) && !probing &&
                 send_queue.empty();
  if (settled) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.bytes_in_flight == 0) {
      arm_timer();
      return;
    }
  }
  flush();
}

void ConnImpl::flush() {
  flush_scheduled = false;
  if (dead || !conn) return;
  auto ts = now_ts();
  bool pace = pacing_ready();
  size_t mtu = packet_size();
  size_t max_pkts = SIZE_MAX;
  if (pace) max_pkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn) / mtu);
  size_t pkts = 0;
  bool paced = false;  // stopped by pacing, not for want of something to send
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Packets of one flush go out together: equal-sized ones to one path as
  // one segmented datagram where the system supports it. A flush may write
  // to two paths (a probe or its answer beside the packets on the path in
  // use): each batch keeps to one.
  uint8_t* base = ep->txbuf.data();
  size_t batch = 0, seg = 0;
  ngtcp2_path_storage to;  // the batch's path
  ngtcp2_path_storage_zero(&to);
  auto send_batch = [&] {
    if (batch) ep->send_segments(to.path, base, batch, seg);
    batch = 0;
    seg = 0;
  };
  for (;;) {
    if (batch + mtu > ep->txbuf.size()) send_batch();
    uint8_t* buf = base + batch;
    std::shared_ptr<StreamState> s;
    while (!send_queue.empty()) {
      if (send_queue.front()->has_pending()) {
        s = send_queue.front();
        break;
      }
      send_queue.front()->queued = false;
      send_queue.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint64_t total = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->chunks_base;
      for (auto& ch : s->chunks) {
        uint64_t end = off + ch.size();
        if (end > s->sent && nvec < 16) {
          size_t start = static_cast<size_t>(std::max(s->sent, off) - off);
          vec[nvec].base = reinterpret_cast<uint8_t*>(ch.data()) + start;
          vec[nvec].len = ch.size() - start;
          total += vec[nvec].len;
          ++nvec;
        }
        off = end;
      }
      if (s->fin_requested && s->sent + total == s->queued_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, mtu, &ndatalen, flags, sid,
                                       nvec ? vec : nullptr, nvec, ts);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Our sending side was shut without a local reset: the peer asked
          // us to stop. Its code is learned when the stream closes.
          if (!s->local_reset) s->peer_stopped = true;
          s->send_done = true;
          s->ev.notify();
        }
        s->queued = false;
        send_queue.pop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued_end) s->fin_sent = true;
      send_queue.pop_front();
      if (s->has_pending()) {
        send_queue.push_back(s);  // round robin between streams
      } else {
        s->queued = false;
      }
    }
    if (n == 0) break;
    auto len = static_cast<size_t>(n);
    if (batch && !ngtcp2_path_eq(&to.path, &ps.path)) {
      size_t start = batch;
      send_batch();
      std::memmove(base, base + start, len);
    }
    if (batch == 0) {
      ngtcp2_path_copy(&to.path, &ps.path);
      seg = len;
      batch = len;
    } else if (len == seg) {
      batch += len;
    } else if (len < seg) {
      batch += len;  // a shorter packet can only end a batch
      send_batch();
    } else {
      // Longer than the batch's packets: send the batch, start anew.
      size_t start = batch;
      send_batch();
      std::memmove(base, base + start, len);
      seg = len;
      batch = len;
    }
    if (++pkts >= max_pkts) {
      paced = true;
      break;
    }
  }
  send_batch();
  if (pace) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  update_info();
  arm_timer(paced);
}

// Pacing needs a measured round trip: until then the rate comes from the
// stack's initial guess (333 ms), which would hold a first flight back by
// tens of milliseconds. That holds before the handshake completes and again
// after a move to a new path, where the estimate starts over.
bool ConnImpl::pacing_ready() const {
  if (!ngtcp2_conn_get_handshake_completed(conn)) return false;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  return st.first_rtt_sample_ts != UINT64_MAX;
}

void ConnImpl::update_info() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (const ngtcp2_path* p = ngtcp2_conn_get_path(conn); p && p->remote.addrlen)
    update_path_info(p->remote);
  std::lock_guard lk(info_mu);
  if (st.first_rtt_sample_ts != UINT64_MAX) rtt = std::chrono::nanoseconds(st.smoothed_rtt);
}

void ConnImpl::update_path_info(const ngtcp2_addr& to) {
  // Same remote as last time: nothing to do (the common case, on every flush).
  if (to.addrlen == last_remote_len && std::memcmp(to.addr, &last_remote, to.addrlen) == 0) return;
  if (to.addrlen > sizeof last_remote) return;
  std::memcpy(&last_remote, to.addr, to.addrlen);
  last_remote_len = to.addrlen;
  auto info = ep->describe(to);
  std::lock_guard lk(info_mu);
  if (info.kind == PathKind::direct) remote = info.direct;
  for (auto& p : path_list) {
    if (p.kind == info.kind && p.direct == info.direct && p.relay_url == info.relay_url) {
      selected = p.id;
      return;
    }
  }
  info.id = path_list.size();
  selected = info.id;
  path_list.push_back(std::move(info));
}

void ConnImpl::arm_timer(bool exact) {
  if (dead) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  auto now = now_ts();
  // Setting the system's timer costs a system call (a costly one in a
  // virtual machine), so timers are coarse: what comes due within the slack
  // (an acknowledgement's delay, a loss timer on a fast path) waits for it;
  // the peer allows for acknowledgement delays of up to 25 ms. Only pacing,
  // which holds data back, gets an exact timer.
  if (!exact && exp != UINT64_MAX && exp < now + kTimerSlack) exp = now + kTimerSlack;
  // A timer that fires early costs one idle wake-up; re-arming on every
  // flush costs a system call each time. Only move it earlier.
  if (exp >= armed) return;
  armed = exp;
  ++timer_gen;
  timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(exp)));
  timer.async_wait([self = shared_from_this(), gen = timer_gen](boost::system::error_code ec) {
    if (ec) return;
    Guard g(*self->core);
    if (gen != self->timer_gen) return;
    self->armed = UINT64_MAX;
    self->on_expiry();
  });
}

void ConnImpl::on_expiry() {
  if (dead) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

}  // namespace tovix::endpoint::detail
