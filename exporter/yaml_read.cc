#include "exporter/yaml_read.h"

#include <fstream>
#include <sstream>

namespace kovrin::exporter::yaml_read {

void fail(const YAML::Node& node, const std::string& what) {
  const YAML::Mark mark = node.Mark();
  if (mark.line >= 0) throw Error{"line " + std::to_string(mark.line + 1) + ": " + what};
  throw Error{what};
}

std::string scalar(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) fail(node, key + ": must be a single value");
  return node.Scalar();
}

void SeenKeys::add(const YAML::Node& key_node, const std::string& key) {
  const int line = key_node.Mark().line + 1;
  const auto [it, fresh] = lines_.emplace(key, line);
  if (!fresh) fail(key_node, key + ": given twice (first on line " + std::to_string(it->second) + ")");
}

bool parse(const std::string& text, const std::function<void(const YAML::Node&)>& read, std::string* error) {
  try {
    read(YAML::Load(text));
  } catch (const Error& e) {
    *error = e.text;
    return false;
  } catch (const YAML::Exception& e) {
    *error = e.mark.line >= 0 ? "line " + std::to_string(e.mark.line + 1) + ": " + e.msg : e.msg;
    return false;
  }
  return true;
}

bool load(const std::string& path, const std::function<bool(const std::string&, std::string*)>& parse,
          std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!parse(text.str(), error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace kovrin::exporter::yaml_read
