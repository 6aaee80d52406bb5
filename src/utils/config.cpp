#include "utils/config.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "utils/common.h"

namespace utils::config {
namespace {

std::shared_mutex mu;
std::map<std::string, std::string> values;

// Reads one file into loaded. A line "include <file>" reads that file (relative to
// this one's directory) in its place when it exists; later keys win.
void ReadInto(const std::string& path, std::map<std::string, std::string>& loaded, int depth) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream own;
  std::vector<std::string> includes;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.rfind("include ", 0) == 0 && t.find('=') == std::string::npos) {
      std::string name = Trim(t.substr(8), " \t\"");
      std::filesystem::path inc = std::filesystem::path(path).parent_path() / name;
      if (depth < 4 && std::filesystem::is_regular_file(inc)) includes.push_back(inc.string());
      continue;
    }
    own << line << "\n";
  }
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(own, tree);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot parse " + path + ": " + e.what());
  }
  for (const auto& [key, node] : tree) {
    // Keys outside any section are the application's; a section's keys are
    // taken too, so a file grouped into sections still configures the server.
    if (node.empty())
      loaded[Lower(key)] = Trim(node.data());
    else
      for (const auto& [k2, n2] : node) loaded.emplace(Lower(k2), Trim(n2.data()));
  }
  for (const auto& inc : includes) {
    std::map<std::string, std::string> extra;
    ReadInto(inc, extra, depth + 1);
    for (auto& [k, v] : extra) loaded[k] = v;
  }
}

}  // namespace

void LoadFile(const std::string& path) {
  std::map<std::string, std::string> loaded;
  ReadInto(path, loaded, 0);
  // Values written in double quotes lose their quotes.
  for (auto& [k, v] : loaded)
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::unique_lock lock(mu);
  values = std::move(loaded);
}

std::string Load(const std::string& program_path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates{fs::current_path() / "conf" / "app.conf"};
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(fs::path(program_path), ec);
  if (!ec) candidates.push_back(exe.parent_path() / "conf" / "app.conf");
  for (const auto& p : candidates) {
    if (fs::is_regular_file(p, ec)) {
      LoadFile(p.string());
      return p.string();
    }
  }
  return "";
}

std::string String(const std::string& key, const std::string& def) {
  std::shared_lock lock(mu);
  auto it = values.find(Lower(key));
  return it == values.end() ? def : it->second;
}

int64_t Int(const std::string& key, int64_t def) {
  std::string s = String(key);
  if (s.empty()) return def;
  return GetInt(Value(s));
}

}  // namespace utils::config
