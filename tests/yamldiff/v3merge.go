// v3merge merges configuration files the way the tool does, but with Go's
// gopkg.in/yaml.v3 node trees, and reads texts back with yaml.v3: the
// reference side of the differential test (yamldiff_test.cpp).
//
// Input (the file named by the only argument): a JSON array of cases
// {"template": text, "server": text, "project": text or null}. Output on
// standard output: a JSON array with, for each case, the outcome of the
// merge ("added", "unchanged", "skipped" or "error"), the text yaml.v3 writes
// with indentation 4, the data of the merged tree, and the data that yaml.v3
// reads back from its own text and from the project's text. Data is a
// canonical text of what yaml.v3 decodes into Go values.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"sort"
	"strings"
	"time"

	"gopkg.in/yaml.v3"
)

type input struct {
	Template string  `json:"template"`
	Server   string  `json:"server"`
	Project  *string `json:"project"`
}

type output struct {
	Outcome     string `json:"outcome"`
	Error       string `json:"error,omitempty"`
	Text        string `json:"text"`
	Merged      string `json:"merged"`
	V3Back      string `json:"v3back"`
	ProjectBack string `json:"projectback"`
}

// merge adds to existing every key of base that it lacks, recursing where
// both hold a mapping under the same key: the tool's rule.
func merge(base, existing *yaml.Node) bool {
	if base.Kind != yaml.MappingNode || existing.Kind != yaml.MappingNode {
		return false
	}
	index := map[string]int{}
	for j := 0; j+1 < len(existing.Content); j += 2 {
		if _, ok := index[existing.Content[j].Value]; !ok {
			index[existing.Content[j].Value] = j
		}
	}
	added := false
	for i := 0; i+1 < len(base.Content); i += 2 {
		k, v := base.Content[i], base.Content[i+1]
		if j, ok := index[k.Value]; ok {
			if merge(v, existing.Content[j+1]) {
				added = true
			}
			continue
		}
		index[k.Value] = len(existing.Content)
		existing.Content = append(existing.Content, k, v)
		added = true
	}
	return added
}

func canon(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "null"
	case map[string]interface{}:
		parts := []string{}
		for k, e := range x {
			parts = append(parts, canon(k)+": "+canon(e))
		}
		sort.Strings(parts)
		return "{" + strings.Join(parts, ", ") + "}"
	case map[interface{}]interface{}:
		parts := []string{}
		for k, e := range x {
			parts = append(parts, canon(k)+": "+canon(e))
		}
		sort.Strings(parts)
		return "{" + strings.Join(parts, ", ") + "}"
	case []interface{}:
		parts := []string{}
		for _, e := range x {
			parts = append(parts, canon(e))
		}
		return "[" + strings.Join(parts, ", ") + "]"
	case string:
		return fmt.Sprintf("%q", x)
	case float64:
		if math.IsNaN(x) {
			return "float(NaN)"
		}
		return fmt.Sprintf("float(%v)", x)
	case time.Time:
		return "time(" + x.Format(time.RFC3339Nano) + ")"
	default:
		return fmt.Sprintf("%T(%v)", v, v)
	}
}

// readBack decodes a text as the services do and gives its data, or
// "error: ..." when yaml.v3 cannot read it.
func readBack(text string) (s string) {
	defer func() {
		if r := recover(); r != nil {
			s = fmt.Sprintf("error: panic %v", r)
		}
	}()
	var v interface{}
	if err := yaml.Unmarshal([]byte(text), &v); err != nil {
		return "error: " + err.Error()
	}
	return canon(v)
}

func run(in input) (out output) {
	defer func() {
		if r := recover(); r != nil {
			out.Outcome = "error"
			out.Error = fmt.Sprintf("panic: %v", r)
		}
	}()
	var t, s yaml.Node
	if err := yaml.Unmarshal([]byte(in.Template), &t); err != nil {
		return output{Outcome: "error", Error: "parse template yaml: " + err.Error()}
	}
	if err := yaml.Unmarshal([]byte(in.Server), &s); err != nil {
		return output{Outcome: "error", Error: "parse remote yaml: " + err.Error()}
	}
	if len(t.Content) == 0 || len(s.Content) == 0 {
		return output{Outcome: "skipped"}
	}
	if !merge(t.Content[0], s.Content[0]) {
		return output{Outcome: "unchanged"}
	}
	out.Outcome = "added"
	var v interface{}
	if err := s.Decode(&v); err != nil {
		out.Merged = "error: " + err.Error()
	} else {
		out.Merged = canon(v)
	}
	var buf bytes.Buffer
	enc := yaml.NewEncoder(&buf)
	enc.SetIndent(4)
	if err := enc.Encode(&s); err != nil {
		return output{Outcome: "error", Error: "marshal merged yaml: " + err.Error()}
	}
	enc.Close()
	out.Text = buf.String()
	out.V3Back = readBack(out.Text)
	if in.Project != nil {
		out.ProjectBack = readBack(*in.Project)
	}
	return out
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: v3merge CASES.json")
		os.Exit(2)
	}
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var cases []input
	if err := json.Unmarshal(data, &cases); err != nil {
		fmt.Fprintln(os.Stderr, "read cases:", err)
		os.Exit(1)
	}
	results := make([]output, len(cases))
	for i, c := range cases {
		results[i] = run(c)
	}
	enc := json.NewEncoder(os.Stdout)
	if err := enc.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
