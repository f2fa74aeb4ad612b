// The HTTP client and the resolution of a session's settings against a real loopback server.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "GlobalSettings.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "ServerApiDiscover.h"
#include "ServerApiSettings.h"
#include "SessionSettingsResolution.h"
#include "TestCertificate.h"

namespace {

// A redirect is followed (Qt 5 follows none unless asked); a reply over 1 MiB gives nothing.
TEST(ServerApi, FollowsARedirectAndRefusesAReplyOver1MiB) {
    HttpTestServer server;
    ASSERT_TRUE(server.start());
    server.setRoute("/target", 200, R"({"n": 1})");
    server.setRoute("/moved", {301, {}, {{"Location", "/target"}}});
    server.setRoute("/big", 200, "[\"" + QByteArray(3 << 20, 'x') + "\"]");
    ServerApi moved{nullptr, server.baseUrl()}, big{nullptr, server.baseUrl()};
    EXPECT_EQ(moved.makeApiRequestSync("/moved").object().value("n").toInt(), 1);
    EXPECT_TRUE(big.makeApiRequestSync("/big").isNull());
    EXPECT_EQ(big.requestState, ApiRequestState::Failed);
}

// The late answer arrives while the second request is still waiting for its own.
TEST(ServerApi, ReplyAfterItsTimeOutIsNeverTakenForALaterRequest) {
    HttpTestServer server;
    ASSERT_TRUE(server.start());
    server.setRoute("/slow", 200, R"({"from": "slow"})", 300);
    server.setRoute("/next", 200, R"({"from": "next"})", 700);
    ServerApi api{nullptr, server.baseUrl()};
    api.timeoutMs = 100;
    QSignalSpy data(&api, &ServerApi::requestedData);
    EXPECT_TRUE(api.makeApiRequestSync("/slow").isNull());
    EXPECT_EQ(api.requestState, ApiRequestState::TimedOut);
    api.timeoutMs = 3000;
    EXPECT_EQ(api.makeApiRequestSync("/next").object().value("from").toString(), "next");
    EXPECT_EQ(data.count(), 1);
}

TEST(ValidateStunUrl, AcceptsOnlyStunColonHostAndPort) {
    for (const char* url : {"stun:a.org", "stun:a.b-c.d_e.store:0", "stun:255.255.255.255:65535"}) {
        EXPECT_TRUE(ServerApiSettings::validateStunUrl(url)) << url;
    }
    for (const char* url : {"stun:a.museum", "stun:1.2.3.4:65536", "stun:1.2.3.4:03478",
                            "stun:1.2.3.256", "stun:localhost", "stun://a.org:3478", "STUN:a.org",
                            "stun:a.org:3478/path", " stun:a.org", "stun:"}) {
        EXPECT_FALSE(ServerApiSettings::validateStunUrl(url)) << url;
    }
}

// Resolution against the server: a version discovered, then one reply on every settings path.
class SessionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    void serve(const char* version, const QByteArray& body, int status = 200,
               const char* id = "42") {
        ConnectionParams& p = GlobalSettings::instance().connectionParams;
        p = ConnectionParams{};
        p.serverUrl = server.baseUrl().toStdString();
        p.sessionId = id;
        p.stunUrl = kConfiguredStun;
        api() = ServerApiParams{};
        shown.clear();
        server.clearRequests();
        server.setRoute("/api/discover/", 200, discovery(version));
        for (const char* path : {"/%1/settings", "/api/%1/settings"}) {
            server.setRoute(QString::fromLatin1(path).arg(id), status, body);
        }
    }
    static QByteArray discovery(const char* version) {
        return version ? QByteArray(R"({"server": {"version": ")") + version + R"("}})"
                       : QByteArray(R"({"server": {}})");
    }
    bool resolve() {
        return resolveSessionSettings(discover, settingsApi, GlobalSettings::instance(),
                                      [this](const char* m) { shown.append(m); });
    }
    // Settings requests made, in order.
    QStringList asked() const {
        QStringList paths;
        for (const HttpTestServer::Request& r : server.requests()) {
            paths << r.path;
        }
        paths.removeAll("/api/discover/");
        return paths;
    }
    static ServerApiParams& api() { return GlobalSettings::instance().serverApiParams; }

    static constexpr const char* kConfiguredStun = "stun://127.0.0.1:3478";
    HttpTestServer server;
    ServerApiDiscover discover{nullptr, QString()};
    ServerApiSettings settingsApi{nullptr, QString()};
    QStringList shown;
};

// Which path is asked and which keys are read, by server version; only a JSON false is false and
// only a JSON string is a name; the first valid STUN entry, as "stun://", replaces the configured
// server. The same objects resolve every row: nothing is kept between them.
TEST_F(SessionSettingsTest, SettingsPathAndKeys) {
    const QByteArray all = R"({"notifyConnection": false, "displayName": "A", "audioEnable": false,
                               "WebRTCMouseCursor": false, "StunServers": [{"urls": ""}, 5,
                               {"urls": "stun:b.org:99999"}, {"urls": "stun:a.org:1"}]})";
    const QByteArray wrongTypes = R"({"notifyConnection": "false", "displayName": 12,
                                      "audioEnable": 0, "WebRTCMouseCursor": null,
                                      "StunServers": {"urls": "stun:a.org"}})";
    const struct {
        const char* version;
        QByteArray body;
        int status;
        const char* path;
        bool notify;
        const char* name;
        bool audio, cursor, stunFromList;
    } rows[] = {
        {"0.6.9", all, 200, "/api/42/settings", true, "", true, false, true},
        {nullptr, all, 200, "/api/42/settings", true, "", true, false, true},  // no version: 0.3.0
        {"0.7.0", all, 200, "/42/settings", false, "A", false, false, true},
        {"0.7.0", wrongTypes, 200, "/42/settings", true, "", true, true, false},
        {"0.7.0", "[1, 2]", 200, "/42/settings", true, "", true, true, false},
        {"0.7.0", "{}", 404, "/42/settings", true, "", true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.constData());
        serve(row.version, row.body, row.status);
        EXPECT_TRUE(resolve());
        EXPECT_EQ(row.status == 200 ? asked() : asked().mid(0, 1), QStringList{row.path});
        EXPECT_EQ(api().serverVersion.toString(), row.version ? row.version : "0.3.0");
        EXPECT_EQ(api().notifyConnection, row.notify);
        EXPECT_EQ(api().adminName, row.name);
        EXPECT_EQ(api().enableAudio, row.audio);
        EXPECT_EQ(api().showCursor, row.cursor);
        EXPECT_EQ(GlobalSettings::instance().connectionParams.stunUrl,
                  row.stunFromList ? "stun://a.org:1" : kConfiguredStun);
    }
}

// Only a plain decimal number names a session; any other id would fetch another session's
// settings (session 0 for "abc", 42 for "0042"), so none are fetched and the user is asked.
TEST_F(SessionSettingsTest, SessionIdTable) {
    const std::tuple<const char*, const char*, const char*> rows[] = {
        // id, server version, the settings path asked (nullptr: none)
        {"0", "0.7.0", "/0/settings"},    {"abc", "0.7.0", nullptr},
        {"2147483648", "0.7.0", nullptr}, {"0042", "0.7.0", nullptr},
        {"", "0.7.0", nullptr},           {"-1", "0.7.0", nullptr},
        {" 12", "0.7.0", nullptr},        {"12abc", "0.6.9", nullptr},
    };
    for (const auto& [id, version, path] : rows) {
        SCOPED_TRACE(std::string("id '") + id + "' on " + version);
        serve(version, R"({"notifyConnection": false, "displayName": "Other"})", 200, id);
        api().notifyConnection = false;
        LogCapture log;
        EXPECT_TRUE(resolve());
        EXPECT_EQ(asked(), path ? QStringList{path} : QStringList{});
        EXPECT_EQ(api().notifyConnection, !path);
        EXPECT_EQ(
            log.contains("[WARNING] serverApiSettings: the session id is not a decimal number"),
            !path);
    }
}

// A silent server or an unverified certificate stops the resolution with the text shown,
// before any settings are asked for; "force" or a trusted certificate let it through.
TEST_F(SessionSettingsTest, WhatStopsTheResolution) {
    const struct {
        const char* what;
        int delayMs;  // of discovery
        bool tls, trusted, force;
        const char* shown;  // nullptr: resolved
        int asked;          // requests the server saw
    } rows[] = {
        {"silent server", -1, false, false, false, "Server not found", 1},
        {"untrusted", 0, true, false, false, "Server version error", 0},
        {"untrusted, force", 0, true, false, true, nullptr, 2},
        {"trusted", 0, true, true, false, nullptr, 2},
    };
    discover.timeoutMs = 300;
    const QByteArray settings = R"({"notifyConnection": false, "displayName": "after"})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer tls(HttpTestServer::Mode::Tls);
        ASSERT_TRUE(tls.start());
        serve("0.7.0", settings);
        tls.setRoute("/42/settings", 200, settings);
        HttpTestServer& used = row.tls ? tls : server;
        used.setRoute("/api/discover/", 200, discovery("0.7.0"), row.delayMs);
        ConnectionParams& p = GlobalSettings::instance().connectionParams;
        p.serverUrl = used.baseUrl().toStdString();
        p.disableSsl = row.force;
        const QList<QSslCertificate> cas =
            row.trusted ? QList{testcert::certificate()} : QList<QSslCertificate>{};
        discover.sslConfig.setCaCertificates(cas);
        settingsApi.sslConfig.setCaCertificates(cas);
        EXPECT_EQ(resolve(), !row.shown);
        EXPECT_EQ(shown, row.shown ? QStringList{row.shown} : QStringList{});
        EXPECT_EQ(api().adminName, row.shown ? "" : "after");
        EXPECT_EQ(used.requests().size(), row.asked);
    }
}

// Every usable relay of "StunServers" in webrtcbin's form, an unusable one skipped with its index;
// STUN entries before and after keep their own rule. No credential reaches the log, the logged
// reply included, nor a password in a URL.
TEST_F(SessionSettingsTest, RelayEntries) {
    serve("0.7.0", R"({"StunServers": [
        {"urls": "stun:a.org:1"},
        {"urls": "turn:10.0.0.1?transport=tcp", "username": "17:42", "credential": "k+y/Z="},
        {"urls": ["turns:r.org", "TURN:[::1]:5000?transport=UDP"], "username": "user-2",
         "credential": "cred-2"},
        {"urls": "turn:r.org", "username": "user-3"},
        {"urls": "turn:r.org?transport=sctp", "username": "user-4", "credential": "cred-4"},
        {"urls": "turn:user-5:cred-5@r.org", "username": "user-5", "credential": "cred-5"},
        {"urls": "stun:b.org:2"}]})");
    LogCapture log;
    EXPECT_TRUE(resolve());
    EXPECT_EQ(api().relayUrls,
              (std::vector<std::string>{"turn://17%3A42:k%2By%2FZ%3D@10.0.0.1:3478?transport=tcp",
                                        "turns://user-2:cred-2@r.org:5349",
                                        "turn://user-2:cred-2@[::1]:5000?transport=udp"}));
    EXPECT_EQ(GlobalSettings::instance().connectionParams.stunUrl, "stun://a.org:1");
    for (const char* line : {
             "[WARNING] Server return 2 STUN URLs",
             "[INFO] serverApiSettings: relay #1: turn://***@10.0.0.1:3478?transport=tcp",
             "[ERROR] serverApiSettings: relay #3 (turn:r.org) is skipped: no username",
             "[ERROR] serverApiSettings: relay #4 (turn:r.org?transport=sctp) is skipped: unknown",
             "[ERROR] serverApiSettings: relay #5 (turn:***@r.org) is skipped: not a relay URL",
         }) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_FALSE(log.contains("isn't match regex"));
    for (const char* secret : {"17:42", "17%3A42", "k+y/Z=", "k%2By", "user-", "cred-"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

}  // namespace
