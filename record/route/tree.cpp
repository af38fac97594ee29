/*
 * Builds a radix tree from path patterns and walks it to match request paths. Insertion,
 * validation and key extraction read a pattern through patNextSegment, one segment at a time.
 * InsertRoute validates first, follows existing edges, splits a static node where two texts part
 * and leaves the remainder to TreeBuilder::addChild; setEndpoint then stores handler, pattern and
 * keys. FindRoute runs the recursive findRoute, which collects values in ctx.routeParams and
 * backtracks out of dead ends, and copies the result to the lasting lists on a match only. Lookup
 * depends on static children staying sorted by label.
 */
#include "record/route/tree.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/config/regex.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::route {

namespace {

// One segment of a pattern text.
struct Segment {
  // The defaults stand for static text: a text without parameters, or with an unclosed brace,
  // comes back with only `end` set.
  nodeTyp typ = ntStatic;
  std::string_view key;
  std::string rexpat;  // anchored when not empty
  unsigned char tail = 0;
  // Offsets into the text passed in, not into the whole pattern; `end` is one past the segment.
  size_t start = 0;
  size_t end = 0;
};

// The next segment of `pattern`: static up to the end when it holds no
// "{" and no "*"; a catch-all from a "*" that no "{" follows; else the
// parameter at the first "{".
Segment patNextSegment(std::string_view pattern) {
  // "/articles/{id}.json" gives key "id", start 10, end 14 and tail ".". A second call on the text
  // from `end`, ".json", returns static text, which is what stops the callers' loops.
  Segment s;
  const size_t ps = pattern.find('{');
  const size_t ws = pattern.find('*');
  if (ps == std::string_view::npos && ws == std::string_view::npos) {
    s.end = pattern.size();
    return s;
  }
  if (ps == std::string_view::npos) {
    s.typ = ntCatchAll;
    s.key = "*";
    s.start = ws;
    s.end = pattern.size();
    return s;
  }
  // Braces nest: the parameter ends where the count comes back to zero.
  // Both braces are ASCII, so no byte of a multi-byte UTF-8 character
  // matches them and a byte walk equals a character walk.
  int depth = 0;
  size_t pe = ps;
  for (size_t i = ps; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      ++depth;
    } else if (pattern[i] == '}') {
      --depth;
      if (depth == 0) {
        pe = i;
        break;
      }
    }
  }
  // pe has not moved, so the count never came back to zero. typ is still static, and the callers
  // take the rest as plain text.
  if (pe == ps) {
    LError(nullptr, "route param closing delimiter '}' is missing");
    s.end = pattern.size();
    return s;
  }
  std::string_view key = pattern.substr(ps + 1, pe - ps - 1);
  ++pe;
  // With nothing behind the brace the tail is "/", so the value of a last parameter stops before a
  // further path segment.
  s.tail = pe < pattern.size() ? static_cast<unsigned char>(pattern[pe]) : '/';
  s.typ = ntParam;
  if (size_t colon = key.find(':'); colon != std::string_view::npos) {
    s.typ = ntRegexp;
    std::string_view expr = key.substr(colon + 1);
    key = key.substr(0, colon);
    // Anchors are added only where missing: "[0-9]+" becomes "^[0-9]+$". An empty expression
    // leaves rexpat empty, which ValidateUriPattern skips.
    if (!expr.empty()) {
      if (expr.front() != '^') s.rexpat.push_back('^');
      s.rexpat.append(expr);
      if (expr.back() != '$') s.rexpat.push_back('$');
    }
  }
  s.key = key;
  s.start = ps;
  s.end = pe;
  return s;
}

// findEdge searches by bisection, so the list is sorted again after each insertion. The sort is
// stable so that parameters, which share a label, keep the order tailSort gave them.
void sortByLabel(nodes& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::unique_ptr<node>& a, const std::unique_ptr<node>& b) { return a->label < b->label; });
}

// Parameters that end at "/" go last, so that those ending at another byte
// (".", "-") are tried first.
void tailSort(nodes& list) {
  // Static nodes are never swapped, so the label order findEdge needs survives.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i]->typ > ntStatic && list[i]->tail == '/') {
      std::swap(list[i], list.back());
      return;
    }
  }
}

// Compares the first byte only; findRoute still checks the rest of the node's prefix.
const node* findEdge(const nodes& list, unsigned char label) {
  auto it = std::lower_bound(list.begin(), list.end(), label,
                             [](const std::unique_ptr<node>& n, unsigned char l) { return n->label < l; });
  if (it == list.end() || (*it)->label != label) return nullptr;
  return it->get();
}

}  // namespace

// "/{a}/{b}/{a}/{c}" gives "a" and "b" only, while a lookup still captures four values.
// setEndpoint calls this once per insertion, so the counter rises by one each time.
std::vector<std::string> patParamKeys(std::string_view pattern) {
  std::vector<std::string> keys;
  std::string_view pat = pattern;
  for (;;) {
    Segment seg = patNextSegment(pat);
    if (seg.typ == ntStatic) return keys;
    if (std::find(keys.begin(), keys.end(), seg.key) != keys.end()) {
      LErrorf(nullptr, "routing pattern '%s' contains duplicate param key, '%s', params ignored", pattern, seg.key);
      Inc(APIInferencerStats.DuplicateParams);
      return keys;
    }
    keys.emplace_back(seg.key);
    pat = pat.substr(seg.end);
  }
}

// Compiles the same anchored text with the same options as addChild does later, so an expression
// that fails is found before a node is built from it.
std::optional<std::string> ValidateUriPattern(std::string_view pattern) {
  std::string_view pat = pattern;
  for (;;) {
    Segment seg = patNextSegment(pat);
    if (seg.typ == ntStatic) return std::nullopt;
    if (seg.typ == ntRegexp && !seg.rexpat.empty()) {
      RE2 re(seg.rexpat, QuietRegexOptions());
      if (!re.ok()) {
        return text::Format("invalid regexp pattern '%s' in route param: %v", seg.rexpat, re.error());
      }
    }
    if (seg.end == pat.size()) return std::nullopt;
    pat = pat.substr(seg.end);
  }
}

// The building steps; they reach into the nodes' child lists.
struct TreeBuilder {
  // Creating `endpoints` is what makes the node a leaf. An entry already present for the method is
  // overwritten.
  static void setEndpoint(node& n, methodTyp method, const Handler& handler, std::string_view pattern) {
    if (!n.endpoints) n.endpoints = std::make_unique<route::endpoints>();
    std::vector<std::string> keys = patParamKeys(pattern);
    if ((method & mSTUB) == mSTUB) n.endpoints->Value(mSTUB).handler = handler;
    auto fill = [&](methodTyp m) {
      endpoint& e = n.endpoints->Value(m);
      e.handler = handler;
      e.pattern = std::string(pattern);
      e.paramKeys = keys;
    };
    // mALL writes ten entries: one under 1022 and one for each of the nine methods. Another value,
    // 0 included, becomes the map key as it stands, and a lookup finds it only under exactly that
    // key.
    if ((method & mALL) == mALL) {
      fill(mALL);
      for (const auto& entry : routeMethodBits) fill(entry.bits);
    } else {
      fill(method);
    }
  }

  // Adds `child` under `n` for the pattern text `search` (the child's text
  // from the child on); returns the node that receives the entry.
  static node* addChild(node& n, std::unique_ptr<node> child, std::string_view search) {
    // Stays valid while the child is moved into a list and sorted, since only the owning pointers
    // move.
    node* hn = child.get();
    // "/a/{id}/b" becomes three nodes: static "/a/", the parameter and static "/b". Each recursive
    // call handles one of them, and the deepest comes back through hn.
    Segment seg = patNextSegment(search);
    if (seg.typ != ntStatic) {
      if (seg.start == 0) {
        if (seg.typ == ntRegexp) {
          child->prefix = seg.rexpat;
          child->rex = std::make_unique<RE2>(seg.rexpat, QuietRegexOptions());
        }
        child->typ = seg.typ;
        child->tail = seg.tail;
        const size_t cut = seg.typ == ntCatchAll ? search.size() : seg.end;
        if (cut != search.size()) {
          std::string_view rest = search.substr(cut);
          auto nn = std::make_unique<node>();
          nn->label = static_cast<unsigned char>(rest[0]);
          nn->prefix = std::string(rest);
          hn = addChild(*child, std::move(nn), rest);
        }
      } else {
        // Text precedes the parameter: this child keeps only that text, and a new node below
        // starts at the "{" or "*".
        child->typ = ntStatic;
        child->prefix = std::string(search.substr(0, seg.start));
        child->rex.reset();
        auto nn = std::make_unique<node>();
        nn->typ = seg.typ;
        nn->label = static_cast<unsigned char>(search[seg.start]);
        nn->tail = seg.tail;
        hn = addChild(*child, std::move(nn), search.substr(seg.start));
      }
    }
    nodes& list = n.children[child->typ];
    list.push_back(std::move(child));
    sortByLabel(list);
    tailSort(list);
    return hn;
  }

  // A parameter's name is not compared: "/{a}" and "/{b}/c" share a node, since names are kept per
  // entry in paramKeys. Expressions are compared, because the node's rex decides which values it
  // accepts.
  static node* getEdge(node& n, nodeTyp typ, unsigned char label, unsigned char tail, std::string_view prefix) {
    for (auto& c : n.children[typ]) {
      if (c->label == label && c->tail == tail) {
        if (typ == ntRegexp && c->prefix != prefix) continue;
        return c.get();
      }
    }
    return nullptr;
  }

  // Puts `child` in the place of the static child with that label and
  // tail; hands back the one it replaced.
  static std::unique_ptr<node> replaceChild(node& n, unsigned char label, unsigned char tail,
                                            std::unique_ptr<node> child) {
    for (auto& c : n.children[child->typ]) {
      if (c->label == label && c->tail == tail) {
        child->label = label;
        child->tail = tail;
        // The new node takes the old one's index, label and tail, so the list needs no new sort.
        std::swap(c, child);
        return child;
      }
    }
    return nullptr;  // not reached: the caller found that child just before
  }
};

// Defined here because destroying the unique_ptr to RE2 needs the complete type, which the header
// only declares.
node::node() = default;
node::~node() = default;

node* node::InsertRoute(methodTyp method, std::string_view pattern, Handler handler, std::string* error) {
  // Checked before a node is touched, so a refusal has nothing to undo.
  if (auto err = ValidateUriPattern(pattern)) {
    if (error) *error = std::move(*err);
    return nullptr;
  }
  node* n = this;
  std::string_view search = pattern;
  for (;;) {
    if (search.empty()) {
      TreeBuilder::setEndpoint(*n, method, handler, pattern);
      return n;
    }
    const unsigned char label = static_cast<unsigned char>(search[0]);
    Segment seg;
    // For ordinary text seg keeps its static defaults, which send getEdge to the static children.
    if (label == '{' || label == '*') seg = patNextSegment(search);
    std::string_view prefix = seg.typ == ntRegexp ? std::string_view(seg.rexpat) : std::string_view();

    node* parent = n;
    n = TreeBuilder::getEdge(*parent, seg.typ, label, seg.tail, prefix);
    if (n == nullptr) {
      auto child = std::make_unique<node>();
      child->label = label;
      child->tail = seg.tail;
      child->prefix = std::string(search);
      node* hn = TreeBuilder::addChild(*parent, std::move(child), search);
      TreeBuilder::setEndpoint(*hn, method, handler, pattern);
      return hn;
    }
    // The node stands for the whole segment, such as "{id}", so the search goes on behind it.
    if (n->typ > ntStatic) {
      search = search.substr(seg.end);
      continue;
    }
    // A static edge: walk into it when it is a prefix of the search, else
    // split it at the common prefix.
    size_t common = 0;
    const size_t max = std::min(search.size(), n->prefix.size());
    while (common < max && search[common] == n->prefix[common]) ++common;
    if (common == n->prefix.size()) {
      search = search.substr(common);
      continue;
    }
    // With "/api/addresss/" in the tree, inserting "/api/addresss" gives common 13 of 14: the
    // split node takes those 13 bytes and the old node keeps "/" below it.
    auto split = std::make_unique<node>();
    split->prefix = std::string(search.substr(0, common));
    node* splitNode = split.get();
    std::unique_ptr<node> old = TreeBuilder::replaceChild(*parent, label, seg.tail, std::move(split));
    // The old node keeps its children and entries. Its label must follow the shortened text, or
    // findEdge would miss it.
    old->label = static_cast<unsigned char>(old->prefix[common]);
    old->prefix.erase(0, common);
    // A copy, because addChild may assign to the prefix of the very node whose text it is reading.
    std::string oldText = old->prefix;
    TreeBuilder::addChild(*splitNode, std::move(old), oldText);

    search = search.substr(common);
    if (search.empty()) {
      TreeBuilder::setEndpoint(*splitNode, method, handler, pattern);
      return splitNode;
    }
    auto sub = std::make_unique<node>();
    sub->label = static_cast<unsigned char>(search[0]);
    sub->prefix = std::string(search);
    node* hn = TreeBuilder::addChild(*splitNode, std::move(sub), search);
    TreeBuilder::setEndpoint(*hn, method, handler, pattern);
    return hn;
  }
}

FoundRoute node::FindRoute(Context& ctx, methodTyp method, std::string_view path) const {
  // Only the fields of a single lookup are cleared; methodNotAllowed and the accumulated lists
  // carry over until Reset().
  ctx.routePattern = {};
  ctx.routeParams.Keys.clear();
  ctx.routeParams.Values.clear();

  const node* rn = findRoute(ctx, method, path);
  if (rn == nullptr) return {};

  // Appended after a match only, so a miss leaves URLParams as it was.
  ctx.URLParams.Keys.insert(ctx.URLParams.Keys.end(), ctx.routeParams.Keys.begin(), ctx.routeParams.Keys.end());
  ctx.URLParams.Values.insert(ctx.URLParams.Values.end(), ctx.routeParams.Values.begin(),
                              ctx.routeParams.Values.end());
  const endpoint* e = rn->endpoints->Find(method);  // present: findRoute checked it
  if (!e->pattern.empty()) {
    ctx.routePattern = e->pattern;
    ctx.RoutePatterns.push_back(e->pattern);
  }
  return FoundRoute{rn, rn->endpoints.get(), &e->handler};
}

namespace {

// A leaf with a set entry for the method: its keys go to the lookup.
// A leaf without one notes that the path exists for another method.
bool acceptLeaf(const node& xn, Context& ctx, methodTyp method) {
  // Called only once the path is used up. Keys are added at acceptance, the last step of a search,
  // so backtracking has values to undo but no keys.
  if (!xn.isLeaf()) return false;
  const endpoint* h = xn.endpoints->Find(method);
  if (h != nullptr && h->handler) {
    ctx.routeParams.Keys.insert(ctx.routeParams.Keys.end(), h->paramKeys.begin(), h->paramKeys.end());
    return true;
  }
  ctx.methodNotAllowed = true;
  return false;
}

}  // namespace

const node* node::findRoute(Context& ctx, methodTyp method, std::string_view path) const {
  const std::string_view search = path;
  std::vector<std::string_view>& values = ctx.routeParams.Values;

  // The index is the nodeTyp value, so the order is static, expression, plain parameter,
  // catch-all. A kind that leads nowhere gives way to the next one.
  for (int t = 0; t < 4; ++t) {
    const nodes& nds = children[t];
    if (nds.empty()) continue;

    const node* xn = nullptr;
    std::string_view xsearch = search;
    const unsigned char label = search.empty() ? 0 : static_cast<unsigned char>(search[0]);

    switch (t) {
      case ntStatic:
        xn = findEdge(nds, label);
        if (xn == nullptr || !xsearch.starts_with(xn->prefix)) continue;
        xsearch = xsearch.substr(xn->prefix.size());
        break;

      case ntParam:
      case ntRegexp: {
        if (xsearch.empty()) continue;
        for (const auto& child : nds) {
          xn = child.get();
          // The value ends at the first tail byte. With "/articles/{id}" and
          // "/articles/{id}.json", the path "/articles/a.b.json" fails at ".b.json" and is then
          // taken by the "/" child as "a.b.json".
          size_t p = xsearch.find(static_cast<char>(xn->tail));
          if (p == std::string_view::npos) {
            // Only a "/" tail may be absent, as the end of the path serves instead.
            if (xn->tail != '/') continue;
            p = xsearch.size();
          } else if (t == ntRegexp && p == 0) {
            continue;
          }
          std::string_view value = xsearch.substr(0, p);
          if (t == ntRegexp && xn->rex) {
            if (!RE2::PartialMatch(value, *xn->rex)) continue;
          } else if (value.find('/') != std::string_view::npos) {
            // A tail such as "." may lie beyond a slash: "a/b.json" would yield "a/b", which a
            // plain parameter refuses.
            continue;
          }

          const size_t prevlen = values.size();
          values.push_back(value);
          xsearch = xsearch.substr(p);

          if (xsearch.empty() && acceptLeaf(*xn, ctx, method)) return xn;

          if (const node* fin = xn->findRoute(ctx, method, xsearch)) return fin;

          // Drops this value and whatever deeper levels added, then restores the full text for the
          // next sibling.
          values.resize(prevlen);
          xsearch = search;
        }
        // The position may also be empty: the path goes on at once with
        // what follows the parameter in the pattern.
        values.emplace_back();
        break;
      }

      default:  // catch-all
        values.push_back(search);
        xn = nds[0].get();
        xsearch = {};
        break;
    }

    if (xn == nullptr) continue;

    if (xsearch.empty() && acceptLeaf(*xn, ctx, method)) return xn;

    if (const node* fin = xn->findRoute(ctx, method, xsearch)) return fin;

    // Takes back the value pushed for this kind; a static step pushed none.
    if (xn->typ > ntStatic && !values.empty()) values.pop_back();
  }
  return nullptr;
}

namespace {

// A byte written as the character of that code, as UTF-8.
void AppendCodePoint(std::string& buf, unsigned char c) {
  if (c < 0x80) {
    buf.push_back(static_cast<char>(c));
  } else {
    // Two bytes suffice up to 0xFF: 0xE9 becomes 0xC3 0xA9.
    buf.push_back(static_cast<char>(0xC0 | (c >> 6)));
    buf.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool debugPrintTree(int parent, int i, const node& n, unsigned char label, std::string& buf) {
  size_t numEdges = 0;
  for (const auto& list : n.children) numEdges += list.size();

  buf += text::Format("[node %d parent:%d] typ:%d prefix:%s label:", i, parent, static_cast<int>(n.typ), n.prefix);
  AppendCodePoint(buf, label);
  buf += " tail:";
  AppendCodePoint(buf, n.tail);
  buf += text::Format(" numEdges:%d isLeaf:%v", numEdges, n.isLeaf());
  if (n.isLeaf()) {
    // The entries as method bits to the pattern each one holds.
    buf += " handler:map[";
    bool first = true;
    // The map iterates in ascending bit order, which keeps the dump stable.
    for (const auto& [bits, e] : *n.endpoints) {
      if (!first) buf.push_back(' ');
      first = false;
      buf += text::Format("%d:%s", bits, e.pattern);
    }
    buf += "]";
  }
  buf.push_back('\n');

  parent = i;
  for (const auto& list : n.children) {
    for (const auto& child : list) {
      // Numbers count on from the parent, not across the whole tree, so nodes in different
      // branches can carry the same one.
      ++i;
      if (debugPrintTree(parent, i, *child, child->label, buf)) return true;
    }
  }
  return false;
}

}  // namespace dorrik::route
