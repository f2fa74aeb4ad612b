// Start-up rules on data (command line, validation, primary monitor, audio devices) and the
// single-instance socket's own defences; the start-up tests run the agent itself.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "AudioSurvey.h"
#include "CmdlineParams.h"
#include "DisplayProbe.h"
#include "LogCapture.h"
#include "QtLocalPeer.h"
#include "Validation.h"
#include "WaitFor.h"

namespace {

const char* const kVariables[] = {"KVNO_SESSION_ID",  "KVNO_VDI_URL",     "KVNO_TIMEOUT",
                                  "KVNO_VIDEO_CODEC", "KVNO_AUDIO_CODEC", "KVNO_STUN_URL",
                                  "KVNO_DEBUG",       "KVNO_TURN_URL"};
const std::string kLink = "kvlos://h.org/a/ab12";

// One setting after parsing, by its option name.
std::string field(const std::string& name) {
    const GlobalSettings& s = GlobalSettings::instance();
    const ConnectionParams& p = s.connectionParams;
    return std::map<std::string, std::string>{
        {"session-id", p.sessionId},
        {"server-url", p.serverUrl},
        {"timeout", std::to_string(p.timeout)},
        {"stun-url", p.stunUrl},
        {"mic-volume", std::to_string(p.micVolume)},
        {"debug", std::to_string(s.debug)},
        {"turn-url", p.turnUrl},
        {"configured", s.configuredServerUrl},
    }
        .at(name);
}

TEST(CmdlineParams, EachSourceInItsPlace) {
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* field;
        std::string expected;
        bool ok = true;
    } rows[] = {
        // Option beats environment beats default, each field with its own idea of "given".
        {{"--session-id=opt"}, {{"KVNO_SESSION_ID", "env"}}, "session-id", "opt"},
        {{}, {{"KVNO_SESSION_ID", ""}}, "session-id", ""},
        {{"--stun-url=stun://o.org"}, {{"KVNO_STUN_URL", "x"}}, "stun-url", "stun://o.org"},
        {{}, {{"KVNO_STUN_URL", ""}}, "stun-url", kDefaultStunUrl},
        {{"--timeout=0"}, {{"KVNO_TIMEOUT", "40"}}, "timeout", "40"},
        {{}, {{"KVNO_TIMEOUT", "forty"}}, "timeout", "60"},
        {{"--mic-volume=-5"}, {}, "mic-volume", "100"},
        {{"--mic-volume", "0"}, {}, "mic-volume", "0"},
        {{}, {{"KVNO_DEBUG", "0"}}, "debug", "1"},
        {{}, {{"KVNO_DEBUG", ""}}, "debug", "0"},
        // A relay from the environment only, in webrtcbin's form; one it cannot use is dropped.
        {{},
         {{"KVNO_TURN_URL", "TURNS://a%3a1:p+w@r.org?transport=tcp"}},
         "turn-url",
         "turns://a%3A1:p%2Bw@r.org:5349?transport=tcp"},
        {{}, {{"KVNO_TURN_URL", "turn:r.org:3478"}}, "turn-url", ""},
        {{"--turn-url=turn://a:b@r.org"}, {}, "turn-url", "", false},
        // A link replaces server and session only; the server it replaced stays known.
        {{"--server-url=https://o.org", kLink}, {}, "server-url", "https://h.org/a"},
        {{"--session-id=opt", kLink}, {}, "session-id", "ab12"},
        {{"--server-url=https://o.org", kLink}, {}, "configured", "https://o.org"},
        // Bad input: refused, the settings left as a fresh record (or as the options made them).
        // The last row sets no variable: none is left behind.
        {{"--timeout=abc"}, {{"KVNO_SESSION_ID", "env"}}, "session-id", "", false},
        {{"--session-id=opt", "ftp://h.org/a/b"}, {}, "session-id", "opt", false},
    };
    gst_init(nullptr, nullptr);
    GlobalSettings& settings = GlobalSettings::instance();
    for (const auto& row : rows) {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        for (const auto& [name, value] : row.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        settings.connectionParams = {};
        SCOPED_TRACE(&row - rows);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "kelvano-assistant");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        EXPECT_EQ(parseCmdlineParams(argc, argv.data(), settings), row.ok);
        EXPECT_EQ(field(row.field), row.expected);
    }
}

// Each field alone changed from a valid set: the values on both sides of every edge. A final line
// feed must not pass a "$"-anchored pattern.
TEST(Validation, AcceptsAndRejectsAtTheEdges) {
    using P = ConnectionParams;
    const struct {
        void (*set)(P&, const char*);
        std::vector<const char*> valid, invalid;
    } rows[] = {
        {[](P& p, const char* v) { p.sessionId = v; }, {"a_b-c9"}, {"", "_a", "a\n"}},
        {[](P& p, const char* v) { p.serverUrl = v; },
         {"wss://a.org", "http://255.255.255.255:65535", "https://10.0.0.1:8443/assistant"},
         {"ws://a.org", "https://localhost", "http://256.0.0.1", "https://a.org:65536",
          "https://a.org/", "https://a.org\n"}},
        {[](P& p, const char* v) { p.timeout = std::atoi(v); }, {"0", "255"}, {"256", "-1"}},
        {[](P& p, const char* v) { p.micVolume = std::atoi(v); }, {"0", "100"}, {"101", "-1"}},
        {[](P& p, const char* v) { p.stunUrl = v; },
         {"stun://10.0.0.1:19302"},
         {"stun:a.org", "stun://a.org:1/x", "stun://a.org\n"}},
    };
    const P valid{"ab12", "https://a.org/assistant", "VP8", "OPUS", "stun://a.org", 60, 100};
    LogCapture::initLogger();  // the refusals are logged there, not on the test's output
    GlobalSettings& settings = GlobalSettings::instance();
    for (const auto& row : rows) {
        for (const bool accepted : {true, false}) {
            for (const char* value : accepted ? row.valid : row.invalid) {
                settings.connectionParams = valid;
                row.set(settings.connectionParams, value);
                EXPECT_EQ(validateConnectionParams(settings), accepted) << value;
            }
        }
    }
}

// The last CRTC whose first output is the primary one; a CRTC without outputs is passed over, and
// none matching gives nothing.
TEST(DisplayProbe, PicksTheLastCrtcWhoseFirstOutputIsPrimary) {
    const unsigned long primary = 0x42, other = 0x43;
    const std::vector<CrtcGeometry> crtcs = {{0, 0, 1280, 720, {primary}},
                                             {0, 0, 0, 0, {}},
                                             {0, 200, 800, 600, {primary}},
                                             {0, 0, 1920, 1080, {other, primary}}};
    const std::optional<ScreenSpecs> got = primaryCrtcGeometry(crtcs, primary);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::tie(got->x, got->y, got->width, got->height), std::make_tuple(0, 200, 800, 600));
    EXPECT_FALSE(primaryCrtcGeometry({crtcs[3]}, primary));
}

TEST(AudioDevices, UsableDeviceRule) {
    const std::pair<AudioDeviceInfo, bool> rows[] = {
        {{"Ghost", "", "", ""}, false},
        {{"Speakers", "wasapi", "", ""}, false},
        {{"Mic", "wasapi", "{0.0.1}", ""}, true},
        {{"DS", "directsound", "", ""}, false},
        {{"DS2", "directsound", "", "drv"}, true},
        {{"Pulse", "pulse", "", ""}, true},
    };
    for (const auto& [device, usable] : rows) {
        EXPECT_EQ(isUsableAudioDevice(device), usable) << device.displayName;
    }
    EXPECT_FALSE(reviewAudioDevices({}));
    EXPECT_TRUE(reviewAudioDevices({rows[0].first, rows[5].first}));
}

// Each test gets its own runtime directory, so parallel suites never meet.
class QtLocalPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

    QTemporaryDir runtime;
};

// A socket file left by a crashed instance is taken over; the start after that finds it there.
TEST_F(QtLocalPeerTest, StaleSocketIsTakenOver) {
    const QString name = QtLocalPeer(nullptr, QStringLiteral("Peer Stale")).serverName();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, QFile::encodeName(name).constData(), sizeof addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, with no listener behind it

    QtLocalPeer first(nullptr, QStringLiteral("Peer Stale"));
    ASSERT_FALSE(first.isClient());
    EXPECT_TRUE(QtLocalPeer(nullptr, QStringLiteral("Peer Stale")).isClient());
}

// The socket lives in a folder only its user can enter, never in a runtime folder others can.
TEST_F(QtLocalPeerTest, SocketIsReachableOnlyByItsUser) {
    for (const mode_t runtimeMode : {0700, 0755}) {
        ASSERT_EQ(chmod(QFile::encodeName(runtime.path()).constData(), runtimeMode), 0);
        QtLocalPeer peer(nullptr, QStringLiteral("Peer Mode %1").arg(runtimeMode));
        ASSERT_FALSE(peer.isClient());
        EXPECT_EQ(peer.serverName().startsWith(runtime.path() + '/'), runtimeMode == 0700);
        for (const QString& path : {peer.serverName(), QFileInfo(peer.serverName()).path()}) {
            struct stat st {};
            ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 077, 0u) << path.toStdString() << " " << std::oct << st.st_mode;
        }
    }
}

// A client announcing 4 GiB is dropped; one that sends its frame in pieces is served whole.
TEST_F(QtLocalPeerTest, MalformedClientIsDroppedAndASlowOneServed) {
    QtLocalPeer peer(nullptr, QStringLiteral("Peer Frames"));
    ASSERT_FALSE(peer.isClient());  // listens from here on
    QSignalSpy received(&peer, &QtLocalPeer::messageReceived);
    QLocalSocket huge, slow;
    huge.connectToServer(peer.serverName());
    slow.connectToServer(peer.serverName());
    ASSERT_TRUE(huge.waitForConnected(1000) && slow.waitForConnected(1000));
    huge.write(QByteArray::fromHex("ffffffff") + QByteArray(16, 'x'));
    // At once, not by the receive time-out of 5 s.
    EXPECT_TRUE(waitFor([&] { return huge.state() == QLocalSocket::UnconnectedState; }, 2000));

    const QByteArray frame = QByteArray::fromHex("00000008") + "activate";
    slow.write(frame.left(2));
    ASSERT_TRUE(slow.waitForBytesWritten(1000));
    slow.write(frame.mid(2));
    ASSERT_TRUE(waitFor([&] { return slow.bytesAvailable() >= 3; }));
    EXPECT_EQ(slow.readAll(), "ack");
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString(), "activate");
}

}  // namespace
