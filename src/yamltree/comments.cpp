#include "yamltree/comments.h"

#include <algorithm>
#include <map>
#include <string>

namespace upcloud {

namespace {

struct LineInfo {
  bool Content = false;  // holds anything but blanks and a comment
  int CommentCol = -1;   // the column of the comment on the line, if any
  std::string Comment;
  bool AfterDash = false;    // the comment follows a lone "-" indicator
  bool AfterFlow = false;    // the comment follows the end of a flow collection
  bool AfterOpen = false;    // the comment follows the start of a flow collection
  bool LoneDash = false;     // the line's only content is a "-" (an empty entry)
  int DashCol = -1;          // the column of a "-" that begins the line
  int ColonCol = -1;         // the column of a ":" that begins the line (an empty key)
  int ContentCol = -1;       // the column of the line's first content
  bool EndsInToken = false;  // its last content is part of a scalar, alias or tag
};

// The lines of the text, each with its comment and whether it holds
// anything else.
std::vector<LineInfo> scanLines(std::string_view text, TokenRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<LineInfo> lines(1);
  size_t r = 0;
  size_t lineStart = 0;
  char lastContent = 0;
  bool lastWasDash = false;
  for (size_t i = 0; i < text.size();) {
    while (r < ranges.size() && ranges[r].second <= i) ++r;
    bool inToken = r < ranges.size() && ranges[r].first <= i;
    char c = text[i];
    if (c == '\n') {
      lines.emplace_back();
      lineStart = i + 1;
      lastContent = 0;
      lastWasDash = false;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    bool spaced = i == lineStart || text[i - 1] == ' ' || text[i - 1] == '\t';
    if (!inToken && c == '#' && spaced) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view comment = text.substr(i, end - i);
      while (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) {
        comment.remove_suffix(1);
      }
      LineInfo& l = lines.back();
      l.CommentCol = static_cast<int>(i - lineStart);
      l.Comment = std::string(comment);
      l.AfterDash = lastWasDash;
      l.AfterFlow = lastContent == ']' || lastContent == '}';
      l.AfterOpen = lastContent == '[' || lastContent == '{';
      i = end;
      continue;
    }
    bool dash =
        !inToken && c == '-' && spaced &&
        (i + 1 >= text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n');
    LineInfo& info = lines.back();
    if (!info.Content) info.ContentCol = static_cast<int>(i - lineStart);
    info.LoneDash = !info.Content && dash;
    if (info.LoneDash) info.DashCol = static_cast<int>(i - lineStart);  // stays if more follows
    if (!info.Content && !inToken && c == ':' &&
        (i + 1 >= text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' ||
         text[i + 1] == '\n')) {
      info.ColonCol = static_cast<int>(i - lineStart);
    }
    info.Content = true;
    info.EndsInToken = inToken;
    lastWasDash = dash;
    // Only a bracket outside every scalar closes a flow collection.
    // A "," after a closing bracket leaves the comment to that collection.
    if (!(c == ',' && !inToken && (lastContent == ']' || lastContent == '}'))) {
      lastContent = inToken ? 0 : c;
    }
    ++i;
  }
  return lines;
}

// A block collection around an entry, and the entry in it (a mapping's key,
// a sequence's item) that holds what comes before the comment.
struct Enclosing {
  int Col;
  YamlNode* Entry;
  bool Compact = false;           // a sequence with its dashes in its key's column
  bool Item = false;              // entry is a sequence's item (else a mapping's key)
  const YamlNode* Seq = nullptr;  // the sequence of an item
};

// A place where a comment line can head a node: an entry of a block
// collection, or a value that starts on a line below its key.
struct Target {
  int Line;
  int Col;
  YamlNode* Node;
  std::vector<Enclosing> Chain;  // outermost first
  // A key whose line ends with its ":" (its value is empty or starts
  // below): what follows it is never its foot.
  bool Open = false;
  // An empty entry of a sequence (at the line of its "-"): a comment at the
  // end of that line heads the item after it, or is its own foot where no
  // item follows.
  bool Empty = false;
  const YamlNode* Parent = nullptr;  // the sequence of an item
};

bool isBlockCollection(const YamlNode& n) {
  return (n.isMapping() || n.isSequence()) && n.Style == YamlStyle::Block && !n.Children.empty();
}

class Attacher {
 public:
  Attacher(std::vector<LineInfo> lines, const std::vector<FlowSpan>& flows, YamlNode& doc)
      : lines_(std::move(lines)), doc_(doc) {
    for (const FlowSpan& f : flows) flowEnds_[{f.Line, f.Col}] = {f.EndLine, f.EndCol};
  }

  void run() {
    if (!doc_.Children.empty()) walk(doc_.Children.front(), {});
    // The innermost flow collection around each line strictly between its
    // brackets' lines: outer ones come first in the walk, inner ones paint
    // over them.
    flowAt_.assign(lines_.size(), nullptr);
    for (const auto& [node, end] : spans_) {
      for (int l = node->Line + 1; l < end && static_cast<size_t>(l) < lines_.size(); ++l) {
        flowAt_[static_cast<size_t>(l)] = node;
      }
    }
    size_t n = lines_.size();
    for (size_t l = 0; l < n;) {
      if (lines_[l].Content) {
        if (lines_[l].CommentCol >= 0) trailing(static_cast<int>(l));
        ++l;
        continue;
      }
      size_t end = l;
      while (end < n && !lines_[end].Content) ++end;
      group(static_cast<int>(l), static_cast<int>(end) - 1);
      l = end;
    }
  }

 private:
  // Where a foot comment of entry goes: a sequence item that is a block
  // mapping keeps it on its last key, in the column of the item's keys.
  static std::string* footOf(const Enclosing& e) {
    YamlNode* entry = e.Entry;
    if (e.Item && entry->isMapping() && isBlockCollection(*entry) && entry->Children.size() >= 2) {
      return &entry->Children[entry->Children.size() - 2].FootComment;
    }
    return &entry->FootComment;
  }

  // Notes a flow collection written over several lines.
  void spanOf(YamlNode& n) {
    if (!(n.isMapping() || n.isSequence()) || n.Style != YamlStyle::Flow || n.Line < 0) return;
    auto it = flowEnds_.find({n.Line, n.Column});
    if (it == flowEnds_.end()) return;
    auto [endLine, endCol] = it->second;
    if (endLine > n.Line) spans_.emplace_back(&n, endLine);
    auto [last, fresh] = closing_.try_emplace(endLine, endCol, &n);
    if (!fresh && last->second.first < endCol) last->second = {endCol, &n};
  }

  void walk(YamlNode& n, std::vector<Enclosing> chain) {
    if (n.Line >= 0) starts_.emplace_back(n.Line, &n);
    spanOf(n);
    if (isBlockCollection(n) && n.isMapping()) {
      // The line from which the next key can stand.
      int from = n.Line;
      for (size_t i = 0; i + 1 < n.Children.size(); i += 2) {
        YamlNode& k = n.Children[i];
        YamlNode& v = n.Children[i + 1];
        std::vector<Enclosing> inner = chain;
        inner.push_back({n.Column, &k});
        if (k.Line >= 0) from = k.Line + 1;
        if (k.Line < 0) {
          // An empty key: its entry starts at the ":" that begins a line.
          if (int colon = colonLine(from, n.Column); colon >= 0) {
            targets_.push_back({colon, n.Column, &k, inner, v.Line < 0 || v.Line > colon});
            // A comment at the end of that line is the key's.
            starts_.emplace_back(colon, &k);
            from = colon + 1;
          }
        } else {
          // A complex key's entry starts at its "?", in the mapping's column.
          targets_.push_back({k.Line, n.Column, &k, inner, v.Line < 0 || v.Line > k.Line});
        }
        // The next key stands past the start of this value (an explicit
        // entry's ":" line holds its value).
        if (v.Line >= 0) from = std::max(from, v.Line + 1);
        walkInline(k);
        if (!isBlockCollection(v) && v.Line > k.Line) {
          targets_.push_back({v.Line, v.Column, &v, inner});
        }
        walk(v, std::move(inner));
      }
      return;
    }
    if (isBlockCollection(n) && n.isSequence()) {
      bool compact = !chain.empty() && chain.back().Col == n.Column;
      // The line from which the next item's "-" can stand.
      int from = n.Line;
      for (auto& item : n.Children) {
        std::vector<Enclosing> inner = chain;
        inner.push_back({n.Column, &item, compact, true, &n});
        if (item.Line >= 0) {
          targets_.push_back({item.Line, n.Column, &item, inner, false, false, &n});
          from = item.Line + 1;
        } else if (int dash = dashLine(from, n.Column); dash >= 0) {
          bool lone = lines_[static_cast<size_t>(dash)].LoneDash;
          targets_.push_back({dash, n.Column, &item, inner, false, lone, &n});
          from = dash + 1;
        }
        walk(item, std::move(inner));
      }
      return;
    }
    for (auto& c : n.Children) walkInline(c);
  }

  // A node inside a flow collection or a key: only where it starts counts.
  void walkInline(YamlNode& n) {
    if (n.Line >= 0) starts_.emplace_back(n.Line, &n);
    spanOf(n);
    for (auto& c : n.Children) walkInline(c);
  }

  // The first line from the line from on that begins with a "-" in column
  // col, before any other content that far left; -1 when there is none.
  int dashLine(int from, int col) const {
    for (size_t l = static_cast<size_t>(std::max(from, 0)); l < lines_.size(); ++l) {
      if (lines_[l].DashCol == col) return static_cast<int>(l);
      // Content in the column or further left ends the search.
      if (lines_[l].Content && lines_[l].ContentCol <= col) break;
    }
    return -1;
  }

  // The first line from the line from on that begins with a ":" in column
  // col, before any other content that far left; -1 when there is none.
  int colonLine(int from, int col) const {
    for (size_t l = static_cast<size_t>(std::max(from, 0)); l < lines_.size(); ++l) {
      if (lines_[l].ColonCol == col) return static_cast<int>(l);
      // The items of a sequence with its dashes in its key's column belong
      // to the entry before.
      if (lines_[l].Content && lines_[l].ContentCol <= col && lines_[l].DashCol != col) break;
    }
    return -1;
  }

  // The empty entry whose "-" stands on the line, if any.
  const Target* emptyAt(int line) const {
    auto it = std::lower_bound(targets_.begin(), targets_.end(), line,
                               [](const Target& t, int l) { return t.Line < l; });
    for (; it != targets_.end() && it->Line == line; ++it) {
      if (it->Empty) return &*it;
    }
    return nullptr;
  }

  const Target* lastBefore(int line) const {
    auto it = std::lower_bound(targets_.begin(), targets_.end(), line,
                               [](const Target& t, int l) { return t.Line < l; });
    return it == targets_.begin() ? nullptr : &*(it - 1);
  }
  const Target* firstAfter(int line) const {
    auto it = std::upper_bound(targets_.begin(), targets_.end(), line,
                               [](int l, const Target& t) { return l < t.Line; });
    return it == targets_.end() ? nullptr : &*it;
  }

  // Adds the comment from the line at to. Comments of one run, or from
  // lines next to each other, are one block; others stay apart by an empty
  // line.
  void add(std::string& to, const std::string& comment, int run, int line) {
    auto [it, fresh] = lastRun_.try_emplace(&to, run, line);
    if (!to.empty()) {
      bool joined = !fresh && (it->second.first == run || it->second.second == line - 1);
      to += joined ? "\n" : "\n\n";
    }
    it->second = {run, line};
    to += comment;
  }

  void trailing(int line) {
    const LineInfo& l = lines_[static_cast<size_t>(line)];
    if (l.AfterDash) {
      const Target* next = firstAfter(line);
      // On an empty entry that ends its sequence: that entry's own.
      const Target* here = emptyAt(line);
      if (here != nullptr && (next == nullptr || next->Parent != here->Parent)) {
        add(here->Node->FootComment, l.Comment, ++runs_, line);
        return;
      }
      if (next != nullptr) {
        add(next->Node->HeadComment, l.Comment, ++runs_, line);
        return;
      }
    }
    YamlNode* owner = nullptr;
    if (auto closed = closing_.find(line); l.AfterFlow && closed != closing_.end()) {
      owner = closed->second.second;
    } else {
      auto it =
          std::upper_bound(starts_.begin(), starts_.end(), line,
                           [](int v, const std::pair<int, YamlNode*>& s) { return v < s.first; });
      if (it == starts_.begin()) {
        add(doc_.HeadComment, l.Comment, ++runs_, line);
        return;
      }
      owner = (it - 1)->second;
    }
    // After an opening bracket: the head of the collection's first entry.
    if (l.AfterOpen && (owner->isMapping() || owner->isSequence()) &&
        owner->Style == YamlStyle::Flow) {
      if (YamlNode* first = firstEntry(*owner, -1)) {
        add(first->HeadComment, l.Comment, ++runs_, line);
        return;
      }
    }
    if (owner->LineComment.empty()) {
      owner->LineComment = l.Comment;
    } else {
      owner->LineComment += " " + l.Comment;
    }
  }

  // The first entry of a flow collection (a mapping's key) that starts on a
  // line after the given one.
  static YamlNode* firstEntry(YamlNode& flow, int after) {
    size_t step = flow.isMapping() ? 2 : 1;
    for (size_t i = 0; i < flow.Children.size(); i += step) {
      if (flow.Children[i].Line > after) return &flow.Children[i];
    }
    return nullptr;
  }

  // Comment lines inside a flow collection: the head of what comes next in
  // it, or the foot of its last entry; in an empty one, the collection's
  // own line comment.
  void flowGroup(YamlNode& flow, int first, int last) {
    // A mapping's value below its key takes the comments between them.
    YamlNode* next = nullptr;
    for (auto& c : flow.Children) {
      if (c.Line > last) {
        next = &c;
        break;
      }
    }
    YamlNode* prev = nullptr;
    size_t step = flow.isMapping() ? 2 : 1;
    for (size_t i = 0; i < flow.Children.size(); i += step) {
      if (flow.Children[i].Line >= 0 && flow.Children[i].Line < first) prev = &flow.Children[i];
    }
    int run = ++runs_;
    for (int l = first; l <= last; ++l) {
      const LineInfo& info = lines_[static_cast<size_t>(l)];
      if (info.CommentCol < 0) {
        if (l > first && lines_[static_cast<size_t>(l) - 1].CommentCol >= 0) run = ++runs_;
        continue;
      }
      if (next != nullptr) {
        add(next->HeadComment, info.Comment, run, l);
      } else if (prev != nullptr) {
        add(prev->FootComment, info.Comment, run, l);
      } else if (flow.LineComment.empty()) {
        flow.LineComment = info.Comment;
      } else {
        flow.LineComment += " " + info.Comment;
      }
    }
  }

  // Whether comment lines from the line first on follow the text's first
  // line without belonging to what ends it: yaml.v3 gives no foot to what
  // ends the first line unless that is a plain scalar that takes the line
  // break with it (no comment after it, no bracket or quote at the end).
  bool afterFirstLine(int first) const {
    if (first != 1 || !lines_[0].Content) return false;
    if (lines_[0].CommentCol >= 0 || !lines_[0].EndsInToken) return true;
    auto it =
        std::upper_bound(starts_.begin(), starts_.end(), 0,
                         [](int v, const std::pair<int, YamlNode*>& s) { return v < s.first; });
    if (it == starts_.begin()) return false;
    const YamlNode* last = (it - 1)->second;
    return !(last->isScalar() && last->Style == YamlStyle::Plain);
  }

  // The comment lines between two content lines (or the ends of the text).
  void group(int first, int last) {
    if (YamlNode* flow = flowAt_[static_cast<size_t>(first)]) {
      flowGroup(*flow, first, last);
      return;
    }
    const Target* prev = lastBefore(first);
    const Target* next = firstAfter(last);
    int nextCol = next == nullptr ? -1 : next->Col;
    bool contentAfter = static_cast<size_t>(last) + 1 < lines_.size();
    for (int l = first; l <= last;) {
      if (lines_[static_cast<size_t>(l)].CommentCol < 0) {
        ++l;
        continue;
      }
      int runEnd = l;
      while (runEnd + 1 <= last && lines_[static_cast<size_t>(runEnd) + 1].CommentCol >= 0) {
        ++runEnd;
      }
      bool adjacent = l == first && first > 0 && !afterFirstLine(first);
      bool blankAfter = runEnd < last;
      bool lastRun = true;
      for (int k = runEnd + 1; k <= last; ++k) {
        if (lines_[static_cast<size_t>(k)].CommentCol >= 0) lastRun = false;
      }
      int run = ++runs_;
      for (int k = l; k <= runEnd; ++k) {
        const LineInfo& info = lines_[static_cast<size_t>(k)];
        add(*destination(prev, next, nextCol, info.CommentCol, adjacent,
                         blankAfter || !contentAfter, lastRun && !blankAfter),
            info.Comment, run, k);
      }
      l = runEnd + 1;
    }
  }

  std::string* destination(const Target* prev, const Target* next, int nextCol, int col,
                           bool adjacent, bool apart, bool touchesNext) {
    // After everything else and apart from it, or after a top-level key's
    // bare ":": the document's foot.
    if (next == nullptr && !adjacent && col == 0) return &doc_.FootComment;
    if (next == nullptr && prev != nullptr && prev->Open && prev->Chain.size() == 1 &&
        col >= prev->Col) {
      return &doc_.FootComment;
    }
    if (prev != nullptr) {
      // Deeper than what follows: the foot of the block that ends here.
      // At the end of the text a sequence whose dashes stand in its key's
      // column is no level of its own after an item that is a block
      // collection; after any other item the comment stays with that item.
      // Between the columns of two levels, it is inside the outer entry's
      // value, after the deeper block: the foot of that block's last entry.
      if (col > nextCol) {
        const Enclosing* deeper = nullptr;
        for (auto it = prev->Chain.rbegin(); it != prev->Chain.rend(); ++it) {
          if (it->Compact && next == nullptr && isBlockCollection(*it->Entry)) continue;
          if (it->Col > col) {
            deeper = &*it;
            continue;
          }
          if (it->Col < col && deeper != nullptr) return footOf(*deeper);
          // A sequence with its dashes in its key's column ends where a key
          // in that column follows: a comment deeper than its dashes stays
          // with its last item.
          bool compactEnds =
              it->Compact && it->Col < col && next != nullptr && next->Parent != it->Seq;
          if (it->Col <= nextCol && !compactEnds) break;
          // At the end of the text and apart from the last entry, what
          // would be a top-level entry's foot is the document's (yaml.v3
          // reads it so; a deeper block keeps its own).
          if (next == nullptr && !adjacent && it + 1 == prev->Chain.rend()) {
            return &doc_.FootComment;
          }
          return footOf(*it);
        }
      }
      // Right after an entry and apart from what follows: that entry's foot,
      // at the level of what follows, unless what follows is inside it.
      if (adjacent && apart && (!prev->Open || col < prev->Col) &&
          (next == nullptr || prev->Col >= nextCol)) {
        int level = next == nullptr ? col : nextCol;
        for (auto it = prev->Chain.rbegin(); it != prev->Chain.rend(); ++it) {
          if (it->Col <= level) return footOf(*it);
        }
      }
    }
    if (next == nullptr) return &doc_.FootComment;
    if (prev == nullptr && !touchesNext) return &doc_.HeadComment;
    return &next->Node->HeadComment;
  }

  std::vector<LineInfo> lines_;
  YamlNode& doc_;
  std::vector<Target> targets_;
  std::vector<std::pair<int, YamlNode*>> starts_;
  // The run and line of the last comment added to each place.
  std::map<const std::string*, std::pair<int, int>> lastRun_;
  int runs_ = 0;
  // Where the closing bracket of each flow collection stands, by where the
  // collection starts; the collections on several lines with the line of
  // their closing bracket; the innermost of those around each line; and
  // on each line, the flow collection closed last on it (with the column).
  std::map<std::pair<int, int>, std::pair<int, int>> flowEnds_;
  std::vector<std::pair<YamlNode*, int>> spans_;
  std::vector<YamlNode*> flowAt_;
  std::map<int, std::pair<int, YamlNode*>> closing_;
};

}  // namespace

void attachComments(std::string_view text, TokenRanges ranges, const std::vector<FlowSpan>& flows,
                    YamlNode& doc) {
  Attacher a(scanLines(text, std::move(ranges)), flows, doc);
  a.run();
}

}  // namespace upcloud
