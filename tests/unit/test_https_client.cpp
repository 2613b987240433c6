// Management-server access: key resolution, addresses, status texts and one GET against a local server.
#include <gtest/gtest.h>

#include <fstream>

#include "common/base/https_client.h"
#include "support/await.h"
#include "support/local_https_server.h"

namespace zelmor::https {
namespace {

using namespace std::chrono_literals;

// status_text puts the code in front of its registered phrase. A code with no phrase gets the
// unknown marker even inside a known range, as 599 and 299 show, so the first digit alone never
// supplies a phrase.
TEST(StatusText, UsesTheRegistryPhrase) {
    const std::vector<std::pair<long, std::string>> rows = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {302, "302 Found"},
        {418, "418 I'm a teapot"},
        {599, "599 <unknown status code>"},  // no registered phrase
        {299, "299 <unknown status code>"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(status_text(code), text) << "code " << code;
}

// base_address strips every trailing slash and nothing else. Surrounding white space is kept, and
// "///" collapses to an empty string, the same result as an empty input.
TEST(BaseAddress, RemovesOnlyTrailingSlashes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://h/api/edr", "https://h/api/edr"},
        {"https://h/api/edr/", "https://h/api/edr"},
        {"https://h/api/edr///", "https://h/api/edr"},
        {"https://h/ ", "https://h/ "},  // white space is not trimmed
        {"///", ""},
        {"", ""},
    };
    for (const auto& [url, base] : rows) EXPECT_EQ(base_address(url), base) << "url: " << url;
}

// A non-empty setting is returned untrimmed and the key file is not consulted. Otherwise the key
// file under the base folder is read and trimmed of Unicode white space, including NBSP and EM
// SPACE. A missing, blank or non-UTF-8 file gives an empty key.
TEST(ResolveApiKey, SettingFirstThenTheTrimmedKeyFile) {
    struct Row {
        const char* label;
        std::string setting;
        std::optional<std::string> file;  // content of kuvane-edr.key, none when absent
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"setting wins over the file", "from-setting", "from-file", "from-setting"},
        {"setting used as given", " spaced ", std::nullopt, " spaced "},
        {"file trimmed of blanks and the line end", "", "  k-123 \r\n", "k-123"},
        {"file of white space only", "", " \n\t ", ""},
        {"no file", "", std::nullopt, ""},
        {"file that is not UTF-8", "", "key\xff", ""},
        {"Unicode white space around the key", "", "\xC2\xA0key\xE2\x80\x83", "key"},
    };
    for (const auto& row : rows) {
        // Each row gets its own folder, so a key file written for one row cannot be found by the
        // next row's lookup.
        test::TempDir base;
        // Binary mode writes the "\r\n" unchanged, so the row really checks that the carriage
        // return is trimmed along with the line feed.
        if (row.file) std::ofstream(base / "kuvane-edr.key", std::ios::binary) << *row.file;
        EXPECT_EQ(resolve_api_key(row.setting, base.path()), row.expected) << row.label;
    }
}

// Each test owns a separate local HTTPS server, and every get call builds a new Client with the
// options it is given.
class ClientTest : public ::testing::Test {
protected:
    // The defaults turn verification off because the local server's certificate is self-signed.
    // They also set a 5 s timeout and a 1,048,576-byte body bound (1 << 20).
    std::expected<Answer, Failure> get(const std::string& path, const Headers& headers = {}, bool verify = false,
                                       std::chrono::milliseconds timeout = 5s, std::size_t max_body = 1 << 20) {
        auto client = Client::build(verify, timeout);
        // A failure to build the client is passed back as the same Failure type, so callers handle
        // one error type for every stage.
        if (!client) return std::unexpected(client.error());
        return client->get(server.url() + path, headers, max_body);
    }

    test::LocalHttpsServer server;
};

TEST_F(ClientTest, VerificationOffAcceptsTheSelfSignedCertificate) {
    server.route("/ok", test::Route::reply(200, "hello"));
    auto answer = get("/ok");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
}

// With verification on, the self-signed certificate is refused during the handshake. This is
// reported at the no_answer stage, the same as an unreachable host, and the server's request log
// stays empty.
TEST_F(ClientTest, VerificationOnRefusesItLikeAnUnreachableServer) {
    server.route("/ok", test::Route::reply(200, "hello"));
    auto answer = get("/ok", {}, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().stage, Failure::Stage::no_answer);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, SendsExactlyTheGivenKeyHeader) {
    server.route("/k", test::Route::reply(200, "{}"));
    struct Row {
        const char* label;
        Headers headers;
        std::optional<std::string> seen;
    };
    const std::vector<Row> rows = {
        {"key sent as it is", {{"X-EDR-API-Key", "secret-1"}}, "secret-1"},
        {"no header", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        // The count before the call lets each row check exactly the one request it caused.
        const std::size_t before = server.requests().size();
        auto answer = get("/k", row.headers);
        ASSERT_TRUE(answer) << row.label << ": " << answer.error().message;
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1) << row.label;
        EXPECT_EQ(seen.back().api_key, row.seen) << row.label;
        EXPECT_EQ(seen.back().target, "/k") << row.label;
    }
}

// The raw server keeps the request head as sent. This lets the test check that an empty value is
// written as the name and colon followed directly by the line end, and is not dropped.
TEST(Client, SendsAnEmptyKeyAsAnEmptyHeader) {
    test::RawHttpServer server;
    auto client = Client::build(true, 5s);
    ASSERT_TRUE(client);
    auto answer = client->get(server.url() + "/update/check", {{"X-EDR-API-Key", ""}}, 1024);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_NE(server.head().find("\r\nX-EDR-API-Key:\r\n"), std::string::npos) << server.head();
}

// Statuses outside 2xx come back as answers rather than failures, and their bodies are discarded.
// Redirects are not followed, so the server logs only two requests: /missing and /moved, with no
// request for /ok.
TEST_F(ClientTest, StatusOutsideSuccessIsAnAnswerWithoutBody) {
    server.route("/missing", test::Route::reply(404, "not here"));
    server.route("/moved", test::Route::reply(302, "").redirect_to("/ok"));
    server.route("/ok", test::Route::reply(200, "fine"));
    auto missing = get("/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->success());
    EXPECT_EQ(missing->body, "");
    // Redirects are not followed.
    auto moved = get("/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(server.requests().size(), 2u);
}

// With a 400 ms timeout, a status that never comes fails at no_answer. With 1500 ms, a 200 whose
// body stalls fails at the body stage. A 500 with the same stalled body still succeeds because a
// refused status skips reading the body.
TEST_F(ClientTest, TimeOutBeforeTheStatusIsNoAnswerAndDuringTheBodyIsABodyFailure) {
    server.route("/slow-status", test::Route::reply(200, "late").slow_status(10s));
    server.route("/slow-body", test::Route::reply(200, "late body").stalled_body(10s));
    server.route("/slow-refusal", test::Route::reply(500, "late body").stalled_body(10s));
    auto status = get("/slow-status", {}, false, 400ms);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().stage, Failure::Stage::no_answer);
    auto body = get("/slow-body", {}, false, 1500ms);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stage, Failure::Stage::body);
    // A refused status is answered without waiting for the body.
    auto refusal = get("/slow-refusal", {}, false, 1500ms);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 500);
}

// The bound is inclusive: 100,000 bytes pass and 100,001 fail. A body that never ends and one
// announcing 1 << 40 bytes (1,099,511,627,776) both fail with the same limit message. Refusal
// statuses ignore the bound.
TEST_F(ClientTest, BodiesPastTheBoundFailAtTheBodyStage) {
    constexpr std::size_t kBound = 100'000;
    const std::string too_long = "the answer's body is longer than the limit of 100000 bytes";
    server.route("/exact", test::Route::reply(200, std::string(kBound, 'a')));
    server.route("/one-more", test::Route::reply(200, std::string(kBound + 1, 'a')));
    server.route("/endless", test::Route::reply(200, "{\"pad\":\"").without_end());
    server.route("/announced", test::Route::reply(200, "{").without_end(std::size_t{1} << 40));
    server.route("/endless-refusal", test::Route::reply(503, "").without_end());
    server.route("/announced-refusal", test::Route::reply(404, "").without_end(std::size_t{1} << 40));
    struct Row {
        const char* path;
        std::optional<long> status;  // none: a body failure
    };
    const std::vector<Row> rows = {
        {"/exact", 200},
        {"/one-more", std::nullopt},
        {"/endless", std::nullopt},
        {"/announced", std::nullopt},
        // A refused status is answered as before, whatever body follows or is announced.
        {"/endless-refusal", 503},
        {"/announced-refusal", 404},
    };
    for (const auto& row : rows) {
        // The 20 s timeout keeps slow body delivery from ending these rows before the bound is
        // reached.
        auto answer = get(row.path, {}, false, 20s, kBound);
        if (row.status) {
            ASSERT_TRUE(answer) << row.path << ": " << answer.error().message;
            EXPECT_EQ(answer->status, *row.status) << row.path;
            if (*row.status == 200) {
                EXPECT_EQ(answer->body.size(), kBound) << row.path;
            }
        } else {
            ASSERT_FALSE(answer) << row.path << ": status " << answer->status;
            EXPECT_EQ(answer.error().stage, Failure::Stage::body) << row.path;
            EXPECT_EQ(answer.error().message, too_long) << row.path;
        }
    }
}

// Addresses with no scheme, a non-HTTP(S) scheme or an embedded NUL are all rejected before
// anything is sent. So are header values containing CR, LF or DEL. Every row fails at no_answer
// and the server log stays empty.
TEST_F(ClientTest, UnusableAddressesAndHeadersFailBeforeSending) {
    struct Row {
        const char* label;
        std::string url;
        Headers headers;
    };
    const std::vector<Row> rows = {
        {"empty address", "", {}},
        {"address without a scheme", "/rules/sigma/windows?limit=5000", {}},
        {"host without a scheme", "127.0.0.1/update/check", {}},
        {"scheme other than http and https", "file:///etc/passwd", {}},
        {"NUL inside the address", server.url() + std::string("/k\0/other", 9), {}},
        {"line feed in the key", server.url() + "/k", {{"X-EDR-API-Key", "a\r\nX-Injected: 1"}}},
        {"DEL in the key", server.url() + "/k", {{"X-EDR-API-Key", "a\x7f"}}},
    };
    for (const auto& row : rows) {
        auto client = Client::build(false, 2s);
        ASSERT_TRUE(client);
        auto answer = client->get(row.url, row.headers, 1024);
        ASSERT_FALSE(answer) << row.label;
        EXPECT_EQ(answer.error().stage, Failure::Stage::no_answer) << row.label;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A horizontal tab is accepted in a header value and arrives unchanged, while CR, LF and DEL are
// refused in the test above.
TEST_F(ClientTest, TabInAHeaderValueIsAllowed) {
    server.route("/k", test::Route::reply(200, ""));
    auto answer = get("/k", {{"X-EDR-API-Key", "a\tb"}});
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].api_key, "a\tb");
}

// Bodies handed to a sink as they arrive: the pieces make up the body, the bound counts what the
// sink took, and a sink that refuses ends the transfer with its own text.
TEST_F(ClientTest, StreamedBodiesGoToTheSinkWithinTheBound) {
    // A 300,000-byte body arrives in several pieces, which lets the sink refuse at its second
    // piece.
    const std::string body(300'000, 'b');
    server.route("/big", test::Route::reply(200, body));
    struct Row {
        const char* label;
        std::uint64_t bound;
        bool refuse;  // the sink fails at its second piece
        std::optional<std::string> failure;
    };
    const std::vector<Row> rows = {
        {"whole body", body.size(), false, std::nullopt},
        {"past the bound", body.size() - 1, false, "the answer's body is longer than the limit of 299999 bytes"},
        {"refused by the sink", body.size(), true, "disk full"},
    };
    for (const auto& row : rows) {
        auto client = Client::build(false, 20s);
        ASSERT_TRUE(client);
        std::string taken;
        int pieces = 0;
        // test::await waits for the Outcome handed to done. The sink's captures of taken, pieces
        // and row are references to locals of this iteration.
        auto outcome = test::await<Outcome>([&](auto done) {
            client->stream(server.url() + "/big", {}, row.bound,
                           [&](std::string_view piece) -> Status {
                               // The counter only advances for the refusing row. The second piece
                               // returns the sink's failure, so only the first piece ends up in
                               // taken, and "disk full" becomes the body-stage message.
                               if (row.refuse && ++pieces == 2) return fail("disk full");
                               taken += piece;
                               return {};
                           },
                           done);
        });
        // The bound limits what the sink accepted, so taken never exceeds it, even when the
        // transfer fails.
        EXPECT_LE(taken.size(), row.bound) << row.label;
        if (!row.failure) {
            ASSERT_TRUE(outcome) << row.label << ": " << outcome.error().message;
            EXPECT_EQ(outcome->status, 200) << row.label;
            // A streamed success leaves the Outcome's body empty because every piece went to the
            // sink instead.
            EXPECT_EQ(outcome->body, "") << row.label;
            EXPECT_EQ(taken, body) << row.label;
            continue;
        }
        ASSERT_FALSE(outcome) << row.label;
        EXPECT_EQ(outcome.error().stage, Failure::Stage::body) << row.label;
        EXPECT_EQ(outcome.error().message, *row.failure) << row.label;
    }
}

}  // namespace
}  // namespace zelmor::https
