/*
 * Splits a template into pieces in one pass, then joins them again with values from a field list.
 * Syntax errors all surface in the first step; the second fails only on a name the list lacks.
 * Each reference keeps its line and column so that the second step can report where it stood
 * without the source text. Inserted values are not scanned again, so a "{{" inside one stays as it
 * is.
 */
#include "render/fieldtemplate.h"

#include <fmt/format.h>

namespace upcloud {

namespace {

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<ParsedTemplate> parseTemplate(std::string_view name, std::string_view text) {
  ParsedTemplate t;
  t.Name = std::string(name);
  int line = 1;
  size_t lineStart = 0;
  size_t pos = 0;
  std::string literal;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    size_t end = open == std::string_view::npos ? text.size() : open;
    // Line breaks are counted only in literal text. That is enough, because a reference that spans
    // a line break is refused below.
    for (size_t i = pos; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    literal.append(text.substr(pos, end - pos));
    if (open == std::string_view::npos) break;

    size_t close = text.find("}}", open + 2);
    size_t nl = text.find('\n', open + 2);
    if (close == std::string_view::npos || (nl != std::string_view::npos && nl < close)) {
      return fail(
          Error(fmt::format("template: {}:{}: unclosed action", name, line), ErrorKind::Invalid));
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // A dot and at least one name character are required, so "{{.}}" and "{{ .Zone}}" both fail.
    bool ok = inner.size() >= 2 && inner[0] == '.' && isIdentStart(inner[1]);
    for (size_t i = 2; ok && i < inner.size(); ++i) ok = isIdentChar(inner[i]);
    if (!ok) {
      return fail(Error(fmt::format("template: {}:{}: malformed field reference \"{{{{{}}}}}\"",
                                    name, line, inner),
                        ErrorKind::Invalid));
    }
    if (!literal.empty()) {
      t.Pieces.push_back({std::move(literal), "", 0, 0});
      // A moved-from string has an unspecified value, so it is emptied before the next literal is
      // collected.
      literal.clear();
    }
    // For a line "a: {{.Zone}}" the braces open at offset 3, which gives column 4.
    t.Pieces.push_back(
        {"", std::string(inner.substr(1)), line, static_cast<int>(open - lineStart) + 1});
    pos = close + 2;
  }
  if (!literal.empty()) t.Pieces.push_back({std::move(literal), "", 0, 0});
  return t;
}

Result<std::string> executeTemplate(const ParsedTemplate& t, std::string_view recordType,
                                    std::span<const TemplateField> fields) {
  std::string out;
  for (const auto& p : t.Pieces) {
    if (p.Field.empty()) {
      out += p.Text;
      continue;
    }
    const TemplateField* found = nullptr;
    // The first field of a given name wins.
    for (const auto& f : fields) {
      if (f.Name == p.Field) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      return fail(Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <.{}>: can't "
                                    "evaluate field {} in type {}",
                                    t.Name, p.Line, p.Column, t.Name, p.Field, p.Field, recordType),
                        ErrorKind::Invalid));
    }
    out += found->Value;
  }
  return out;
}

}  // namespace upcloud
