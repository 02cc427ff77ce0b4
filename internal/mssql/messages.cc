// Server errors as values: the messages travel in the error's cause chain, one link per message,
// below a text that is the last message's own, so that wrapping the error keeps them reachable.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "internal/mssql/conn.h"

namespace brevane::mssql {

namespace {

// Marks a link that carries one server message: the marker, the number, a separator, the text.
constexpr std::string_view kMarker = "\x1emssql-message\x1f";

const base::Error& ServerRoot() {
  static const base::Error root = base::Error::Sentinel(base::ErrorKind::kToolFailed, "SQL Server error");
  return root;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Error ServerError(std::vector<ServerMessage> messages) {
  base::Error chain = ServerRoot();
  for (const auto& m : messages) {
    chain = base::Error::WithText(
        chain, std::string(kMarker) + std::to_string(m.number) + "\x1f" + std::to_string(m.severity) +
                   "\x1f" + std::to_string(m.state) + "\x1f" + m.text);
  }
  const std::string text = messages.empty() ? std::string("SQL Server error") : messages.back().text;
  return base::Error::WithText(chain, text);
}

std::vector<ServerMessage> ServerMessages(const base::Error& err) {
  if (!err.Is(ServerRoot())) return {};
  std::vector<ServerMessage> out;
  for (const base::Error* e = &err; e; e = e->cause()) {
    const std::string& t = e->own_text();
    if (t.rfind(kMarker, 0) != 0) {
      if (!out.empty()) break;  // the links of one error are contiguous
      continue;
    }
    std::string_view rest = std::string_view(t).substr(kMarker.size());
    ServerMessage m;
    int* fields[] = {&m.number, &m.severity, &m.state};
    for (int* f : fields) {
      const size_t sep = rest.find('\x1f');
      if (sep == std::string_view::npos) break;
      *f = std::atoi(std::string(rest.substr(0, sep)).c_str());
      rest.remove_prefix(sep + 1);
    }
    m.text = std::string(rest);
    out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<int> ErrorNumbers(const base::Error& err) {
  std::vector<int> out;
  for (const auto& m : ServerMessages(err)) out.push_back(m.number);
  return out;
}

bool HasNumber(const base::Error& err, std::initializer_list<int> numbers) {
  for (int n : ErrorNumbers(err)) {
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) return true;
  }
  return false;
}

std::string ErrText(const base::Error& err) {
  const auto messages = ServerMessages(err);
  if (messages.empty()) return err.Message();
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(Trim(m.text));
  if (texts.size() > 1) {
    // SQL Server closes a failed BACKUP or RESTORE with "… is terminating abnormally.", which
    // says nothing the earlier messages do not.
    std::erase_if(texts, [](const std::string& t) { return t.empty() || EndsWith(t, "terminating abnormally."); });
  }
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string QuoteName(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

std::string Unicode(std::string_view text) {
  std::string out = "N'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace brevane::mssql
