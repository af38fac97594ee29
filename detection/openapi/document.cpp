#include "detection/openapi/document.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/config/regex.h"
#include "core/http/headers.h"
#include "core/settings/parse.h"
#include "detection/openapi/document_file.h"

namespace dorrik::openapi {

namespace fs = std::filesystem;
namespace json = boost::json;

const Schema* Schema::Property(std::string_view name) const {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  return it != properties.end() && it->first == name ? it->second : nullptr;
}

const char* TypeName(uint8_t bit) {
  switch (bit) {
    case kTypeNull: return "null";
    case kTypeBoolean: return "boolean";
    case kTypeInteger: return "integer";
    case kTypeNumber: return "number";
    case kTypeString: return "string";
    case kTypeArray: return "array";
    case kTypeObject: return "object";
  }
  return "unknown";
}

int MethodIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 8> kUpper = {"GET",     "PUT",  "POST",  "DELETE",
                                                              "OPTIONS", "HEAD", "PATCH", "TRACE"};
  for (size_t i = 0; i < kUpper.size(); ++i)
    if (kUpper[i] == m) return static_cast<int>(i);
  return -1;
}

bool Document::HasSecurityScheme(std::string_view name) const {
  return std::binary_search(security_schemes.begin(), security_schemes.end(), name);
}

namespace {

constexpr int kMaxRefHops = 32;
constexpr int kMaxSchemaNesting = 100;
constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxPathParameters = 16;

// A place in one of the document's files.
struct Loc {
  const std::string* file = nullptr;  // key of the file in Compiler::files
  const json::value* value = nullptr;
  std::string pointer;  // JSON pointer inside the file

  std::string Key() const { return *file + "#" + pointer; }
  Loc Child(std::string_view name) const {
    Loc l{file, nullptr, pointer + "/"};
    for (char c : name) {
      if (c == '~') l.pointer += "~0";
      else if (c == '/') l.pointer += "~1";
      else l.pointer += c;
    }
    if (const auto* o = value ? value->if_object() : nullptr) {
      auto it = o->find(name);
      if (it != o->end()) l.value = &it->value();
    }
    return l;
  }
  Loc Index(size_t i) const {
    Loc l{file, nullptr, pointer + "/" + std::to_string(i)};
    if (const auto* a = value ? value->if_array() : nullptr)
      if (i < a->size()) l.value = &(*a)[i];
    return l;
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const json::string* StringMember(const json::value* v, std::string_view name) {
  if (!v || !v->is_object()) return nullptr;
  const json::value* m = v->as_object().if_contains(name);
  return m ? m->if_string() : nullptr;
}

class Compiler {
 public:
  Compiler(std::string root_file, std::string folder, const LoadOptions& options)
      : root_file_(std::move(root_file)), folder_(std::move(folder)), options_(options) {}

  std::shared_ptr<Document> Run(json::value root) {
    auto [it, _] = files_.emplace(root_file_, std::move(root));
    root_ = Loc{&it->first, &it->second, ""};
    doc_ = std::make_shared<Document>();
    if (!Top()) return nullptr;
    return std::move(doc_);
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const Loc& at, const std::string& what) {
    if (error_.empty()) {
      error_ = what;
      if (!at.pointer.empty() || (at.file && *at.file != root_file_)) {
        error_ += " (at ";
        if (at.file && *at.file != root_file_) error_ += *at.file;
        error_ += "#" + at.pointer + ")";
      }
    }
    return false;
  }

  // Loads (once) the file a reference names, relative to the file holding it.
  const std::string* File(const Loc& from, std::string_view name) {
    std::string n(name);
    if (n.find("://") != std::string::npos || n.rfind("//", 0) == 0)
      return Fail(from, "reference to a URL is not allowed: " + n), nullptr;
    fs::path p(n);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory())
      return Fail(from, "reference to an absolute path is not allowed: " + n), nullptr;
    if (folder_.empty()) return Fail(from, "file references are not allowed here: " + n), nullptr;
    fs::path base = fs::path(*from.file).parent_path();
    fs::path full = (base / p).lexically_normal();
    fs::path root = fs::path(folder_).lexically_normal();
    auto rel = full.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
      return Fail(from, "reference leaves the document's folder: " + n), nullptr;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(full, ec);
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (!ec) {
      auto real_rel = real.lexically_relative(real_root);
      if (real_rel.empty() || *real_rel.begin() == "..")
        return Fail(from, "reference leaves the document's folder: " + n), nullptr;
    }
    std::string key = full.string();
    auto it = files_.find(key);
    if (it != files_.end()) return &it->first;
    if (files_.size() >= kMaxFiles) return Fail(from, "too many referenced files"), nullptr;
    auto size = fs::file_size(full, ec);
    if (!ec) {
      total_bytes_ += size;
      if (total_bytes_ > kMaxDocumentBytes)
        return Fail(from, "document and its referenced files are larger than " +
                              std::to_string(kMaxDocumentBytes) + " bytes"),
               nullptr;
    }
    json::value v;
    std::string err;
    if (!ReadDocumentFile(key, &v, &err)) return Fail(from, "reference " + n + ": " + err), nullptr;
    auto [ins, _] = files_.emplace(key, std::move(v));
    return &ins->first;
  }

  // Where a "$ref" text points.
  bool Target(const Loc& from, std::string_view ref, Loc* out) {
    size_t hash = ref.find('#');
    std::string_view file_part = ref.substr(0, hash);
    std::string_view frag = hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
    const std::string* file = from.file;
    if (!file_part.empty()) {
      file = File(from, file_part);
      if (!file) return false;
    }
    // Percent-decode the fragment, then walk its pointer.
    std::string ptr;
    for (size_t i = 0; i < frag.size(); ++i) {
      if (frag[i] == '%' && i + 2 < frag.size() && HexValue(frag[i + 1]) >= 0 && HexValue(frag[i + 2]) >= 0) {
        ptr += static_cast<char>(HexValue(frag[i + 1]) * 16 + HexValue(frag[i + 2]));
        i += 2;
      } else {
        ptr += frag[i];
      }
    }
    if (!ptr.empty() && ptr[0] != '/') return Fail(from, "unsupported reference: " + std::string(ref));
    Loc l{file, &files_.at(*file), ""};
    size_t pos = 0;
    while (pos < ptr.size()) {
      size_t next = ptr.find('/', pos + 1);
      std::string seg = ptr.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      std::string tok;
      for (size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
          tok += seg[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          tok += seg[i];
        }
      }
      if (l.value && l.value->is_array()) {
        size_t idx = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), idx);
        if (r.ec != std::errc() || r.ptr != tok.data() + tok.size())
          return Fail(from, "reference does not resolve: " + std::string(ref));
        l = l.Index(idx);
      } else {
        l = l.Child(tok);
      }
      if (!l.value) return Fail(from, "reference does not resolve: " + std::string(ref));
      if (next == std::string::npos) break;
      pos = next;
    }
    *out = std::move(l);
    return true;
  }

  // Follows "$ref" members of a non-schema object to the object itself.
  bool Deref(Loc* l) {
    for (int hop = 0;; ++hop) {
      const json::string* ref = StringMember(l->value, "$ref");
      if (!ref) return true;
      if (hop >= kMaxRefHops) return Fail(*l, "reference loop or chain too long");
      Loc t;
      if (!Target(*l, *ref, &t)) return false;
      *l = std::move(t);
    }
  }

  bool ParseTypes(const Loc& l, const json::value& t, uint8_t* out) {
    auto one = [&](const json::value& v) -> bool {
      const json::string* s = v.if_string();
      if (!s) return Fail(l, "schema type must be a text");
      static const std::pair<std::string_view, uint8_t> kTypes[] = {
          {"null", kTypeNull},     {"boolean", kTypeBoolean}, {"integer", kTypeInteger}, {"number", kTypeNumber},
          {"string", kTypeString}, {"array", kTypeArray},     {"object", kTypeObject}};
      for (const auto& [name, bit] : kTypes) {
        if (*s == name) {
          *out |= bit;
          return true;
        }
      }
      return Fail(l, "unsupported 'type' value \"" + std::string(*s) + "\"");
    };
    if (const auto* a = t.if_array()) {
      if (a->empty()) return Fail(l, "schema type list is empty");
      for (const auto& v : *a)
        if (!one(v)) return false;
      return true;
    }
    return one(t);
  }

  static std::optional<double> Number(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    if (v->is_double()) return v->as_double();
    return std::nullopt;
  }

  bool Count(const Loc& l, const json::object& o, std::string_view name, std::optional<uint64_t>* out) {
    const json::value* v = o.if_contains(name);
    if (!v) return true;
    if (v->is_uint64()) *out = v->as_uint64();
    else if (v->is_int64() && v->as_int64() >= 0) *out = static_cast<uint64_t>(v->as_int64());
    else if (v->is_double() && v->as_double() >= 0 && v->as_double() == static_cast<double>(static_cast<uint64_t>(v->as_double())))
      *out = static_cast<uint64_t>(v->as_double());
    else return Fail(l, std::string(name) + " must be a non-negative integer");
    return true;
  }

  bool SchemaList(const Loc& l, const json::object& o, std::string_view name, std::vector<const Schema*>* out,
                  int depth) {
    const json::value* v = o.if_contains(name);
    if (!v) return true;
    if (!v->is_array() || v->as_array().empty()) return Fail(l, std::string(name) + " must be a non-empty list");
    Loc list = l.Child(name);
    for (size_t i = 0; i < v->as_array().size(); ++i) {
      const Schema* s = CompileSchema(list.Index(i), depth + 1);
      if (!s) return false;
      out->push_back(s);
    }
    return true;
  }

  const Schema* AnySchema() {
    if (!any_) any_ = &doc_->schema_store.emplace_back();
    return any_;
  }

  const Schema* CompileSchema(Loc l, int depth) {
    if (depth > kMaxSchemaNesting) return Fail(l, "schema nests too deeply"), nullptr;
    if (!l.value) return Fail(l, "schema is missing"), nullptr;
    if (l.value->is_bool()) {
      if (l.value->as_bool()) return AnySchema();
      Schema& s = doc_->schema_store.emplace_back();
      s.not_schema = AnySchema();
      return &s;
    }
    const json::object* o = l.value->if_object();
    if (!o) return Fail(l, "schema must be an object"), nullptr;

    std::string key = l.Key();
    if (auto cached = schemas_.find(key); cached != schemas_.end()) return cached->second;

    const json::value* ref = o->if_contains("$ref");
    auto pure_ref = [&](const json::value* v) {
      const json::object* vo = v->if_object();
      return vo && vo->contains("$ref") && (!doc_->v31 || vo->size() == 1);
    };
    if (ref && pure_ref(l.value)) {
      // Follow a chain of plain references to the schema at its end; a chain
      // that comes back to itself has no schema at all.
      std::vector<std::string> chain{key};
      Loc cur = l;
      const Schema* result = nullptr;
      for (;;) {
        const json::string* r = StringMember(cur.value, "$ref");
        if (!r) return Fail(cur, "$ref must be a text"), nullptr;
        Loc t;
        if (!Target(cur, *r, &t)) return nullptr;
        std::string tk = t.Key();
        if (auto c = schemas_.find(tk); c != schemas_.end()) {
          result = c->second;
          break;
        }
        if (pure_ref(t.value)) {
          if (std::find(chain.begin(), chain.end(), tk) != chain.end()) return Fail(l, "reference loop"), nullptr;
          if (chain.size() > static_cast<size_t>(kMaxRefHops))
            return Fail(l, "reference chain too long"), nullptr;
          chain.push_back(std::move(tk));
          cur = std::move(t);
          continue;
        }
        result = CompileSchema(std::move(t), depth + 1);
        if (!result) return nullptr;
        break;
      }
      for (const auto& k : chain) schemas_[k] = result;
      return result;
    }

    Schema& s = doc_->schema_store.emplace_back();
    schemas_[key] = &s;
    if (ref) {
      if (!ref->is_string()) return Fail(l, "$ref must be a text"), nullptr;
      Loc t;
      if (!Target(l, ref->as_string(), &t)) return nullptr;
      const Schema* target = CompileSchema(std::move(t), depth + 1);
      if (!target) return nullptr;
      s.all_of.push_back(target);
    }

    if (const json::value* t = o->if_contains("type"))
      if (!ParseTypes(l, *t, &s.types)) return nullptr;
    if (const json::value* n = o->if_contains("nullable"); n && n->is_bool() && n->as_bool() && s.types)
      s.types |= kTypeNull;

    if (const json::value* p = o->if_contains("properties")) {
      if (!p->is_object()) return Fail(l, "properties must be an object"), nullptr;
      Loc pl = l.Child("properties");
      for (const auto& kv : p->as_object()) {
        const Schema* ps = CompileSchema(pl.Child(kv.key()), depth + 1);
        if (!ps) return nullptr;
        s.properties.emplace_back(std::string(kv.key()), ps);
      }
      std::sort(s.properties.begin(), s.properties.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (const json::value* r = o->if_contains("required")) {
      if (!r->is_array()) return Fail(l, "required must be a list"), nullptr;
      for (const auto& n : r->as_array()) {
        if (!n.is_string()) return Fail(l, "required must list texts"), nullptr;
        s.required.emplace_back(n.as_string());
      }
    }
    if (const json::value* a = o->if_contains("additionalProperties")) {
      if (a->is_bool()) {
        s.additional_allowed = a->as_bool();
      } else {
        s.additional = CompileSchema(l.Child("additionalProperties"), depth + 1);
        if (!s.additional) return nullptr;
      }
    }
    if (o->contains("items")) {
      s.items = CompileSchema(l.Child("items"), depth + 1);
      if (!s.items) return nullptr;
    }
    if (!Count(l, *o, "minItems", &s.min_items) || !Count(l, *o, "maxItems", &s.max_items) ||
        !Count(l, *o, "minLength", &s.min_length) || !Count(l, *o, "maxLength", &s.max_length))
      return nullptr;
    if (const json::value* u = o->if_contains("uniqueItems"); u && u->is_bool()) s.unique_items = u->as_bool();
    if (const json::value* e = o->if_contains("enum")) {
      if (!e->is_array()) return Fail(l, "enum must be a list"), nullptr;
      s.enum_values.assign(e->as_array().begin(), e->as_array().end());
    }
    if (const json::value* c = o->if_contains("const")) s.const_value = *c;
    if (!SchemaList(l, *o, "allOf", &s.all_of, depth) || !SchemaList(l, *o, "anyOf", &s.any_of, depth) ||
        !SchemaList(l, *o, "oneOf", &s.one_of, depth))
      return nullptr;
    if (o->contains("not")) {
      s.not_schema = CompileSchema(l.Child("not"), depth + 1);
      if (!s.not_schema) return nullptr;
    }

    s.minimum = Number(o->if_contains("minimum"));
    s.maximum = Number(o->if_contains("maximum"));
    if (const json::value* x = o->if_contains("exclusiveMinimum")) {
      if (x->is_bool()) {
        s.exclusive_minimum = x->as_bool();
      } else if (auto n = Number(x)) {
        if (!s.minimum || *n >= *s.minimum) s.minimum = *n, s.exclusive_minimum = true;
      } else {
        return Fail(l, "exclusiveMinimum must be a boolean or a number"), nullptr;
      }
    }
    if (const json::value* x = o->if_contains("exclusiveMaximum")) {
      if (x->is_bool()) {
        s.exclusive_maximum = x->as_bool();
      } else if (auto n = Number(x)) {
        if (!s.maximum || *n <= *s.maximum) s.maximum = *n, s.exclusive_maximum = true;
      } else {
        return Fail(l, "exclusiveMaximum must be a boolean or a number"), nullptr;
      }
    }
    if (const json::value* p = o->if_contains("pattern")) {
      if (!p->is_string()) return Fail(l, "pattern must be a text"), nullptr;
      std::string err;
      auto re = CompileQuietRegex(p->as_string(), &err);
      if (!re)
        return Fail(l, "pattern \"" + std::string(p->as_string()) + "\" does not compile: " + err), nullptr;
      s.pattern = std::move(re);
    }
    if (const json::string* f = StringMember(l.value, "format")) {
      static const std::pair<std::string_view, Format> kFormats[] = {
          {"date", Format::kDate}, {"date-time", Format::kDateTime}, {"email", Format::kEmail},
          {"uuid", Format::kUuid}, {"ipv4", Format::kIpv4},          {"ipv6", Format::kIpv6},
          {"int32", Format::kInt32}, {"int64", Format::kInt64}};
      for (const auto& [name, fmt] : kFormats)
        if (*f == name) s.format = fmt;
      s.format_name = std::string(*f);
    }
    return &s;
  }

  const Parameter* CompileParameter(Loc l) {
    if (!Deref(&l)) return nullptr;
    std::string key = l.Key();
    if (auto it = parameters_.find(key); it != parameters_.end()) return it->second;
    const json::object* o = l.value ? l.value->if_object() : nullptr;
    if (!o) return Fail(l, "parameter must be an object"), nullptr;
    Parameter& p = doc_->parameter_store.emplace_back();
    const json::string* name = StringMember(l.value, "name");
    const json::string* in = StringMember(l.value, "in");
    if (!name || name->empty()) return Fail(l, "parameter has no name"), nullptr;
    if (!in) return Fail(l, "parameter \"" + std::string(*name) + "\" has no location"), nullptr;
    p.name = std::string(*name);
    p.in_text = std::string(*in);
    if (*in == "query") p.in = ParameterIn::kQuery;
    else if (*in == "header") p.in = ParameterIn::kHeader;
    else if (*in == "path") p.in = ParameterIn::kPath;
    else if (*in == "cookie") p.in = ParameterIn::kCookie;
    else return Fail(l, "parameter \"" + p.name + "\" has an unknown location \"" + p.in_text + "\""), nullptr;
    if (p.in == ParameterIn::kHeader) p.header_key = http::CanonicalHeaderName(p.name);
    if (const json::value* r = o->if_contains("required"); r && r->is_bool()) p.required = r->as_bool();
    if (options_.check && p.in == ParameterIn::kPath && !p.required)
      return Fail(l, "path parameter \"" + p.name + "\" must be required"), nullptr;
    p.style = (p.in == ParameterIn::kQuery || p.in == ParameterIn::kCookie) ? ParameterStyle::kForm
                                                                             : ParameterStyle::kSimple;
    if (const json::string* st = StringMember(l.value, "style")) {
      if (*st == "form") p.style = ParameterStyle::kForm;
      else if (*st == "simple") p.style = ParameterStyle::kSimple;
      else p.style = ParameterStyle::kOther;
    }
    p.explode = p.style == ParameterStyle::kForm;
    if (const json::value* e = o->if_contains("explode"); e && e->is_bool()) p.explode = e->as_bool();
    if (o->contains("schema")) {
      p.schema = CompileSchema(l.Child("schema"), 0);
      if (!p.schema) return nullptr;
    }
    parameters_[key] = &p;
    return &p;
  }

  bool ParameterList(const Loc& l, std::vector<const Parameter*>* out) {
    if (!l.value) return true;
    if (!l.value->is_array()) return Fail(l, "parameters must be a list");
    for (size_t i = 0; i < l.value->as_array().size(); ++i) {
      const Parameter* p = CompileParameter(l.Index(i));
      if (!p) return false;
      for (const Parameter* q : *out)
        if (q->name == p->name && q->in == p->in)
          return Fail(l, "parameter \"" + p->name + "\" in " + p->in_text + " is defined twice");
      out->push_back(p);
    }
    return true;
  }

  bool Content(Loc l, std::vector<MediaType>* out) {
    if (!l.value) return true;
    if (!l.value->is_object()) return Fail(l, "content must be an object");
    for (const auto& kv : l.value->as_object()) {
      MediaType m;
      m.type = std::string(kv.key());
      settings::LowerInPlace(m.type);
      Loc ml = l.Child(kv.key());
      if (!ml.value->is_object()) return Fail(ml, "media type must be an object");
      if (ml.value->as_object().contains("schema")) {
        m.schema = CompileSchema(ml.Child("schema"), 0);
        if (!m.schema) return false;
      }
      out->push_back(std::move(m));
    }
    return true;
  }

  const RequestBody* CompileBody(Loc l) {
    if (!Deref(&l)) return nullptr;
    std::string key = l.Key();
    if (auto it = bodies_.find(key); it != bodies_.end()) return it->second;
    if (!l.value || !l.value->is_object()) return Fail(l, "request body must be an object"), nullptr;
    RequestBody& b = doc_->body_store.emplace_back();
    if (const json::value* r = l.value->as_object().if_contains("required"); r && r->is_bool())
      b.required = r->as_bool();
    if (!Content(l.Child("content"), &b.content)) return nullptr;
    bodies_[key] = &b;
    return &b;
  }

  bool Security(const Loc& l, std::vector<SecurityRequirement>* out) {
    if (!l.value->is_array()) return Fail(l, "security must be a list");
    for (const auto& req : l.value->as_array()) {
      if (!req.is_object()) return Fail(l, "security requirement must be an object");
      SecurityRequirement r;
      for (const auto& kv : req.as_object()) r.emplace_back(kv.key());
      out->push_back(std::move(r));
    }
    return true;
  }

  bool CompileOperation(Loc l, PathItem* item, size_t method) {
    if (!l.value->is_object()) return Fail(l, "operation must be an object");
    const json::object& o = l.value->as_object();
    Operation& op = doc_->operations.emplace_back();
    op.method = kMethods[method];
    op.path = item->path;
    op.path_item = item;
    if (!ParameterList(l.Child("parameters"), &op.parameters)) return false;
    if (o.contains("requestBody")) {
      op.request_body = CompileBody(l.Child("requestBody"));
      if (!op.request_body) return false;
    }
    if (const json::value* r = o.if_contains("responses")) {
      if (!r->is_object()) return Fail(l, "responses must be an object");
      Loc rl = l.Child("responses");
      for (const auto& kv : r->as_object()) {
        Loc one = rl.Child(kv.key());
        if (!Deref(&one)) return false;
        if (!one.value->is_object()) return Fail(one, "response must be an object");
        Response resp;
        if (!Content(one.Child("content"), &resp.content)) return false;
        op.responses.emplace(std::string(kv.key()), std::move(resp));
      }
    } else if (options_.check && !doc_->v31) {
      return Fail(l, "operation has no responses");
    }
    if (o.contains("security")) {
      op.security.emplace();
      if (!Security(l.Child("security"), &*op.security)) return false;
    }
    if (options_.check && !CheckTemplate(l, *item, op)) return false;
    item->operations[method] = &op;
    return true;
  }

  // Every "{name}" of the template is a path parameter and the other way round.
  bool CheckTemplate(const Loc& l, const PathItem& item, const Operation& op) {
    std::vector<std::string> names;
    const std::string& t = item.path;
    for (size_t i = 0; (i = t.find('{', i)) != std::string::npos;) {
      size_t end = t.find('}', i);
      if (end == std::string::npos) return Fail(l, "path template \"" + t + "\" has an unclosed brace");
      names.push_back(t.substr(i + 1, end - i - 1));
      i = end + 1;
    }
    if (names.size() > kMaxPathParameters) return Fail(l, "path template \"" + t + "\" has too many parameters");
    auto declared = [&](const std::string& n) {
      for (const auto* list : {&op.parameters, &item.parameters})
        for (const Parameter* p : *list)
          if (p->in == ParameterIn::kPath && p->name == n) return true;
      return false;
    };
    std::string where = "operation " + op.method + " " + t;
    for (const auto& n : names)
      if (!declared(n)) return Fail(l, where + " must define path parameter \"" + n + "\"");
    for (const auto* list : {&op.parameters, &item.parameters})
      for (const Parameter* p : *list)
        if (p->in == ParameterIn::kPath && std::find(names.begin(), names.end(), p->name) == names.end())
          return Fail(l, where + " has path parameter \"" + p->name + "\" that is not in the template");
    return true;
  }

  bool Top() {
    const json::object* o = root_.value->if_object();
    if (!o) return Fail(root_, "document must be an object");
    const json::string* version = StringMember(root_.value, "openapi");
    if (version) doc_->version = std::string(*version);
    doc_->v31 = doc_->version.rfind("3.1", 0) == 0;
    if (options_.check) {
      if (!version) return Fail(root_, "value of openapi must be a non-empty string");
      if (version->size() < 2 || std::string_view(*version).substr(0, 2) != "3.")
        return Fail(root_, "unsupported openapi version \"" + doc_->version + "\"");
      const json::value* info = o->if_contains("info");
      if (!info || !info->is_object()) return Fail(root_, "must have an info object");
      if (!StringMember(info, "title")) return Fail(root_, "info must have a title");
      if (!StringMember(info, "version")) return Fail(root_, "info must have a version");
      if (!o->contains("paths") && !doc_->v31) return Fail(root_, "must have a paths object");
    }

    if (const json::value* c = o->if_contains("components"); c && c->is_object()) {
      if (const json::value* ss = c->as_object().if_contains("securitySchemes"); ss && ss->is_object())
        for (const auto& kv : ss->as_object()) doc_->security_schemes.emplace_back(kv.key());
      std::sort(doc_->security_schemes.begin(), doc_->security_schemes.end());
      // Compile every component schema so that a broken one fails the load
      // even when nothing refers to it.
      if (options_.check) {
        Loc cl = root_.Child("components");
        if (const json::value* s = c->as_object().if_contains("schemas"); s && s->is_object()) {
          Loc sl = cl.Child("schemas");
          for (const auto& kv : s->as_object())
            if (!CompileSchema(sl.Child(kv.key()), 0)) return false;
        }
      }
    }

    if (const json::value* s = o->if_contains("servers")) {
      if (!s->is_array()) return Fail(root_, "servers must be a list");
      for (const auto& sv : s->as_array()) {
        const json::string* url = StringMember(&sv, "url");
        if (!url) return Fail(root_.Child("servers"), "server must have a url");
        Server server{std::string(*url)};
        const json::value* vars = sv.as_object().if_contains("variables");
        // A default is used as it stands, even when it holds braces itself.
        for (size_t i = 0; (i = server.url.find('{', i)) != std::string::npos;) {
          size_t end = server.url.find('}', i);
          if (end == std::string::npos) return Fail(root_.Child("servers"), "server url has an unclosed brace");
          std::string name = server.url.substr(i + 1, end - i - 1);
          const json::value* var = vars && vars->is_object() ? vars->as_object().if_contains(name) : nullptr;
          const json::string* def = StringMember(var, "default");
          if (!def) return Fail(root_.Child("servers"), "server variable \"" + name + "\" has no default");
          server.url.replace(i, end - i + 1, std::string(*def));
          i += def->size();
        }
        doc_->servers.push_back(std::move(server));
      }
    }

    if (o->contains("security") && !Security(root_.Child("security"), &doc_->security)) return false;

    if (const json::value* p = o->if_contains("paths")) {
      if (!p->is_object()) return Fail(root_, "paths must be an object");
      Loc pl = root_.Child("paths");
      for (const auto& kv : p->as_object()) {
        if (options_.check && (kv.key().empty() || kv.key()[0] != '/'))
          return Fail(pl, "path \"" + std::string(kv.key()) + "\" must begin with /");
        Loc il = pl.Child(kv.key());
        if (!Deref(&il)) return false;
        if (!il.value->is_object()) return Fail(il, "path item must be an object");
        PathItem& item = doc_->paths.emplace_back();
        item.path = std::string(kv.key());
        if (!ParameterList(il.Child("parameters"), &item.parameters)) return false;
        for (size_t m = 0; m < kMethods.size(); ++m) {
          Loc ol = il.Child(kMethods[m]);
          if (ol.value && !CompileOperation(ol, &item, m)) return false;
        }
      }
    }
    return true;
  }

  std::string root_file_;
  std::string folder_;
  LoadOptions options_;
  std::map<std::string, json::value> files_;
  size_t total_bytes_ = 0;
  Loc root_;
  std::shared_ptr<Document> doc_;
  const Schema* any_ = nullptr;
  std::string error_;
  std::unordered_map<std::string, const Schema*> schemas_;
  std::unordered_map<std::string, const Parameter*> parameters_;
  std::unordered_map<std::string, const RequestBody*> bodies_;
};

}  // namespace

std::shared_ptr<const Document> CompileDocument(json::value root, const std::string& folder, std::string* error,
                                                const LoadOptions& options) {
  std::string root_file = folder.empty() ? std::string("<document>")
                                         : (fs::path(folder) / "<document>").lexically_normal().string();
  Compiler c(root_file, folder, options);
  auto doc = c.Run(std::move(root));
  if (!doc) *error = c.error();
  return doc;
}

std::shared_ptr<const Document> LoadDocument(const std::string& path, std::string* error,
                                             const LoadOptions& options) {
  json::value root;
  if (!ReadDocumentFile(path, &root, error)) return nullptr;
  fs::path p = fs::path(path).lexically_normal();
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  Compiler c(p.string(), folder.string(), options);
  auto doc = c.Run(std::move(root));
  if (!doc) *error = c.error();
  return doc;
}

}  // namespace dorrik::openapi
