// What the exporter's two YAML files (the configuration and the web
// configuration) share in reading: errors that name the line of the node
// they are about, single values, keys allowed once per mapping, and one
// entry that turns every error of a parse into a message.
#ifndef KOVRIN_EXPORTER_YAML_READ_H_
#define KOVRIN_EXPORTER_YAML_READ_H_

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <string>

namespace kovrin::exporter::yaml_read {

// Thrown by fail; parse turns it into its error text.
struct Error {
  std::string text;
};

// "line N: what", N the node's line (what alone for a node with none).
[[noreturn]] void fail(const YAML::Node& node, const std::string& what);

// The node's text; fails unless it is a single value.
std::string scalar(const YAML::Node& node, const std::string& key);

// The keys of one mapping, each allowed once: a second one fails with
// "KEY: given twice (first on line N)".
class SeenKeys {
 public:
  void add(const YAML::Node& key_node, const std::string& key);

 private:
  std::map<std::string, int> lines_;
};

// Loads text and hands its root to read; false with *error (an Error's
// text, or the YAML library's message with its line) when either fails.
bool parse(const std::string& text, const std::function<void(const YAML::Node&)>& read, std::string* error);

// Reads the file at path and hands its text to parse; false with *error
// naming the file when it cannot be read or parse fails.
bool load(const std::string& path, const std::function<bool(const std::string&, std::string*)>& parse,
          std::string* error);

}  // namespace kovrin::exporter::yaml_read

#endif  // KOVRIN_EXPORTER_YAML_READ_H_
