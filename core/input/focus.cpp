#include "core/input/focus.hpp"

#include "core/text.hpp"

namespace veldrune {

FocusClaim default_focus_claim(Ticks now) {
  FocusClaim claim;
  claim.timestamp_utc = now;
  return claim;
}

bool claim_is_for(const FocusClaim& claim, const FocusSelf& self) {
  return eq_ignore_case(claim.claimer_node_id, self.node_id) ||
         eq_ignore_case(claim.claimer_node_id, self.machine_name);
}

FocusChange local_focus(const FocusSelf& self, std::uint8_t requested_input) {
  return {FocusState{self.node_id, kFocusLocal},
          FocusEvent{self.node_id, std::nullopt, true, kFocusLocal, requested_input}};
}

std::optional<FocusChange> apply_focus_claim(const FocusState& current, const FocusClaim& claim,
                                             const FocusSelf& self,
                                             const std::optional<PeerInfo>& claimer) {
  if (is_blank(claim.claimer_node_id)) return std::nullopt;
  const bool held = current.holder.has_value();
  if (claim_is_for(claim, self)) {
    if (held && eq_ignore_case(*current.holder, self.node_id) && current.kind == kFocusLocal) {
      return std::nullopt;
    }
    return local_focus(self, claim.requested_monitor_input_code);
  }
  const std::uint8_t share = self.shares_input ? kFocusShare : kFocusNone;
  if (held && eq_ignore_case(*current.holder, claim.claimer_node_id) && current.kind == share) {
    return std::nullopt;
  }
  std::optional<SocketAddress> endpoint;
  std::uint8_t kind = kFocusNone;
  if (claimer && claimer->address && eq_ignore_case(claimer->node_id, claim.claimer_node_id) &&
      claimer->input_port >= 1 && claimer->input_port <= 65535) {
    endpoint = SocketAddress{claimer->address->ip.canonical(),
                             static_cast<std::uint16_t>(claimer->input_port)};
    kind = share;
  }
  return FocusChange{
      FocusState{claim.claimer_node_id, kind},
      FocusEvent{claim.claimer_node_id, endpoint, false, kind, claim.requested_monitor_input_code}};
}

bool release_clears(const FocusState& current, std::string_view releaser) {
  return current.holder && eq_ignore_case(*current.holder, releaser);
}

bool holder_awaits_record(const FocusState& current, std::string_view record_node_id) {
  return current.kind == kFocusNone && current.holder &&
         eq_ignore_case(*current.holder, record_node_id);
}

std::optional<PeerInfo> find_peer_by_id_or_name(const PeerTable& table, std::string_view text) {
  if (auto exact = table.find_if([&](const PeerInfo& p) { return p.node_id == text; })) {
    return exact;
  }
  return table.find_if([&](const PeerInfo& p) {
    return eq_ignore_case(p.node_id, text) || eq_ignore_case(p.machine_name, text);
  });
}

}  // namespace veldrune
