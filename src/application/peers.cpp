#include "application/state.hpp"

namespace application {

Peer* ControllerState::find_peer(const std::string& id) {
  auto it = peers.find(id);
  return it == peers.end() ? nullptr : &it->second;
}

Peer new_peer(std::string id, std::string name, bool trusted, bool blocked, runtime::TimePoint now) {
  Peer peer;
  peer.view.id = std::move(id);
  peer.view.name = std::move(name);
  peer.view.state = blocked ? protocol::DeviceState::Blocked : protocol::DeviceState::Discovered;
  peer.view.trusted = trusted;
  peer.last_seen = now;
  peer.reconnect_at = now;
  return peer;
}

void mark_peer_offline(Peer& peer) {
  if (peer.session_token) {
    peer.session_token->cancel();
    peer.session_token.reset();
  }
  peer.session_commands.reset();
  peer.pending_acks.clear();
  peer.view.generation.reset();
  peer.view.pairing_code.reset();
  peer.view.approved = false;
  if (peer.view.state != protocol::DeviceState::Blocked) peer.view.state = protocol::DeviceState::Offline;
}

std::vector<std::string> peers_due_for_reconnect(const PeerTable& peers, const protocol::Settings& settings,
                                                 runtime::TimePoint now) {
  std::vector<std::string> due;
  if (!settings.reconnect) return due;
  for (const auto& [id, peer] : peers) {
    const auto s = peer.view.state;
    if (peer.view.trusted && !peer.closed_by_user &&
        (s == protocol::DeviceState::Discovered || s == protocol::DeviceState::Offline) && peer.endpoint &&
        now >= peer.reconnect_at)
      due.push_back(id);
  }
  return due;
}

bool find_active_peer_by_address(const PeerTable& peers, const boost::asio::ip::address& ip) {
  for (const auto& [id, peer] : peers) {
    const auto s = peer.view.state;
    if ((s == protocol::DeviceState::Pairing || s == protocol::DeviceState::Connected) && peer.last_ip &&
        *peer.last_ip == ip)
      return true;
  }
  return false;
}

bool is_current_session(const Peer* peer, const std::string& generation) {
  return peer && peer->view.state == protocol::DeviceState::Connected && peer->view.generation &&
         *peer->view.generation == generation;
}

std::vector<std::string> local_addresses(Services& services) {
  auto list = services.lan_addresses();
  if (!list) return {};
  return address_texts(*list);
}

void publish_ui_state(ControllerState& state) {
  std::vector<protocol::DeviceView> views;
  views.reserve(state.peers.size());
  for (const auto& [id, peer] : state.peers) views.push_back(peer.view);
  sort_device_views(views);
  state.ui.devices = std::move(views);
  {
    auto current = state.publisher->borrow();
    if (*current == state.ui) return;
  }
  ++state.ui.revision;
  state.publisher->send_replace(state.ui);
  if (state.services->on_publish) state.services->on_publish(state.ui);
}

}  // namespace application
