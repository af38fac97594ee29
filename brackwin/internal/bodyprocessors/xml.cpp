// XML bodies are flattened into ARGS_POST under "xml." and the path of
// element names; prefixes are kept only where a declaration names them.
#include <map>
#include <pugixml.hpp>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"

namespace brackwin::bodyprocessors {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

class Flattener {
 public:
  std::map<std::string, std::string> entries;
  std::string error;

  bool Element(const pugi::xml_node& node, int depth) {
    if (depth > kMaxNestingDepth) {
      error = "xml: nesting deeper than " + std::to_string(kMaxNestingDepth);
      return false;
    }
    // Namespace declarations first.
    for (const auto& a : node.attributes()) {
      std::string_view n = a.name();
      if (n.rfind("xmlns:", 0) == 0) ns_prefix_[a.value()] = std::string(n.substr(6));
      if (n == "xmlns") default_ns_[depth] = a.value();
    }
    scopes_.emplace_back();
    for (const auto& a : node.attributes()) {
      std::string_view n = a.name();
      if (n.rfind("xmlns:", 0) == 0) scopes_.back()[std::string(n.substr(6))] = a.value();
      if (n == "xmlns") scopes_.back()[""] = a.value();
    }
    auto [prefix, local] = Split(node.name());
    std::string name(local);
    std::string space = Resolve(prefix);
    if (!space.empty() && !IsDefault(space, depth)) {
      if (auto it = ns_prefix_.find(space); it != ns_prefix_.end()) name = it->second + ":" + name;
    }
    const size_t parent_len = path_.size();
    path_ += (path_.empty() ? "xml." : ".") + name;
    for (const auto& a : node.attributes()) {
      std::string_view n = a.name();
      if (n == "xmlns" || n.rfind("xmlns:", 0) == 0) continue;
      auto [ap, al] = Split(n);
      std::string an(al);
      if (!ap.empty()) {
        if (auto it = ns_prefix_.find(Resolve(ap)); it != ns_prefix_.end()) an = it->second + ":" + an;
      }
      entries[path_ + "." + an] = a.value();
    }
    for (const auto& child : node.children()) {
      if (child.type() == pugi::node_element) {
        if (!Element(child, depth + 1)) return false;
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        std::string_view v = Trim(child.value());
        if (!v.empty()) entries[path_] = std::string(v);
      }
    }
    default_ns_.erase(depth);
    scopes_.pop_back();
    path_.resize(parent_len);
    return true;
  }

 private:
  static std::pair<std::string_view, std::string_view> Split(std::string_view qname) {
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {{}, qname};
    return {qname.substr(0, colon), qname.substr(colon + 1)};
  }
  // The namespace text of a prefix ("" the default one); an undeclared
  // prefix stands for itself.
  std::string Resolve(std::string_view prefix) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (auto f = it->find(std::string(prefix)); f != it->end()) return f->second;
    return std::string(prefix);
  }
  bool IsDefault(const std::string& space, int depth) const {
    for (const auto& [d, ns] : default_ns_)
      if (d <= depth && ns == space) return true;
    return false;
  }

  std::map<std::string, std::string> ns_prefix_;  // namespace text -> prefix, never emptied
  std::map<int, std::string> default_ns_;         // depth -> default namespace
  std::vector<std::map<std::string, std::string>> scopes_;  // prefix -> namespace text
  std::string path_;
};

class XML final : public plugintypes::BodyProcessor {
 public:
  std::string ProcessRequest(Reader& body, brackwinwaf::TransactionVariables& vars,
                             const plugintypes::BodyProcessorOptions&) override {
    std::string text;
    if (std::string err = ReadAll(body, text); !err.empty()) return err;
    pugi::xml_document doc;
    // No DOCTYPE processing: entity declarations are not expanded.
    auto parsed = doc.load_buffer(text.data(), text.size(),
                                  pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute,
                                  pugi::encoding_utf8);
    if (!parsed) return std::string("xml: ") + parsed.description() + " at offset " + std::to_string(parsed.offset);
    Flattener f;
    for (const auto& child : doc.children()) {
      if (child.type() == pugi::node_element && !f.Element(child, 1)) return f.error;
    }
    for (const auto& [k, v] : f.entries) vars.ArgsPost()->SetIndex(k, 0, v);
    return {};
  }
  std::string ProcessResponse(Reader&, brackwinwaf::TransactionVariables&,
                              const plugintypes::BodyProcessorOptions&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewXML() { return std::make_unique<XML>(); }

}  // namespace brackwin::bodyprocessors
