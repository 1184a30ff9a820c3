#include "daemon/engine/input/focus.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/input_keys.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/monitors/monitor_ports.hpp"
#include "daemon/engine/monitors/monitor_switching.hpp"
#include "daemon/engine/sound_routing.hpp"

namespace veldrune {

FocusManager::FocusManager(FocusContext context) : context_(std::move(context)) {}

void FocusManager::add_listener(FocusListener listener) {
  std::unique_lock lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void FocusManager::set_address_provider(std::function<std::optional<IpAddress>(Ticks)> provider) {
  std::unique_lock lock(provider_mutex_);
  address_provider_ = std::move(provider);
}

void FocusManager::store(const FocusState& state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = state;
  }
  std::lock_guard lock(holder_mutex_);
  holder_cell_ = state.holder;
}

void FocusManager::notify(const FocusEvent& event) {
  std::vector<FocusListener> listeners;
  {
    std::shared_lock lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const FocusListener& listener : listeners) listener(event);
}

void FocusManager::broadcast_focus_claim(std::uint8_t input_code) {
  FocusSelf self = context_.self();
  const Ticks now = context_.clock();
  FocusClaim claim = default_focus_claim(now);
  {
    std::shared_lock lock(provider_mutex_);
    if (address_provider_) {
      if (auto ip = address_provider_(now)) claim.claimer_ip = ip->to_string();
    }
  }
  claim.claimer_node_id = self.node_id;
  claim.requested_monitor_input_code = input_code;
  claim.claimer_port = context_.input_port();
  FocusChange change = local_focus(self, input_code);
  store(change.state);
  if (context_.broadcast) context_.broadcast(focus_claim_json(claim));
  notify(change.event);
}

void FocusManager::handle_focus_message(const FocusClaim& claim) {
  if (is_blank(claim.claimer_node_id)) return;
  FocusSelf self = context_.self();
  std::optional<PeerInfo> claimer;
  if (!claim_is_for(claim, self)) {
    if (context_.tables.a)
      claimer = find_peer_by_id_or_name(*context_.tables.a, claim.claimer_node_id);
    // A computer of the other table counts only while it is at its sign-in screen.
    if (!claimer && context_.tables.b) {
      claimer = find_peer_by_id_or_name(*context_.tables.b, claim.claimer_node_id);
      if (claimer && !claimer->signin) claimer.reset();
    }
    // A computer this one does not accept holds the focus as an unknown one would: nothing
    // goes there.
    if (claimer && context_.accepted && !context_.accepted(*claimer)) claimer.reset();
  }
  std::optional<FocusChange> change;
  {
    std::lock_guard lock(state_mutex_);
    change = apply_focus_claim(state_, claim, self, claimer);
    if (!change) return;
    state_ = change->state;
  }
  {
    std::lock_guard lock(holder_mutex_);
    holder_cell_ = change->state.holder;
  }
  notify(change->event);
}

void FocusManager::handle_focus_release(std::string_view releaser) {
  {
    std::lock_guard lock(state_mutex_);
    if (!release_clears(state_, releaser)) return;
    state_ = FocusState{};
  }
  std::lock_guard lock(holder_mutex_);
  holder_cell_.reset();
}

void FocusManager::recheck_focus_holder(const PeerInfo& record) {
  {
    std::lock_guard lock(state_mutex_);
    if (!holder_awaits_record(state_, record.node_id)) return;
  }
  // Its claim would store it as unknown again, and tell the listeners so on every heartbeat.
  if (context_.accepted && !context_.accepted(record)) return;
  {
    std::lock_guard lock(state_mutex_);
    if (!holder_awaits_record(state_, record.node_id)) return;
    state_ = FocusState{};
  }
  {
    std::lock_guard lock(holder_mutex_);
    holder_cell_.reset();
  }
  FocusClaim claim = default_focus_claim(context_.clock());
  claim.claimer_node_id = record.node_id;
  claim.requested_monitor_input_code = record.monitor_input_code;
  handle_focus_message(claim);
}

bool FocusManager::take_focus_back_from(std::string_view holder) {
  FocusChange change = local_focus(context_.self(), 0);
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.holder || !eq_ignore_case(*state_.holder, holder)) return false;
    state_ = change.state;
  }
  {
    std::lock_guard lock(holder_mutex_);
    holder_cell_ = change.state.holder;
  }
  notify(change.event);
  return true;
}

FocusState FocusManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool FocusManager::focus_is_local() const {
  std::optional<std::string> holder = focus_holder();
  return holder && *holder == context_.self().node_id;
}

std::optional<std::string> FocusManager::focus_holder() const {
  std::lock_guard lock(holder_mutex_);
  return holder_cell_;
}

namespace {

// The node id that signed a focus message: "from" when present, else the named computer.
std::string signer_of(const nlohmann::json& message, const std::string& named) {
  auto from = message.find("from");
  if (from != message.end() && from->is_string()) return from->get<std::string>();
  return named;
}

void log_ignored(Engine& engine, const std::string& kind, const std::string& who,
                 const std::string& why) {
  if (!engine.input_peers->may_log_refusal()) return;
  engine.log(fmt::format("[Input] Ignored a {} from {}: {}", kind, loggable_text(who), why));
}

}  // namespace

void on_focus_message(Engine& engine, const std::string& kind, const std::string& text) {
  if (kind != "focus_claim" && kind != "focus_release") return;
  if (engine.stopping.load()) return;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  FocusSelf self;
  {
    std::shared_lock lock(engine.config->lock);
    self.node_id = engine.config->value.NodeId;
    self.machine_name = engine.config->value.MachineName;
  }
  if (kind == "focus_claim") {
    auto claim = read_focus_claim(*parsed, utc_now_ticks());
    if (!claim) return;
    std::string signer = signer_of(*parsed, claim->claimer_node_id);
    if (!node_accepted_for_input(engine, signer)) {
      log_ignored(engine, kind, signer, "a computer this one has not accepted");
      return;
    }
    if (!claim_is_for(*claim, self) && !node_accepted_for_input(engine, claim->claimer_node_id)) {
      log_ignored(engine, kind, signer,
                  fmt::format("it names {}, a computer this one has not accepted",
                              loggable_text(claim->claimer_node_id)));
      return;
    }
    engine.focus->handle_focus_message(*claim);
    return;
  }
  auto releaser = parsed->find("releaser_node_id");
  if (releaser == parsed->end() || !releaser->is_string()) return;
  std::string signer = signer_of(*parsed, releaser->get<std::string>());
  if (!node_accepted_for_input(engine, signer)) {
    log_ignored(engine, kind, signer, "a computer this one has not accepted");
    return;
  }
  engine.focus->handle_focus_release(releaser->get<std::string>());
}

void claim_focus_for(Engine& engine, const std::string& node_id, std::uint8_t input_code) {
  FocusClaim claim = default_focus_claim(utc_now_ticks());
  claim.claimer_node_id = node_id;
  claim.requested_monitor_input_code = input_code;
  broadcast_port_message(engine, focus_claim_json(claim));
  engine.focus->handle_focus_message(claim);
}

void on_focus_change(Engine& engine, const FocusEvent& event) {
  engine.input->input_stream_peer_update(event.kind, event.endpoint);
  engine.layout->worker_wake.ring();  // where the input goes is where the pointer is shown
  refresh_sound_routing(engine);
  if (event.local && event.requested_input != 0 && !engine.stopping.load()) {
    queue_input_after_claim(engine, event.requested_input);
  }
}

}  // namespace veldrune
