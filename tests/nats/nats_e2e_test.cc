// End to end with real NATS servers: the built orvikevtd with orvik_nats.so
// publishes into a JetStream stream on nats-server processes that the tests
// start on free ports of 127.0.0.1 (one server, or a three-node cluster with
// a stream of three replicas), and the tests read the stream back as stored.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <orvik/event_p.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "nats_config.h"
#include "nats_creds.h"
#include "nats_harness.h"
#include "sequence.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using orvikevt_test::NatsServer;
using orvikevt_test::NatsServers;
using orvikevt_test::RecordsOf;
using orvikevt_test::StoredMessage;
using orvikevt_test::StreamClient;
using orvikevtd_test::cert;
using orvikevtd_test::Client;
using orvikevtd_test::Daemon;
using orvikevtd_test::free_port;
using orvikevtd_test::lines_of;
using orvikevtd_test::read_file;
using orvikevtd_test::run;
using orvikevtd_test::wait_for;

int exit_status(int system_result) {
  return WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1;
}

// A daemon whose only module (after extra modules) is orvik_nats.so with
// nats_settings; SHUTDOWNDRAIN lets SIGTERM hand over and wait for everything.
bool start_daemon(Daemon &daemon, const std::string &nats_settings,
                  const std::string &daemon_extra = "", const std::string &modules_before = "") {
  std::ofstream(daemon.file("nats.conf")) << nats_settings;
  return daemon.start(daemon.standard_config(
      "QUEUESIZE 100\nQUEUEFLUSH 0.05\nSHUTDOWNDRAIN 120\n" + daemon_extra + "MODULE " +
      COUNT_MODULE + " " + daemon.file("count.txt") + "\n" + modules_before + "MODULE " +
      NATS_MODULE + " " + daemon.file("nats.conf") + "\n"));
}

// Waits until the daemon's counting module has handed count records on.
bool wait_counted(const Daemon &daemon, int count) {
  return wait_for(
      [&] {
        return read_file(daemon.file("count.txt")).find("count=" + std::to_string(count) + "\n") !=
               std::string::npos;
      },
      30s);
}

// SIGTERM: the daemon hands every record over and waits for the module.
int stop_daemon(Daemon &daemon) {
  daemon.signal(SIGTERM);
  return daemon.wait_exit(120s);
}

// orvikevt-bench against the daemon, in the background. It ends when the
// daemon's counting module (loaded before orvik_nats.so) has handed every
// record on: a SIGTERM then finds them all inside the daemon.
class Bench {
 public:
  Bench(const Daemon &daemon, int connections, int records) {
    std::string command = orvik_test::target_command(ORVIKEVT_BENCH) + " -c " + cert("ca.pem") +
                          " -p " + std::to_string(daemon.port()) + " -j " +
                          std::to_string(connections) + " -n " + std::to_string(records) +
                          " -b 40 -t 600 -w " + daemon.file("count.txt") + " >" +
                          daemon.file("bench.out") + " 2>&1";
    thread_ = std::thread([this, command] {
      status_ = exit_status(run(command));
      done_ = true;
    });
  }
  ~Bench() { Wait(); }
  bool done() const { return done_; }
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  int status_ = -1;
};

// Checks the generated records of the stream: each stream of the bench has
// positions 0..n-1 exactly once (and in order when in_order), and the streams'
// sizes n are the expected ones.
void expect_generated(const std::vector<EventData> &records, std::multiset<uint64_t> sizes,
                      bool in_order) {
  std::map<uint32_t, std::vector<uint64_t>> positions;
  for (const EventData &record : records) {
    if ((record.flags & orvikevt::kSequencedFlag) != 0 &&
        std::strcmp(record.hostname, "orvikevt-bench") == 0) {
      positions[record.rc].push_back(record.timestamp);
    }
  }
  std::multiset<uint64_t> seen_sizes;
  for (auto &[stream, seen] : positions) {
    if (in_order) {
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "stream " << stream;
    }
    std::sort(seen.begin(), seen.end());
    for (uint64_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], i) << "stream " << stream << ": missing or repeated position";
    }
    seen_sizes.insert(seen.size());
  }
  EXPECT_EQ(seen_sizes, sizes);
}

// Every message: a whole number of records, Orvik-Records their count, and a
// message id of one instance, each id once.
void expect_well_formed(const std::vector<StoredMessage> &messages) {
  std::set<std::string> ids;
  for (const StoredMessage &message : messages) {
    ASSERT_GT(message.payload.size(), 0u);
    ASSERT_EQ(message.payload.size() % sizeof(EventData), 0u);
    EXPECT_EQ(message.records, std::to_string(message.payload.size() / sizeof(EventData)));
    EXPECT_TRUE(ids.insert(message.id).second) << "message id " << message.id << " stored twice";
  }
}

// Waits until the stream holds at least count records' worth of messages.
bool wait_for_messages(StreamClient &client, uint64_t messages, std::chrono::milliseconds timeout) {
  return wait_for(
      [&] {
        uint64_t stored = 0;
        return client.Info("ORVIK", &stored) && stored >= messages;
      },
      timeout);
}

// Records with the field cases: every byte value in the texts and the data,
// data lengths 0, 256 and beyond 256, flags and rc at 0 and 2^32-1, time
// stamps above 2^63. In network order, as a client sends them.
std::vector<EventData> field_cases() {
  std::vector<EventData> cases;
  for (int i = 0; i < 8; ++i) {
    EventData record = {};
    for (size_t j = 0; j < sizeof(record.hostname); ++j) {
      record.hostname[j] = static_cast<char>((i * 64 + j) & 0xff);
      record.object[j] = static_cast<char>((255 - i * 64 - j) & 0xff);
    }
    for (size_t j = 0; j < sizeof(record.data); ++j) {
      record.data[j] = static_cast<unsigned char>(j + i);
    }
    uint32_t lengths[] = {0, 256, 257, 0xffffffffu};
    record.datalen = lengths[i % 4];
    record.flags = i % 2 == 0 ? 0 : 0xffffffffu;
    record.rc = i % 2 == 0 ? 0xffffffffu : 0;
    record.timestamp = (1ull << 63) + static_cast<uint64_t>(i) * 0x0102030405ull;
    if (i == 7) record.timestamp = ~0ull;
    record.pad1 = 0xa5a5a5a5u;
    eventdata_to_netorder(&record);
    cases.push_back(record);
  }
  return cases;
}

// ---- one server ----

TEST(NatsOneServer, RecordsOfSeveralConnectionsArriveInOrderOnceAndByteExact) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  Daemon daemon;
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + servers.urls() + "\nBATCH 16\nFLUSHMS 20\n"));
  std::vector<EventData> cases = field_cases();
  {
    Client client(daemon.port());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(cases));
  }
  ASSERT_TRUE(wait_counted(daemon, static_cast<int>(cases.size())));
  StreamClient reader(servers.urls());
  ASSERT_TRUE(wait_for_messages(reader, 1, 20s));
  {
    Bench bench(daemon, 3, 3000);
    EXPECT_EQ(bench.Wait(), 0) << read_file(daemon.file("bench.out"));
  }
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();

  // The orderly stop returned only after the last acknowledgement.
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(reader.ReadAll("ORVIK", &messages));
  expect_well_formed(messages);
  std::string instance = messages[0].id.substr(0, messages[0].id.find('-'));
  EXPECT_EQ(instance.size(), 16u);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].id, instance + "-" + std::to_string(i + 1));
  }
  // The field cases went first, alone, in one message: byte for byte as sent.
  ASSERT_EQ(messages[0].payload.size(), cases.size() * sizeof(EventData));
  EXPECT_EQ(std::memcmp(messages[0].payload.data(), cases.data(), messages[0].payload.size()), 0);
  std::vector<EventData> records = RecordsOf(messages);
  EXPECT_EQ(records.size(), cases.size() + 9000);
  expect_generated(records, {3000, 3000, 3000}, true);
  for (const StoredMessage &message : messages) {
    EXPECT_LE(message.payload.size(), 16 * sizeof(EventData));
  }
}

TEST(NatsOneServer, ReaderPrintsTheEventLogLinesCountsAndStartsWhereTold) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  Daemon daemon;
  std::string eventlog = daemon.file("events.log");
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + servers.urls() + "\nBATCH 10\n", "",
                           "MODULE " + std::string(EVENTLOG_MODULE) + " " + eventlog + "\n"));
  ASSERT_EQ(exit_status(run(orvik_test::target_command(ORVIKEVT_SEND) + " -c " + cert("ca.pem") +
                            " -p " + std::to_string(daemon.port()) + " -n 50 >/dev/null")),
            0);
  ASSERT_TRUE(wait_counted(daemon, 50));
  ASSERT_EQ(stop_daemon(daemon), 0);

  std::string out = daemon.file("read.out");
  auto read = [&](const std::string &args) {
    return exit_status(run(orvik_test::target_command(ORVIKEVT_READ) + " " + args + " >" + out +
                           " 2>" + daemon.file("read.err")));
  };
  std::string from = "-s " + servers.urls();
  // The same lines as the event-log module's, but for the time in front.
  ASSERT_EQ(read(from), 0) << read_file(daemon.file("read.err"));
  std::vector<std::string> lines = lines_of(read_file(out));
  std::vector<std::string> logged = lines_of(read_file(eventlog));
  ASSERT_EQ(lines.size(), 50u);
  ASSERT_EQ(logged.size(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(20), logged[i].substr(20));
  EXPECT_NE(lines[49].find("data=\"orvikevt-send event 49\""), std::string::npos);

  ASSERT_EQ(read(from + " -n"), 0);
  EXPECT_EQ(read_file(out), "50\n");
  ASSERT_EQ(read("-f " + daemon.file("nats.conf") + " -q 3"), 0);  // messages of 10 records
  lines = lines_of(read_file(out));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_NE(lines[0].find("data=\"orvikevt-send event 20\""), std::string::npos);
  ASSERT_EQ(read(from + " -q 6 -n"), 0);
  EXPECT_EQ(read_file(out), "0\n");
  ASSERT_EQ(read(from + " -t @0 -n"), 0);
  EXPECT_EQ(read_file(out), "50\n");
  ASSERT_EQ(read(from + " -t '2037-12-31 00:00:00' -n"), 0);
  EXPECT_EQ(read_file(out), "0\n");
#if defined(__TIMESIZE) && __TIMESIZE == 32
  // The NATS library's time_t is 32 bits here: a start after January 2038 is
  // refused, not wrapped to the last century (which read everything).
  EXPECT_EQ(read(from + " -t '2200-01-01 00:00:00' -n"), 64);
  EXPECT_EQ(read(from + " -t @2147483648 -n"), 64);
#else
  ASSERT_EQ(read(from + " -t '2200-01-01 00:00:00' -n"), 0);
  EXPECT_EQ(read_file(out), "0\n");
#endif

  // A message that is not whole records is reported and skipped.
  {
    natsConnection *connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, servers.urls().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_PublishString(connection, "orvik.events", "not records"), NATS_OK);
    natsConnection_FlushTimeout(connection, 2000);
    natsConnection_Destroy(connection);
  }
  StreamClient client(servers.urls());
  ASSERT_TRUE(wait_for_messages(client, 6, 10s));
  EXPECT_EQ(read(from + " -n"), 65);
  EXPECT_EQ(read_file(out), "50\n");
  EXPECT_NE(read_file(daemon.file("read.err")).find("message 6 is not whole event records"),
            std::string::npos);

  EXPECT_EQ(read(from + " -S NOSUCH"), 69);
  EXPECT_EQ(read("-s nats://127.0.0.1:" + std::to_string(free_port())), 69);
  EXPECT_EQ(read(from + " -q 0"), 64);
  EXPECT_EQ(read(from + " -q 1 -t @0"), 64);
  EXPECT_EQ(read("-s http://127.0.0.1:1"), 64);
  EXPECT_EQ(read("-x"), 64);
  EXPECT_EQ(read("-h"), 0);
  EXPECT_NE(read_file(out).find("Usage: orvikevt-read [options]"), std::string::npos);
}

TEST(NatsOneServer, UnreachableServerPausesIntakeLosesNothingAndDeliveryResumes) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  Daemon daemon;
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + servers.urls() + "\nBATCH 16\nMAXPENDING 4\n",
                           "MAXQUEUES 10\n"));
  StreamClient reader(servers.urls());
  {
    Bench warm_up(daemon, 1, 2000);
    EXPECT_EQ(warm_up.Wait(), 0);
  }
  ASSERT_TRUE(wait_for_messages(reader, 2000 / 16, 20s));
  servers[0].Kill();
  // Far more than the daemon, the module and the sockets hold together.
  Bench bench(daemon, 1, 60000);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(bench.done()) << "intake did not pause";
  ASSERT_TRUE(servers[0].Start());
  EXPECT_EQ(bench.Wait(), 0);
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(reader.ReadAll("ORVIK", &messages));
  expect_well_formed(messages);
  expect_generated(RecordsOf(messages), {2000, 60000}, true);
  EXPECT_NE(daemon.log().find("(orvik_nats) disconnected from NATS"), std::string::npos);
  EXPECT_NE(daemon.log().find("(orvik_nats) connected to"), std::string::npos);
}

TEST(NatsOneServer, OrderlyStopWaitsForTheLastAcknowledgements) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  Daemon daemon;
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + servers.urls() + "\nBATCH 64\n"));
  StreamClient reader(servers.urls());
  {
    Bench first(daemon, 1, 5000);
    EXPECT_EQ(first.Wait(), 0);
  }
  ASSERT_TRUE(wait_for_messages(reader, 5000 / 64, 20s));
  servers[0].Kill();
  {
    Bench second(daemon, 1, 500);
    EXPECT_EQ(second.Wait(), 0);
  }
  daemon.signal(SIGTERM);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon.exited()) << "the stop did not wait for the acknowledgements";
  ASSERT_TRUE(servers[0].Start());
  EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.log();
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(reader.ReadAll("ORVIK", &messages));
  expect_well_formed(messages);
  expect_generated(RecordsOf(messages), {5000, 500}, true);
}

// Sends count records with orvikevt-send (data "orvikevt-send event 0" on).
bool send_records(const Daemon &daemon, int count) {
  return exit_status(run(orvik_test::target_command(ORVIKEVT_SEND) + " -c " + cert("ca.pem") +
                         " -p " + std::to_string(daemon.port()) + " -n " + std::to_string(count) +
                         " >/dev/null")) == 0;
}

// The data texts of the stream's records, in stream order.
std::vector<std::string> data_of(const std::vector<StoredMessage> &messages) {
  std::vector<std::string> texts;
  for (const EventData &record : RecordsOf(messages)) {
    texts.emplace_back(reinterpret_cast<const char *>(record.data),
                       std::min<size_t>(record.datalen, sizeof(record.data)));
  }
  return texts;
}

std::vector<std::string> sent_data(int from, int to) {
  std::vector<std::string> texts;
  for (int n = from; n < to; ++n) texts.push_back("orvikevt-send event " + std::to_string(n));
  return texts;
}

std::string password_config(const std::string &password) {
  return "authorization {\n  user: orvik\n  password: " + password + "\n}\n";
}

TEST(NatsOneServer, AConnectionTheLibraryClosedForGoodIsMadeAgain) {
  NatsServers servers(1, password_config("one"));
  ASSERT_TRUE(servers.StartAll());
  std::string url = "nats://orvik:one@127.0.0.1:" + std::to_string(servers[0].port());
  Daemon daemon;
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + url + "\nBATCH 10\nFLUSHMS 20\n"));
  ASSERT_TRUE(send_records(daemon, 50));
  ASSERT_TRUE(wait_counted(daemon, 50));
  {
    StreamClient reader(url);
    ASSERT_TRUE(wait_for_messages(reader, 5, 20s));
  }
  // The module's password no longer holds: the server drops the connection,
  // and the library, refused again, closes it for good.
  servers[0].Reload(password_config("two"));
  ASSERT_TRUE(wait_for(
      [&] {
        return daemon.log().find("(orvik_nats) the NATS connection was closed") !=
               std::string::npos;
      },
      20s))
      << daemon.log() << servers[0].log();
  servers[0].Reload(password_config("one"));
  ASSERT_TRUE(send_records(daemon, 50));
  ASSERT_TRUE(wait_counted(daemon, 100));
  StreamClient reader(url);
  ASSERT_TRUE(wait_for_messages(reader, 10, 60s)) << daemon.log();
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(reader.ReadAll("ORVIK", &messages));
  expect_well_formed(messages);
  std::vector<std::string> expected = sent_data(0, 50);
  for (const std::string &text : sent_data(0, 50)) expected.push_back(text);
  EXPECT_EQ(data_of(messages), expected);
}

TEST(NatsOneServer, AStreamDeletedMidRunIsLookedUpAndMadeAgain) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  Daemon daemon;
  ASSERT_TRUE(start_daemon(daemon, "SERVERS " + servers.urls() + "\nBATCH 10\nFLUSHMS 20\n"));
  ASSERT_TRUE(send_records(daemon, 50));
  ASSERT_TRUE(wait_counted(daemon, 50));
  StreamClient reader(servers.urls());
  ASSERT_TRUE(wait_for_messages(reader, 5, 20s));
  ASSERT_TRUE(reader.DeleteStream("ORVIK"));
  ASSERT_TRUE(send_records(daemon, 30));
  ASSERT_TRUE(wait_counted(daemon, 80));
  ASSERT_TRUE(wait_for_messages(reader, 3, 60s)) << daemon.log();
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(reader.ReadAll("ORVIK", &messages));
  expect_well_formed(messages);
  EXPECT_EQ(data_of(messages), sent_data(0, 30));
  EXPECT_NE(daemon.log().find("(orvik_nats) stream ORVIK no longer answers"), std::string::npos);
}

TEST(NatsOneServer, AStreamDeletedMidRunIsWaitedForWhenNotToBeMade) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  StreamClient admin(servers.urls());
  ASSERT_TRUE(admin.AddStream("ORVIK", "orvik.events"));
  Daemon daemon;
  ASSERT_TRUE(start_daemon(
      daemon, "SERVERS " + servers.urls() + "\nCREATESTREAM no\nBATCH 10\nFLUSHMS 20\n"));
  ASSERT_TRUE(send_records(daemon, 20));
  ASSERT_TRUE(wait_for_messages(admin, 2, 20s));
  ASSERT_TRUE(admin.DeleteStream("ORVIK"));
  ASSERT_TRUE(send_records(daemon, 30));
  ASSERT_TRUE(wait_counted(daemon, 50));
  std::this_thread::sleep_for(1s);  // publishes find no stream meanwhile
  ASSERT_TRUE(admin.AddStream("ORVIK", "orvik.events"));
  ASSERT_TRUE(wait_for_messages(admin, 3, 60s)) << daemon.log();
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  std::vector<StoredMessage> messages;
  ASSERT_TRUE(admin.ReadAll("ORVIK", &messages));
  EXPECT_EQ(data_of(messages), sent_data(0, 30));
  // Found again, not only published into by chance.
  std::string log = daemon.log();
  EXPECT_NE(log.find("(orvik_nats) stream ORVIK no longer answers"), std::string::npos) << log;
  EXPECT_NE(log.find("(orvik_nats) publishing to stream ORVIK",
                     log.find("(orvik_nats) stream ORVIK no longer answers")),
            std::string::npos)
      << log;
}

// ---- a three-node cluster, stream of three replicas ----

class NatsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers_.StartAll());
    ASSERT_TRUE(start_daemon(daemon_, "SERVERS " + servers_.urls() + "\nREPLICAS 3\n"));
  }

  static constexpr uint64_t kWarmUp = 64;
  static constexpr uint64_t kMessages = 1 + 200000 / 64;

  // A first message makes the stream and its leader known; then 2 x 100,000
  // records stream in, and victim() is killed once a tenth of them is stored,
  // and started again a moment after the stream has a leader without it.
  void RunKilling(const std::function<NatsServer &(StreamClient &)> &victim) {
    StreamClient client(servers_.urls());
    ASSERT_TRUE(client.connected());
    {
      Bench warm_up(daemon_, 1, kWarmUp);
      ASSERT_EQ(warm_up.Wait(), 0);
    }
    ASSERT_TRUE(wait_for_messages(client, 1, 30s));
    NatsServer &server = victim(client);
    Bench bench(daemon_, 2, 100000);
    ASSERT_TRUE(wait_for_messages(client, kMessages / 10, 60s));
    uint64_t stored = 0;
    client.Info("ORVIK", &stored);
    server.Kill();
    EXPECT_LT(stored, kMessages) << "the run was over before the server was killed";
    std::string leader;
    EXPECT_TRUE(wait_for(
        [&] {
          return client.Info("ORVIK", &stored, &leader) && !leader.empty() &&
                 leader != server.name();
        },
        30s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(bench.Wait(), 0) << read_file(daemon_.file("bench.out"));
    EXPECT_EQ(stop_daemon(daemon_), 0) << daemon_.log();
    std::vector<StoredMessage> messages;
    ASSERT_TRUE(client.ReadAll("ORVIK", &messages));
    expect_well_formed(messages);
    expect_generated(RecordsOf(messages), {kWarmUp, 100000, 100000}, false);
  }

  NatsServers servers_{3};
  Daemon daemon_;
};

TEST_F(NatsCluster, StreamLeaderKilledMidRunAndRestartedEveryRecordStoredOnce) {
  RunKilling([this](StreamClient &client) -> NatsServer & {
    std::string leader;
    uint64_t stored = 0;
    EXPECT_TRUE(
        wait_for([&] { return client.Info("ORVIK", &stored, &leader) && !leader.empty(); }, 10s));
    NatsServer *server = servers_.ByName(leader);
    return server != nullptr ? *server : servers_[0];
  });
  // Messages in flight to the dying leader were published again.
  EXPECT_NE(daemon_.log().find("not stored yet, publishing it again"), std::string::npos)
      << daemon_.log();
}

TEST_F(NatsCluster, ServerRestartedWhileRecordsStreamInEveryRecordStoredOnce) {
  // A follower of the stream (the leader's loss is the test above).
  RunKilling([this](StreamClient &client) -> NatsServer & {
    std::string leader;
    uint64_t stored = 0;
    EXPECT_TRUE(
        wait_for([&] { return client.Info("ORVIK", &stored, &leader) && !leader.empty(); }, 10s));
    return servers_[0].name() != leader ? servers_[0] : servers_[1];
  });
}

// ---- security ----

TEST(NatsSecurity, TlsWithClientCertificatesAndAPasswordInTheUrl) {
  std::string tls =
      "tls {\n  cert_file: \"" + cert("server.pem") + "\"\n  key_file: \"" + cert("server.key") +
      "\"\n  ca_file: \"" + cert("ca.pem") +
      "\"\n  verify: true\n}\nauthorization {\n  user: orvik\n  password: s3cret\n}\n";
  NatsServers servers(1, tls);
  ASSERT_TRUE(servers.StartAll());
  std::string port = std::to_string(servers[0].port());
  // Without a certificate and the password the server refuses.
  {
    natsConnection *connection = nullptr;
    EXPECT_NE(natsConnection_ConnectTo(&connection, ("nats://127.0.0.1:" + port).c_str()), NATS_OK);
    natsConnection_Destroy(connection);
  }
  std::string security = "TLSCA " + cert("ca.pem") + "\nTLSCERT " + cert("client.pem") +
                         "\nTLSKEY " + cert("client.key") + "\n";
  Daemon daemon;
  ASSERT_TRUE(
      start_daemon(daemon, "SERVERS tls://orvik:s3cret@127.0.0.1:" + port + "\n" + security));
  ASSERT_EQ(exit_status(run(orvik_test::target_command(ORVIKEVT_SEND) + " -c " + cert("ca.pem") +
                            " -p " + std::to_string(daemon.port()) + " -n 300 >/dev/null")),
            0);
  ASSERT_TRUE(wait_counted(daemon, 300));
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  EXPECT_EQ(daemon.log().find("s3cret"), std::string::npos) << "the password reached the log";
  std::ofstream(daemon.file("read.conf")) << "SERVERS tls://orvik:s3cret@127.0.0.1:" << port << "\n"
                                          << security;
  EXPECT_EQ(exit_status(run(orvik_test::target_command(ORVIKEVT_READ) + " -f " +
                            daemon.file("read.conf") + " -n >" + daemon.file("read.out"))),
            0);
  EXPECT_EQ(read_file(daemon.file("read.out")), "300\n");
}

TEST(NatsSecurity, CredentialsFileOfAnOperatorModeServer) {
  orvikevt_test::OperatorCredentials credentials;
  NatsServers servers(1, credentials.ServerConfig());
  ASSERT_TRUE(servers.StartAll());
  std::ofstream(servers.file("orvik.creds")) << credentials.CredsFile();
  Daemon daemon;
  ASSERT_TRUE(start_daemon(
      daemon, "SERVERS " + servers.urls() + "\nCREDS " + servers.file("orvik.creds") + "\n"));
  ASSERT_EQ(exit_status(run(orvik_test::target_command(ORVIKEVT_SEND) + " -c " + cert("ca.pem") +
                            " -p " + std::to_string(daemon.port()) + " -n 200 >/dev/null")),
            0);
  ASSERT_TRUE(wait_counted(daemon, 200));
  EXPECT_EQ(stop_daemon(daemon), 0) << daemon.log();
  std::ofstream(daemon.file("read.conf"))
      << "SERVERS " << servers.urls() << "\nCREDS " << servers.file("orvik.creds") << "\n";
  std::string read = orvik_test::target_command(ORVIKEVT_READ) + " -f " + daemon.file("read.conf") +
                     " -n >" + daemon.file("read.out") + " 2>&1";
  EXPECT_EQ(exit_status(run(read)), 0) << read_file(daemon.file("read.out"));
  EXPECT_EQ(read_file(daemon.file("read.out")), "200\n");
  // Without the credentials the server refuses.
  EXPECT_EQ(exit_status(run(orvik_test::target_command(ORVIKEVT_READ) + " -s " + servers.urls() +
                            " -n >/dev/null 2>&1")),
            69);
}

// ---- configuration ----

TEST(NatsSettings, BadFileFailsModuleInitWithALineNamingIt) {
  Daemon daemon;
  start_daemon(daemon, "SERVERS nats://127.0.0.1:4222\nBATCH 0\n");
  std::string log = daemon.log();
  EXPECT_NE(log.find("(orvik_nats) " + daemon.file("nats.conf") + ": bad BATCH '0'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Calling module_init() failed."), std::string::npos) << log;
}

// ---- the module in the test's own process ----

// orvik_nats.so loaded and called as the daemon does: module_committed
// follows the stream's acknowledgements, not the publishing. Last in the
// file: the module's cleanup closes the NATS library of the whole process.
TEST(NatsModule, CommittedCountsOnlyRecordsTheStreamAcknowledged) {
  NatsServers servers(1);
  ASSERT_TRUE(servers.StartAll());
  std::string settings = servers.file("module.conf");
  std::ofstream(settings) << "SERVERS " << servers.urls() << "\nBATCH 10\nFLUSHMS 5\n";
  void *module = dlopen(NATS_MODULE, RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)(char *)>(dlsym(module, "module_init"));
  auto handle_event = reinterpret_cast<int (*)(EventData *)>(dlsym(module, "handle_event"));
  auto cleanup = reinterpret_cast<int (*)()>(dlsym(module, "module_cleanup"));
  auto committed = reinterpret_cast<uint64_t (*)()>(dlsym(module, "module_committed"));
  ASSERT_TRUE(init && handle_event && cleanup && committed);
  ASSERT_EQ(init(settings.data()), 0);
  auto hand = [&](uint64_t from, uint64_t to) {
    for (uint64_t n = from; n < to; ++n) {
      EventData record = {};
      record.timestamp = n;
      EXPECT_EQ(handle_event(&record), 0);
    }
  };
  hand(0, 25);
  EXPECT_TRUE(wait_for([&] { return committed() == 25; }, 30s)) << committed();
  servers[0].Kill();
  hand(25, 50);  // published into the client's buffer, not acknowledged
  std::this_thread::sleep_for(orvikevt_test::scaled(1s));
  EXPECT_EQ(committed(), 25u);
  ASSERT_TRUE(servers[0].Start());
  EXPECT_TRUE(wait_for([&] { return committed() == 50; }, 60s)) << committed();
  EXPECT_EQ(cleanup(), 0);
  EXPECT_EQ(committed(), 50u);
  dlclose(module);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new orvikevtd_test::Certificates);
  nats_Open(-1);
  int result = RUN_ALL_TESTS();
  nats_CloseAndWait(5000);
  orvikevt::nats::ReleaseCompressionMethods();
  return result;
}
