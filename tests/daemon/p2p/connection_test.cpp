/*
 * Exercises the daemon's handling of phone connections end to end. Each test runs a coroutine body
 * on the fixture's runtime and connects phone or stranger endpoints to the Mac endpoint over
 * 127.0.0.1. It then sends signed envelopes over bidirectional streams and checks the hello reply,
 * read and stream limits tied to pairing, the cap on unpaired connections, localized errors,
 * replay refusal, permit scheduling between streams, pairing on a live connection, and teardown
 * when a device is removed. Tests that inspect the daemon's log call CaptureStdout before `run`,
 * so lines written during the body are caught.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "p2p/connection.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/devices.h"
#include "state/pairing_codes.h"

namespace tovix::p2p::test {
namespace {

using namespace std::chrono_literals;

// Returns the "code" field only when the reply is exactly one JSON object line. An empty reply or
// a multi-line stream yields a marker string that never equals an expected code, so a failing
// EXPECT still prints something readable.
std::string code_of(const Reply& reply) {
  if (reply.lines.size() != 1 || !reply.lines[0].is_object()) return "(no single line)";
  return reply.lines[0].value("code", std::string("(none)"));
}
// Same single-object check as code_of, but reading "error". Streaming refusals put their text
// under "message", so this helper is meant for one-shot replies.
std::string error_of(const Reply& reply) {
  if (reply.lines.size() != 1 || !reply.lines[0].is_object()) return "(no single line)";
  return reply.lines[0].value("error", std::string("(none)"));
}

TEST_F(ConnectionTest, PairedPhoneSaysHelloAndIsCountedWhileConnected) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // The phone asks for protocol 7, but the reply below reports 2. The daemon answers with its
    // own protocol version rather than echoing the request's.
    auto reply = co_await exchange(connection, envelope(t.phone, "hello", R"({"protocol":7})"));
    CO_ASSERT_EQ(reply.lines.size(), 1u);
    const json::Value& hello = reply.lines.at(0);
    EXPECT_EQ(hello["protocol"], 2);
    EXPECT_EQ(hello["daemon"], "0.1.0");
    EXPECT_EQ(hello["device"], "Anna");
    EXPECT_EQ(hello["macName"], "Test Mac");
    CO_ASSERT_TRUE(hello["agents"].is_array());
    // No agent is installed here: only those listed when missing are shown.
    CO_ASSERT_EQ(hello["agents"].size(), 2u);
    EXPECT_EQ(hello["agents"][0]["id"], "claude");
    EXPECT_EQ(hello["agents"][0]["installed"], false);
    EXPECT_EQ(hello["agents"][0]["readOnlyNote"],
              "This chat is open in a terminal or an app on your Mac. Close it there to continue here.");
    EXPECT_EQ(hello["agents"][1]["id"], "codex");
    // Texts reach the phone rendered: no translatable object is left.
    EXPECT_EQ(reply.text.find("$tr"), std::string::npos) << reply.text;
    // Both checks run while `connection` is still in scope, so they see a live connection. One
    // connection gives a count of 1.
    EXPECT_TRUE(connected_phone_keys().contains(t.phone_id));
    EXPECT_EQ(connected_phones().connections(t.phone_id), 1u);
  };
  run(body(*this));
}

TEST_F(ConnectionTest, ReadLimitsDependOnPairing) {
  testing::internal::CaptureStdout();
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    // A stranger is held to 64 KiB and answered in English whatever it asks for.
    auto strange = co_await t.connect(t.stranger);
    // 70,000 bytes of text push the envelope past the 64 KiB (65,536-byte) unpaired read limit.
    // The "lang":"ja" field shows that the refusal comes back in English, because the oversized
    // body is never parsed for a language.
    std::string big = envelope(t.stranger, "hello", R"({"lang":"ja","text":")" +
                                                        std::string(70'000, 'x') + "\"}");
    auto refused = co_await exchange(strange, big);
    EXPECT_EQ(code_of(refused), "bad_request");
    EXPECT_EQ(error_of(refused), "This request is too big.");

    // A paired phone may send more.
    auto paired = co_await t.connect(t.phone);
    // 200,000 bytes is more than three times the unpaired limit, yet the paired phone gets an
    // ordinary hello. So the paired read limit is above that size.
    std::string large = envelope(t.phone, "hello", R"({"text":")" + std::string(200'000, 'x') + "\"}");
    auto hello = co_await exchange(paired, large);
    CO_ASSERT_EQ(hello.lines.size(), 1u);
    EXPECT_EQ(hello.lines[0]["protocol"], 2);
  };
  run(body(*this));
  const std::string out = testing::internal::GetCapturedStdout();
  // Substrings are matched rather than whole lines, because the bracketed peer id, the timing and
  // the port change from run to run.
  EXPECT_NE(out.find("] refused a request over 64 KB in "), std::string::npos) << out;
  EXPECT_NE(out.find("] hello: 0 KB in "), std::string::npos) << out;
  // The log names the path the peer used; here it is the direct loopback address that the harness
  // dialled.
  EXPECT_NE(out.find(" via direct 127.0.0.1:"), std::string::npos) << out;
}

TEST_F(ConnectionTest, AStrangerHoldsFewStreamsAndLittleDataUntilPaired) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto strange = co_await t.connect(t.stranger);
    std::vector<endpoint::BiStream> streams;
    // Opens exactly kUnpairedLimits.max_streams streams; every one of these must succeed.
    for (std::size_t i = 0; i < kUnpairedLimits.max_streams; ++i) {
      auto s = co_await strange.open_bi();
      CO_ASSERT_TRUE(s.has_value());
      streams.push_back(std::move(*s));
    }
    // with_timeout gives an empty result when the open does not finish within 300 ms. That is how
    // a stream beyond max_streams shows up here.
    auto more = co_await runtime::with_timeout(strange.open_bi(), 300ms);
    EXPECT_FALSE(more.has_value()) << "a stream beyond the limit opened";
    // The first stream holds the stranger's one permit, so the second is not
    // read: what it may send ahead is its small window, not a megabyte.
    auto started = co_await streams[0].send.write_all(std::string("{"));
    CO_ASSERT_TRUE(started.has_value());
    // 1 MiB + 256 KiB = 1,310,720 bytes. The unread stream 1 can only absorb this if its window
    // admits all of it, so a timeout shows the window is smaller.
    std::string ahead((1 << 20) + (256 << 10), 'x');
    auto pushed = co_await runtime::with_timeout(streams[1].send.write_all(std::move(ahead)), 500ms);
    EXPECT_FALSE(pushed.has_value()) << "more than the window was taken";

    // A paired phone gets the full limits: many streams at once.
    auto paired = co_await t.connect(t.phone);
    std::vector<endpoint::BiStream> many;
    for (int i = 0; i < 20; ++i) {
      // `s` is the timeout wrapper and `*s` the open result. The assertion below needs both, so
      // each of the twenty opens must finish within 10 s.
      auto s = co_await runtime::with_timeout(paired.open_bi(), 10s);
      CO_ASSERT_TRUE(s && s->has_value());
      many.push_back(std::move(**s));
    }
  };
  run(body(*this));
}

TEST_F(ConnectionTest, UnpairedConnectionsAreCappedAndPairedPhonesStillServed) {
  testing::internal::CaptureStdout();
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    std::vector<endpoint::Connection> strangers;
    // Each stranger connection completes one get_settings exchange. This proves the daemon has
    // accepted and is serving all kMaxUnpairedConnections of them before the extra attempt.
    for (std::size_t i = 0; i < kMaxUnpairedConnections; ++i) {
      strangers.push_back(co_await t.connect(t.stranger));
      auto answer = co_await exchange(strangers.back(), envelope(t.stranger, "get_settings"));
      CO_ASSERT_EQ(answer.lines.size(), 1u);
    }
    // One more is closed as soon as the Mac sees it: during the handshake or
    // right after it.
    auto extra = co_await t.try_connect(t.stranger);
    std::string why;
    if (extra) {
      auto closed = co_await runtime::with_timeout(extra->closed(), 10s);
      CO_ASSERT_TRUE(closed.has_value());
      why = closed->text();
    } else {
      why = extra.error().text;
    }
    // "busy" with code 2 is this refusal's close reason. The removal test below sees code 1 with
    // "unpaired" instead.
    EXPECT_NE(why.find("closed by peer: busy (code 2)"), std::string::npos) << why;

    // The paired phone still connects and is served while the unpaired cap is full, so reaching
    // that cap does not block it.
    auto paired = co_await t.connect(t.phone);
    auto hello = co_await exchange(paired, envelope(t.phone, "hello"));
    CO_ASSERT_EQ(hello.lines.size(), 1u);
    EXPECT_EQ(hello.lines[0]["device"], "Anna");

    // A stranger that leaves makes room for another (once the daemon has
    // seen it go).
    strangers.front().close(0, "bye");
    bool served = false;
    for (int tries = 0; tries < 50 && !served; ++tries) {
      auto next = co_await t.try_connect(t.stranger);
      if (!next) continue;
      auto answer = co_await runtime::with_timeout(exchange(*next, envelope(t.stranger, "get_settings")), 10s);
      served = answer && answer->lines.size() == 1;
    }
    EXPECT_TRUE(served);
  };
  run(body(*this));
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected text includes the trailing newline, so the refusal message must end the log line.
  EXPECT_NE(out.find("] refused: too many unpaired connections\n"), std::string::npos) << out;
}

TEST_F(ConnectionTest, AnswersAreRenderedInTheRequestsLanguage) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // "Hello" is capitalised, so it is an unknown command. The request's "lang":"ja" makes the
    // error text come back in Japanese.
    auto japanese = co_await exchange(connection, envelope(t.phone, "Hello", R"({"lang":"ja"})"));
    EXPECT_EQ(code_of(japanese), "unsupported");
    EXPECT_EQ(error_of(japanese),
              "この Mac はコマンド Hello を認識できません。Mac の Tovix をアップデートしてください。");
    // Not an envelope at all: the literal, in English.
    auto garbage = co_await exchange(connection, envelope(t.phone, "hello") + "x");
    EXPECT_EQ(code_of(garbage), "bad_request");
    EXPECT_EQ(error_of(garbage), "bad request");
  };
  run(body(*this));
}

TEST_F(ConnectionTest, AReplayedEnvelopeIsRefused) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // The same signed bytes are sent on two streams of one connection. The first gets settings
    // ("ask" in a fresh home); the second is refused as "expired", so the daemon remembers
    // envelopes it has already accepted.
    const std::string request = envelope(t.phone, "get_settings");
    auto first = co_await exchange(connection, request);
    CO_ASSERT_EQ(first.lines.size(), 1u);
    EXPECT_EQ(first.lines[0]["access"], "ask");
    auto again = co_await exchange(connection, request);
    EXPECT_EQ(code_of(again), "expired");
    EXPECT_EQ(error_of(again), "This request was already received.");
  };
  run(body(*this));
}

TEST_F(ConnectionTest, AStrangerHasOneStreamAtATime) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.stranger);
    // The first stream holds the stranger's only permit while its request is
    // still coming.
    auto first = co_await connection.open_bi();
    EXPECT_TRUE(first.has_value());
    const std::string request = envelope(t.stranger, "hello");
    // Only the first 10 bytes are written and the stream is not finished. The daemon is still
    // reading this request, so it keeps holding the permit.
    auto part = co_await first->send.write_all(request.substr(0, 10));
    EXPECT_TRUE(part.has_value());

    auto second = co_await connection.open_bi();
    EXPECT_TRUE(second.has_value());
    auto sent = co_await second->send.write_all(envelope(t.stranger, "get_settings"));
    EXPECT_TRUE(sent.has_value());
    (void)second->send.finish();
    // The second request is complete and finished, yet gets no answer within 300 ms. It waits for
    // the permit rather than being refused.
    auto early = co_await runtime::with_timeout(second->recv.read_to_end(1 << 20), 300ms);
    EXPECT_FALSE(early.has_value()) << "the second stream was served while the first held the permit";

    // The first request completes; then the second is served.
    auto rest = co_await first->send.write_all(request.substr(10));
    EXPECT_TRUE(rest.has_value());
    (void)first->send.finish();
    auto first_answer = co_await first->recv.read_to_end(1 << 20);
    auto second_answer = co_await second->recv.read_to_end(1 << 20);
    EXPECT_TRUE(first_answer.has_value());
    EXPECT_TRUE(second_answer.has_value());
    // A stranger is not a paired phone.
    EXPECT_EQ(code_of(parse(first_answer.value_or(""))), "unauthorized");
    EXPECT_EQ(code_of(parse(second_answer.value_or(""))), "unauthorized");
  };
  run(body(*this));
}

TEST_F(ConnectionTest, APairedPhoneHas64StreamsPerConnection) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // 64 long-lived streams take every permit of this connection.
    std::vector<endpoint::BiStream> watching;
    // Each finished watch_list request stays open as a stream and holds a permit. Sixty-four of
    // them use up every permit of this connection.
    for (int i = 0; i < 64; ++i) {
      auto stream = co_await connection.open_bi();
      CO_ASSERT_TRUE(stream.has_value());
      auto sent = co_await stream->send.write_all(envelope(t.phone, "watch_list"));
      CO_ASSERT_TRUE(sent.has_value());
      (void)stream->send.finish();
      watching.push_back(std::move(*stream));
    }
    // The 65th stream opens at the transport level, but its request is not answered within 300 ms.
    auto waiting = co_await connection.open_bi();
    CO_ASSERT_TRUE(waiting.has_value());
    auto sent = co_await waiting->send.write_all(envelope(t.phone, "get_settings"));
    CO_ASSERT_TRUE(sent.has_value());
    (void)waiting->send.finish();
    auto early = co_await runtime::with_timeout(waiting->recv.read_to_end(1 << 20), 300ms);
    EXPECT_FALSE(early.has_value()) << "the 65th stream was served at once";

    // Another connection of the same phone has permits of its own.
    auto second = co_await t.connect(t.phone);
    auto settings = co_await exchange(second, envelope(t.phone, "get_settings"));
    EXPECT_EQ(settings.lines.size(), 1u) << settings.text;

    // One watcher stops reading: its permit goes to the waiting request.
    watching.front().recv.stop(0);
    auto answer = co_await waiting->recv.read_to_end(1 << 20);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(parse(*answer).lines.at(0)["access"], "ask");
  };
  run(body(*this));
}

TEST_F(ConnectionTest, AStrangerPairsAndIsServedOnTheSameConnection) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.stranger);
    // A fresh code from new_pairing_code is one the daemon accepts. The stranger sends it in a
    // pair request with protocol 2.
    const std::string code = state::new_pairing_code().code;
    auto paired = co_await exchange(
        connection,
        envelope(t.stranger, "pair", R"({"protocol":2,"name":"Bo","code":")" + code + "\"}"));
    CO_ASSERT_EQ(paired.lines.size(), 1u);
    // The exact text pins the pair reply's key order (mac, macName, ok, protocol) and its trailing
    // newline.
    EXPECT_EQ(paired.text, R"({"mac":")" + mac_id() + R"(","macName":"Test Mac","ok":true,"protocol":2})" "\n");
    // On the same connection, hello now reports the name given at pairing. The connection picks up
    // the new pairing without reconnecting.
    auto hello = co_await exchange(connection, envelope(t.stranger, "hello"));
    CO_ASSERT_EQ(hello.lines.size(), 1u);
    EXPECT_EQ(hello.lines[0]["device"], "Bo");
  };
  run(body(*this));
}

TEST_F(ConnectionTest, RemovingThePhoneEndsItsStreamsAndItsConnection) {
  testing::internal::CaptureStdout();
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    auto stream = co_await connection.open_bi();
    EXPECT_TRUE(stream.has_value());
    auto sent = co_await stream->send.write_all(envelope(t.phone, "watch_list"));
    EXPECT_TRUE(sent.has_value());
    (void)stream->send.finish();
    // The stream is live once the connection has found the phone paired.
    auto other = co_await exchange(connection, envelope(t.phone, "get_settings"));
    EXPECT_EQ(other.lines.size(), 1u);

    // The harness's 20 ms pairing re-check lets the daemon notice the removal quickly. The watch
    // stream's last line then becomes an unauthorized error event.
    EXPECT_TRUE(state::remove_device(t.phone_id).has_value());
    auto lines = co_await stream->recv.read_to_end(1 << 20);
    EXPECT_TRUE(lines.has_value());
    auto reply = parse(lines.value_or(""));
    CO_ASSERT_TRUE(!reply.lines.empty());
    const json::Value& last = reply.lines.back();
    EXPECT_EQ(last["type"], "error");
    EXPECT_EQ(last["code"], "unauthorized");
    EXPECT_EQ(last["message"],
              "This iPhone isn't paired with this Mac anymore. Scan the QR code on your Mac to pair again.");

    // The daemon then closes the whole connection with application code 1 and the reason
    // "unpaired".
    auto reason = co_await connection.closed();
    EXPECT_EQ(reason.kind, endpoint::CloseReason::Kind::peer_application);
    EXPECT_EQ(reason.code, 1u);
    EXPECT_EQ(reason.reason, "unpaired");
  };
  run(body(*this));
  const std::string out = testing::internal::GetCapturedStdout();
  // Log lines tag a phone with the first 10 characters of its hex id in brackets.
  const std::string short_id = phone_id.substr(0, 10);
  EXPECT_NE(out.find("[" + short_id + "] removed on the Mac: closing its connection"),
            std::string::npos)
      << out;
  // The watch_list summary (the stream_summary format tested in dispatch_test) is logged once the
  // stream ends.
  EXPECT_NE(out.find("[" + short_id + "] watch_list: streamed "), std::string::npos) << out;
}

TEST_F(ConnectionTest, AStreamingRefusalIsTheStreamsOnlyEvent) {
  auto body = [](ConnectionTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // send_message without a chatId is refused with a single error event that makes up the whole
    // stream. That line carries type, code and message, with no other events around it.
    auto missing = co_await exchange(connection, envelope(t.phone, "send_message", R"({"text":"hi"})"));
    CO_ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_EQ(missing.lines[0],
              json::Value::parse(R"({"code":"unknown_chat","message":"chatId is missing","type":"error"})"));
    // watch_session on a chat the Mac does not have ends the same way, as one error line.
    auto gone = co_await exchange(connection, envelope(t.phone, "watch_session", R"({"chatId":"c1"})"));
    CO_ASSERT_EQ(gone.lines.size(), 1u);
    EXPECT_EQ(gone.lines[0]["code"], "unknown_chat");
    EXPECT_EQ(gone.lines[0]["message"], "This chat doesn't exist on the Mac anymore.");
  };
  run(body(*this));
}

}  // namespace
}  // namespace tovix::p2p::test
