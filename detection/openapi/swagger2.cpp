/*
 * Builds an OpenAPI 3 tree from a parsed Swagger 2 tree and hands it to the ordinary document
 * loader. Converter::Run reads the source without changing it and assembles servers, components
 * and paths in a new object, with PathItem handling one path at a time. Body and form parameters
 * are pulled out of the parameter lists on the way, since OpenAPI 3 keeps them in a request body.
 * Copied parts hold their Swagger references until RewriteRefs walks the finished tree, so that
 * pass comes last. The output is assigned only on success; a failure leaves a message in the error
 * string.
 */
#include "detection/openapi/swagger2.h"

#include <filesystem>

#include "detection/openapi/document_file.h"

namespace dorrik::openapi {

namespace json = boost::json;

namespace {

// Rewrites Swagger reference targets to their OpenAPI 3 places.
void RewriteRefs(json::value& v, int depth = 0) {
  // The walk is recursive, so this limit bounds the stack. Anything nested deeper stays as it is,
  // and no error is raised.
  if (depth > kMaxDocumentDepth) return;
  if (auto* o = v.if_object()) {
    // A schema may have a property that is itself named "$ref", whose value is an object. The
    // string test keeps such a member out of the rewrite, and the loop below still descends into
    // it.
    if (auto* r = o->if_contains("$ref"); r && r->is_string()) {
      std::string ref(r->as_string());
      size_t hash = ref.find('#');
      if (hash != std::string::npos) {
        std::string frag = ref.substr(hash + 1);
        static const std::pair<std::string_view, std::string_view> kMoves[] = {
            {"/definitions/", "/components/schemas/"},
            {"/parameters/", "/components/parameters/"},
            {"/responses/", "/components/responses/"}};
        // Only the prefix is swapped. For "#/definitions/Pet" the fragment is "/definitions/Pet",
        // the 13 characters of "/definitions/" are cut and "#/components/schemas/Pet" results. A
        // fragment with another prefix matches no entry and stays unchanged.
        for (const auto& [from, to] : kMoves)
          if (frag.rfind(from, 0) == 0) {
            *r = ref.substr(0, hash + 1) + std::string(to) + frag.substr(from.size());
            break;
          }
      }
    }
    for (auto& kv : *o) RewriteRefs(kv.value(), depth + 1);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) RewriteRefs(e, depth + 1);
  }
}

// Swagger 2 writes these keywords directly on a parameter or header, where OpenAPI 3 wants them
// inside a schema. ParamSchema copies only what is listed, so a keyword left out here does not
// reach the converted document.
const char* const kSchemaFields[] = {"type",      "format",    "items",     "enum",     "default",
                                     "minimum",   "maximum",   "exclusiveMinimum",     "exclusiveMaximum",
                                     "minLength", "maxLength", "pattern",   "minItems", "maxItems",
                                     "uniqueItems", "multipleOf"};

// The schema of a non-body parameter (or of its "items").
json::object ParamSchema(const json::object& p) {
  json::object s;
  for (const char* f : kSchemaFields) {
    const json::value* v = p.if_contains(f);
    if (!v) continue;
    // "items" has the same flat form as the parameter, so recursion turns an array of arrays into
    // nested schemas. OpenAPI 3 has no "file" type, so an upload becomes a string.
    if (std::string_view(f) == "items" && v->is_object()) s[f] = ParamSchema(v->as_object());
    else if (std::string_view(f) == "type" && v->is_string() && v->as_string() == "file") s[f] = "string";
    else s[f] = *v;
  }
  return s;
}

// Picks the media types for "consumes" or "produces". A non-empty list on the operation replaces
// the document's list, the two are not merged; an absent, empty or non-array value falls through
// to the document and then to JSON. The result is never empty but may hold entries that are not
// strings, which callers have to pass over.
json::array Types(const json::object& doc, const json::object* op, std::string_view key) {
  const json::value* v = op ? op->if_contains(key) : nullptr;
  if (!v || !v->is_array() || v->as_array().empty()) v = doc.if_contains(key);
  if (v && v->is_array() && !v->as_array().empty()) return v->as_array();
  return json::array{"application/json"};
}

// Holds the state of one conversion. The source object must outlive it, because in_ is a reference
// and body_param_ points into the same tree. Run has to be the entry point: it sets error_, which
// Fail writes through without a check.
class Converter {
 public:
  explicit Converter(const json::object& in) : in_(in) {}

  bool Run(json::value* out, std::string* error) {
    error_ = error;
    // Only the first character is compared, so "2.0" and "2.1" both pass, but the value must be a
    // string: a version parsed as a number is refused.
    const json::value* version = in_.if_contains("swagger");
    if (!version || !version->is_string() || version->as_string().empty() || version->as_string()[0] != '2')
      return Fail("not a Swagger 2 document: \"swagger\" must be \"2.0\"");
    json::object doc;
    doc["openapi"] = "3.0.3";
    if (const json::value* info = in_.if_contains("info")) doc["info"] = *info;
    Servers(&doc);

    json::object components;
    if (const json::value* d = in_.if_contains("definitions")) components["schemas"] = *d;
    if (const json::value* sd = in_.if_contains("securityDefinitions"); sd && sd->is_object()) {
      json::object schemes;
      for (const auto& kv : sd->as_object()) schemes[kv.key()] = SecurityScheme(kv.value());
      components["securitySchemes"] = std::move(schemes);
    }
    if (const json::value* ps = in_.if_contains("parameters"); ps && ps->is_object()) {
      json::object params;
      for (const auto& kv : ps->as_object()) {
        if (!kv.value().is_object()) return Fail("parameter \"" + std::string(kv.key()) + "\" must be an object");
        const json::object& p = kv.value().as_object();
        const json::value* in = p.if_contains("in");
        // OpenAPI 3 has no parameter of these two kinds, so they get no component. Operations can
        // still refer to them, because Resolve looks the name up in the Swagger source and
        // Parameters then moves the definition to the request body.
        if (in && in->is_string() && (in->as_string() == "body" || in->as_string() == "formData")) continue;
        params[kv.key()] = Parameter(p);
      }
      components["parameters"] = std::move(params);
    }
    if (const json::value* rs = in_.if_contains("responses"); rs && rs->is_object()) {
      json::object responses;
      // A shared response belongs to no operation, so the null makes Types go straight to the
      // document's "produces".
      for (const auto& kv : rs->as_object()) responses[kv.key()] = Response(kv.value(), nullptr);
      components["responses"] = std::move(responses);
    }
    if (!components.empty()) doc["components"] = std::move(components);
    if (const json::value* s = in_.if_contains("security")) doc["security"] = *s;

    json::object paths;
    if (const json::value* p = in_.if_contains("paths")) {
      if (!p->is_object()) return Fail("paths must be an object");
      for (const auto& kv : p->as_object()) {
        json::value item;
        if (!PathItem(kv.value(), &item)) return false;
        paths[kv.key()] = std::move(item);
      }
    }
    // Written even when the source has no paths, since OpenAPI 3.0 requires the field.
    doc["paths"] = std::move(paths);
    json::value result = std::move(doc);
    RewriteRefs(result);
    *out = std::move(result);
    return true;
  }

 private:
  bool Fail(std::string what) {
    *error_ = std::move(what);
    return false;
  }

  // Schemes "http" and "https" with host "h" and basePath "/v1" give two URLs that both end in
  // "h/v1". With neither host nor base path no "servers" field is written, which OpenAPI 3 reads
  // as a single server at "/".
  void Servers(json::object* doc) {
    const json::value* host = in_.if_contains("host");
    const json::value* base = in_.if_contains("basePath");
    std::string base_path = base && base->is_string() ? std::string(base->as_string()) : std::string();
    json::array servers;
    if (host && host->is_string() && !host->as_string().empty()) {
      json::array schemes{"http"};
      if (const json::value* s = in_.if_contains("schemes"); s && s->is_array() && !s->as_array().empty())
        schemes = s->as_array();
      for (const auto& sc : schemes) {
        if (!sc.is_string()) continue;
        servers.push_back(json::object{{"url", std::string(sc.as_string()) + "://" +
                                                   std::string(host->as_string()) + base_path}});
      }
    } else if (!base_path.empty()) {
      servers.push_back(json::object{{"url", base_path}});
    }
    if (!servers.empty()) (*doc)["servers"] = std::move(servers);
  }

  // A type not tested here is copied as text. A value that is not an object gives an empty object,
  // so the scheme's name stays defined in the components either way.
  static json::value SecurityScheme(const json::value& v) {
    json::object out;
    const json::object* o = v.if_object();
    if (!o) return out;
    const json::value* type = o->if_contains("type");
    std::string_view t = type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
    if (t == "basic") {
      out["type"] = "http";
      out["scheme"] = "basic";
    } else if (t == "apiKey") {
      out["type"] = "apiKey";
      if (const json::value* n = o->if_contains("name")) out["name"] = *n;
      if (const json::value* in = o->if_contains("in")) out["in"] = *in;
    } else if (t == "oauth2") {
      out["type"] = "oauth2";
      // OpenAPI 3 requires "flows" on this type, so an empty object stands there. The Swagger
      // flow, its URLs and its scopes are not carried over.
      out["flows"] = json::object();
    } else {
      out["type"] = json::string(t);
    }
    return out;
  }

  // Converts a parameter that is neither body nor form; callers sort those out first. An explicit
  // "schema" wins over the flat keywords.
  static json::object Parameter(const json::object& p) {
    json::object out;
    for (const char* f : {"name", "in", "required", "description"})
      if (const json::value* v = p.if_contains(f)) out[f] = *v;
    if (const json::value* s = p.if_contains("schema")) out["schema"] = *s;
    else out["schema"] = ParamSchema(p);
    // Swagger's default is csv, so a missing format counts as that. Setting "explode" to false
    // matters for queries: OpenAPI 3 explodes the form style by default, and a reader would then
    // expect "ids=1&ids=2" where Swagger means "ids=1,2".
    const json::value* cf = p.if_contains("collectionFormat");
    std::string_view fmt = cf && cf->is_string() ? std::string_view(cf->as_string()) : "csv";
    const json::value* in = p.if_contains("in");
    bool query = in && in->is_string() && in->as_string() == "query";
    if (fmt == "multi") {
      out["style"] = "form";
      out["explode"] = true;
    } else if (fmt == "csv") {
      out["style"] = query ? "form" : "simple";
      out["explode"] = false;
    } else if (fmt == "ssv") {
      out["style"] = "spaceDelimited";
    } else if (fmt == "pipes") {
      out["style"] = "pipeDelimited";
    } else {
      out["style"] = "tsvDelimited";
    }
    return out;
  }

  // A parameter object, its "#/parameters/..." reference followed.
  const json::object* Resolve(const json::value& v) {
    const json::object* o = v.if_object();
    // A target may itself be a reference, so the chain is followed for up to eight steps. The
    // bound ends a cycle, such as a parameter that refers to itself; the object returned then
    // still carries "$ref". A target that is not an object gives null, which Parameters reports as
    // an error.
    for (int hop = 0; o && hop < 8; ++hop) {
      const json::value* r = o->if_contains("$ref");
      if (!r || !r->is_string()) return o;
      std::string_view ref = r->as_string();
      constexpr std::string_view kLocal = "#/parameters/";
      if (ref.rfind(kLocal, 0) != 0) return o;  // left for the loader
      const json::value* ps = in_.if_contains("parameters");
      const json::value* target =
          ps && ps->is_object() ? ps->as_object().if_contains(ref.substr(kLocal.size())) : nullptr;
      // An unknown name is no error here: the reference stays in the output.
      if (!target) return o;
      o = target->if_object();
    }
    return o;
  }

  // References are kept and not inlined, because Run converts the shared responses to components
  // under the same names.
  json::value Response(const json::value& v, const json::object* op) {
    const json::object* r = v.if_object();
    if (!r) return v;
    if (r->contains("$ref")) return v;
    json::object out;
    const json::value* d = r->if_contains("description");
    // OpenAPI 3 requires a description on a response, so a missing one becomes an empty text.
    out["description"] = d ? *d : json::value("");
    if (const json::value* s = r->if_contains("schema")) {
      json::object content;
      for (const auto& t : Types(in_, op, "produces"))
        if (t.is_string()) content[t.as_string()] = json::object{{"schema", *s}};
      out["content"] = std::move(content);
    }
    if (const json::value* h = r->if_contains("headers"); h && h->is_object()) {
      json::object headers;
      for (const auto& kv : h->as_object())
        if (kv.value().is_object()) headers[kv.key()] = json::object{{"schema", ParamSchema(kv.value().as_object())}};
      out["headers"] = std::move(headers);
    }
    return out;
  }

  // Converts a parameter list; body and form parameters go to `body`
  // and `form` (an object schema) instead.
  bool Parameters(const json::value* list, json::array* params, const json::value** body, json::object* form) {
    if (!list) return true;
    if (!list->is_array()) return Fail("parameters must be a list");
    for (const auto& pv : list->as_array()) {
      const json::object* p = Resolve(pv);
      if (!p) return Fail("parameter must be an object");
      // Resolve could not follow this reference to its end, so its "in" is unknown and it goes to
      // the list untouched.
      if (p->contains("$ref")) {
        params->push_back(*p);
        continue;
      }
      const json::value* in = p->if_contains("in");
      std::string_view where = in && in->is_string() ? std::string_view(in->as_string()) : std::string_view();
      if (where == "body") {
        *body = &pv;
        // This hands back the resolved object, whereas *body points at the list entry, which may
        // be a mere reference. PathItem uses *body only as a sign that a body was found. If a list
        // has several body parameters, the last one wins.
        body_param_ = p;
      } else if (where == "formData") {
        const json::value* name = p->if_contains("name");
        if (!name || !name->is_string()) return Fail("form parameter has no name");
        // The form schema is started on first need, so an empty object means that no form
        // parameter was seen, and PathItem relies on that. A parameter's "required": true moves to
        // the schema's list of required names.
        if (!form->contains("type")) {
          (*form)["type"] = "object";
          (*form)["properties"] = json::object();
        }
        (*form)["properties"].as_object()[name->as_string()] = ParamSchema(*p);
        if (const json::value* req = p->if_contains("required"); req && req->is_bool() && req->as_bool()) {
          if (!form->contains("required")) (*form)["required"] = json::array();
          (*form)["required"].as_array().push_back(*name);
        }
      } else {
        params->push_back(Parameter(*p));
      }
    }
    return true;
  }

  // The path item's own parameters are handled before its operations, because OpenAPI 3 has no
  // request body at path level: a body or form found here must be carried down into them. Other
  // parameters stay on the path item.
  bool PathItem(const json::value& v, json::value* out) {
    const json::object* item = v.if_object();
    if (!item) {
      *out = v;
      return true;
    }
    json::object result;
    json::array item_params;
    const json::value* item_body = nullptr;
    json::object item_form;
    body_param_ = nullptr;
    if (!Parameters(item->if_contains("parameters"), &item_params, &item_body, &item_form)) return false;
    // Each operation below resets and reuses the member, so the path item's result has to be saved
    // before the loop.
    const json::object* item_body_param = body_param_;
    if (!item_params.empty()) result["parameters"] = std::move(item_params);
    for (const auto& kv : *item) {
      if (kv.key() == "parameters") continue;
      if (!kv.value().is_object() ||
          (kv.key() != "get" && kv.key() != "put" && kv.key() != "post" && kv.key() != "delete" &&
           kv.key() != "options" && kv.key() != "head" && kv.key() != "patch")) {
        // Whatever is not an operation passes through, such as a vendor extension or a "$ref"
        // string.
        result[kv.key()] = kv.value();
        continue;
      }
      const json::object& op = kv.value().as_object();
      json::object o;
      for (const auto& f : op) {
        if (f.key() == "parameters" || f.key() == "responses" || f.key() == "consumes" || f.key() == "produces")
          continue;
        o[f.key()] = f.value();
      }
      json::array params;
      const json::value* body = nullptr;
      json::object form;
      body_param_ = nullptr;
      if (!Parameters(op.if_contains("parameters"), &params, &body, &form)) return false;
      const json::object* body_param = body_param_;
      // What the path item declares serves as a fallback for an operation that declares none
      // itself.
      if (!body) body_param = item_body_param;
      if (form.empty()) form = item_form;
      if (!params.empty()) o["parameters"] = std::move(params);
      json::array consumes = Types(in_, &op, "consumes");
      if (body_param) {
        json::object content;
        const json::value* schema = body_param->if_contains("schema");
        // A body without a schema still gets an entry for each type, so the accepted media types
        // stay listed.
        for (const auto& t : consumes)
          if (t.is_string()) content[t.as_string()] = schema ? json::object{{"schema", *schema}} : json::object();
        json::object rb{{"content", std::move(content)}};
        if (const json::value* req = body_param->if_contains("required")) rb["required"] = *req;
        o["requestBody"] = std::move(rb);
      } else if (!form.empty()) {
        json::object content;
        bool multipart = false, urlencoded = false;
        for (const auto& t : consumes) {
          if (t == "multipart/form-data") multipart = true;
          if (t == "application/x-www-form-urlencoded") urlencoded = true;
        }
        if (multipart) content["multipart/form-data"] = json::object{{"schema", form}};
        // Other entries in "consumes" cannot carry form fields and are ignored. If neither form
        // type is listed, for example when Types answers its JSON default, both flags are false
        // and the URL-encoded entry is written.
        if (urlencoded || !multipart) content["application/x-www-form-urlencoded"] = json::object{{"schema", form}};
        o["requestBody"] = json::object{{"content", std::move(content)}};
      }
      if (const json::value* rs = op.if_contains("responses"); rs && rs->is_object()) {
        json::object responses;
        for (const auto& r : rs->as_object()) responses[r.key()] = Response(r.value(), &op);
        o["responses"] = std::move(responses);
      } else {
        // OpenAPI 3.0 requires "responses"; a lone "default" entry fits any status code.
        o["responses"] = json::object{{"default", json::object{{"description", ""}}}};
      }
      result[kv.key()] = std::move(o);
    }
    *out = std::move(result);
    return true;
  }

  const json::object& in_;
  std::string* error_ = nullptr;
  const json::object* body_param_ = nullptr;
};

}  // namespace

bool ConvertSwagger2(const json::value& swagger, json::value* out, std::string* error) {
  const json::object* o = swagger.if_object();
  if (!o) {
    *error = "Swagger document must be an object";
    return false;
  }
  return Converter(*o).Run(out, error);
}

std::shared_ptr<const Document> Spec3FromFileV2(const std::string& path, std::string* error,
                                                const LoadOptions& options) {
  json::value v;
  if (!ReadDocumentFile(path, &v, error)) return nullptr;
  json::value converted;
  if (!ConvertSwagger2(v, &converted, error)) return nullptr;
  // The loader gets the source file's folder along with the tree. "specs/a.json" gives "specs",
  // while a bare "a.json" has an empty parent and becomes ".".
  std::string folder = std::filesystem::path(path).lexically_normal().parent_path().string();
  if (folder.empty()) folder = ".";
  return CompileDocument(std::move(converted), folder, error, options);
}

}  // namespace dorrik::openapi
