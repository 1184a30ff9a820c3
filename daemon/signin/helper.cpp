#include "daemon/signin/helper.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/discovery/discovery.hpp"  // bind_udp_shared
#include "core/files.hpp"
#include "core/input/input_packet.hpp"
#include "core/json.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "daemon/signin/uinput.hpp"
#include "daemon/signin/user_files.hpp"

namespace veldrune {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHeartbeatFile = "signin-heartbeat.json";
constexpr std::uint16_t kDefaultServicesPort = 54324;
// Caps on what the helper reads of a user: far above what an engine writes.
constexpr std::size_t kSmallFile = 64 * 1024;
constexpr std::size_t kListFile = 1024 * 1024;
constexpr std::size_t kStateFile = 8 * 1024 * 1024;
constexpr std::size_t kInputDatagram = 2048;
constexpr std::size_t kDiscoveryDatagram = 4096;
constexpr auto kServeTime = 1s;
constexpr auto kHelperReceiveTimeout = 200ms;
constexpr auto kIdleRelease = 5s;
constexpr std::int64_t kDefaultTrialMs = 5500;
constexpr std::int64_t kLongestTrialMs = 60'000;
constexpr std::uint16_t kSpaceKey = 0x20;

bool newer(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::filesystem::path data_file(const char* name) {
  return std::filesystem::path(kUserDataFolder) / name;
}

// The user's file as JSON; the reason names the file and the check, never its content.
std::expected<nlohmann::json, std::string> read_user_json(const SigninCandidate& user,
                                                          const std::filesystem::path& relative,
                                                          std::size_t cap, bool decode = true) {
  auto file = read_user_file(user.home, relative, user.owner, cap);
  if (!file) return std::unexpected(file.error());
  auto value = parse_json(decode ? decode_text(file->bytes) : file->bytes);
  if (!value) return std::unexpected(relative.filename().string() + " is not valid JSON");
  return std::move(*value);
}

std::optional<std::uint16_t> port_value(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = json_member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  auto n = value->get<std::int64_t>();
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool unless_false(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = json_member(object, key);
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::int64_t number_or(const nlohmann::json& object, const char* key, std::int64_t fallback) {
  const nlohmann::json* value = json_member(object, key);
  if (!value || !value->is_number()) return fallback;
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
  return value->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                           value->get<std::uint64_t>(), INT64_MAX))
                                     : value->get<std::int64_t>();
}

// The node ids of the user's desk, when the user's engine last saw desk mode.
std::vector<std::string> desk_members(const nlohmann::json& state) {
  const nlohmann::json* site = json_member(state, "site");
  const nlohmann::json* office = site ? json_member(*site, "office") : nullptr;
  const nlohmann::json* members = site ? json_member(*site, "members") : nullptr;
  if (!office || !office->is_boolean() || !office->get<bool>() || !members ||
      !members->is_array()) {
    return {};
  }
  std::vector<std::string> out;
  for (const auto& id : *members) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

// This computer's screens in the screen-layout section of the user's state document.
std::vector<SigninScreen> layout_screens(const nlohmann::json& state) {
  const nlohmann::json* layout = json_member(state, "screen_layout");
  const nlohmann::json* computers = layout ? json_member(*layout, "computers") : nullptr;
  if (!computers || !computers->is_array()) return {};
  for (const auto& computer : *computers) {
    const nlohmann::json* self = json_member(computer, "this");
    if (!self || !self->is_boolean() || !self->get<bool>()) continue;
    const nlohmann::json* screens = json_member(computer, "screens");
    std::vector<SigninScreen> out;
    if (!screens || !screens->is_array()) return out;
    for (const auto& s : *screens) {
      SigninScreen screen{number_or(s, "x", 0), number_or(s, "y", 0), number_or(s, "width", 0),
                          number_or(s, "height", 0)};
      out.push_back(screen);
    }
    return out;
  }
  return {};
}

}  // namespace

SigninSystem linux_signin_system() {
  return {.user_signed_in = [] { return user_signed_in_at_seat(); },
          .homes = [] { return password_homes(); },
          .runs_engine = [](uid_t user) { return user_runs_engine(user); }};
}

std::vector<SigninCandidate> signin_candidates(const SigninSystem& system) {
  if (system.user_signed_in()) return {};
  std::vector<SigninCandidate> out;
  for (const HomeFolder& home : system.homes()) {
    SigninCandidate candidate{home.path, home.owner, {}};
    auto file = read_user_file(home.path, data_file(kHeartbeatFile), home.owner, kSmallFile);
    if (!file) continue;
    candidate.heartbeat_time = file->modified;
    out.push_back(std::move(candidate));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return newer(a.heartbeat_time, b.heartbeat_time);
  });
  return out;
}

std::optional<SigninCandidate> choose_signin_candidate(const SigninSystem& system) {
  for (SigninCandidate& candidate : signin_candidates(system)) {
    if (!system.runs_engine(candidate.owner)) return std::move(candidate);
  }
  return std::nullopt;
}

std::expected<SigninProfile, std::string> load_signin_profile(const SigninCandidate& user) {
  SigninProfile profile;
  profile.home = user.home;
  profile.owner = user.owner;
  profile.data_dir = user.data_dir();
  auto heartbeat = read_user_json(user, data_file(kHeartbeatFile), kSmallFile);
  if (!heartbeat) return std::unexpected(heartbeat.error());
  if (!heartbeat->is_object()) return std::unexpected("signin-heartbeat.json is not an object");
  profile.heartbeat = std::move(*heartbeat);
  if (const auto* id = json_member(profile.heartbeat, "node_id"); id && id->is_string()) {
    profile.node_id = id->get<std::string>();
  }

  auto config =
      read_user_json(user, std::filesystem::path(kUserConfigFolder) / "config.json", kListFile)
          .value_or(nlohmann::json::object());
  const nlohmann::json* on = json_member(config, "SignInScreen");
  if (!on || !on->is_boolean() || !on->get<bool>()) return std::unexpected("Sign-in screen is off");

  auto key = read_user_file(user.home, data_file("identity.key"), user.owner, kSmallFile);
  if (!key) return std::unexpected("identity: " + key.error());
  auto identity = load_secret_key(decode_text(key->bytes));
  if (!identity) return std::unexpected("identity: " + identity.error());
  profile.identity = std::move(*identity);

  auto state = read_user_json(user, data_file("peer-features-state.json"), kStateFile, false)
                   .value_or(nlohmann::json::object());
  std::vector<std::string> desk = desk_members(state);
  auto trusted = read_user_json(user, data_file("trusted-computers.json"), kListFile);
  std::vector<TrustedPeer> entries;
  if (trusted) entries = read_trusted_peers(*trusted).value_or(std::vector<TrustedPeer>{});
  for (const TrustedPeer& entry : entries) {
    bool on_desk = std::any_of(desk.begin(), desk.end(), [&](const std::string& id) {
      return eq_ignore_case(id, entry.node_id);
    });
    // As the engine takes input, as far as the trust store tells: on this monitor by the user's
    // word or a passed check, or trusted and on the user's desk. A key only pinned, or a
    // computer whose check failed, types nothing at the login window.
    const PeerAcceptance accepted = acceptance_of(entry, entry.key);
    if (entry.key.empty() || !(accepted.same_monitor || (on_desk && accepted.any()))) continue;
    auto pair = input_pair_key(*profile.identity, entry.key);
    if (!pair) continue;
    profile.trusted.push_back({entry.node_id, entry.key, *pair, on_desk});
  }
  if (profile.trusted.empty()) return std::unexpected("no trusted computers yet");

  profile.discovery_port = port_value(config, "DiscoveryPort").value_or(kDefaultDiscoveryPort);
  profile.input_port = port_value(profile.heartbeat, "input_port").value_or(kDefaultInputPort);
  profile.mouse_allowed = unless_false(config, "AllowRemoteMouseControl");
  profile.keyboard_allowed = unless_false(config, "AllowRemoteKeyboardControl");
  for (const SigninScreen& screen : layout_screens(state)) {
    if (screen.width > 0 && screen.height > 0) profile.screens.push_back(screen);
  }
  return profile;
}

std::string signin_announcement(nlohmann::json heartbeat, Ticks now, std::uint16_t proof_port) {
  heartbeat["timestamp_utc"] = format_ticks_utc(now);
  heartbeat["is_focused"] = false;
  heartbeat["signin"] = true;
  heartbeat["services_port"] = proof_port;
  heartbeat["monitor_input_code"] = 0;
  heartbeat["ssh"] = false;
  heartbeat["audio_sink"] = false;
  heartbeat.erase("port");
  return json_to_text(j_from_json(heartbeat));
}

std::shared_ptr<PeerServices> signin_proof_services(const SigninProfile& profile,
                                                    std::function<void(const std::string&)> log) {
  std::vector<std::pair<std::string, std::string>> trusted;
  for (const SigninSender& sender : profile.trusted)
    trusted.emplace_back(sender.node_id, sender.key);
  auto trusted_computer = [trusted](const IpAddress&, const std::optional<std::string>& id,
                                    const std::optional<std::string>& key) {
    // A connection is let in before its hello says who it is: the hello then has to name one.
    if (!id || !key) return true;
    return std::any_of(trusted.begin(), trusted.end(), [&](const auto& entry) {
      return eq_ignore_case(entry.first, *id) && entry.second == *key;
    });
  };
  return PeerServices::create(
      profile.node_id, profile.identity, std::move(trusted_computer),
      [](const std::string&, const std::string&, const IpAddress&) -> AccessBits { return 0; },
      std::move(log));
}

// ---- one served user ----

SigninSession::SigninSession(SigninProfile profile, std::shared_ptr<InputInjection> injection,
                             Send send)
    : profile_(std::move(profile)),
      injection_(std::move(injection)),
      send_(std::move(send)),
      signer_(profile_.node_id, profile_.identity) {}

SigninOutcome SigninSession::handle_input(std::span<const std::uint8_t> datagram,
                                          std::uint64_t minute, Steady::time_point now,
                                          const std::function<void(const std::string&)>& log) {
  if (datagram.size() < kInputBodySize) return SigninOutcome::ignored;
  std::vector<InputPairKey> keys;
  for (const SigninSender& sender : profile_.trusted) keys.push_back(sender.pair_key);
  std::optional<std::size_t> sender = matching_key(keys, datagram, TagForm::minute_bound, minute);
  TagForm form = TagForm::minute_bound;
  if (!sender) {
    form = TagForm::plain;
    // Under a desk the stream tags packets without the minute; only the desk's computers may.
    std::vector<InputPairKey> desk;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < profile_.trusted.size(); ++i) {
      if (!profile_.trusted[i].desk_member) continue;
      desk.push_back(profile_.trusted[i].pair_key);
      index.push_back(i);
    }
    if (auto plain = matching_key(desk, datagram, TagForm::plain, minute)) sender = index[*plain];
  }
  if (!sender) {
    ++counters_.untrusted;
    return SigninOutcome::untrusted;
  }
  if (auto signal = decode_stream_signal(datagram)) {
    if (signal->type != kStreamHello) return SigninOutcome::ignored;
    if (!replay_.accept(keys[*sender], signal->seq, now, form == TagForm::minute_bound)) {
      ++counters_.out_of_order;
      return SigninOutcome::out_of_order;
    }
    // The engine sending here gives its input back unless it hears that it is taken.
    if (!profile_.keyboard_allowed && !profile_.mouse_allowed) {
      ++counters_.not_allowed;
      return SigninOutcome::not_allowed;
    }
    answer_ = tag_input_packet(keys[*sender], encode_stream_signal({kStreamAnswer, signal->seq}),
                               form, minute);
    return SigninOutcome::answered;
  }
  auto event = decode_input_packet(datagram);
  if (!event) return SigninOutcome::ignored;
  if (!replay_.accept(keys[*sender], event->seq, now, form == TagForm::minute_bound)) {
    ++counters_.out_of_order;
    return SigninOutcome::out_of_order;
  }
  if (!(event->is_key() ? profile_.keyboard_allowed : profile_.mouse_allowed)) {
    ++counters_.not_allowed;
    return SigninOutcome::not_allowed;
  }
  if (injection_) injection_->inject(*event);
  last_injected_ = now;
  if (event->type == InputEvent::kKeyDown) {
    ++counters_.key_presses;
    if (event->vk == kSpaceKey) confirm_trial(now, log);
  } else {
    ++counters_.other_events;
  }
  return SigninOutcome::injected;
}

void SigninSession::confirm_trial(Steady::time_point now,
                                  const std::function<void(const std::string&)>& log) {
  auto trial = std::exchange(trial_, std::nullopt);
  if (!trial || now > trial->deadline || trial->code == 0) return;
  J message = J::object()
                  .f("message_type", "port_confirmed")
                  .f("id", trial->id)
                  .f("node", profile_.node_id)
                  .f("code", trial->code);
  if (send_) send_(json_to_text(sign_peer_message(signer_, message)));
  log("kept on this input (Space)");
}

bool SigninSession::handle_discovery(std::string_view text, const IpAddress& from,
                                     Steady::time_point now,
                                     const std::function<void(const std::string&)>& log) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& message = *parsed;
  const auto* kind = json_member(message, "message_type");
  const auto* node = json_member(message, "node");
  if (!kind || *kind != "port_tentative" || !node || !node->is_string() ||
      !eq_ignore_case(node->get<std::string>(), profile_.node_id)) {
    return false;
  }
  const auto* sender = json_member(message, "from");
  const auto* ts = json_member(message, "ts");
  const auto* sig = json_member(message, "sig");
  if (!sender || !sender->is_string() || !ts || !ts->is_number_integer() || !sig ||
      !sig->is_string()) {
    return false;
  }
  auto trusted = std::find_if(
      profile_.trusted.begin(), profile_.trusted.end(),
      [&](const SigninSender& s) { return eq_ignore_case(s.node_id, sender->get<std::string>()); });
  if (trusted == profile_.trusted.end()) return false;
  std::int64_t skew = signer_.now_ms() - ts->get<std::int64_t>();
  if (skew > kMessageWindowMs || skew < -kMessageWindowMs) return false;
  const std::string signature = sig->get<std::string>();
  if (!verify_signature(trusted->key, signing_text(message), signature)) return false;
  if (signer_.remember_signature(signature, from) != MessageSigner::Seen::first) return false;
  const auto* id = json_member(message, "id");
  std::int64_t ms =
      std::clamp<std::int64_t>(number_or(message, "ms", kDefaultTrialMs), 0, kLongestTrialMs);
  trial_ = Trial{id && id->is_string() ? id->get<std::string>() : std::string(),
                 number_or(message, "code", 0), now + std::chrono::milliseconds(ms)};
  log("a trial switch to this computer: press Space here to keep it");
  return true;
}

void SigninSession::release_when_idle(Steady::time_point now) {
  if (!last_injected_ || now - *last_injected_ < kIdleRelease) return;
  if (injection_) injection_->release_all();
  last_injected_.reset();
}

// ---- the helper's loop ----

struct SigninHelper::Sockets {
  UniqueFd input;
  UniqueFd announce;
  UniqueFd discovery;  // may be closed: the helper then sees no trial switches
  sockaddr_in broadcast{};
  std::shared_ptr<PeerServices> proofs;
  std::optional<PeerListener> proof_listener;  // none: the computers cannot check the key
  std::uint16_t proof_port() const { return proof_listener ? proof_listener->port() : 0; }
};

namespace {

std::expected<UniqueFd, std::string> bind_input(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(errno_text(errno));
  }
  timeval timeout{
      0, static_cast<suseconds_t>(std::chrono::microseconds(kHelperReceiveTimeout).count())};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::expected<UniqueFd, std::string> broadcast_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return fd;
}

}  // namespace

SigninHelper::SigninHelper(SigninSystem system, std::shared_ptr<InputInjection> injection,
                           std::function<void(const std::string&)> log)
    : system_(std::move(system)), injection_(std::move(injection)), log_(std::move(log)) {}

SigninHelper::~SigninHelper() = default;

void SigninHelper::drop_session(const std::string& why) {
  if (injection_) injection_->release_all();
  log_(fmt::format("idle ({} {})", session_->profile().data_dir.string(), why));
  session_.reset();
  sockets_.reset();
  last_announce_.reset();
}

void SigninHelper::open_session(const SigninCandidate& candidate) {
  auto profile = load_signin_profile(candidate);
  if (!profile) {
    log_("not starting: " + profile.error());
    return;
  }
  auto sockets = std::make_unique<Sockets>();
  auto input = bind_input(profile->input_port);
  if (!input) {
    log_(fmt::format("not starting: input port {}: {}", profile->input_port, input.error()));
    return;
  }
  sockets->input = std::move(*input);
  auto announcing = broadcast_socket();
  if (!announcing) {
    log_("not starting: " + announcing.error());
    return;
  }
  sockets->announce = std::move(*announcing);
  if (auto discovery = bind_udp_shared(profile->discovery_port)) {
    sockets->discovery = std::move(*discovery);
  }
  sockets->broadcast.sin_family = AF_INET;
  sockets->broadcast.sin_port = htons(profile->discovery_port);
  sockets->broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  sockets->proofs = signin_proof_services(*profile, log_);
  if (auto listening = sockets->proofs->listen(
          port_value(profile->heartbeat, "services_port").value_or(kDefaultServicesPort), log_)) {
    sockets->proof_listener.emplace(std::move(*listening));
  }
  const std::size_t trusted = profile->trusted.size();
  const std::size_t screens = profile->screens.size();
  const std::string folder = profile->data_dir.string();
  Sockets* raw = sockets.get();
  sockets_ = std::move(sockets);
  session_ = std::make_unique<SigninSession>(
      std::move(*profile), injection_, [raw](const std::string& text) {
        ::sendto(raw->announce.get(), text.data(), text.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&raw->broadcast), sizeof raw->broadcast);
      });
  announce();
  log_(fmt::format("typing at the sign-in screen for the computers {} trusts ({} of them)", folder,
                   trusted));
  const bool uinput = dynamic_cast<UinputInjection*>(injection_.get()) != nullptr;
  log_(fmt::format("Linux lets this helper post keys and clicks: {}{}", injection_ != nullptr,
                   uinput ? " (uinput)" : ""));
  log_(fmt::format("{} screen(s) for the pointer", screens));
}

void SigninHelper::announce() {
  std::string text =
      signin_announcement(session_->profile().heartbeat, utc_now_ticks(), sockets_->proof_port());
  ::sendto(sockets_->announce.get(), text.data(), text.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&sockets_->broadcast), sizeof sockets_->broadcast);
  last_announce_ = Steady::now();
}

void SigninHelper::pass() {
  auto choice = choose_signin_candidate(system_);
  if (session_ && (!choice || choice->data_dir() != session_->profile().data_dir)) {
    drop_session("is signed in or turned it off");
  }
  if (!session_ && choice) open_session(*choice);
  if (!session_) {
    std::this_thread::sleep_for(1s);
    return;
  }
  serve();
}

void SigninHelper::serve() {
  auto log = [this](const std::string& line) { log_(line); };
  if (!last_announce_ || Steady::now() - *last_announce_ >= 1s) {
    announce();
    SigninSession::Counters c = session_->take_counters();
    if (c.any()) {
      std::string refused =
          c.untrusted || c.out_of_order || c.not_allowed
              ? fmt::format("; refused {} untrusted, {} out of order, {} not allowed", c.untrusted,
                            c.out_of_order, c.not_allowed)
              : std::string();
      log_(fmt::format(
          "typed {} key presses and {} other events (key releases, mouse) from a trusted "
          "computer{}",
          c.key_presses, c.other_events, refused));
    }
  }
  session_->release_when_idle(Steady::now());
  std::array<std::uint8_t, kDiscoveryDatagram> discovery;
  while (sockets_->discovery) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(sockets_->discovery.get(), discovery.data(), discovery.size(),
                           MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    auto source = from_sockaddr(from);
    if (!source) continue;
    session_->handle_discovery(std::string_view(reinterpret_cast<const char*>(discovery.data()),
                                                static_cast<std::size_t>(n)),
                               source->ip.canonical(), Steady::now(), log);
  }
  std::array<std::uint8_t, kInputDatagram> buffer;
  const auto until = Steady::now() + kServeTime;
  while (Steady::now() < until) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(sockets_->input.get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;  // a quiet port or an error ends the pass
    SigninOutcome outcome =
        session_->handle_input(std::span(buffer.data(), static_cast<std::size_t>(n)),
                               unix_minutes_now(), Steady::now(), log);
    if (outcome == SigninOutcome::answered) {
      const InputPacket& answer = session_->answer();
      ::sendto(sockets_->input.get(), answer.data(), answer.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&from), length);
    }
  }
}

}  // namespace veldrune
