// Field substitution: the whole template language of the built-in templates.
// A reference is "{{." + field name + "}}" with no blanks; it is replaced by
// the field's text unchanged (no quoting, escaping or trimming). Any other
// "{{" is a malformed template.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace upcloud {

// One named text field of a data record.
struct TemplateField {
  std::string_view Name;
  std::string_view Value;
};

// A template split into literal text and field references.
struct ParsedTemplate {
  struct Piece {
    std::string Text;   // literal text, copied as it stands
    std::string Field;  // a field reference when non-empty (then Text is empty)
    int Line = 0;       // 1-based line of the reference
    int Column = 0;     // 1-based column of the reference's "{{"
  };
  std::string Name;
  std::vector<Piece> Pieces;
};

// Splits text into pieces. Fails (kind Invalid) on a "{{" that does not open
// a well-formed reference: "template: <name>:<line>: ...".
[[nodiscard]] Result<ParsedTemplate> parseTemplate(std::string_view name, std::string_view text);

// Fills the references from fields. Fails (kind Invalid) on a reference to a
// field that the record does not have:
// "template: <name>:<line>:<col>: executing "<name>" at <.F>: can't evaluate
// field F in type <recordType>".
[[nodiscard]] Result<std::string> executeTemplate(const ParsedTemplate& t,
                                                  std::string_view recordType,
                                                  std::span<const TemplateField> fields);

}  // namespace upcloud
