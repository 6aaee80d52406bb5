#pragma once
// Live connections per client address, each address capped: the HTTP listener
// counts its connections with it, and /ws its sessions.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

class AddressSlots {
 public:
  // Counts one more connection from `address` and returns the handle that
  // gives it back; nullptr (and nothing counted) when `cap` are already live.
  const std::string* Acquire(const std::string& address, size_t cap);
  // Gives back a handle from Acquire (nullptr is ignored).
  void Release(const std::string* slot);
  size_t Count(const std::string& address) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> live_;
};

}  // namespace web
