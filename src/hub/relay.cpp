/*
 * Converts a Relay to a JSON object and back. The op name comes from the kind table, and only
 * non-empty fields are written. Decoding reads absent fields as empty, so a Relay encoded and
 * decoded compares equal. It also rejects any text that is not an object, names an unknown op, has
 * fields of the wrong type, or lacks the fields its kind requires.
 */
#include "hub/relay.h"

#include <array>
#include <boost/json.hpp>
#include <utility>

namespace hub {
namespace {

// Each kind has one name. A kind not listed here would be encoded with no "op" and could not be
// decoded.
constexpr std::array<std::pair<Relay::Kind, std::string_view>, 8> kNames{{
    {Relay::Kind::kUid, "uid"},
    {Relay::Kind::kClient, "client"},
    {Relay::Kind::kAll, "all"},
    {Relay::Kind::kBind, "bind"},
    {Relay::Kind::kJoin, "join"},
    {Relay::Kind::kLeave, "leave"},
    {Relay::Kind::kClose, "close"},
    {Relay::Kind::kOffline, "offline"},
}};

// An absent key leaves `out` untouched, and a present key that is not a string rejects the whole
// relay.
bool ReadText(const boost::json::object& o, const char* key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v) return true;  // absent: empty
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

std::string EncodeRelay(const Relay& r) {
  boost::json::object o;
  for (const auto& [kind, name] : kNames)
    if (kind == r.kind) o["op"] = boost::json::string_view(name.data(), name.size());
  if (!r.to.empty()) o["to"] = r.to;
  if (!r.arg.empty()) o["arg"] = r.arg;
  if (!r.frame.empty()) o["frame"] = r.frame;
  if (!r.skip.empty()) {
    boost::json::array skip;
    for (const auto& s : r.skip) skip.emplace_back(boost::json::string_view(s));
    o["skip"] = std::move(skip);
  }
  return boost::json::serialize(o);
}

std::optional<Relay> DecodeRelay(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  std::string op;
  // A missing "op" leaves `op` empty, which matches no name and is rejected.
  if (!ReadText(o, "op", op)) return std::nullopt;
  Relay r;
  bool known = false;
  for (const auto& [kind, name] : kNames)
    if (name == op) {
      r.kind = kind;
      known = true;
    }
  if (!known) return std::nullopt;
  if (!ReadText(o, "to", r.to) || !ReadText(o, "arg", r.arg) || !ReadText(o, "frame", r.frame))
    return std::nullopt;
  if (const auto* skip = o.if_contains("skip")) {
    if (!skip->is_array()) return std::nullopt;
    for (const auto& s : skip->get_array()) {
      if (!s.is_string()) return std::nullopt;
      r.skip.emplace_back(s.get_string().data(), s.get_string().size());
    }
  }
  // Every kind but kAll needs `to`; bind, join and leave need `arg`; uid, client and all need
  // `frame`. So {"op":"close","to":"7"} passes, while {"op":"join","to":"7"} fails for lack of
  // arg.
  const bool needs_to = r.kind != Relay::Kind::kAll;
  const bool needs_arg =
      r.kind == Relay::Kind::kBind || r.kind == Relay::Kind::kJoin || r.kind == Relay::Kind::kLeave;
  const bool needs_frame =
      r.kind == Relay::Kind::kUid || r.kind == Relay::Kind::kClient || r.kind == Relay::Kind::kAll;
  if ((needs_to && r.to.empty()) || (needs_arg && r.arg.empty()) ||
      (needs_frame && r.frame.empty()))
    return std::nullopt;
  return r;
}

}  // namespace hub
