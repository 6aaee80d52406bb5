#pragma once
// What the Redis engine asks of this process's own tables: deliveries and
// changes that other processes sent for pages held here, and the picture of
// those pages to publish again after an outage. Internal to the hub.
#include <memory>
#include <string>
#include <vector>

namespace hub::local {

// Offers the frame to this process's pages of the uid, except those in `skip`
// (the sender's process already reached them).
void DeliverToUid(const std::string& uid, const std::shared_ptr<const std::string>& frame,
                  const std::vector<std::string>& skip);
void DeliverToClient(const std::string& client_id, const std::shared_ptr<const std::string>& frame);
void DeliverToAll(const std::shared_ptr<const std::string>& frame,
                  const std::vector<std::string>& excluded);
// A binding, group change or close another process made for a page held
// here; it checked what there was to check against the shared presence.
void Bind(const std::string& client_id, const std::string& uid);
void Join(const std::string& client_id, const std::string& group);
void Leave(const std::string& client_id, const std::string& group);
void Close(const std::string& client_id);

struct Page {
  std::string client_id;
  bool agent_origin = false;
  std::string uid;  // "" when unbound
  std::vector<std::string> groups;
};
std::vector<Page> Snapshot();

// The "level" event's payload: {"group":[...] or null,"uid":"..."}.
std::string DepartureText(const std::vector<std::string>& groups, const std::string& uid);

}  // namespace hub::local
