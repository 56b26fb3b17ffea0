/*
 * Finds the address in an ICE candidate line by position, as the fifth space-separated field.
 * Fields are kept as offsets instead of copies, so a replacement can leave the text on both sides
 * of the address untouched.
 */
#include "shell/gtk/calls/candidate_address.h"

#include <vector>

namespace halvo::shell {

namespace {

struct Field {
  std::size_t begin;
  std::size_t end;
};

// Runs of spaces count as one separator, so no field is ever empty.
std::vector<Field> fields_of(std::string_view line) {
  std::vector<Field> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') {
      ++i;
    }
    if (i > start) {
      out.push_back({start, i});
    }
  }
  return out;
}

// The host must be longer than the suffix, so a bare ".local" fails, while "X.LOCAL" passes
// because ASCII capitals are folded.
bool ends_with_local(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  if (host.size() <= kLocal.size()) {
    return false;
  }
  std::string_view tail = host.substr(host.size() - kLocal.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
    if (c != kLocal[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<CandidateAddress> candidate_address(std::string_view line) {
  if (line.starts_with("a=")) {
    line.remove_prefix(2);
  }
  if (!line.starts_with("candidate:")) {
    return std::nullopt;
  }
  // In "candidate:1 1 udp 99 x.local 5000 typ host" the prefix belongs to field 0, so field 4 is
  // "x.local".
  std::vector<Field> fields = fields_of(line);
  // foundation, component, transport, priority, address, port, "typ", type
  if (fields.size() < 8 || line.substr(fields[6].begin, fields[6].end - fields[6].begin) != "typ") {
    return std::nullopt;
  }
  CandidateAddress out;
  out.address = std::string(line.substr(fields[4].begin, fields[4].end - fields[4].begin));
  out.mdns = ends_with_local(out.address);
  return out;
}

std::string with_candidate_address(std::string_view line, std::string_view address) {
  // The field offsets count from after "a=", so this is added back before they index the whole
  // line.
  std::size_t offset = line.starts_with("a=") ? 2 : 0;
  std::vector<Field> fields = fields_of(line.substr(offset));
  if (fields.size() < 5) {
    return std::string(line);
  }
  std::string out(line.substr(0, offset + fields[4].begin));
  out += address;
  out += line.substr(offset + fields[4].end);
  return out;
}

}  // namespace halvo::shell
