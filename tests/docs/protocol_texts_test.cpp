// The protocol reference quotes the agent's own texts: every message it quotes must be one the
// code can send, so a text changed in the code (or written wrong in the reference) fails here.
//
// The texts are the double-quoted ones of docs/protocol.md with at least three words; a quoted
// text joined to others with " + ", as in "Printer \"" + name + "\" doesn't exist.", is one text
// with holes. A text counts as sent when it reads through the string literals of the sources:
// from anywhere in one literal (to anywhere in it, or to its end), then through whole literals
// (a hole or a number between two of them stands for what the code puts there); a placeholder of
// a literal ("%s", "%lld") stands for any text, a hole included. Texts made in ways this cannot
// follow are listed in kNotTheAgents.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Quoted texts of the reference that are made of pieces this check cannot see: the certificate
// subject is set field by field, and two texts are the libraries' own (libzip's after the entry
// name, the JSON reader's).
const std::set<std::string> kNotTheAgents = {
    "C=AR, O=Zentrovar SRL, CN=Velmora",
    "metadata.json: CRC error",
    "[json.exception.parse_error.101] parse error at line 1, column 2: \x01",
};

// A hole: something the reference names but does not quote (a name, a number, "...").
constexpr char kHole = '\x01';

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("VLMR_SOURCE_DIR");
  return dir && *dir ? dir : ".";
}

// ---- the reference

// Reads a quoted text from at (just past its opening quote) to its closing quote; a backslash
// before a quote or a backslash stands for that character. Returns the position past the
// closing quote.
size_t ReadQuoted(const std::string& text, size_t at, std::string& out) {
  out.clear();
  while (at < text.size() && text[at] != '"' && text[at] != '\n') {
    if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
    out += text[at++];
  }
  return at < text.size() && text[at] == '"' ? at + 1 : std::string::npos;
}

// The messages quoted in the reference, holes marked. "..." in a text is a hole too.
std::vector<std::string> QuotedMessages(const std::string& doc) {
  std::vector<std::string> messages;
  size_t at = 0;
  bool inCode = false;
  while (at < doc.size()) {
    // Code blocks hold frames and JSON as they are on the wire, not messages.
    if (doc.compare(at, 3, "```") == 0 && (at == 0 || doc[at - 1] == '\n')) {
      inCode = !inCode;
      at = doc.find('\n', at);
      if (at == std::string::npos) break;
      continue;
    }
    if (inCode || doc[at] != '"') {
      ++at;
      continue;
    }
    std::string message, piece;
    size_t next = ReadQuoted(doc, at + 1, piece);
    if (next == std::string::npos) {
      ++at;
      continue;
    }
    message = piece;
    at = next;
    // " + " joins further parts: quoted texts, or words up to the next " + " or the end.
    for (;;) {
      if (doc.compare(at, 3, " + ") != 0) break;
      size_t part = at + 3;
      if (part < doc.size() && doc[part] == '"') {
        size_t after = ReadQuoted(doc, part + 1, piece);
        if (after == std::string::npos) break;
        message += piece;
        at = after;
        continue;
      }
      // The two bytes the reference calls CR LF are part of the text.
      if (doc.compare(part, 5, "CR LF") == 0) {
        message += "\r\n";
        at = part + 5;
        continue;
      }
      message += kHole;
      size_t join = doc.find(" + ", part);
      size_t stop = doc.find_first_of("|\n\"", part);
      if (join == std::string::npos || join > stop) {
        at = stop == std::string::npos ? doc.size() : stop;
        break;
      }
      at = join;
    }
    for (size_t dots; (dots = message.find("...")) != std::string::npos;) message.replace(dots, 3, 1, kHole);
    size_t words = 1;
    for (char c : message) words += c == ' ';
    if (words >= 3) messages.push_back(message);
  }
  return messages;
}

// ---- the sources

// One string literal, cut at its placeholders into the fixed texts between them.
struct TLiteral {
  std::vector<std::string> Fixed;  // Fixed.size() - 1 placeholders, one between each two
};

// printf placeholders as the sources use them: %s, %d, %lld, %zu and the like.
size_t PlaceholderLength(const std::string& text, size_t at) {
  if (text[at] != '%' || at + 1 >= text.size()) return 0;
  size_t end = at + 1;
  while (end < text.size() && (text[end] == 'l' || text[end] == 'z')) ++end;
  return end < text.size() && (text[end] == 's' || text[end] == 'd' || text[end] == 'u') ? end + 1 - at : 0;
}

TLiteral CutAtPlaceholders(const std::string& text) {
  TLiteral literal;
  literal.Fixed.emplace_back();
  for (size_t at = 0; at < text.size();) {
    if (size_t n = PlaceholderLength(text, at)) {
      literal.Fixed.emplace_back();
      at += n;
      continue;
    }
    literal.Fixed.back() += text[at++];
  }
  return literal;
}

// The string literals of a C++ file, unescaped, adjacent ones joined as the compiler joins them.
// Comments and character literals are skipped.
void AddLiterals(const std::string& code, std::vector<std::string>& out) {
  std::string current;
  bool open = false;  // a literal that the next one may continue
  for (size_t at = 0; at < code.size();) {
    if (code.compare(at, 2, "//") == 0) {
      at = code.find('\n', at);
      if (at == std::string::npos) break;
      continue;
    }
    if (code.compare(at, 2, "/*") == 0) {
      at = code.find("*/", at + 2);
      if (at == std::string::npos) break;
      at += 2;
      continue;
    }
    const char c = code[at];
    // A character literal; a quote after a digit or letter separates digits (1'000).
    if (c == '\'' && (at == 0 || !std::isalnum(static_cast<unsigned char>(code[at - 1])))) {
      at += code[at + 1] == '\\' ? 4 : 3;
      continue;
    }
    if (c == 'R' && code.compare(at, 2, "R\"") == 0) {
      size_t paren = code.find('(', at + 2);
      const std::string close = ")" + code.substr(at + 2, paren - at - 2) + "\"";
      size_t end = code.find(close, paren);
      if (paren == std::string::npos || end == std::string::npos) break;
      current += code.substr(paren + 1, end - paren - 1);
      open = true;
      at = end + close.size();
      continue;
    }
    if (c == '"') {
      for (++at; at < code.size() && code[at] != '"'; ++at) {
        if (code[at] != '\\') {
          current += code[at];
          continue;
        }
        const char e = code[++at];
        current += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      }
      ++at;
      open = true;
      continue;
    }
    if (open && !std::isspace(static_cast<unsigned char>(c))) {
      out.push_back(std::move(current));
      current.clear();
      open = false;
    }
    ++at;
  }
  if (open) out.push_back(current);
}

std::vector<TLiteral> SourceLiterals() {
  std::vector<std::string> texts;
  for (const char* folder : {"base", "net", "dispatch", "printing", "devices", "serial", "agent", "daemon"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceDir() / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension == ".cpp" || extension == ".h") AddLiterals(ReadFile(entry.path()), texts);
    }
  }
  std::vector<TLiteral> literals;
  for (const std::string& text : texts)
    if (!text.empty()) literals.push_back(CutAtPlaceholders(text));
  return literals;
}

// ---- reading a message through the literals

// Where the literal's text from fixed part `part`, position `offset`, can end when matched from
// message[at]: a placeholder takes any text (holes too), at least one character; fixed text must
// equal the message's. complete gets the ends where the whole rest of the literal was read;
// atMessageEnd is set when the message ends inside the literal.
void MatchFrom(const TLiteral& literal, size_t part, size_t offset, const std::string& message, size_t at,
               std::set<size_t>& complete, bool& atMessageEnd) {
  const std::string& fixed = literal.Fixed[part];
  for (; offset < fixed.size(); ++offset, ++at) {
    if (at == message.size()) {
      atMessageEnd = true;
      return;
    }
    if (message[at] != fixed[offset]) return;
  }
  if (part + 1 == literal.Fixed.size()) {
    complete.insert(at);
    return;
  }
  if (at == message.size()) atMessageEnd = true;
  for (size_t end = at + 1; end <= message.size(); ++end)
    MatchFrom(literal, part + 1, 0, message, end, complete, atMessageEnd);
}

bool ReadsThrough(const std::string& message, const std::vector<TLiteral>& literals) {
  // reachable[i]: message[0, i) is read up to the end of a literal, or of a hole after one.
  std::vector<bool> reachable(message.size() + 1, false);
  size_t first = 0;
  while (first < message.size() && message[first] == kHole) ++first;
  if (first == message.size()) return true;
  bool read = false;
  // The first literal may be entered anywhere.
  for (const TLiteral& literal : literals) {
    for (size_t part = 0; part < literal.Fixed.size() && !read; ++part) {
      const std::string& fixed = literal.Fixed[part];
      for (size_t offset = 0; offset < fixed.size(); ++offset) {
        if (fixed[offset] != message[first]) continue;
        std::set<size_t> complete;
        MatchFrom(literal, part, offset, message, first, complete, read);
        for (size_t end : complete) reachable[end] = true;
      }
    }
  }
  for (size_t at = first + 1; at < message.size() && !read; ++at) {
    if (!reachable[at]) continue;
    if (message[at] == kHole) {
      reachable[at + 1] = true;
      continue;
    }
    // A number between two literals is one the code puts there (a limit, a time, an index).
    if (std::isdigit(static_cast<unsigned char>(message[at]))) {
      size_t end = at;
      while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
      reachable[end] = true;
    }
    // The following ones are read whole.
    for (const TLiteral& literal : literals) {
      if (literal.Fixed[0].empty() || literal.Fixed[0][0] != message[at]) continue;
      std::set<size_t> complete;
      bool cut = false;
      MatchFrom(literal, 0, 0, message, at, complete, cut);
      for (size_t end : complete) reachable[end] = true;
    }
  }
  return read || reachable[message.size()];
}

std::string Shown(const std::string& message) {
  std::string shown;
  for (char c : message) shown += c == kHole ? std::string("<...>") : std::string(1, c);
  return shown;
}

TEST(ProtocolReference, EveryQuotedMessageIsOneTheAgentSends) {
  const std::string doc = ReadFile(SourceDir() / "docs" / "protocol.md");
  ASSERT_FALSE(doc.empty()) << "docs/protocol.md not found under " << SourceDir();
  const std::vector<TLiteral> literals = SourceLiterals();
  ASSERT_GT(literals.size(), 1000u);
  const std::vector<std::string> messages = QuotedMessages(doc);
  ASSERT_GT(messages.size(), 100u);
  std::set<std::string> seen;
  for (const std::string& message : messages) {
    if (kNotTheAgents.count(message) || !seen.insert(message).second) continue;
    EXPECT_TRUE(ReadsThrough(message, literals)) << "docs/protocol.md quotes a text the agent does not send: \""
                                                 << Shown(message) << "\"";
  }
}

// The check itself: texts of the agent's read through, changed ones do not.
TEST(ProtocolReference, TheCheckTellsSentTextsFromOthers) {
  std::vector<std::string> texts;
  AddLiterals(R"code(
    inline constexpr const char* kA = "Invalid ClientPrintJob: the entry \"%s\" lies in the folder";  // "not this"
    const std::string b = "Job " + std::to_string(i) + " cancelled: ";
    const char* c = "Could not open port "
                    "%s. Timeout";
  )code",
              texts);
  std::vector<TLiteral> literals;
  for (const std::string& text : texts) literals.push_back(CutAtPlaceholders(text));
  ASSERT_EQ(texts.size(), 4u);
  const std::string hole(1, kHole);
  for (const std::string& sent : {"Invalid ClientPrintJob: the entry \"" + hole + "\" lies in the folder",
                                  std::string("Invalid ClientPrintJob: the entry \"a.txt\" lies"),
                                  "Job " + hole + " cancelled: " + hole, std::string("Job 12 cancelled: "),
                                  std::string("Could not open port COM1. Timeout"),
                                  "the entry \"" + hole + "\" lies in"})
    EXPECT_TRUE(ReadsThrough(sent, literals)) << Shown(sent);
  for (const std::string& other : {std::string("Invalid ClientPrintJob: the entry lies in the folder"),
                                   std::string("Job 1 was cancelled: "), std::string("Job 1 cancelled: Job"),
                                   std::string("not this at all"),
                                   std::string("Could not open the port COM1. Timeout")})
    EXPECT_FALSE(ReadsThrough(other, literals)) << Shown(other);
}

}  // namespace
