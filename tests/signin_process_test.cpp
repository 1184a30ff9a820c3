// The login-window helper as a root process: run in its own network namespace against a made-up
// user's home, it types what that user's trusted computer sends from another namespace, and
// refuses what it must (a replayed packet, a mouse the user does not allow, a stranger's key,
// a home that plants links or lets others write). Its service definition and install script
// pass the service manager's own check.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utime.h>

#include <cstdio>
#include <string_view>

#include "core/input/input_packet.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/signin/testing/fake_home.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kSigninLimit = 20s;

std::string packaging(const std::string& name) {
  return (std::filesystem::path(VELDRUNE_SOURCE_DIR) / "packaging" / name).string();
}

Env tool_environment() {
  Env env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}};
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env[passed] = value;
  }
  return env;
}

TEST(SigninService, TheUnitAndItsInstallScriptPassTheServiceManagersCheck) {
  TempDir root;
  // The service manager's own units, so the check can follow the unit's dependencies.
  std::filesystem::create_directories(root / "usr/lib/systemd");
  auto copied =
      run_command({"cp", "-a", "/lib/systemd/system", (root / "usr/lib/systemd").string()},
                  tool_environment(), 20s);
  ASSERT_EQ(copied.status, 0) << copied.err;
  std::filesystem::path built = std::filesystem::path(agent_path()).parent_path();
  auto install = run_command({packaging("install-signin-helper"), "--from", built.string(),
                              "--root", root.path().string()},
                             tool_environment(), 20s);
  ASSERT_EQ(install.status, 0) << install.err;
  const auto lib = root / "usr/local/lib/veldrune";
  for (const char* file : {"veldrune-agent", "veldrune-engine.so"}) {
    EXPECT_EQ(read_text(lib / file), read_text(built / file)) << file;
  }
  auto verify = [&] {
    return run_command({"systemd-analyze", "verify", "--man=no", "--root=" + root.path().string(),
                        "veldrune-signin.service"},
                       tool_environment(), 20s);
  };
  auto passed = verify();
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.err, "");
  // The check looks at the program the unit starts: without it, it fails.
  std::filesystem::remove(lib / "veldrune-agent");
  auto missing = verify();
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("/usr/local/lib/veldrune/veldrune-agent"), std::string::npos)
      << missing.err;

  // Removal takes the service's enable link too, which a running service manager would have
  // made and which would be left dangling.
  const auto wants = root / "etc/systemd/system/multi-user.target.wants";
  std::filesystem::create_directories(wants);
  std::filesystem::create_symlink("../veldrune-signin.service", wants / "veldrune-signin.service");
  auto removed =
      run_command({packaging("install-signin-helper"), "--root", root.path().string(), "--remove"},
                  tool_environment(), 20s);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(std::filesystem::exists(root / "etc/systemd/system/veldrune-signin.service"));
  EXPECT_FALSE(std::filesystem::is_symlink(wants / "veldrune-signin.service"));
  EXPECT_FALSE(std::filesystem::exists(lib));
}

TEST(SigninService, TheHelperRefusesToRunAsAnotherUserThanRoot) {
  auto run = run_command(
      {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", agent_path(), "signin"},
      tool_environment(), 20s);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "veldrune-agent signin runs as root (veldrune-signin.service).\n");
}

// The sums of the helper's summary lines.
struct Refusals {
  int untrusted = 0, out_of_order = 0, not_allowed = 0;
};
Refusals refusals(const std::string& log) {
  Refusals sum;
  constexpr std::string_view kStart = "refused ";
  for (std::size_t at = log.find(kStart); at != std::string::npos;
       at = log.find(kStart, at + kStart.size())) {
    Refusals line;
    if (std::sscanf(log.c_str() + at, "refused %d untrusted, %d out of order, %d not allowed",
                    &line.untrusted, &line.out_of_order, &line.not_allowed) != 3) {
      continue;
    }
    sum.untrusted += line.untrusted;
    sum.out_of_order += line.out_of_order;
    sum.not_allowed += line.not_allowed;
  }
  return sum;
}

TEST(SigninProcess, TheHelperTypesWhatATrustedEngineSendsAndRefusesTheRest) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& at_a = (*rig)->host(0);
  RigHost& at_b = (*rig)->host(1);
  InputHost a = prepare_input_host(at_a, "computer-1-aaaaaa");

  // B is signed out: only the helper runs there, serving ann's files.
  TempDir homes;
  InputComputer b{{{}, {}, "computer-2"}, "computer-2-bbbbbb", generate_identity()};
  FakeHome ann(homes / "ann", b.node_id, kFakeUser, kDefaultInputPort, b.identity);
  FakeComputerKey a_key{a.node_id, a.identity};
  ann.trust({&a_key});
  ann.write_config(R"({"SignInScreen": true, "AllowRemoteMouseControl": false})");
  // Newer heartbeats that must not be served: a link to ann's, and one others may change.
  FakeHome linked(homes / "mallory", "mallory-pc", kFakeUser + 1);
  std::filesystem::remove(linked.data() / "signin-heartbeat.json");
  std::filesystem::create_symlink(ann.data() / "signin-heartbeat.json",
                                  linked.data() / "signin-heartbeat.json");
  linked.own(linked.data() / "signin-heartbeat.json", 0600);
  FakeHome writable(homes / "oscar", "oscar-pc", kFakeUser + 2);
  writable.trust({&a_key});
  ::chmod((writable.data() / "signin-heartbeat.json").c_str(), 0666);
  utimbuf old_times{1'700'000'000, 1'700'000'000};
  ::utime((ann.data() / "signin-heartbeat.json").c_str(), &old_times);

  write_trusted(a, {&b});
  write_layout(a, {&a, &b});
  AgentSandbox& box_a = at_a.box();
  box_a.set_env("VELDRUNE_TEST_CAPTURE_FILE", (box_a.home() / "capture.txt").string());
  Child engine = at_a.start_engine();
  const auto record = homes / "typed.txt";
  const auto helper_err = homes / "helper.err";
  std::vector<std::string> helper_argv = {"env",
                                          "VELDRUNE_TEST_PLATFORM=fake",
                                          "VELDRUNE_TEST_SIGNIN_HOMES=" + homes.path().string(),
                                          "VELDRUNE_TEST_SIGNIN_RECORD=" + record.string(),
                                          agent_path(),
                                          "signin"};
  Child helper = at_b.start_program(helper_argv, homes / "helper.out", helper_err);
  auto helper_log = [&] { return read_text(helper_err); };
  // The start-up lines end with the screens line: wait for it, not for one before it.
  ASSERT_TRUE(eventually(
      [&] { return helper_log().find("screen(s) for the pointer") != std::string::npos; },
      kSigninLimit))
      << helper_log();
  EXPECT_NE(helper_log().find(fmt::format("typing at the sign-in screen for the computers {} "
                                          "trusts (1 of them)",
                                          ann.data().string())),
            std::string::npos)
      << helper_log();
  EXPECT_NE(helper_log().find("[Sign-in] started\n"), std::string::npos);
  EXPECT_NE(helper_log().find("Linux lets this helper post keys and clicks: true"),
            std::string::npos);
  ASSERT_TRUE(box_a.wait_until_listening()) << box_a.log_text();
  ASSERT_TRUE(box_a.wait_for_log("Peer login-computer-2-bbbbbb at", kSigninLimit))
      << box_a.log_text();

  // A sends its keyboard to the computer at its sign-in screen.
  ASSERT_EQ(at_a.client({"send", "switch_to:" + b.node_id}).status, 0);
  ASSERT_TRUE(box_a.wait_for_log("[FakePlatform] suppress true", kSigninLimit)) << box_a.log_text();
  append_script(box_a.home() / "capture.txt", {"keydown 16", "key 65", "keyup 16"});
  auto typed = [&] { return lines_with(read_text(record), "inject type="); };
  ASSERT_TRUE(eventually([&] { return typed().size() >= 4; }, kSigninLimit)) << read_text(record);
  std::vector<std::string> expected = {"inject type=6 vk=16 dx=0 dy=0 button=0 wheel=0",
                                       "inject type=6 vk=65 dx=0 dy=0 button=0 wheel=0",
                                       "inject type=7 vk=65 dx=0 dy=0 button=0 wheel=0",
                                       "inject type=7 vk=16 dx=0 dy=0 button=0 wheel=0"};
  EXPECT_EQ(typed(), expected);

  // Straight from A's network: a key sent twice, a mouse move, and a stranger's key.
  auto socket = at_a.socket(SOCK_DGRAM);
  ASSERT_TRUE(socket) << socket.error();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDefaultInputPort);
  ::inet_pton(AF_INET, at_b.address().c_str(), &to.sin_addr);
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    ::sendto(socket->get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  };
  InputEvent key{.seq = 500, .type = InputEvent::kKeyDown, .vk = 0x42};
  InputEvent move{.seq = 501, .type = InputEvent::kMoveRelative, .dx = 5};
  InputComputer stranger{{}, "stranger", generate_identity()};
  auto twice = tagged_packet(a, b, key);
  send(twice);
  send(twice);
  send(tagged_packet(a, b, move));
  key.seq = 502;
  send(tagged_packet(stranger, b, key));
  ASSERT_TRUE(eventually(
      [&] {
        Refusals r = refusals(helper_log());
        return r.untrusted + r.out_of_order + r.not_allowed >= 3;
      },
      kSigninLimit))
      << helper_log();
  Refusals r = refusals(helper_log());
  EXPECT_EQ(r.untrusted, 1);
  EXPECT_EQ(r.out_of_order, 1);
  EXPECT_EQ(r.not_allowed, 1);
  EXPECT_EQ(lines_with(read_text(record), "vk=66").size(), 1u) << read_text(record);
  EXPECT_EQ(helper_log().find("mallory"), std::string::npos) << helper_log();
  EXPECT_EQ(helper_log().find("oscar"), std::string::npos) << helper_log();
}

}  // namespace
}  // namespace veldrune::testing
